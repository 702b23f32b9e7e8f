// cmd_history.cpp -- kestrun-cli history: the server's change history on standard output.
#include <sstream>

#include "cli/cancelled_command.h"
#include "cli/cli.h"
#include "platform/cancel_signals.h"
#include "platform/console_handover.h"
#include "platform/error.h"
#include "tools/dm_tools.h"
#include "update/dm_update.h"

namespace kestrun::cli {

namespace {
const char* kHistoryUsage =
    "Usage: kestrun-cli history\n"
    "Fetches the change history (\"History.rtf.zip\" at the primary server's root) and writes\n"
    "the RTF document's bytes to standard output.\n"
    "Exit status: 0 when the document was written; 1 when the server has none or it cannot be\n"
    "read (the reason on standard error); 2 on wrong usage; 130, 143 or 129 when SIGINT, SIGTERM\n"
    "or SIGHUP cancelled it.\n";
}  // namespace

// Every argument ends the command at the first one: help gives status 0, anything else wrong usage
// with status 2.
int RunHistory(const std::vector<std::string>& args, Context& ctx) {
    for (const auto& a : args) {
        if (a == "--help" || a == "-h") {
            ctx.out << kHistoryUsage;
            return 0;
        }
        ctx.err << "kestrun-cli: " << (a.rfind('-', 0) == 0 ? "unknown option '" : "unexpected argument '") << a
                << "'\n" << kHistoryUsage;
        return 2;
    }
    platform::CancelSignals signals;  // before anything starts a thread
    platform::ConsoleHandover ui(ctx.err);
    TdmTools tools;
    TdmUpdate update(tools, ui, ctx.exeDir);
    if (ui.Terminated()) return 1;  // no update location: the message is out already
    // Set up only after the module exists and the configuration was found. Declared after the
    // modules, so it is destroyed before them, as it requires.
    CancelledCommand command(signals, tools, update);
    const char* what = "Der Abruf der Änderungshistorie";
    try {
        // The document is gathered in memory, so nothing reaches standard output unless loading
        // succeeded and no signal came; a partial document is never written.
        std::ostringstream document;
        std::string why;
        const bool loaded = update.LoadHistory(document, &why);
        // A signal is checked before the load's result, so a load that failed because it was
        // cancelled ends with the signal's status, not with 1.
        if (auto ended = command.Ended(what, ctx)) return *ended;
        if (!loaded) {
            // `why` holds the reason LoadHistory gave and is printed on the line after the note.
            ctx.err << "kestrun-cli: no change history available\n" << why << std::endl;
            return 1;
        }
        ctx.out << document.str() << std::flush;
        return 0;
    } catch (...) {
        // A throw after a signal counts as the cancellation; only otherwise is the error's text
        // reported with status 1.
        if (auto ended = command.Ended(what, ctx)) return *ended;
        ctx.err << "kestrun-cli: " << CurrentErrorText() << std::endl;
        return 1;
    }
}

}  // namespace kestrun::cli
