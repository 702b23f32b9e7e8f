// kestrun_publish_main.cpp -- the kestrun-publish program.
#include <iostream>

#include "cli/kestrun_publish.h"
#include "platform/os.h"

int main(int argc, char** argv) {
    kestrun::platform::UseBinaryStandardStreams();
    std::vector<std::string> args(argv + 1, argv + argc);
    // Progress is redrawn only when standard output is a terminal; redirected output gets one line
    // per step.
    return kestrun::publish::Run(args, std::cout, std::cerr, kestrun::platform::StdoutIsTerminal());
}
