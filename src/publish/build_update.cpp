// build_update.cpp -- TdmPublish: the file list of a master folder and the package of one file.
#include <algorithm>
#include <filesystem>
#include <map>
#include <new>

#include "base/manifest.h"
#include "base/ordered_pool.h"
#include "base/text.h"
#include "base/utility.h"
#include "platform/error.h"
#include "platform/file.h"
#include "publish/dm_publish.h"
#include "publish/zip_writer.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

// Files hashed ahead of the one whose text is sent; only their digests wait in memory.
constexpr std::size_t kHashWindow = 64;

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Name order ignoring case; names equal but for case keep a fixed order by their bytes.
bool NameLess(const std::string& a, const std::string& b) {
    auto fa = a, fb = b;
    std::transform(fa.begin(), fa.end(), fa.begin(), Fold);
    std::transform(fb.begin(), fb.end(), fb.begin(), Fold);
    return fa != fb ? fa < fb : a < b;
}

// Wildcards "*" and "?", letters compared ignoring case; "*.*" matches every name.
bool MatchesMask(const std::string& name, const std::string& mask) {
    return mask == "*.*" || mask == "*" || WildcardMatch(mask, name, true);
}

void Add(std::vector<std::string>& list, std::string entry) {
    try {
        list.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        throw Error("Auswahlliste ist voll");
    }
}

// One folder: its files in name order, then (recursing) its folders in name order.
bool FolderStep(const std::string& folder, const std::string& mask, std::vector<std::string>& list, bool recurse,
                bool namesOnly) {
    const std::string prefix = (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
    std::vector<std::string> files, dirs;
    std::error_code ec;
    fs::directory_iterator it(platform::PathFromUtf8(folder), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = platform::Utf8FromPath(it->path().filename());
        std::error_code sec;
        auto linkStatus = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(linkStatus)) {
            // Hidden folders are not published.
            if (name.empty() || name[0] == '.') continue;
            dirs.push_back(name);
            continue;
        }
        // Only regular files (also behind a link) have content to publish; a link to a folder
        // is not followed, so a link cycle cannot make the walk endless.
        auto status = it->status(sec);
        if (sec || !fs::is_regular_file(status)) continue;
        if (text::EqualsIgnoringAsciiCase(name, "Thumbs.db")) continue;
        if (!MatchesMask(name, mask)) continue;
        files.push_back(name);
    }
    if (ec) throw Error("Ordner " + folder + " kann nicht gelesen werden: " + ec.message());

    std::sort(files.begin(), files.end(), NameLess);
    std::sort(dirs.begin(), dirs.end(), NameLess);
    bool added = false;
    for (const auto& name : files) {
        Add(list, namesOnly ? name : prefix + name);
        added = true;
    }
    if (recurse) {
        for (const auto& name : dirs) {
            if (FolderStep(prefix + name, mask, list, recurse, namesOnly)) added = true;
        }
    }
    return added;
}

// Letter case as a Windows file system ignores it, for ASCII and the Latin-1 letters (UTF-8).
std::string FoldCase(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == 0xC3 && i + 1 < name.size()) {
            auto next = static_cast<unsigned char>(name[i + 1]);
            // U+00C0 .. U+00DE (but U+00D7, the multiplication sign) are capitals of U+00E0 ..
            if (next >= 0x80 && next <= 0x9E && next != 0x97) next = static_cast<unsigned char>(next + 0x20);
            out += static_cast<char>(c);
            out += static_cast<char>(next);
            ++i;
            continue;
        }
        out += Fold(static_cast<char>(c));
    }
    return out;
}

// Two folders of one release whose names differ only in letter case are one folder on a client
// that ignores case (Windows): such a release can never install there.
void RefuseFoldersDifferingInCase(const std::vector<std::string>& relPaths, const std::string& master) {
    std::map<std::string, std::string> seen;  // folded folder path -> as spelled
    for (const auto& rel : relPaths) {
        for (auto pos = rel.find('\\', 1); pos != std::string::npos; pos = rel.find('\\', pos + 1)) {
            const std::string folder = rel.substr(0, pos);
            const auto [it, fresh] = seen.emplace(FoldCase(folder), folder);
            if (fresh || it->second == folder) continue;
            std::string a = it->second, b = folder;
            std::replace(a.begin(), a.end(), '\\', '/');
            std::replace(b.begin(), b.end(), '\\', '/');
            throw Error("Die Ordner " + master + a + " und " + master + b +
                        " unterscheiden sich nur in der Groß- und Kleinschreibung; unter Windows sind sie ein "
                        "Ordner, so kann das Update dort nicht installiert werden");
        }
    }
}

}  // namespace

