// cmd_config.cpp -- kestrun-cli config: the configuration as the window reads it, and every
// server address formed from it.
#include <functional>
#include <utility>

#include "cli/cli.h"
#include "platform/console_handover.h"
#include "platform/error.h"
#include "tools/dm_tools.h"
#include "tools/signature_verify.h"
#include "update/dm_update.h"
#include "update/signature_check.h"

namespace kestrun::cli {

namespace {
const char* kConfigUsage =
    "Usage: kestrun-cli config\n"
    "Prints the configuration read from \"Kestrun.ini\" beside kestrun-cli, one name=value line\n"
    "per field, then the server addresses formed from it. An address that cannot be formed is\n"
    "printed as name!reason. With UpdatePublicKey set, the id of each key and the highest\n"
    "publication sequence number accepted so far (UpdateSequence) are printed too.\n"
    "Exit status: 0, 1 when the configuration is missing, an address or a key fails, 2 on wrong\n"
    "usage.\n";
}  // namespace

// Takes no arguments. Any argument ends the command at the first one, so only args[0] is ever
// examined.
int RunConfig(const std::vector<std::string>& args, Context& ctx) {
    if (!args.empty()) {
        if (args[0] == "--help" || args[0] == "-h") {
            ctx.out << kConfigUsage;
            return 0;
        }
        // rfind('-', 0) == 0 tests for a leading "-": "-x" is reported as an unknown option and
        // "foo" as an unexpected argument.
        ctx.err << "kestrun-cli: " << (args[0].rfind('-', 0) == 0 ? "unknown option '" : "unexpected argument '")
                << args[0] << "'\n" << kConfigUsage;
        return 2;
    }
    // The update module reads the configuration from exeDir while it is constructed. When that
    // ends the hand-over (no update location), the message is already on standard error, so only
    // the status is left to give.
    platform::ConsoleHandover ui(ctx.err);
    TdmTools tools;
    TdmUpdate update(tools, ui, ctx.exeDir);
    if (ui.Terminated()) return 1;

    // Names paired with pointers to the module's fields. They are printed in this order, one
    // name=value line each, after construction has filled them.
    const std::pair<const char*, const std::string*> fields[] = {
        {"UpdateUrlPart", &update.UpdateUrlPart},
        {"FTPRootPath", &update.FTPRootPath},
        {"FTPHost", &update.FTPHost},
        {"DefaultUpdateURL", &update.DefaultUpdateURL},
        {"DefaultUpdateInfURL", &update.DefaultUpdateInfURL},
        {"FTPRootPath2", &update.FTPRootPath2},
        {"FTPHost2", &update.FTPHost2},
        {"DefaultUpdateURL2", &update.DefaultUpdateURL2},
        {"DefaultUpdateInfURL2", &update.DefaultUpdateInfURL2},
        {"PrgFileName", &update.PrgFileName},
        {"CAFile", &update.CAFile},
    };
    for (const auto& [name, value] : fields) ctx.out << name << '=' << *value << '\n';

    // Any failure below sets 1 but does not stop the output, so every remaining line is still
    // printed.
    int status = 0;
    // Signed updates, when a key is configured: the id of each key, and the highest sequence
    // number accepted so far. Without a key the output is what it always was.
    if (update.SignatureRequired()) {
        ctx.out << "UpdatePublicKey=" << update.UpdatePublicKey << '\n';
        try {
            // A key text that fails to parse ends this loop. Ids printed before the throw stay,
            // and one UpdatePublicKeyId!reason line follows.
            for (const auto& key : ParsePublicKeys(update.UpdatePublicKey))
                ctx.out << "UpdatePublicKeyId=" << KeyFingerprint(key) << '\n';
        } catch (...) {
            ctx.out << "UpdatePublicKeyId!" << CurrentErrorText() << '\n';
            status = 1;
        }
        try {
            // Reading the stored sequence can throw on its own; it is reported as
            // kSequenceKey!reason, apart from the key ids.
            ctx.out << kSequenceKey << '=' << update.StoredSequence() << '\n';
        } catch (...) {
            ctx.out << kSequenceKey << '!' << CurrentErrorText() << '\n';
            status = 1;
        }
    }

    // Each address is formed only when its lambda runs, so one that throws fails alone and the
    // rest are still printed.
    const std::pair<const char*, std::function<std::string()>> addresses[] = {
        {"ManifestURL", [&] { return update.ManifestURL(); }},
        {"ManifestURL2", [&] { return update.ManifestURL2(); }},
        {"Base", [&] { return update.Base(); }},
        {"Base2", [&] { return update.Base2(); }},
        {"HistoryURL", [&] { return update.HistoryURL(); }},
        {"SelfUpdateURL", [&] { return update.SelfUpdateURL(); }},
        {"UpdateURL", [&] { return update.Ini.ReadString(kSection, "UpdateURL", ""); }},
    };
    for (const auto& [name, form] : addresses) {
        try {
            // The address is formed into a local before anything is written, so a throw never
            // leaves a half line "name=" on standard output.
            std::string value = form();
            ctx.out << name << '=' << value << '\n';
        } catch (...) {
            ctx.out << name << '!' << CurrentErrorText() << '\n';
            status = 1;
        }
    }
    // 0 only when the configuration was read and every key, sequence and address could be formed.
    return status;
}

}  // namespace kestrun::cli
