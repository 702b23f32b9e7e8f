// utility.cpp -- the utility unit: folder test, single-instance test, 64-bit file size, own folder,
// bare file names.
#include "base/utility.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/digest.h"
#include "platform/file.h"
#include "platform/os.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

std::int64_t EntrySize(const fs::path& path) {
    std::error_code ec;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return -1;
    if (!fs::is_regular_file(st)) return 0;  // folders and special files have no content size
    auto size = fs::file_size(path, ec);
    return ec ? -1 : static_cast<std::int64_t>(size);
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name, bool ignoreAsciiCase) {
    auto fold = [ignoreAsciiCase](char c) {
        return ignoreAsciiCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
            ++p, ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool DirExists(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    return fs::is_directory(platform::PathFromUtf8(path), ec);
}

bool IsAlreadyRunning(const std::string& exePath) {
    if (exePath.empty()) return false;
    // Every separator becomes "_", so the whole path is one name; letter case stays.
    std::string name = exePath;
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\\', '_');
    const std::string lockName = LockFileName(name, platform::NamedLockMaxLength());
    return platform::TakeNamedLock(lockName) == platform::LockResult::HeldElsewhere;
}

std::string LockFileName(const std::string& name, std::size_t maxLength) {
    std::string file = name + ".lock";
    if (file.size() <= maxLength) return file;
    // Too long for one file name: keep the start, so the file still says whose lock it is, and
    // let a digest of the whole name tell apart every name that shares that start.
    const std::string tail = "~" + HexLower(Sha256(name)) + ".lock";
    if (maxLength < tail.size()) return {};
    return name.substr(0, maxLength - tail.size()) + tail;
}

std::int64_t GetFileSize64(const std::string& path) {
    const fs::path p = platform::PathFromUtf8(path);
    // "*" and "?" are ordinary characters of names here: an entry of exactly this name is the
    // one meant, and only a path that names nothing is read as a pattern.
    const std::int64_t exact = EntrySize(p);
    std::string last = platform::Utf8FromPath(p.filename());
    if (exact >= 0 || last.find_first_of("*?") == std::string::npos) return exact;
    fs::path folder = p.parent_path();
    if (folder.empty()) folder = ".";
    // The directory order is arbitrary here; the smallest matching name makes "first" repeatable.
    std::string first;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = platform::Utf8FromPath(it->path().filename());
        if (WildcardMatch(last, name) && (first.empty() || name < first)) first = name;
    }
    if (first.empty()) return -1;
    return EntrySize(folder / platform::PathFromUtf8(first));
}

std::string BareName(std::string_view path) {
    const auto pos = path.find_last_of("/\\");
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string FolderOfLocalPath(const std::string& path) {
    const auto pos = path.find_last_of("/\\");
    if (pos == std::string::npos) return ".";
    // A root keeps its separator ("/", "C:\"): "C:" alone would name the drive's current folder.
    const bool root = pos == 0 || (pos == 2 && path[1] == ':');
    return path.substr(0, root ? pos + 1 : pos);
}

std::string GetExeDir() { return FolderOfLocalPath(platform::ExecutablePath()); }

}  // namespace kestrun
