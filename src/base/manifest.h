// manifest.h -- the update manifest "Update.inf": the format both the client and the publisher use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Decodes (UTF-8, else Windows-1252), splits and validates a fetched manifest; throws
// kestrun::Error naming the line for a line the updater must not act on, and refuses a text of
// more than kMaxManifestLines lines before any line is parsed.
std::vector<TManifestLine> ParseManifest(std::string_view bytes);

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

// Local root joined with the relative path's segments.
std::string LocalPathOf(const std::string& localRoot, const std::string& relPath);

// Publishing side: MD5 field of the first line of `other` whose path equals relPath exactly, or "".
std::string CounterpartMD5(const std::vector<std::string>& other, const std::string& relPath);

}  // namespace kestrun
