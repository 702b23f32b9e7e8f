// kestrun_cli_main.cpp -- the kestrun-cli program.
#include <iostream>

#include "app/utility.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    kestrun::cli::Context ctx{kestrun::GetExeDir(), std::cout, std::cerr};
    return kestrun::cli::Run(args, ctx);
}
