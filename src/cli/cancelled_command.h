// cancelled_command.h -- SIGINT, SIGTERM and SIGHUP for the console commands that run on the
// calling thread (check, self-update, history).
#pragma once

#include <optional>
#include <ostream>

#include "cli/cli.h"
#include "platform/cancel_signals.h"
#include "tools/dm_tools.h"
#include "tools/http_client.h"
#include "update/dm_update.h"

namespace kestrun::cli {

// From construction on, a signal cancels the modules' transfers at their next progress report
// (a file being replaced stays old or new, no temporary file stays), and Ended() tells the
// command to report it. Destroy it before the modules.
class CancelledCommand {
public:
    CancelledCommand(platform::CancelSignals& signals, TdmTools& tools, TdmUpdate& update) : signals_(signals) {
        update.IdHTTP1->IsCancelled = [&tools] { return tools.CancelRequested(); };
        signals_.SetHandler([&tools](int) { tools.RequestCancel(); });
    }
    ~CancelledCommand() { signals_.SetHandler(nullptr); }
    CancelledCommand(const CancelledCommand&) = delete;
    CancelledCommand& operator=(const CancelledCommand&) = delete;

    // When a signal came: says that `what` (e.g. "Die Prüfung") was cancelled and gives the
    // signal's exit status.
    std::optional<int> Ended(const char* what, Context& ctx) const {
        const int sig = signals_.Received();
        if (sig == 0) return std::nullopt;
        ctx.out << std::flush;
        ctx.err << "kestrun-cli: " << what << " wurde abgebrochen (" << platform::SignalName(sig) << ")." << std::endl;
        return platform::ExitStatusForSignal(sig);
    }

private:
    platform::CancelSignals& signals_;
};

}  // namespace kestrun::cli
