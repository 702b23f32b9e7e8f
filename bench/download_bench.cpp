// download_bench.cpp -- one DownloadFileViaHTTP from a worker thread, as an update run does it;
// prints the wall time, the peak resident memory and the number of progress reports.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "platform/console_handover.h"
#include "platform/error.h"
#include "tools/dm_tools.h"

int main(int argc, char** argv) {
    // With fewer than URL and TARGET the program prints the usage and returns 2, which keeps it
    // apart from 1 for a download that failed.
    if (argc < 3) {
        std::cerr << "usage: kestrun_download_bench URL TARGET [--callbacks] [--plain] [--cafile FILE] [--expect MD5 SIZE]\n"
                     "  --callbacks  install progress callbacks that hand each report to the main thread\n"
                     "  --plain      store the body as TARGET instead of unpacking it\n"
                     "  --expect     the file's MD5 and size from the manifest, as an update run passes them\n";
        return 2;
    }
    bool callbacks = false, unzip = true;
    std::string caFile;
    std::optional<kestrun::ExpectedContent> expected;
    // Options are read from argv[3] on. An unknown option is skipped without a message. A --cafile
    // or --expect that lacks its following arguments is ignored too. A size for --expect that is
    // not a number makes std::stoll throw, which ends the program.
    for (int i = 3; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--callbacks")) callbacks = true;
        else if (!std::strcmp(argv[i], "--plain")) unzip = false;
        else if (!std::strcmp(argv[i], "--cafile") && i + 1 < argc) caFile = argv[++i];
        else if (!std::strcmp(argv[i], "--expect") && i + 2 < argc) {
            expected = kestrun::ExpectedContent{argv[i + 1], std::stoll(argv[i + 2])};
            i += 2;
        }
    }

    // The worker hands work to the main thread through Synchronize, and ProcessUntil runs that
    // work until done is true.
    kestrun::platform::ConsoleHandover ui(std::cerr);
    kestrun::TdmTools tools;
    tools.SetTlsSettings({caFile});
    // reports counts both kinds of report together.
    long long reports = 0, lastCount = 0, lastMax = 0;
    if (callbacks) {
        // Like the window: every report waits until the user-interface thread has taken it.
        tools.fHTTPStatusCallback = [&](std::int64_t c) { ui.Synchronize([&] { lastCount = c; ++reports; }); };
        tools.fHTTPStatusCallbackMax = [&](std::int64_t m) { ui.Synchronize([&] { lastMax = m; ++reports; }); };
    }

    bool ok = false, done = false;
    auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
        try {
            // Errors are caught here so that done is still set below; without that, ProcessUntil
            // would never return.
            ok = tools.DownloadFileViaHTTP(argv[1], argv[2], unzip, expected);
        } catch (...) {
            std::cerr << kestrun::CurrentErrorText() << "\n";
        }
        // done is set through Synchronize, so it is written on the main thread that polls it.
        ui.Synchronize([&] { done = true; });
    });
    ui.ProcessUntil([&] { return done; });
    worker.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // This sums user and system time, with the microsecond parts added apart: 1 s 600000 µs plus 0
    // s 700000 µs gives 1 + 1.3 = 2.3 s.
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("ok=%d seconds=%.3f cpu_seconds=%.3f peak_rss_kib=%ld progress_reports=%lld\n", ok ? 1 : 0, seconds,
                cpu, usage.ru_maxrss, reports);
    // The exit status is 0 only when DownloadFileViaHTTP returned true, including when it threw.
    return ok ? 0 : 1;
}
