// cli.cpp -- kestrun-cli's dispatch of subcommands.
#include "cli/cli.h"

#include "base/version.h"

namespace kestrun::cli {

namespace {
// Printed on standard error with status 2 when no command is given or the usage is wrong (through
// Usage), and on standard output with status 0 for --help, -h and a bare "help".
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
    "  help CMD     show a command's help\n"
    "\n"
    "Options:\n"
    "  --help       show this text\n"
    "  --version    show the program's version\n"
    "\n"
    "Run 'kestrun-cli help COMMAND' for a command's options.\n"
    "\n"
    "Exit status: 0 when the command completed, 1 when it failed (the reason on standard\n"
    "error), 2 on wrong usage; 130, 143 or 129 when SIGINT, SIGTERM or SIGHUP cancelled an update.\n";

using Command = int (*)(const std::vector<std::string>&, Context&);

// Exact, case-sensitive match of the command name; any other name gives nullptr, which both "help
// CMD" and the direct dispatch report as an unknown command. "help" is not listed, so "help help"
// is an unknown command.
Command Find(const std::string& name) {
    if (name == "config") return RunConfig;
    if (name == "update") return RunUpdate;
    if (name == "check") return RunCheck;
    if (name == "self-update") return RunSelfUpdate;
    if (name == "history") return RunHistory;
    return nullptr;
}

// Every usage error names its problem first, then repeats the whole usage text, and gives status
// 2.
int Usage(Context& ctx, const std::string& problem) {
    ctx.err << "kestrun-cli: " << problem << "\n" << kUsage;
    return 2;
}
}  // namespace

int Run(const std::vector<std::string>& args, Context& ctx) {
    // No command at all counts as wrong usage, so the text goes to standard error rather than
    // standard output.
    if (args.empty()) {
        ctx.err << kUsage;
        return 2;
    }
    const std::string& cmd = args[0];
    // These options take nothing after them: "--version x" is wrong usage, not a version print.
    if (cmd == "--help" || cmd == "-h" || cmd == "--version") {
        if (args.size() > 1) return Usage(ctx, "unexpected argument '" + args[1] + "'");
        if (cmd == "--version") ctx.out << "kestrun-cli " << FileVersion() << "\n";
        else ctx.out << kUsage;
        return 0;
    }
    if (cmd == "help") {
        if (args.size() == 1) {
            ctx.out << kUsage;
            return 0;
        }
        if (args.size() > 2) return Usage(ctx, "unexpected argument '" + args[2] + "'");
        Command c = Find(args[1]);
        if (!c) return Usage(ctx, "unknown command '" + args[1] + "'");
        // The command is called with only "--help", so its own usage text and status 0 come from
        // the command itself.
        return c({"--help"}, ctx);
    }
    // The command gets the arguments without its own name: "update -q" calls RunUpdate with
    // {"-q"}.
    if (Command c = Find(cmd)) return c(std::vector<std::string>(args.begin() + 1, args.end()), ctx);
    return Usage(ctx, "unknown command '" + cmd + "'");
}

}  // namespace kestrun::cli
