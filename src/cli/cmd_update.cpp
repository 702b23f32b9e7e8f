// cmd_update.cpp -- kestrun-cli update, check and self-update: the update module run in a console.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "cli/cancelled_command.h"
#include "cli/cli.h"
#include "cli/console_progress.h"
#include "platform/cancel_signals.h"
#include "platform/console_handover.h"
#include "platform/error.h"
#include "platform/os.h"
#include "platform/terminal.h"
#include "tools/dm_tools.h"
#include "tools/http_client.h"
#include "update/dm_update.h"

namespace kestrun::cli {

namespace {

// Once the end is requested the hand-over no longer blocks: a short nap between its turns until
// the run's completion is posted, instead of a spin.
constexpr auto kCompletionPollInterval = std::chrono::milliseconds(10);

const char* kUpdateUsage =
    "Usage: kestrun-cli update [-q|-v] [--no-start] [--verify]\n"
    "Brings this folder up to the state of the server's \"Update.inf\": fetches the manifest\n"
    "(primary server, else secondary), checks every listed file, installs the changed ones,\n"
    "stores the manifest and records the date in the client program's configuration file.\n"
    "On success the client program (PrgFileName) is started.\n"
    "A file whose size, times and identity are still those the last completed run recorded\n"
    "is not read again; every file is read once a week.\n"
    "\n"
    "Options:\n"
    "  --no-start     do not start the client program after a successful update\n"
    "  --verify       read every listed file (as VerifyAlways=1 in Kestrun.ini does)\n"
    "  -q, --quiet    show errors only\n"
    "  -v, --verbose  also show each request and its answer\n"
    "  --help         show this text\n"
    "\n"
    "Progress goes to standard output, messages to standard error. On a terminal one line shows\n"
    "the files and bytes done of the whole run, the rate, the time left and the current file;\n"
    "elsewhere each file gets a line. A summary line ends the run.\n"
    "Exit status: 0 when the update completed, 1 when it failed, 2 on wrong usage; 130, 143\n"
    "or 129 when SIGINT, SIGTERM or SIGHUP cancelled it (each file stays old or new, no\n"
    "temporary file is left).\n";

const char* kCheckUsage =
    "Usage: kestrun-cli check\n"
    "Asks the server at UpdateURL whether it publishes another manifest than the local\n"
    "\"Update.inf\", at most once per day (LastUpdateTest in \"Kestrun.ini\").\n"
    "Prints \"update available\" or \"no update\".\n"
    "Exit status: 0, 1 on an error (its text on standard error), 2 on wrong usage; 130, 143 or\n"
    "129 when SIGINT, SIGTERM or SIGHUP cancelled it.\n";

const char* kSelfUpdateUsage =
    "Usage: kestrun-cli self-update\n"
    "Replaces the updater in this folder from the primary server when its embedded file\n"
    "version differs from this program's.\n"
    "Exit status: 0, 1 on an error (its text on standard error), 2 on wrong usage; 130, 143 or\n"
    "129 when SIGINT, SIGTERM or SIGHUP cancelled it (the updater is old or new, no\n"
    "temporary file stays).\n";

// False when the command ends here (help shown or a bad option), with its exit status in `status`.
bool ParseOptions(const std::vector<std::string>& args, const char* usage, Context& ctx, bool* noStart,
                  int& status, Verbosity* verbosity = nullptr) {
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            ctx.out << usage;
            status = 0;
            return false;
        }
        if (noStart && a == "--no-start") {
            *noStart = true;
            continue;
        }
        if (verbosity && (a == "-q" || a == "--quiet" || a == "-v" || a == "--verbose")) {
            const Verbosity v = a == "-q" || a == "--quiet" ? Verbosity::Quiet : Verbosity::Verbose;
            if (*verbosity != Verbosity::Normal && *verbosity != v) {
                ctx.err << "kestrun-cli: -q and -v exclude each other\n" << usage;
                status = 2;
                return false;
            }
            *verbosity = v;
            continue;
        }
        ctx.err << "kestrun-cli: " << (a.rfind('-', 0) == 0 ? "unknown option '" : "unexpected argument '") << a
                << "'\n" << usage;
        status = 2;
        return false;
    }
    return true;
}

// A console hand-over that wipes the progress line before a message goes to the same terminal;
// with -q the note that all went well is left out, so that only errors are shown.
class MessageHandover : public platform::ConsoleHandover {
public:
    using platform::ConsoleHandover::ConsoleHandover;
    void ShowMessage(const std::string& text) override {
        if (quiet && text == "Das Update ist beendet.") return;
        if (progress) progress->Clear();
        platform::ConsoleHandover::ShowMessage(text);
    }
    ConsoleProgress* progress = nullptr;
    bool quiet = false;
};

// The modules of one command, wired to a console hand-over that prints messages on ctx.err.
struct Modules {
    explicit Modules(Context& ctx) : ui(ctx.err), update(tools, ui, ctx.exeDir) {}
    ~Modules() {
        // Nothing may wait for this thread once it stops serving the queue.
        ui.Shutdown();
        update.CancelRun();
    }
    MessageHandover ui;
    TdmTools tools;
    TdmUpdate update;
};

// After SIGINT, SIGTERM or SIGHUP: the run stops at its next safe point (each file stays old or
// new, every temporary file goes) and the status tells the shell which signal ended it.
int CancelledBySignal(Modules& m, int sig, Context& ctx) {
    m.ui.Shutdown();
    m.update.CancelRun();
    ctx.out << std::flush;
    if (m.update.UpdateCompleted()) {
        ctx.err << "kestrun-cli: " << platform::SignalName(sig)
                << " erhalten: das Update war bereits vollständig installiert; das Programm wird nicht gestartet."
                << std::endl;
    } else {
        ctx.err << "kestrun-cli: Das Update wurde abgebrochen (" << platform::SignalName(sig) << ")." << std::endl;
    }
    return platform::ExitStatusForSignal(sig);
}

}  // namespace

