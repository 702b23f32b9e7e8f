// ftp_probe_main.cpp -- a small program the publishing tests start as a real process, so that the
// running program whose file a download may move aside is a copy the test owns.
//
// ftp_probe PORT FTPROOT LOCALROOT FILE...: logs in on 127.0.0.1 with KESTRUN_FTP_USER and
// KESTRUN_FTP_PASSWORD, downloads each FILE without a temporary folder and prints one line per
// FILE: "1" when the target exists afterwards, else "0".
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/console_handover.h"
#include "platform/error.h"
#include "platform/os.h"
#include "publish/dm_publish.h"

int main(int argc, char** argv) {
    const char* user = std::getenv("KESTRUN_FTP_USER");
    const char* password = std::getenv("KESTRUN_FTP_PASSWORD");
    if (argc < 5 || !user || !password) {
        std::cerr << "usage: ftp_probe PORT FTPROOT LOCALROOT FILE... (KESTRUN_FTP_USER, KESTRUN_FTP_PASSWORD)\n";
        return 2;
    }
    kestrun::platform::UseBinaryStandardStreams();  // LF line ends, as on Linux
    kestrun::platform::ConsoleHandover ui(std::cerr);
    kestrun::TdmTools tools;
    kestrun::TdmPublish publish(tools);
    try {
        if (!publish.FTPConnect("127.0.0.1", argv[1], user, password)) return 1;
        for (int i = 4; i < argc; ++i) {
            std::cout << (publish.DownloadFileViaFTP(argv[3], argv[2], argv[i], "") ? 1 : 0) << "\n";
        }
        publish.FTPDisConnect();
    } catch (...) {
        std::cerr << kestrun::CurrentErrorText() << "\n";
        return 1;
    }
    return 0;
}