bool TdmPublish::FindFiles(const std::string& startFolder, const std::string& mask, std::vector<std::string>& list,
                         bool recurse, bool namesOnly) {
    if (!DirExists(startFolder)) throw Error("Ungültiges Startverzeichnis");
    return FolderStep(startFolder, mask, list, recurse, namesOnly);
}

bool TdmPublish::BuildFileList(const std::string& masterFolder, std::vector<std::string>& fileList, bool withMd5) {
    fileList.clear();
    std::vector<std::string> scratch;
    FindFiles(masterFolder, "*.*", scratch, true, false);
    FFilesCount = static_cast<std::int32_t>(scratch.size());

    // Every name is checked before the first file is hashed, so a publication that cannot be
    // installed stops before the server is touched, naming the first file it refuses.
    std::vector<std::string> relPaths;
    relPaths.reserve(scratch.size());
    for (const auto& full : scratch) {
        // Only the leading master folder is cut off; the same text deeper in the path stays.
        std::string rel = full.substr(masterFolder.size());
        if (rel.empty() || rel[0] != '/') rel.insert(0, "/");
        // "\" is a separator in the manifest, so here it cannot be part of a name.
        std::string problem = rel.find('\\') != std::string::npos ? "der Name enthält \"\\\"" : std::string();
        std::replace(rel.begin(), rel.end(), '/', '\\');
        if (problem.empty()) problem = RelativePathProblem(rel);
        if (!problem.empty()) throw Error("Die Datei " + full + " kann nicht veröffentlicht werden: " + problem);
        relPaths.push_back(std::move(rel));
    }
    RefuseFoldersDifferingInCase(relPaths, masterFolder);

    if (!withMd5) {
        // The packer reads each file once and gives its line the MD5 of the bytes it packed; here
        // only the size is needed, to bound what is packed ahead. The manifest itself goes plain,
        // not packed, so it keeps its MD5 from here.
        for (size_t i = 0; i < scratch.size(); ++i) {
            if (StopRequested()) throw kestrun::Cancelled();
            const std::int64_t size = tools_.GetSizeOfFile(scratch[i]);
            if (size < 0) throw Error("Die Datei " + scratch[i] + " ist während der Veröffentlichung verschwunden");
            const std::string md5 = relPaths[i] == "\\Update.inf" ? tools_.GetMD5HashFromFile(scratch[i]) : "";
            scratch[i] = relPaths[i] + ";" + md5 + ";" + std::to_string(size);
        }
        fileList = std::move(scratch);
        return !fileList.empty();
    }

    // The files are hashed on a few workers ahead of this loop, which takes the digests in list
    // order: the texts and the first error stay as one thread would produce them.
    std::vector<std::string> md5s(scratch.size());
    std::vector<std::int64_t> sizes(scratch.size());
    OrderedPool hashing(scratch.size(), OrderedPool::DefaultWorkers(), kHashWindow, [&](std::size_t i) {
        md5s[i] = tools_.GetMD5HashFromFile(scratch[i]);
        sizes[i] = tools_.GetSizeOfFile(scratch[i]);
    });
    for (size_t i = 0; i < scratch.size(); ++i) {
        const auto index = static_cast<std::int32_t>(i);
        tools_.LogEvent("MD5 " + std::to_string(index + 1) + " von " + std::to_string(FFilesCount) + "  " +
                     BareName(scratch[i]),
                 index, FFilesCount);
        if (StopRequested()) throw kestrun::Cancelled();
        hashing.Wait(i);
        if (sizes[i] < 0) throw Error("Die Datei " + scratch[i] + " ist während der Veröffentlichung verschwunden");
        scratch[i] = relPaths[i] + ";" + md5s[i] + ";" + std::to_string(sizes[i]);
    }
    fileList = std::move(scratch);
    return !fileList.empty();
}

std::string TdmPublish::ZipFile(const std::string& aFile, const std::string& packageFolder,
                              const std::atomic<bool>* cancel, PackedContent* content) {
    const std::string name = BareName(aFile);
    const std::string package =
        platform::Utf8FromPath(platform::PathFromUtf8(packageFolder) / platform::PathFromUtf8(name + ".zip"));
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(package), ec);
    fs::create_directories(platform::PathFromUtf8(packageFolder), ec);
    if (ec) throw Error("Ordner " + packageFolder + " kann nicht angelegt werden: " + ec.message());
    const PackedContent packed =
        WriteSingleEntryZip(aFile, name, package, [&] { return (cancel && *cancel) || StopRequested(); });
    if (content) *content = packed;
    return fs::is_regular_file(platform::PathFromUtf8(package), ec) ? package : std::string();
}

}  // namespace kestrun
