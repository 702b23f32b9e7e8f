// check_record.h -- what the last completed run verified of each local file: the facts the file
// system reports about it (as one digest) and the MD5 it had, so that an unchanged file is not
// read again.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/manifest.h"
#include "platform/file.h"

namespace kestrun {

class TdmTools;

// The record lies in the local root under a hidden name of its own (kCheckRecordName in
// base/manifest.h) and belongs to one manifest: its lines follow that manifest's lines.
class TCheckRecord {
public:
    // Silent corruption keeps a file's facts: every file is read again after this long.
    static constexpr std::chrono::hours kFullCheckAfter{24 * 7};
    // A file written this shortly before it was looked at may still change within the same
    // tick of its timestamps (as git treats racily clean entries): its facts are not trusted.
    static constexpr std::chrono::seconds kRacyWindow{2};

    explicit TCheckRecord(std::string localRoot);

    // Reads the record for the manifest with this digest (its bytes' SHA-256) and number of lines.
    // A record that is missing, damaged, of another manifest or from a full check older than
    // kFullCheckAfter, or `fullCheck`, makes every file be read.
    void Load(const std::string& manifestDigest, std::size_t lines, bool fullCheck);
    bool FullCheck() const { return fullCheck_; }

    // Missing, other size or other MD5 means fetch. The file is read only when the record does
    // not vouch for its MD5. Safe on several threads at once for different lines.
    bool NeedsFetch(std::size_t index, const TManifestLine& line, const std::string& localRoot, TdmTools& tools);

    // After a completed run: what it found current. Written through a temporary file, flushed and
    // renamed; not written when nothing changed or it knows no file. Throws kestrun::Error.
    void Save();

    std::string path() const;

private:
    // 24 bytes a line the record knows: a manifest of 10^6 lines costs the run up to 24 MB more.
    struct Entry {
        std::uint64_t facts = 0;  // FactsDigest of the file found current; 0: nothing known
        std::array<unsigned char, 16> md5{};
    };
    // Lines are kept in blocks made when a line of theirs is first known: a run that finds
    // nothing current (a new install) holds none of them.
    static constexpr std::size_t kBlockLines = std::size_t{1} << 14;
    using Block = std::unique_ptr<Entry[]>;
    // The entry of `index`; nullptr when its block was never made and `make` is false.
    Entry* EntryAt(std::size_t index, bool make);
    void Reset(std::size_t lines);

    std::string localRoot_;
    std::string digest_;
    std::size_t lines_ = 0;
    std::vector<Block> blocks_;
    std::mutex blocksMutex_;  // making blocks while the checks run on several threads
    bool fullCheck_ = true;
    std::int64_t fullCheckNs_ = 0;  // when the last full check began
    std::atomic<bool> changed_{false};
};

}  // namespace kestrun
