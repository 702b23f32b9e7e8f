// kestrun_cli_main.cpp -- the kestrun-cli program.
#include <clocale>
#include <iostream>

#include "base/utility.h"
#include "cli/cli.h"
#include "platform/os.h"

int main(int argc, char** argv) {
    kestrun::platform::UseBinaryStandardStreams();
    // Dates are written and read in the user's format; numbers stay in the C form.
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    std::vector<std::string> args(argv + 1, argv + argc);
    kestrun::cli::Context ctx{kestrun::GetExeDir(), std::cout, std::cerr};
    return kestrun::cli::Run(args, ctx);
}
