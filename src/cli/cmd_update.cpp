// cmd_update.cpp -- kestrun-cli update.
#include "cli/cli.h"

namespace kestrun::cli {

int RunUpdate(const std::vector<std::string>&, Context& ctx) {
    ctx.err << "kestrun-cli: update is not available yet\n";
    return 1;
}

int RunCheck(const std::vector<std::string>&, Context& ctx) {
    ctx.err << "kestrun-cli: check is not available yet\n";
    return 1;
}

int RunSelfUpdate(const std::vector<std::string>&, Context& ctx) {
    ctx.err << "kestrun-cli: self-update is not available yet\n";
    return 1;
}

}  // namespace kestrun::cli
