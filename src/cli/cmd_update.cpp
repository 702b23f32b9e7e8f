// cmd_update.cpp -- kestrun-cli update, check and self-update: the update module run in a console.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "cli/cancelled_command.h"
#include "cli/cli.h"
#include "platform/cancel_signals.h"
#include "platform/console_handover.h"
#include "platform/error.h"
#include "platform/os.h"
#include "tools/dm_tools.h"
#include "update/dm_update.h"

namespace kestrun::cli {

namespace {

// Once the end is requested the hand-over no longer blocks: a short nap between its turns until
// the run's completion is posted, instead of a spin.
constexpr auto kCompletionPollInterval = std::chrono::milliseconds(10);

const char* kUpdateUsage =
    "Usage: kestrun-cli update [--no-start] [--verify]\n"
    "Brings this folder up to the state of the server's \"Update.inf\": fetches the manifest\n"
    "(primary server, else secondary), checks every listed file, installs the changed ones,\n"
    "stores the manifest and records the date in the client program's configuration file.\n"
    "On success the client program (PrgFileName) is started.\n"
    "A file whose size, times and identity are still those the last completed run recorded\n"
    "is not read again; every file is read once a week.\n"
    "\n"
    "Options:\n"
    "  --no-start  do not start the client program after a successful update\n"
    "  --verify    read every listed file (as VerifyAlways=1 in Kestrun.ini does)\n"
    "  --help      show this text\n"
    "\n"
    "Progress goes to standard output, messages to standard error.\n"
    "Exit status: 0 when the update completed, 1 otherwise; 130, 143 or 129 when SIGINT,\n"
    "SIGTERM or SIGHUP cancelled it (each file stays old or new, no temporary file is left).\n";

const char* kCheckUsage =
    "Usage: kestrun-cli check\n"
    "Asks the server at UpdateURL whether it publishes another manifest than the local\n"
    "\"Update.inf\", at most once per day (LastUpdateTest in \"Kestrun.ini\").\n"
    "Prints \"update available\" or \"no update\".\n"
    "Exit status: 0, or 1 on an error (its text on standard error); 130, 143 or 129 when\n"
    "SIGINT, SIGTERM or SIGHUP cancelled it.\n";

const char* kSelfUpdateUsage =
    "Usage: kestrun-cli self-update\n"
    "Replaces the updater in this folder from the primary server when its embedded file\n"
    "version differs from this program's.\n"
    "Exit status: 0, or 1 on an error (its text on standard error); 130, 143 or 129 when\n"
    "SIGINT, SIGTERM or SIGHUP cancelled it (the updater is old or new, no temporary file stays).\n";

// False when the command ends here (help shown or a bad option), with its exit status in `status`.
bool ParseOptions(const std::vector<std::string>& args, const char* usage, Context& ctx, bool* noStart,
                  int& status) {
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
        ctx.err << "kestrun-cli: unknown option '" << a << "'\n" << usage;
        status = 2;
        return false;
    }
    return true;
}

// The modules of one command, wired to a console hand-over that prints messages on ctx.err.
struct Modules {
    explicit Modules(Context& ctx) : ui(ctx.err), update(tools, ui, ctx.exeDir) {}
    ~Modules() {
        // Nothing may wait for this thread once it stops serving the queue.
        ui.Shutdown();
        update.CancelRun();
    }
    platform::ConsoleHandover ui;
    TdmTools tools;
    TdmUpdate update;
};

// The byte progress of the current file as a bar, redrawn in place on a terminal.
class ProgressBar {
public:
    explicit ProgressBar(std::ostream& out) : out_(out) {}

    void Max(std::int64_t aMax) {
        if (open_) {  // the end of a transfer sets both to 1
            Draw(1, 1);
            out_ << "\n" << std::flush;
            open_ = false;
            last_ = 0;
            return;
        }
        max_ = aMax;
    }
    void Count(std::int64_t aCount) {
        if (aCount == 0 && !open_) return;
        // The end of a transfer reports 1 before it sets the size to 1: keep the bar where it is.
        if (open_ && aCount < last_) return;
        open_ = true;
        last_ = aCount;
        Draw(aCount, max_);
    }
    // Ends a bar line before other text is printed.
    void Break() {
        if (!open_) return;
        out_ << "\n";
        open_ = false;
        last_ = 0;
    }

private:
    void Draw(std::int64_t count, std::int64_t max) {
        constexpr int kWidth = 40;
        int filled = 0;
        std::string tail;
        if (max > 0) {
            if (count > max) count = max;
            filled = static_cast<int>(count * kWidth / max);
            tail = "  " + std::to_string(count * 100 / max) + "%";
        } else {
            tail = "  " + std::to_string(count) + " Bytes";
        }
        out_ << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
             << std::string(static_cast<std::size_t>(kWidth - filled), ' ') << "]" << tail << "\033[K" << std::flush;
    }

    std::ostream& out_;
    std::int64_t max_ = 0;
    std::int64_t last_ = 0;
    bool open_ = false;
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
    if (!ParseOptions(options, kUpdateUsage, ctx, &noStart, status)) return status;

    // Before the modules start any thread, so that all of them leave these signals to it.
    platform::CancelSignals signals;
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

    const bool terminal = &ctx.out == &std::cout && platform::StdoutIsTerminal();
    ProgressBar bar(ctx.out);
    m.update.OnUpdateEvent = [&](const std::string& text, std::int32_t, std::int32_t, bool) {
        bar.Break();
        ctx.out << text << std::endl;
    };
    if (terminal) {
        // Called on the transfer's thread: draw on the console's own thread, like the window.
        auto onUi = [&m](const std::function<void()>& f) {
            try {
                m.ui.Synchronize(f);
            } catch (const Cancelled&) {
                // Closing down: the bar no longer matters.
            }
        };
        m.tools.fHTTPStatusCallback = [&bar, onUi](std::int64_t c) { onUi([&] { bar.Count(c); }); };
        m.tools.fHTTPStatusCallbackMax = [&bar, onUi](std::int64_t c) { onUi([&] { bar.Max(c); }); };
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
    bar.Break();
    if (!finished) return CancelledBySignal(m, signals.Received(), ctx);
    m.tools.fHTTPStatusCallback = nullptr;
    m.tools.fHTTPStatusCallbackMax = nullptr;
    ctx.out << std::flush;
    return finished && errors == 0 ? 0 : 1;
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
