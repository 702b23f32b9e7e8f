// cli.h -- the subcommands of kestrun-cli, each runnable in-process with captured output.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kestrun::cli {

// exeDir: the folder whose "Kestrun.ini" is read (the executable's folder in the real program).
struct Context {
    std::string exeDir;
    std::ostream& out;
    std::ostream& err;
};

// Entry point: args without the program name. Returns the exit status.
int Run(const std::vector<std::string>& args, Context& ctx);

int RunConfig(const std::vector<std::string>& args, Context& ctx);
int RunUpdate(const std::vector<std::string>& args, Context& ctx);
int RunCheck(const std::vector<std::string>& args, Context& ctx);
int RunSelfUpdate(const std::vector<std::string>& args, Context& ctx);
int RunHistory(const std::vector<std::string>& args, Context& ctx);

}  // namespace kestrun::cli
