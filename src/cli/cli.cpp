// cli.cpp -- kestrun-cli's dispatch of subcommands.
#include "cli/cli.h"

#include "base/version.h"

namespace kestrun::cli {

namespace {
const char* kUsage =
    "Usage: kestrun-cli COMMAND [OPTIONS]\n"
    "Runs Kestrun beside its \"Kestrun.ini\" without a window.\n"
    "\n"
    "Commands:\n"
    "  config       show the resolved configuration and server addresses\n"
    "  update       run an update of this folder\n"
    "  check        tell whether the server publishes another manifest\n"
    "  self-update  replace the updater from the server when its version differs\n"
    "  history      write the server's change history to standard output\n"
    "\n"
    "Options:\n"
    "  --help       show this text\n"
    "  --version    show the program's version\n"
    "\n"
    "Run 'kestrun-cli COMMAND --help' for a command's options.\n";
}  // namespace

int Run(const std::vector<std::string>& args, Context& ctx) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        (args.empty() ? ctx.err : ctx.out) << kUsage;
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version") {
        ctx.out << "kestrun-cli " << FileVersion() << "\n";
        return 0;
    }
    const std::string& cmd = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (cmd == "config") return RunConfig(rest, ctx);
    if (cmd == "update") return RunUpdate(rest, ctx);
    if (cmd == "check") return RunCheck(rest, ctx);
    if (cmd == "self-update") return RunSelfUpdate(rest, ctx);
    if (cmd == "history") return RunHistory(rest, ctx);
    ctx.err << "kestrun-cli: unknown command '" << cmd << "'\n" << kUsage;
    return 2;
}

}  // namespace kestrun::cli
