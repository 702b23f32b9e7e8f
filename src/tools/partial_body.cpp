// partial_body.cpp -- TPartialBody: the kept body of an interrupted package transfer.
#include "tools/partial_body.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <vector>

#include "base/digest.h"
#include "platform/error.h"
#include "tools/http_transfer.h"

namespace kestrun {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMagic = "KESTRUN-PARTIAL 1";
// The header line is short; a longer one is no header of ours.
constexpr std::size_t kMaxHeaderBytes = 64 << 10;

bool Plain(const std::string& v) { return v.find_first_of("\t\r\n") == std::string::npos; }

// A strong ETag may stand in If-Range; a weak one may not.
bool Strong(const std::string& etag) { return !etag.empty() && etag.rfind("W/", 0) != 0; }

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t cut = line.find('\t', start);
        out.push_back(line.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        if (cut == std::string::npos) return out;
        start = cut + 1;
    }
}

}  // namespace

std::string TPartialBody::PathFor(const std::string& target, const std::string& folder) {
    const fs::path t = platform::PathFromUtf8(target);
    // Elsewhere than beside its target, bodies of equally named files must not meet.
    const std::string named = folder.empty() ? platform::Utf8FromPath(t.filename()) : target;
    const std::string name = ".kestrun-" + HexLower(Sha256(named)).substr(0, 16) + ".partial";
    const fs::path where = folder.empty() ? t.parent_path() : platform::PathFromUtf8(folder);
    return platform::Utf8FromPath(where / platform::PathFromUtf8(name));
}

TPartialBody::TPartialBody(std::string url, std::string target, std::string md5, std::int64_t cap,
                           const std::string& folder)
    : url_(std::move(url)), target_(std::move(target)), md5_(std::move(md5)), path_(PathFor(target_, folder)), cap_(cap) {
    Load();
}

TPartialBody::~TPartialBody() {
    fresh_.Close();
    if (append_.is_open()) append_.close();
    // Only what can be continued stays: bytes that a validator vouches for, also a kept body
    // whose request never got its answer.
    if (removed_ || (keep_ && (begun_ ? hasValidator_ && bodyBytes_ > 0 : resumeFrom_ > 0))) return;
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(path_), ec);
}

void TPartialBody::Remove() {
    fresh_.Close();
    if (append_.is_open()) append_.close();
    removed_ = true;
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(path_), ec);
    if (ec) ThrowWithCause("Die temporäre Datei " + path_ + " kann nicht entfernt werden", ec.message());
}

void TPartialBody::Load() {
    std::error_code ec;
    const fs::path p = platform::PathFromUtf8(path_);
    if (!fs::exists(fs::symlink_status(p, ec))) return;
    // Whatever stands at the name and cannot be continued goes, so that a fresh body can take it.
    auto drop = [&] {
        resumeFrom_ = 0;
        std::error_code ignored;
        fs::remove(p, ignored);
    };
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return drop();
    std::ifstream in(p, std::ios::binary);
    std::string line;
    char c = 0;
    while (line.size() < kMaxHeaderBytes && in.get(c) && c != '\n') line += c;
    if (c != '\n') return drop();
    const std::vector<std::string> f = SplitTabs(line);
    // magic, md5, etag, last-modified, total, address
    if (f.size() != 6 || f[0] != kMagic || f[1] != md5_ || f[5] != url_) return drop();
    const auto size = static_cast<std::int64_t>(fs::file_size(p, ec));
    if (ec) return drop();
    const auto header = static_cast<std::int64_t>(line.size() + 1);
    const std::int64_t held = size - header;
    std::int64_t total = -1;
    try {
        if (!f[4].empty()) total = std::stoll(f[4]);
    } catch (...) {
        return drop();
    }
    keptValidators_ = {f[2], f[3]};
    ifRange_ = Strong(f[2]) ? f[2] : f[3];
    // Nothing to continue, more than the manifest allows, or already all there is.
    if (held <= 0 || held > cap_ || ifRange_.empty() || (total >= 0 && held >= total)) return drop();
    resumeFrom_ = held;
    keptTotal_ = total;
    headerBytes_ = header;
}

void TPartialBody::Discard() {
    if (resumeFrom_ == 0) return;
    resumeFrom_ = 0;
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(path_), ec);
}

