// cmd_config.cpp -- kestrun-cli config.
#include "cli/cli.h"

namespace kestrun::cli {

int RunConfig(const std::vector<std::string>&, Context& ctx) {
    ctx.err << "kestrun-cli: config is not available yet\n";
    return 1;
}

}  // namespace kestrun::cli
