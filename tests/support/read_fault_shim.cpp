// read_fault_shim.cpp -- preloaded into kestrun-cli by tests: every read of the updater's downloaded
// packages (".kestrun-*.download", ".kestrun-*.partial") fails with EIO, as a failing disk would. libzip reads them
// through stdio, so fread and ferror are enough.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool IsDownloadedPackage(FILE* f) {
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    const std::size_t len = std::strlen(name);
    if (std::strncmp(name, ".kestrun-", 9) != 0) return false;
    return (len > 18 && std::strcmp(name + len - 9, ".download") == 0) ||
           (len > 17 && std::strcmp(name + len - 8, ".partial") == 0);
}

}  // namespace

extern "C" size_t fread(void* data, size_t size, size_t count, FILE* f) {
    using Fread = size_t (*)(void*, size_t, size_t, FILE*);
    static const Fread real = reinterpret_cast<Fread>(dlsym(RTLD_NEXT, "fread"));
    if (IsDownloadedPackage(f)) {
        errno = EIO;
        return 0;
    }
    return real(data, size, count, f);
}

extern "C" int ferror(FILE* f) {
    using Ferror = int (*)(FILE*);
    static const Ferror real = reinterpret_cast<Ferror>(dlsym(RTLD_NEXT, "ferror"));
    return IsDownloadedPackage(f) ? 1 : real(f);
}
