// update_state.h -- the updater's own state in the local root: the newest signed publication it
// accepted. It lives in a file no release may ship, so installing a release cannot reset it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrun {

class TUpdateState {
public:
    explicit TUpdateState(std::string localRoot);

    // The stored sequence number; nullopt when the file does not exist yet. A file that exists
    // but cannot be read, or is damaged, throws kestrun::Error: read as nothing, it would let an
    // older publication in again.
    std::optional<std::uint64_t> Sequence() const;
    // Written through a temporary file, flushed, and renamed into place.
    void SetSequence(std::uint64_t sequence);

    std::string path() const;

private:
    std::string localRoot_;
};

// A decimal sequence number; throws kestrun::Error naming `where` when the text is not one.
std::uint64_t ParseStoredSequence(const std::string& text, const std::string& where);

}  // namespace kestrun