void TPartialBody::Fail(const std::string& cause) const {
    ThrowWithCause("Die Datei " + target_ + " kann nicht geschrieben werden", cause);
}

std::int64_t TPartialBody::Begin(const THttpReplyHead& head) {
    if (begun_) throw Error("Der Teil-Download von " + url_ + " begann zweimal");
    if (head.status == 206) {
        // "bytes <first>-<last>/<total>": it must continue exactly where the kept bytes end.
        static const std::regex range(R"(bytes (\d+)-(\d+)/(\d+))");
        std::smatch m;
        const bool continues =
            resumeFrom_ > 0 && std::regex_match(head.contentRange, m, range) &&
            std::stoll(m[1].str()) == resumeFrom_ && std::stoll(m[2].str()) + 1 == std::stoll(m[3].str()) &&
            (keptTotal_ < 0 || std::stoll(m[3].str()) == keptTotal_) &&
            (head.validators.etag.empty() || head.validators.etag == keptValidators_.etag) &&
            (head.validators.lastModified.empty() || keptValidators_.lastModified.empty() ||
             head.validators.lastModified == keptValidators_.lastModified);
        if (!continues) {
            Discard();
            throw ResumeRefused("Der Server liefert für " + url_ + " andere Bytes als die fehlenden (" +
                                (head.contentRange.empty() ? std::string("ohne Content-Range") : head.contentRange) +
                                ")");
        }
        append_.open(platform::PathFromUtf8(path_), std::ios::binary | std::ios::app);
        if (!append_) Fail("die Teildatei " + path_ + " lässt sich nicht öffnen");
        begun_ = true;
        hasValidator_ = true;
        bodyBytes_ = resumeFrom_;
        return resumeFrom_;
    }
    // The whole body: whatever was kept is of no use any more.
    Discard();
    Start(head);
    return 0;
}

void TPartialBody::Start(const THttpReplyHead& head) {
    std::error_code ec;
    fs::remove(platform::PathFromUtf8(path_), ec);
    fresh_ = platform::NewFile::Create(path_, platform::FileAccess::Default, ec);
    if (!fresh_.IsOpen())
        ThrowWithCause("Die Datei " + target_ + " kann nicht geschrieben werden: im Ordner " +
                           platform::Utf8FromPath(platform::PathFromUtf8(path_).parent_path()) +
                           " kann keine Datei angelegt werden",
                       ec.message());
    THttpValidators v = head.validators;
    if (!Plain(v.etag)) v.etag.clear();
    if (!Plain(v.lastModified)) v.lastModified.clear();
    hasValidator_ = Strong(v.etag) || !v.lastModified.empty();
    const std::string line = std::string(kMagic) + "\t" + md5_ + "\t" + v.etag + "\t" + v.lastModified + "\t" +
                             (head.length >= 0 ? std::to_string(head.length) : "") + "\t" + url_ + "\n";
    if (!Plain(url_) || !Plain(md5_)) hasValidator_ = false;
    if (std::error_code wec = fresh_.WriteAll(line.data(), line.size())) Fail(wec.message());
    headerBytes_ = static_cast<std::int64_t>(line.size());
    bodyBytes_ = 0;
    begun_ = true;
}

void TPartialBody::Write(const char* data, std::size_t n) {
    if (fresh_.IsOpen()) {
        if (std::error_code ec = fresh_.WriteAll(data, n)) Fail(ec.message());
    } else {
        append_.write(data, static_cast<std::streamsize>(n));
        if (!append_) Fail("die Teildatei " + path_ + " lässt sich nicht fortschreiben");
    }
    bodyBytes_ += static_cast<std::int64_t>(n);
}

void TPartialBody::Close() {
    if (!begun_) {
        // An empty reply: still a body of its own, read from its header's end.
        THttpReplyHead none;
        none.status = 200;
        none.length = 0;
        Discard();
        Start(none);
    }
    if (fresh_.IsOpen()) {
        if (std::error_code ec = fresh_.Close()) Fail(ec.message());
    } else if (append_.is_open()) {
        append_.close();
        if (!append_) Fail("die Teildatei " + path_ + " lässt sich nicht fortschreiben");
    }
}

}  // namespace kestrun
