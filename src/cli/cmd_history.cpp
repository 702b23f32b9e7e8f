// cmd_history.cpp -- kestrun-cli history: the server's change history on standard output.
#include <sstream>

#include "cli/cli.h"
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
    "read (the reason on standard error); 2 on wrong usage.\n";
}  // namespace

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
    platform::ConsoleHandover ui(ctx.err);
    TdmTools tools;
    TdmUpdate update(tools, ui, ctx.exeDir);
    if (ui.Terminated()) return 1;  // no update location: the message is out already
    try {
        std::ostringstream document;
        if (!update.LoadHistory(document)) {
            ctx.err << "kestrun-cli: no change history available\n";
            return 1;
        }
        ctx.out << document.str() << std::flush;
        return 0;
    } catch (...) {
        ctx.err << "kestrun-cli: " << CurrentErrorText() << std::endl;
        return 1;
    }
}

}  // namespace kestrun::cli
