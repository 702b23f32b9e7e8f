// manifest_state.cpp -- the state file of the manifest validators and the digests it relies on.
#include "update/manifest_state.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/digest.h"
#include "base/manifest.h"
#include "platform/error.h"
#include "platform/file.h"
#include "tools/zip_extract.h"

namespace kestrun {

namespace {

// The first line of every state file; a file that starts with anything else loads no memo.
constexpr const char* kHeader = "kestrun manifest validators 1";

// A state file is a few lines; anything larger is not ours.
constexpr std::size_t kMaxStateFileBytes = 64 << 10;

// Fields are separated by tabs and end at the line; a value holding either cannot be kept.
bool Storable(const std::string& v) {
    // Tab and newline are both below 32, so this test rejects both separators, along with the
    // other control characters and DEL.
    for (unsigned char c : v)
        if (c < 32 || c == 127) return false;
    return true;
}

// Every tab starts a new field: "a\t\tb" gives three fields with an empty middle one, and a line
// without a tab gives one field.
std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return out;
        start = tab + 1;
    }
}

}  // namespace

// Lowercase hex SHA-256, or "" when hashing throws Error; Save treats "" as no current digest and
// keeps no memo.
std::string ManifestDigest(std::string_view bytes) {
    try {
        return HexLower(Sha256(bytes));
    } catch (const Error&) {
        return "";
    }
}

std::string FileDigest(const std::string& path) {
    try {
        return HexLower(FileDigestOf(DigestKind::Sha256, path));
    } catch (const Error&) {
        return "";
    }
}

TManifestState::TManifestState(std::string localRoot) : localRoot_(std::move(localRoot)) {}

std::string TManifestState::path() const { return LocalPathOf(localRoot_, std::string("\\") + kManifestStateName); }

// Reads at most kMaxStateFileBytes; a file that does not reach end-of-file within them loads
// nothing and leaves loaded_ empty.
void TManifestState::Load() {
    memos_.clear();
    loaded_.clear();
    std::ifstream in(platform::PathFromUtf8(path()), std::ios::binary);
    if (!in) return;
    std::string bytes;
    bytes.resize(kMaxStateFileBytes);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (!in.eof()) return;
    // The raw bytes are kept even when the header or a line turns out bad, so Save compares
    // against the file as it actually stands.
    loaded_ = bytes;
    std::istringstream lines(bytes);
    std::string line;
    if (!std::getline(lines, line) || line != kHeader) return;
    std::vector<TManifestMemo> memos;
    while (std::getline(lines, line)) {
        auto f = SplitTabs(line);
        // 64 is the length of a hex SHA-256; a single bad line leaves memos_ empty rather than
        // partly filled.
        if (f.size() != 4 || f[0].empty() || f[3].size() != 64) return;  // damaged: forget everything
        memos.push_back(TManifestMemo{f[0], THttpValidators{f[1], f[2]}, f[3]});
    }
    memos_ = std::move(memos);
}

const TManifestMemo* TManifestState::Find(const std::string& url) const {
    for (const auto& m : memos_)
        if (m.url == url) return &m;
    return nullptr;
}

// Forgetting first keeps at most one memo per url, so a memo that is incomplete or unstorable
// leaves its url with none.
void TManifestState::Remember(TManifestMemo memo) {
    Forget(memo.url);
    if (memo.validators.empty() || memo.digest.empty()) return;
    if (!Storable(memo.url) || !Storable(memo.validators.etag) || !Storable(memo.validators.lastModified)) return;
    memos_.push_back(std::move(memo));
}

void TManifestState::Forget(const std::string& url) {
    std::erase_if(memos_, [&](const TManifestMemo& m) { return m.url == url; });
}

void TManifestState::Save(const std::string& currentDigest) {
    // Only memos recorded for the current manifest digest survive.
    std::erase_if(memos_, [&](const TManifestMemo& m) { return currentDigest.empty() || m.digest != currentDigest; });
    std::string text = std::string(kHeader) + "\n";
    for (const auto& m : memos_)
        text += m.url + "\t" + m.validators.etag + "\t" + m.validators.lastModified + "\t" + m.digest + "\n";
    if (memos_.empty()) {
        std::error_code ec;
        // With no memo left the file goes, but only if one was loaded; a failed removal is
        // ignored.
        if (!loaded_.empty()) std::filesystem::remove(platform::PathFromUtf8(path()), ec);
        loaded_.clear();
        return;
    }
    if (text == loaded_) return;
    const std::string target = path();
    // The text goes to a ".tmp" file in the state file's own folder and is then committed under
    // the target name.
    StagedFile staged(platform::Utf8FromPath(platform::PathFromUtf8(target).parent_path()), ".tmp", target);
    staged.Write(text.data(), text.size());
    staged.Close();
    staged.CommitAs(target);
    loaded_ = text;
}

}  // namespace kestrun
