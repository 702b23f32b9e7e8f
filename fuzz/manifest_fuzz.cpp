// manifest_fuzz.cpp -- fuzz target: the manifest parser and the path rule. Every line the parser
// accepts, and every path the rule lets through, must resolve below the local root.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/manifest.h"
#include "fuzz_check.h"
#include "platform/error.h"

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = "/srv/kestrun/client";

void CheckBelowRoot(const std::string& rel) {
    const fs::path local = fs::path(kestrun::LocalPathOf(kRoot.string(), rel)).lexically_normal();
    const fs::path inside = local.lexically_relative(kRoot);
    KESTRUN_FUZZ_CHECK(!inside.empty() && *inside.begin() != ".." && inside != ".",
                       "\"" + rel + "\" resolves to " + local.string());
    KESTRUN_FUZZ_CHECK(local.string().starts_with(kRoot.string() + "/"), "\"" + rel + "\" leaves the root");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        for (const kestrun::TManifestLine& line : kestrun::ParseManifest(std::string(bytes))) {
            KESTRUN_FUZZ_CHECK(kestrun::RelativePathProblem(line.path).empty(), line.path);
            KESTRUN_FUZZ_CHECK(!kestrun::IsUpdaterTempName(fs::path(kestrun::LocalPathOf(kRoot.string(), line.path)).filename().string()),
                               "accepted a temporary file's name: " + line.path);
            CheckBelowRoot(line.path);
        }
    } catch (const kestrun::Error&) {
        // A refused manifest installs nothing.
    }
    // The whole input as one path, as the publisher checks a master folder's names.
    const std::string path(bytes);
    if (kestrun::RelativePathProblem(path).empty()) CheckBelowRoot(path);
    return 0;
}
