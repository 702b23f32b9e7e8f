// fuzz_scratch.cpp -- the per-process scratch folder the file-writing fuzz targets work in.
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "fuzz_check.h"

namespace kestrun::fuzz {

std::string ScratchFolder(const char* name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path folder = base / ("kestrun-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    // Removed when the process ends normally; an aborted run leaves it for a look.
    static struct Cleanup {
        std::vector<fs::path> folders;
        ~Cleanup() {
            std::error_code ignored;
            for (const auto& f : folders) fs::remove_all(f, ignored);
        }
    } cleanup;
    cleanup.folders.push_back(folder);
    return folder.string();
}

}  // namespace kestrun::fuzz
