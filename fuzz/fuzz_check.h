// fuzz_check.h -- the invariant check of the fuzz targets: a broken invariant aborts, so that
// libFuzzer keeps the input and a replay fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#define KESTRUN_FUZZ_CHECK(cond, what)                                                            \
    do {                                                                                          \
        if (!(cond)) {                                                                            \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__,          \
                         std::string(what).c_str());                                              \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

namespace kestrun::fuzz {

// A scratch folder of this process, on a memory file system where there is one: the targets
// write files on every input.
std::string ScratchFolder(const char* name);

}  // namespace kestrun::fuzz
