// type_change.cpp -- the check of a file or folder of the previous release that stands where the
// new release needs the other kind, and the replacement of it once its successor is ready.
#include "update/type_change.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "platform/error.h"
#include "platform/file.h"
#include "tools/dm_tools.h"
#include "tools/transfer_caps.h"
#include "tools/zip_extract.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

// What the previous release installed: local path -> its line of the stored "Update.inf".
using Previous = std::map<std::string, TManifestLine>;

// The stored manifest is read in blocks, twice (first to learn its encoding), and only the lines
// of `wanted` local paths are kept: the run's own manifest is in memory meanwhile, and a second
// one of that size would not fit the run's memory bound.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

// Calls f with each block of the file up to its first NUL; false when it cannot be read whole.
template <typename F>
bool ForEachBlock(const std::string& file, F&& f) {
    std::ifstream in(platform::PathFromUtf8(file), std::ios::binary);
    if (!in) return false;
    std::string block(kReadBlock, '\0');
    std::int64_t total = 0;
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        total += static_cast<std::int64_t>(got);
        if (in.bad() || total > kMaxManifestBytes) return false;
        std::string_view data(block.data(), got);
        const std::size_t nul = data.find('\0');
        f(data.substr(0, nul));
        if (nul != std::string_view::npos) break;
    }
    return !in.bad();
}

Previous StoredRelease(const std::string& localRoot, const std::unordered_set<std::string>& wanted) {
    const std::string file = LocalPathOf(localRoot, "\\Update.inf");
    // Pass 1: UTF-8, else Windows-1252, decided for the whole text as the parser does. A block
    // is checked up to its last lead byte; the rest goes with the next one.
    bool utf8 = true, first = true, bom = false;
    std::string carry;
    if (!ForEachBlock(file, [&](std::string_view data) {
            std::string joined = carry + std::string(data);
            std::string_view text = joined;
            if (first && text.starts_with("\xEF\xBB\xBF")) bom = true;
            first = false;
            std::size_t cut = text.size();
            for (std::size_t k = 1; k <= 4 && k <= text.size(); ++k)
                if ((static_cast<unsigned char>(text[text.size() - k]) & 0xC0) != 0x80) {
                    cut = text.size() - k;
                    break;
                }
            utf8 = utf8 && text::IsValidUtf8(text.substr(0, cut));
            carry = std::string(text.substr(cut));
        }))
        return {};  // no stored manifest: nothing counts as installed by a release
    utf8 = utf8 && text::IsValidUtf8(carry);
    // A byte-order mark only counts before UTF-8; the first line then begins after it.
    const bool cp1252 = !utf8 && !bom;
    bool skipBom = bom && utf8;

    // Pass 2: the lines, each checked as the parser would; one it would refuse, or too many,
    // and the stored manifest vouches for nothing. A line longer than any wanted path's can
    // name none of them and is passed over.
    std::size_t longest = 0;
    for (const std::string& w : wanted) longest = std::max(longest, w.size());
    const std::size_t maxLine = longest + localRoot.size() + 256;
    Previous previous;
    bool refused = false, overlong = false, lastWasCr = false;
    std::size_t lines = 0;
    std::string line;
    auto endLine = [&] {
        if (refused) return;
        if (++lines > kMaxManifestLines) refused = true;
        if (overlong || refused) return;
        const std::string decoded = cp1252 ? text::Cp1252ToUtf8(line) : line;
        if (decoded.find_first_not_of(" \t") == std::string::npos) return;
        std::vector<std::string> a = SplitFields(decoded, 3);
        if (a.size() < 3 || !RelativePathProblem(a[0]).empty()) {
            refused = true;
            return;
        }
        // Normalised like the paths it is compared with (the local root may hold "..").
        std::string local = platform::Utf8FromPath(platform::PathFromUtf8(LocalPathOf(localRoot, a[0])).lexically_normal());
        if (wanted.count(local) == 0) return;
        TManifestLine entry{std::move(a[0]), std::move(a[1]), 0};
        std::int64_t size = 0;
        const char* from = a[2].data() + (a[2].starts_with('+') ? 1 : 0);
        const char* to = a[2].data() + a[2].size();
        const auto [end, ec] = std::from_chars(from, to, size);
        if (ec == std::errc() && end == to && from != to) entry.size = size;
        previous.insert_or_assign(std::move(local), std::move(entry));
    };
    const bool read = ForEachBlock(file, [&](std::string_view data) {
        if (skipBom) {
            data.remove_prefix(std::min<std::size_t>(3, data.size()));
            skipBom = false;
        }
        for (char c : data) {
            if (c == '\n' && lastWasCr) {  // CR LF is one break
                lastWasCr = false;
                continue;
            }
            lastWasCr = c == '\r';
            if (c == '\r' || c == '\n') {
                endLine();
                line.clear();
                overlong = false;
                continue;
            }
            if (line.size() < maxLine)
                line += c;
            else
                overlong = true;
        }
    });
    if (!line.empty() || overlong) endLine();
    if (!read || refused) return {};
    return previous;
}

