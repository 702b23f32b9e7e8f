// kestrun_publish_main.cpp -- the kestrun-publish program.
#include <unistd.h>

#include <iostream>

#include "cli/kestrun_publish.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return kestrun::publish::Run(args, std::cout, std::cerr, isatty(STDOUT_FILENO) == 1);
}
