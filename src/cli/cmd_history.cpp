// cmd_history.cpp -- kestrun-cli history.
#include "cli/cli.h"

namespace kestrun::cli {

int RunHistory(const std::vector<std::string>&, Context& ctx) {
    ctx.err << "kestrun-cli: history is not available yet\n";
    return 1;
}

}  // namespace kestrun::cli
