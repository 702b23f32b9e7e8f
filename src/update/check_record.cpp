// check_record.cpp -- the check record: reading, using and writing it.
#include "update/check_record.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "base/digest.h"
#include "platform/os.h"
#include "tools/dm_tools.h"

namespace kestrun {

namespace {

constexpr std::string_view kHeader = "kestrun check record 1";
// A line is at most the digest of the facts and the MD5, both in hex, or the manifest's
// digest; anything longer is not ours.
constexpr std::size_t kMaxLineBytes = 80;
constexpr std::string_view kUnknown = "-";

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 32 upper-case hex digits, as GetMD5HashFromFile gives them.
bool ParseMd5(std::string_view text, std::array<unsigned char, 16>& out) {
    if (text.size() != 32) return false;
    for (std::size_t k = 0; k < 16; ++k) {
        const int hi = HexValue(text[2 * k]), lo = HexValue(text[2 * k + 1]);
        if (hi < 0 || lo < 0) return false;
        out[k] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return true;
}

// The facts of a file (identity, size, both times, permission bits) folded into 64 bits, each
// step a bijection: two different sets of facts meet only by a chance of about 2^-64. Never 0.
std::uint64_t FactsDigest(const platform::FileState& s) {
    auto mix = [](std::uint64_t h, std::uint64_t v) {
        h += v + 0x9E3779B97F4A7C15ULL;
        h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
        h = (h ^ (h >> 27)) * 0x94D049BB133111EBULL;
        return h ^ (h >> 31);
    };
    std::uint64_t h = 0;
    for (const std::uint64_t v : {s.id, s.size, static_cast<std::uint64_t>(s.modifiedNs),
                                  static_cast<std::uint64_t>(s.changedNs), static_cast<std::uint64_t>(s.mode)})
        h = mix(h, v);
    return h == 0 ? 1 : h;
}

std::string Md5Text(const std::array<unsigned char, 16>& md5) {
    return HexUpper(std::string_view(reinterpret_cast<const char*>(md5.data()), md5.size()));
}

template <typename T>
bool ParseNumber(std::string_view& rest, T& value) {
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || end == rest.data()) return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (!rest.empty()) {
        if (rest[0] != ' ') return false;
        rest.remove_prefix(1);
    }
    return true;
}

}  // namespace

TCheckRecord::TCheckRecord(std::string localRoot) : localRoot_(std::move(localRoot)) {}

std::string TCheckRecord::path() const { return LocalPathOf(localRoot_, std::string("\\") + kCheckRecordName); }

void TCheckRecord::Reset(std::size_t lines) {
    lines_ = lines;
    blocks_.clear();
    blocks_.resize((lines + kBlockLines - 1) / kBlockLines);
}

TCheckRecord::Entry* TCheckRecord::EntryAt(std::size_t index, bool make) {
    if (index >= lines_) throw std::out_of_range("check record line");
    std::lock_guard lock(blocksMutex_);
    Block& block = blocks_[index / kBlockLines];
    if (!block) {
        if (!make) return nullptr;
        block = std::make_unique<Entry[]>(kBlockLines);
    }
    return &block[index % kBlockLines];
}

void TCheckRecord::Load(const std::string& manifestDigest, std::size_t lines, bool fullCheck) {
    digest_ = manifestDigest;
    Reset(lines);
    fullCheck_ = true;
    fullCheckNs_ = NowNs();
    changed_ = true;
    if (fullCheck || digest_.empty()) return;

    std::ifstream in(platform::PathFromUtf8(path()), std::ios::binary);
    if (!in) return;
    // Read line by line: the record of a large manifest is never held whole.
    std::string buffer;
    auto next = [&](std::string_view& line) {
        if (!std::getline(in, buffer) || in.eof() || buffer.size() > kMaxLineBytes) return false;  // no LF: cut off
        line = buffer;
        return true;
    };

    // Anything amiss, and the record is not used at all. It is read into place (never held
    // twice) and forgotten again when it fails.
    std::string_view line;
    std::int64_t lastFull = 0;
    std::size_t count = 0;
    if (!next(line) || line != kHeader) return;
    if (!next(line) || line != digest_) return;
    if (!next(line) || !ParseNumber(line, lastFull) || !line.empty()) return;
    if (!next(line) || !ParseNumber(line, count) || !line.empty() || count != lines) return;
    const std::int64_t age = fullCheckNs_ - lastFull;
    if (age < 0 || age >= std::chrono::duration_cast<std::chrono::nanoseconds>(kFullCheckAfter).count()) return;
    auto readEntries = [&] {
        for (std::size_t i = 0; i < lines; ++i) {
            if (!next(line)) return false;
            if (line == kUnknown) continue;
            Entry& e = *EntryAt(i, true);
            const std::size_t space = line.find(' ');
            if (space == std::string_view::npos || !ParseMd5(line.substr(space + 1), e.md5)) return false;
            const auto [end, ec] = std::from_chars(line.data(), line.data() + space, e.facts, 16);
            if (ec != std::errc() || end != line.data() + space || e.facts == 0) return false;
        }
        return in.peek() == std::ifstream::traits_type::eof();
    };
    if (!readEntries()) {
        Reset(lines);
        return;
    }
    fullCheck_ = false;
    fullCheckNs_ = lastFull;
    changed_ = false;
}

bool TCheckRecord::NeedsFetch(std::size_t index, const TManifestLine& line, const std::string& localRoot,
                              TdmTools& tools) {
    Entry* known = EntryAt(index, false);
    const std::string local = LocalPathOf(localRoot, line.path);
    const std::int64_t lookedAt = NowNs();
    platform::FileState before;
    // Missing, or not a regular file: fetched without hashing.
    if (platform::StateOf(local, before) || static_cast<std::int64_t>(before.size) != line.size) {
        if (known && known->facts != 0) {
            changed_ = true;
            known->facts = 0;
        }
        return true;
    }
    if (!fullCheck_ && known && known->facts != 0 && known->facts == FactsDigest(before)) {
        if (Md5Text(known->md5) == line.md5) return false;
        known->facts = 0;  // it is about to be replaced
        changed_ = true;
        return true;
    }

    const std::string md5 = tools.GetMD5HashFromFile(local);
    const bool current = md5 == line.md5;
    // The MD5 stands for these facts only when they held while the file was read and the file
    // was not written just before.
    const std::int64_t settled = lookedAt - std::chrono::duration_cast<std::chrono::nanoseconds>(kRacyWindow).count();
    platform::FileState after;
    std::array<unsigned char, 16> digest{};
    const bool trusted = current && !platform::StateOf(local, after) && after == before &&
                         before.modifiedNs < settled && before.changedNs < settled && ParseMd5(md5, digest);
    if (trusted) {
        Entry& entry = *EntryAt(index, true);
        entry.facts = FactsDigest(before);
        entry.md5 = digest;
    } else if (known) {
        known->facts = 0;
    }
    changed_ = true;
    return !current;
}

void TCheckRecord::Save() {
    if (!changed_ || digest_.empty()) return;
    // A record that vouches for nothing would only cost the next run a read.
    bool knows = false;
    for (std::size_t i = 0; i < lines_ && !knows; ++i) {
        const Entry* e = EntryAt(i, false);
        knows = e && e->facts != 0;
    }
    if (!knows) return;
    std::string text;
    text.reserve(128 + lines_ * 50);
    text.append(kHeader).append("\n").append(digest_).append("\n");
    text.append(std::to_string(fullCheckNs_)).append("\n").append(std::to_string(lines_)).append("\n");
    for (std::size_t i = 0; i < lines_; ++i) {
        const Entry* known = EntryAt(i, false);
        if (!known || known->facts == 0) {
            text.append(kUnknown).append("\n");
            continue;
        }
        char facts[17];
        const auto [end, ec] = std::to_chars(facts, facts + sizeof facts, known->facts, 16);
        text.append(facts, end).append(" ").append(Md5Text(known->md5)).append("\n");
    }
    platform::ReplaceFileContent(path(), text);
    changed_ = false;
}

}  // namespace kestrun
