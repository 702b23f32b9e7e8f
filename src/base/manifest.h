// manifest.h -- the update manifest "Update.inf": the format both the client and the publisher use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"

namespace kestrun {

// One line: relative path (begins with "\"), MD5 text, size.
struct TManifestLine {
    std::string path;
    std::string md5;
    std::int64_t size = 0;
};

// Splits text into lines at CR, LF or CR LF; the text ends at its first NUL.
std::vector<std::string> SplitManifestLines(std::string_view text);

// Splits a line at ";" into at most maxFields fields (0: no limit).
std::vector<std::string> SplitFields(const std::string& line, std::size_t maxFields);

// Most lines a manifest may have: room for 10^6 files. Each line costs a run memory and a check
// (and maybe a request), so a text within the byte cap could otherwise hold tens of millions.
inline constexpr std::size_t kMaxManifestLines = std::size_t{1} << 20;

// The parsed lines of a fetched manifest, held compactly: each line keeps its path (and the MD5
// field's text only when it is no upper-case digest) in one buffer of exactly their size, and
// its size and its MD5 as 16 bytes beside it, 40 bytes a line. The fetched text gives its memory
// back while the lines are taken from it, so it is never held beside a copy of itself.
class TManifest {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The relative path, as UTF-8.
    std::string Path(std::size_t i) const;
    // The MD5 field, as written.
    std::string Md5(std::size_t i) const;
    std::int64_t Size(std::size_t i) const { return entries_[i].size; }
    TManifestLine operator[](std::size_t i) const { return {Path(i), Md5(i), Size(i)}; }
    // Keeps the lines whose `keep` entry is non-zero, in order.
    void Retain(const std::vector<char>& keep);

    class const_iterator {
    public:
        const_iterator(const TManifest* m, std::size_t i) : m_(m), i_(i) {}
        TManifestLine operator*() const { return (*m_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }

    private:
        const TManifest* m_;
        std::size_t i_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    friend TManifest ParseManifest(TByteBuffer bytes);
    // No initializers: the entries are made untouched and filled from the last line back.
    struct Entry {
        std::int64_t size;
        std::uint32_t path;  // offset in fields_
        std::uint32_t pathBytes;
        std::uint32_t md5Bytes;  // the MD5 field's text, right after the path, unless `digest`
        bool digest;
        unsigned char md5[16];
    };
    std::string Field(std::uint32_t offset, std::uint32_t bytes) const;

    TByteBuffer fields_;   // the kept fields of every line, in line order
    bool cp1252_ = false;  // the text was no UTF-8: the kept fields are decoded when read
    std::unique_ptr<Entry[]> entries_;
    std::size_t count_ = 0;
};

// Decodes (UTF-8, else Windows-1252), splits and validates a fetched manifest, taking its lines
// out of `bytes` (move the text in) while that buffer shrinks; throws kestrun::Error naming the
// first line the updater must not act on, and refuses a text of more than kMaxManifestLines
// lines before any line is parsed.
TManifest ParseManifest(TByteBuffer bytes);
TManifest ParseManifest(std::string_view bytes);

// Why a relative path (leading "\", segments separated by "\"; "/" counts as a separator too)
// cannot be published and installed on this platform, or "" when it can. The publisher checks
// every file with it before the server is touched, and the client refuses a manifest line with it.
std::string RelativePathProblem(std::string_view relPath);

// Names the client gives its temporary files (".kestrun-<n>.download", ".kestrun-<n>.tmp") and the
// kept bodies of interrupted package transfers (".kestrun-<n>.partial"), and removes as leftovers
// from the folders it installs into (a kept body only when no run continues it).
bool IsUpdaterTempName(std::string_view bareName);
bool IsPartialBodyName(std::string_view bareName);

// The client's memory of the servers' manifest validators, beside the stored "Update.inf";
// no manifest may install a file of that name.
inline constexpr const char* kManifestStateName = ".kestrun-manifest.state";
// The updater's own state (the newest signed publication accepted), out of reach of any release.
inline constexpr const char* kUpdateStateName = ".kestrun-update.state";
// What the last completed run verified of each local file, so that unchanged files are not read.
inline constexpr const char* kCheckRecordName = ".kestrun-check.state";

// Local root joined with the relative path's segments.
std::string LocalPathOf(const std::string& localRoot, const std::string& relPath);

// Publishing side: MD5 field of the first line of `other` whose path equals relPath exactly, or "".
std::string CounterpartMD5(const std::vector<std::string>& other, const std::string& relPath);

}  // namespace kestrun
