// kestrun_publish.cpp -- kestrun-publish: options, password, progress output and the publication.
#include "cli/kestrun_publish.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/version.h"
#include "cli/console_progress.h"
#include "platform/console_handover.h"
#include "platform/error.h"
#include "platform/cancel_signals.h"
#include "platform/file.h"
#include "platform/terminal.h"
#include "publish/dm_publish.h"
#include "publish/ftp_client.h"
#include "publish/signing.h"

namespace kestrun::publish {

namespace {

namespace fs = std::filesystem;

// Printed for --help, and also after an unknown option or a missing required one, so the usage
// error carries the whole usage.
const char* kUsage =
    "Usage: kestrun-publish [-q|-v] --master DIR --ftp-host HOST [--ftp-port 21] --ftp-user USER\n"
    "                       --ftp-root PATH [--full --delete-url URL] [--require-tls]\n"
    "                       [--ca-file PEM] [--password-file FILE] [--sign-key FILE]\n"
    "       kestrun-publish --generate-key FILE\n"
    "Publishes the master folder DIR as an update: one ZIP package per file below the FTP\n"
    "root, the manifest \"Update.inf\" beside them and \"update.md5\" in the root's parent folder.\n"
    "Without --full only the files whose MD5 differs from the server's manifest are uploaded,\n"
    "and the packages of files no longer in DIR are deleted.\n"
    "\n"
    "Options:\n"
    "  --master DIR         the folder holding the client installation to publish\n"
    "  --ftp-host HOST      FTP server\n"
    "  --ftp-port PORT      FTP port (21)\n"
    "  --ftp-user USER      FTP user name\n"
    "  --ftp-root PATH      FTP folder the clients read as their server root\n"
    "  --full               full publication: ask --delete-url to clear the server first,\n"
    "                       then upload every file\n"
    "  --delete-url URL     the server's delete address, requested until it answers empty\n"
    "                       (at most ten times; still text after that stops the publication)\n"
    "  --require-tls        refuse a server without explicit TLS (AUTH TLS)\n"
    "  --ca-file PEM        trust these certificates instead of the system's\n"
    "  --password-file FILE read the FTP password from the first line of FILE\n"
    "  --sign-key FILE      sign the manifest with the Ed25519 private key in FILE (PEM):\n"
    "                       \"Update.inf.sig\" takes its place after the packages, before \"Update.inf\"\n"
    "  --generate-key FILE  write a new Ed25519 private key to FILE (mode 0600; an existing\n"
    "                       file is never overwritten) and print its public key, the line for\n"
    "                       UpdatePublicKey in the clients' \"Kestrun.ini\"\n"
    "  -q, --quiet          show errors only\n"
    "  -v, --verbose        also show each FTP command and reply (the password masked) and\n"
    "                       each HTTP request and its answer\n"
    "  --help               show this text\n"
    "  --version            show the program's version\n"
    "\n"
    "Progress goes to standard output: on a terminal one line, redrawn, with the current step;\n"
    "elsewhere one line per step. Notes and the closing line stay in either case.\n"
    "The FTP password is read from the environment variable KESTRUN_FTP_PASSWORD or from\n"
    "--password-file, never from the command line. TLS is used whenever the server offers it.\n"
    "Exit status: 0 when the publication completed, 1 when it failed (the error on standard\n"
    "error), 2 on wrong usage, 130, 143 or 129 when Ctrl+C, SIGTERM or SIGHUP stopped it.\n"
    "Every file goes up under a hidden\n"
    "temporary name and takes its place only when all are up, the manifest last: a publication\n"
    "that fails or is stopped before that leaves the release in force (a full one: the server as\n"
    "its delete address left it), and the next publication removes what any one left behind.\n";

// The parsed command line; port starts as the text "21", checked by Parse and passed on as text,
// and an empty string means an option was not given.
struct Options {
    std::string master, host, port = "21", user, root, deleteUrl, caFile, passwordFile, signKey;
    bool full = false, requireTls = false;
    kestrun::cli::Verbosity verbosity = kestrun::cli::Verbosity::Normal;
};

// Wrong usage: its own exit status, so that scripts tell it from a failed publication.
constexpr int kUsageStatus = 2;

// Error texts carry CR LF between causes; a console wants plain line breaks.
std::string ConsoleText(std::string text) {
    // Erasing only the CR leaves pos on the LF, so the next search starts just past the removed
    // byte: "a\r\nb" becomes "a\nb".
    for (size_t pos = text.find("\r\n"); pos != std::string::npos; pos = text.find("\r\n", pos)) {
        text.erase(pos, 1);
    }
    return text;
}

// Checks single bytes, so UTF-8 letters (all bytes 128 and up) pass while CR, LF, tab and DEL
// fail.
bool HasControlCharacter(const std::string& s) {
    for (unsigned char c : s)
        if (c < 32 || c == 127) return true;
    return false;
}

// Returns nothing after writing the reason to err; the caller maps that to exit status 2.
std::optional<Options> Parse(const std::vector<std::string>& args, std::ostream& err) {
    Options o;
    const std::map<std::string, std::string*> valued{
        {"--master", &o.master},       {"--ftp-host", &o.host},       {"--ftp-port", &o.port},
        {"--ftp-user", &o.user},       {"--ftp-root", &o.root},       {"--delete-url", &o.deleteUrl},
        {"--ca-file", &o.caFile},      {"--password-file", &o.passwordFile},
        {"--sign-key", &o.signKey}};
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool inlineValue = false;
        // Only arguments starting with "--" may carry "=value"; "-q=1" stays one unknown name.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.erase(eq);
            inlineValue = true;
        }
        // Refused in either form before any other check, naming the two places the password is
        // read from.
        if (name == "--password" || name == "-p") {
            err << "kestrun-publish: the password is never taken from the command line; "
                   "set KESTRUN_FTP_PASSWORD or use --password-file\n";
            return std::nullopt;
        }
        if (auto it = valued.find(name); it != valued.end()) {
            // A separate value is the next argument whatever it looks like, so "--ftp-root --full"
            // sets the root to "--full".
            if (!inlineValue) {
                if (i + 1 >= args.size()) {
                    err << "kestrun-publish: " << name << " needs a value\n";
                    return std::nullopt;
                }
                value = args[++i];
            }
            *it->second = value;
        } else if (name == "--full" && !inlineValue) {
            o.full = true;
        } else if (name == "--require-tls" && !inlineValue) {
            o.requireTls = true;
        } else if ((name == "-q" || name == "--quiet" || name == "-v" || name == "--verbose") && !inlineValue) {
            const auto v = name == "-q" || name == "--quiet" ? kestrun::cli::Verbosity::Quiet
                                                             : kestrun::cli::Verbosity::Verbose;
            // Repeating the same level is allowed; mixing -q and -v is not.
            if (o.verbosity != kestrun::cli::Verbosity::Normal && o.verbosity != v) {
                err << "kestrun-publish: -q and -v exclude each other\n";
                return std::nullopt;
            }
            o.verbosity = v;
        } else {
            // Names starting with '-' count as options and anything else as a stray argument; the
            // message quotes the argument as given, so "--full=1" is reported as an unknown
            // option.
            err << "kestrun-publish: " << (name.rfind('-', 0) == 0 ? "unknown option '" : "unexpected argument '")
                << args[i] << "'\n" << kUsage;
            return std::nullopt;
        }
    }
    // Each of these four must be given in every publication; a missing one stops with the usage.
    for (const auto& [name, field] : {std::pair<const char*, std::string*>{"--master", &o.master},
                                      {"--ftp-host", &o.host},
                                      {"--ftp-user", &o.user},
                                      {"--ftp-root", &o.root}}) {
        if (field->empty()) {
            err << "kestrun-publish: " << name << " is required\n" << kUsage;
            return std::nullopt;
        }
    }
    // Checked before anything happens: a full publication clears the server before it connects.
    for (const auto& [name, field] : {std::pair<const char*, std::string*>{"--ftp-host", &o.host},
                                      {"--ftp-user", &o.user},
                                      {"--ftp-root", &o.root}}) {
        if (HasControlCharacter(*field)) {
            err << "kestrun-publish: " << name << " must not hold control characters or line breaks\n";
            return std::nullopt;
        }
    }
    // The length check comes first, so stoi never sees more than five digits and cannot overflow:
    // "08080" passes as 8080, while "70000" fails the range.
    if (o.port.empty() || o.port.size() > 5 || o.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(o.port) < 1 || std::stoi(o.port) > 65535) {
        err << "kestrun-publish: --ftp-port must be a port number, not '" << o.port << "'\n";
        return std::nullopt;
    }
    // The two options go together: --full without an address, or an address without --full, is
    // wrong usage.
    if (o.full && o.deleteUrl.empty()) {
        err << "kestrun-publish: --full needs --delete-url\n";
        return std::nullopt;
    }
    if (!o.full && !o.deleteUrl.empty()) {
        err << "kestrun-publish: --delete-url is only used with --full\n";
        return std::nullopt;
    }
    return o;
}

