// client_probe.cpp -- the client program of the window's tests under wine: started by the updater
// after an update, it writes "Orvelin.log" beside itself, so the test sees that it ran.
#include <cstdio>
#include <string>

#include "platform/os.h"

int main() {
    std::string path = kestrun::platform::ExecutablePath();
    path = path.substr(0, path.find_last_of("\\/") + 1) + "Orvelin.log";
    FILE* log = std::fopen(path.c_str(), "wb");
    if (!log) return 1;
    std::fputs("Orvelin gestartet\n", log);
    return std::fclose(log) == 0 ? 0 : 1;
}