// Throws naming `file` unless it is the previous release's file, unchanged.
void CheckInstalled(const fs::path& file, const Previous& previous, TdmTools& tools, const std::string& wanted) {
    auto refuse = [&](const std::string& why) {
        throw Error(wanted + ", aber " + platform::Utf8FromPath(file) + " steht im Weg: " + why +
                    "; es wird nichts entfernt");
    };
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (!fs::is_regular_file(st)) refuse("keine gewöhnliche Datei");
    if (IsUpdaterTempName(platform::Utf8FromPath(file.filename()))) return;  // a leftover of the updater itself
    const auto it = previous.find(platform::Utf8FromPath(file));
    if (it == previous.end()) refuse("die Datei gehört nicht zur bisherigen Version (Update.inf)");
    if (static_cast<std::int64_t>(fs::file_size(file, ec)) != it->second.size || ec ||
        tools.GetMD5HashFromFile(platform::Utf8FromPath(file)) != it->second.md5)
        refuse("die Datei wurde seit der bisherigen Version verändert");
}

}  // namespace

TTypeChanges CheckTypeChanges(const TManifest& toFetch, const std::string& localRoot,
                              TdmTools& tools) {
    struct InTheWay {
        fs::path path;
        std::string wanted;  // what the release needs there, for the message
    };
    std::vector<InTheWay> blockers;
    TTypeChanges changes;
    // Folders already looked at, by digest: a few bytes each, however many lines share them.
    std::unordered_set<std::size_t> seen;
    // Files found where a folder must go, by folder digest: the lines below them wait for them.
    std::unordered_map<std::size_t, std::string> fileBlockers;
    const fs::path root = platform::PathFromUtf8(localRoot).lexically_normal();
    for (std::size_t n = 0; n < toFetch.size(); ++n) {
        const fs::path target = platform::PathFromUtf8(LocalPathOf(localRoot, toFetch.Path(n))).lexically_normal();
        std::vector<fs::path> folders;  // from the target's folder up to below the root
        for (fs::path p = target.parent_path(); p != root && p.native().size() > root.native().size();
             p = p.parent_path())
            folders.push_back(p);
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            const std::size_t key = std::hash<fs::path::string_type>{}(it->native());
            if (!seen.insert(key).second) {
                if (auto found = fileBlockers.find(key); found != fileBlockers.end()) {
                    changes.emplace(n, found->second);
                    break;
                }
                continue;
            }
            std::error_code ec;
            // A link to a folder serves as the folder, as it did when the release was installed.
            if (fs::is_directory(fs::status(*it, ec))) continue;
            if (!fs::exists(fs::symlink_status(*it, ec))) break;  // nothing below a missing folder is in the way
            blockers.push_back({*it, "Für " + platform::Utf8FromPath(target) + " muss " + platform::Utf8FromPath(*it) + " ein Ordner sein"});
            fileBlockers.emplace(key, platform::Utf8FromPath(*it));
            changes.emplace(n, platform::Utf8FromPath(*it));
            break;
        }
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(target, ec))) {
            blockers.push_back({target, "Für die Datei " + platform::Utf8FromPath(target) + " muss der Ordner weichen"});
            changes.emplace(n, platform::Utf8FromPath(target));
        }
    }
    if (blockers.empty()) return changes;

    // Everything is checked before the first package is asked for: a refusal touches nothing.
    std::vector<std::pair<fs::path, const std::string*>> files;  // each file in the way, and why
    for (const InTheWay& b : blockers) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(b.path, ec))) {
            files.emplace_back(b.path, &b.wanted);
            continue;
        }
        for (fs::recursive_directory_iterator it(b.path, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (it->is_directory(typeError) && !it->is_symlink(typeError)) continue;
            files.emplace_back(it->path(), &b.wanted);
        }
        if (ec) ThrowWithCause(b.wanted + ", aber der Ordner " + platform::Utf8FromPath(b.path) + " kann nicht gelesen werden",
                               ec.message());
    }
    std::unordered_set<std::string> wanted;
    for (const auto& f : files) wanted.insert(platform::Utf8FromPath(f.first));
    const Previous previous = StoredRelease(localRoot, wanted);
    for (const auto& [file, why] : files) CheckInstalled(file, previous, tools, *why);
    return changes;
}