int RunUpdate(const std::vector<std::string>& args, Context& ctx) {
    bool noStart = false;
    int status = 0;
    std::vector<std::string> options;
    bool verify = false;
    for (const auto& a : args) {
        if (a == "--verify") verify = true;
        else options.push_back(a);
    }
    Verbosity verbosity = Verbosity::Normal;
    if (!ParseOptions(options, kUpdateUsage, ctx, &noStart, status, &verbosity)) return status;

    // Before the modules start any thread, so that all of them leave these signals to it.
    platform::CancelSignals signals;
    // Outlives the modules, whose worker may report until they are gone.
    const bool terminal = &ctx.out == &std::cout && platform::StdoutIsTerminal();
    ConsoleProgress progress(ctx.out, terminal, terminal ? platform::StdoutColumns() : 0, verbosity);
    Modules m(ctx);
    if (m.ui.Terminated()) return 1;  // no update location: the message is out already
    m.update.fStartProgram = !noStart;
    if (verify) m.update.VerifyAlways = true;
    // Ends the loop below, which then cancels the run; cleared before the modules go.
    signals.SetHandler([&m](int) { m.ui.Terminate(); });
    struct ClearHandler {
        platform::CancelSignals& s;
        ~ClearHandler() { s.SetHandler(nullptr); }
    } clearHandler{signals};

    m.ui.progress = &progress;
    m.ui.quiet = verbosity == Verbosity::Quiet;
    m.update.OnUpdateEvent = [&](const std::string& text, std::int32_t, std::int32_t, bool) { progress.Text(text); };
    m.update.OnUpdateBytes = [&](std::int32_t no, std::int32_t count, std::int64_t size, std::int64_t before,
                                 std::int64_t total) { progress.Install(no, count, size, before, total); };
    // On the transfer's thread; the display keeps its own lock.
    m.tools.fHTTPStatusCallback = [&progress](std::int64_t c) { progress.TransferCount(c); };
    m.tools.fHTTPStatusCallbackMax = [&progress](std::int64_t c) { progress.TransferMax(c); };
    if (verbosity == Verbosity::Verbose) {
        auto answer = [&progress](const std::string& url, const std::string& reply) {
            progress.Detail("GET " + url + " -> " + reply);
        };
        m.tools.OnHttpAnswer = answer;
        m.update.IdHTTP1->OnAnswer = answer;
    }

    bool finished = false;
    std::uintptr_t errors = 0;
    m.ui.SetMessageHandler([&](platform::WindowHandle, unsigned msg, std::uintptr_t wParam, std::intptr_t) {
        if (msg != platform::WM_UPDATE_FINISHED) return;
        finished = true;
        errors = wParam;
    });

    m.update.StartUpdateProcess(1);
    // A successful run asks for the end before it posts its completion, and the loop stops at
    // that request; keep serving until the completion is seen. The run is no longer "in
    // progress" a moment before it posts, so that is no sign to stop: nothing cancels the run
    // here, and its worker always posts.
    while (!finished && signals.Received() == 0) {
        m.ui.ProcessUntil([&] { return finished || signals.Received() != 0; });
        if (!finished) std::this_thread::sleep_for(kCompletionPollInterval);
    }
    if (!finished) {
        progress.Finish(false);
        return CancelledBySignal(m, signals.Received(), ctx);
    }
    m.tools.fHTTPStatusCallback = nullptr;
    m.tools.fHTTPStatusCallbackMax = nullptr;
    m.tools.OnHttpAnswer = nullptr;
    m.update.IdHTTP1->OnAnswer = nullptr;
    progress.Finish(errors == 0);
    ctx.out << std::flush;
    return errors == 0 ? 0 : 1;
}

int RunCheck(const std::vector<std::string>& args, Context& ctx) {
    int status = 0;
    if (!ParseOptions(args, kCheckUsage, ctx, nullptr, status)) return status;
    platform::CancelSignals signals;  // before the modules start any thread
    Modules m(ctx);
    if (m.ui.Terminated()) return 1;
    CancelledCommand command(signals, m.tools, m.update);
    try {
        bool available = m.update.ExistUpdate();
        if (auto ended = command.Ended("Die Prüfung", ctx)) return *ended;
        if (m.ui.Terminated()) return 1;  // UpdateURL missing: the message is out already
        ctx.out << (available ? "update available" : "no update") << std::endl;
        return 0;
    } catch (...) {
        if (auto ended = command.Ended("Die Prüfung", ctx)) return *ended;
        ctx.err << "kestrun-cli: " << CurrentErrorText() << std::endl;
        return 1;
    }
}

int RunSelfUpdate(const std::vector<std::string>& args, Context& ctx) {
    int status = 0;
    if (!ParseOptions(args, kSelfUpdateUsage, ctx, nullptr, status)) return status;
    platform::CancelSignals signals;  // before the modules start any thread
    Modules m(ctx);
    if (m.ui.Terminated()) return 1;
    CancelledCommand command(signals, m.tools, m.update);
    try {
        m.update.UpdateMySelf();
    } catch (...) {
        if (auto ended = command.Ended("Das Update", ctx)) return *ended;
        ctx.err << "kestrun-cli: " << CurrentErrorText() << std::endl;
        return 1;
    }
    if (auto ended = command.Ended("Das Update", ctx)) return *ended;
    // Beyond the note that the updater is outdated, any message is the download's error.
    return m.ui.shownMessages().size() > 1 ? 1 : 0;
}

}  // namespace kestrun::cli
