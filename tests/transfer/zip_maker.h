// zip_maker.h -- small archives made by the tests, hostile and damaged ones included.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace kestrun::test {

struct ZipEntrySpec {
    ZipEntrySpec(std::string entryName, std::string bytes = "", bool deflated = true,
                 std::optional<unsigned> mode = std::nullopt)
        : name(std::move(entryName)), data(std::move(bytes)), deflate(deflated), unixMode(mode) {}
    std::string name;  // stored as given: "../x", "a\\b", "dir/" (a folder) are all allowed
    std::string data;
    bool deflate = true;
    // Recorded by a "Unix writer" when set, else by a DOS one; a regular file unless the value
    // carries file type bits (0120777: a symbolic link whose text is `data`).
    std::optional<unsigned> unixMode;
};

std::string ZipBytes(const std::vector<ZipEntrySpec>& entries);
void WriteZip(const fs::path& file, const std::vector<ZipEntrySpec>& entries);

// MD5 of bytes as 32 upper-case hexadecimal digits.
std::string Md5Hex(const std::string& bytes);

// The names in a folder (not recursive), sorted.
std::vector<std::string> ListFolder(const fs::path& folder);

}  // namespace kestrun::test