std::string StagingFolderFor(const std::string& inTheWay) {
    return platform::Utf8FromPath(platform::PathFromUtf8(inTheWay).parent_path());
}

void InstallPastTypeChange(const std::string& bodyPath, std::int64_t bodyOffset, const std::string& url,
                           const std::string& target,
                           const ExpectedContent& expected, const std::string& inTheWay,
                           const std::function<bool()>& isCancelled) {
    const fs::path targetPath = platform::PathFromUtf8(target);
    const fs::path blocker = platform::PathFromUtf8(inTheWay);
    const fs::path parent = blocker.parent_path();
    ExtractOptions opts;
    opts.targetName = platform::Utf8FromPath(targetPath.filename());
    opts.expected = expected;
    opts.archiveName = url;
    opts.archiveOffset = bodyOffset;
    opts.isCancelled = isCancelled;

    std::error_code ec;
    const fs::file_status st = fs::symlink_status(blocker, ec);
    const bool folderInTheWay = targetPath == blocker && fs::is_directory(st);
    const bool fileInTheWay = targetPath != blocker && fs::exists(st) && !fs::is_directory(fs::status(blocker, ec));
    if (!folderInTheWay && !fileInTheWay) {
        // An earlier line of this run has made way already.
        MakeFolder(targetPath.parent_path());
        ExtractArchive(bodyPath, platform::Utf8FromPath(targetPath.parent_path()), opts);
        return;
    }

    // What is in the way waits under a hidden name until its successor stands in its place.
    HiddenFolder aside(platform::Utf8FromPath(parent), kAsideSuffix);
    const fs::path moved = aside.path() / blocker.filename();
    auto moveAside = [&] {
        fs::rename(blocker, moved, ec);
        if (ec) ThrowWithCause(inTheWay + " kann nicht beiseitegelegt werden", ec.message());
    };
    // Never deleted while its place is taken by nothing: the next sweep puts it back then.
    auto moveBack = [&] {
        std::error_code back;
        if (!fs::exists(fs::symlink_status(moved, back))) return;
        if (fs::exists(fs::symlink_status(blocker, back)) || (fs::rename(moved, blocker, back), back)) aside.Keep();
    };

    if (folderInTheWay) {
        // The new file is complete and checked before the folder leaves.
        opts.beforeReplace = [&](const std::string&) { moveAside(); };
        try {
            ExtractArchive(bodyPath, platform::Utf8FromPath(parent), opts);
        } catch (...) {
            moveBack();
            throw;
        }
    } else {
        // The new folder is built under a hidden name beside the file, with the new file in it,
        // and takes the file's place in one rename.
        HiddenFolder fresh(platform::Utf8FromPath(parent), kFreshSuffix);
        const fs::path built = fresh.path() / blocker.filename();
        const fs::path folder = built / targetPath.parent_path().lexically_relative(blocker);
        MakeFolder(folder);
        ExtractArchive(bodyPath, platform::Utf8FromPath(folder), opts);
        moveAside();
        fs::rename(built, blocker, ec);
        if (ec) {
            moveBack();
            ThrowWithCause("Der Ordner " + inTheWay + " kann nicht an die Stelle der Datei treten", ec.message());
        }
    }
    // Only now does the old entry go (with `aside`); what a failure leaves of it, the next
    // sweep removes.
}

}  // namespace kestrun
