// publish_support.h -- helpers shared by the publishing tests: a module with a log, package inspection.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/console_handover.h"
#include "test_support.h"
#include "publish/dm_publish.h"

namespace kestrun::test {

std::string RandomBytes(size_t n, unsigned seed);

// The text of what f throws, or "" when it returns.
std::string ErrorOf(const std::function<void()>& f);

// Both halves of the toolkit on this thread with its log events collected as "text|FileNo|FileCount".
struct LoggedTools {
    std::ostringstream messages;
    platform::ConsoleHandover ui{messages};
    TdmTools tools;
    TdmPublish publish{tools};
    std::vector<std::string> log;
    LoggedTools();
};

// A package as its readers see it: python's zipfile for the one entry, unzip -t for the archive.
struct ZipView {
    std::string name;
    int method = -1;  // 0 stored, 8 deflated
    bool utf8Flag = false;
    unsigned mode = 0;
    std::string content;
    bool unzipOk = false;
};
ZipView InspectPackage(const std::string& zip);

// Every regular file below a folder: "/"-separated relative path -> size, content hash, mode bits.
using Files = std::map<std::string, std::tuple<size_t, size_t, fs::perms>>;
Files Snapshot(const fs::path& folder);

}  // namespace kestrun::test