std::optional<std::string> ReadPassword(const Options& o, std::ostream& err) {
    // A password file takes precedence over the environment variable.
    if (!o.passwordFile.empty()) {
        std::ifstream in(platform::PathFromUtf8(o.passwordFile), std::ios::binary);
        if (!in) {
            err << "kestrun-publish: cannot read the password file " << o.passwordFile << "\n";
            return std::nullopt;
        }
        std::string line;
        // Only the first line counts, with a trailing CR removed for files written with CR LF; an
        // empty first line gives an empty password.
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    // A variable that is set but empty yields an empty password, not an error.
    if (const char* env = std::getenv("KESTRUN_FTP_PASSWORD")) return std::string(env);
    err << "kestrun-publish: no FTP password: set KESTRUN_FTP_PASSWORD or use --password-file\n";
    return std::nullopt;
}

// --generate-key FILE: a new key, its public half on standard output.
int GenerateKey(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string file;
    // Accepts exactly "--generate-key FILE" or a lone "--generate-key=FILE"; other arguments, or
    // "--generate-key=" with no name, leave file empty.
    if (args[0] == "--generate-key" && args.size() == 2) file = args[1];
    else if (args[0] != "--generate-key" && args.size() == 1) file = args[0].substr(std::string("--generate-key=").size());
    if (file.empty()) {
        err << "kestrun-publish: --generate-key needs a file name and takes no other option\n";
        return kUsageStatus;
    }
    try {
        const auto key = TSigningKey::Generate(file);
        // Only the public key goes to out, so it can be redirected as the configuration line; the
        // notice goes to err.
        out << Base64Encode(key->PublicKey()) << "\n";
        err << "kestrun-publish: private key written to " << file << " (key id " << KeyFingerprint(key->PublicKey())
            << "); keep it secret. The line above is the public key for UpdatePublicKey in \"Kestrun.ini\".\n";
    } catch (...) {
        err << "kestrun-publish: " << ConsoleText(CurrentErrorText()) << "\n";
        // A key that cannot be written is a failure (1), not wrong usage.
        return 1;
    }
    return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progressBar) {
    // --help, -h and --version are found anywhere in args, but each must stand alone.
    for (const auto& a : args) {
        if (a != "--help" && a != "-h" && a != "--version") continue;
        if (args.size() > 1) {
            err << "kestrun-publish: " << a << " takes no other argument\n";
            return kUsageStatus;
        }
        if (a == "--version") out << "kestrun-publish " << FileVersion() << "\n";
        else out << kUsage;
        return 0;
    }
    // Key generation takes its own arguments and never reaches Parse or the FTP options.
    if (!args.empty() && (args[0] == "--generate-key" || args[0].rfind("--generate-key=", 0) == 0))
        return GenerateKey(args, out, err);
    auto options = Parse(args, err);
    if (!options) return kUsageStatus;
    // Read before anything happens, so that a bad key leaves the server untouched.
    std::shared_ptr<const TSigningKey> signingKey;
    if (!options->signKey.empty()) {
        try {
            signingKey = TSigningKey::Load(options->signKey);
        } catch (...) {
            err << "kestrun-publish: " << ConsoleText(CurrentErrorText()) << "\n";
            return 1;
        }
    }
    auto password = ReadPassword(*options, err);
    if (!password) return 1;
    // Checked here because Parse never sees the password, whether it comes from the file or the
    // environment.
    if (HasControlCharacter(*password)) {
        err << "kestrun-publish: the FTP password must not hold control characters or line breaks\n";
        return 1;
    }

    std::error_code ec;
    // Made absolute and normalized, so a path such as "master/../master/" ends with an empty file
    // name, which the next lines drop.
    fs::path master = fs::absolute(platform::PathFromUtf8(options->master), ec).lexically_normal();
    // Without a trailing separator, unless the master folder is a root ("/", "C:\").
    if (!master.has_filename() && master.has_relative_path()) master = master.parent_path();
    std::string masterText = platform::Utf8FromPath(master);
    std::string caFile;
    // The CA file is passed on as an absolute path; left empty, the system's certificates are
    // used.
    if (!options->caFile.empty()) caFile = platform::Utf8FromPath(fs::absolute(platform::PathFromUtf8(options->caFile), ec));

    // Before any thread starts, so that every thread leaves the signals to it.
    platform::CancelSignals signals;
    platform::ConsoleHandover ui(err);
    TdmTools tools;
    TdmPublish publisher(tools);
    publisher.SetTlsSettings(TlsSettings{caFile});
    publisher.fRequireFtpTls = options->requireTls;
    publisher.fSigningKey = signingKey;
    // The terminal width is asked only when a bar is drawn; 0 makes ConsoleProgress use 80, a
    // width it uses only on a terminal.
    kestrun::cli::ConsoleProgress progress(out, progressBar, progressBar ? platform::StdoutColumns() : 0,
                                           options->verbosity);
    // Steps redraw the line; notes (a count of 0) keep a line of their own.
    tools.OnLogEvent = [&](const std::string& text, std::int32_t, std::int32_t count) {
        if (count > 0) progress.Text(text);
        else progress.Note(text);
    };
    // Only -v wires FTP and HTTP traces into Detail, which would drop them at other levels anyway.
    if (options->verbosity == kestrun::cli::Verbosity::Verbose) {
        publisher.IdFTP1->OnTrace = [&progress](const std::string& line) { progress.Detail(line); };
        tools.OnHttpAnswer = [&progress](const std::string& url, const std::string& answer) {
            progress.Detail("GET " + url + " -> " + answer);
        };
    }
    // Ctrl+C, SIGTERM and SIGHUP stop the publication at its next safe point, which cleans up first.
    publisher.CancelRequests = [&signals] { return signals.Count(); };
    try {
        publisher.CreateUpdate(masterText, options->deleteUrl, options->root, options->host, options->port,
                               options->user, *password, options->full);
    } catch (...) {
        // Callbacks are detached before the line is cleared, so no late step redraws it over the
        // error message.
        tools.OnLogEvent = nullptr;
        tools.OnHttpAnswer = nullptr;
        publisher.IdFTP1->OnTrace = nullptr;
        progress.Clear();
        // Progress on out is flushed before the error goes to err, so both appear in order on one
        // console.
        out.flush();
        err << "kestrun-publish: " << ConsoleText(CurrentErrorText()) << "\n";
        const int sig = signals.Received();
        // Stopped by a signal, the status is 128 plus its number, 130 for SIGINT; any other
        // failure gives 1.
        return sig != 0 ? platform::ExitStatusForSignal(sig) : 1;
    }
    tools.OnHttpAnswer = nullptr;
    publisher.IdFTP1->OnTrace = nullptr;
    // The last step's text stays on the terminal as the closing line; off a terminal it was
    // already printed.
    progress.FinishWithText();
    // A signal that came after the last safe point did not stop the publication; it is reported,
    // but the status stays 0.
    if (signals.Count() > 0) {
        err << "kestrun-publish: the stop request came while the update was being put in place; "
               "it was finished and is published completely\n";
    }
    return 0;
}

}  // namespace kestrun::publish
