// transfer_caps.h -- how much a server may send and how long it may keep us waiting: the size
// caps and time-outs of every transfer.
#pragma once

#include <cstdint>

namespace kestrun {

// The manifest "Update.inf" (held in memory to be parsed): room for 10^6 lines of about
// 130 bytes each. Also the cap of a download that no manifest size bounds (the stored
// manifest, the updater's own archive).
inline constexpr std::int64_t kMaxManifestBytes = std::int64_t{128} << 20;

// Short answers: the availability check's MD5 text, the publisher's remote delete address.
inline constexpr std::int64_t kMaxAnswerBytes = std::int64_t{64} << 10;

// What an archive fetched without a manifest size may unpack to in all.
inline constexpr std::int64_t kMaxUncheckedUnpackedBytes = std::int64_t{1} << 30;

// No connection within this time is an error of the request: an unreachable server must not
// hold a run before the other server is tried.
inline constexpr long kConnectTimeoutSeconds = 20;

// No byte for this long is an error of the transfer: a stalled server must not hold a run
// forever, while a slow one still gets through.
inline constexpr long kStallTimeoutSeconds = 30;

// The pace rule: transfers that together average less than kSlowMinBytesPerSecond over any
// kSlowWindowSeconds while they run end as too slow. The stall rule (kStallTimeoutSeconds without
// a byte) misses a server that drips a few bytes a second; this one ends such a transfer in bounded
// time, while a slow honest link (20 KB/s) passes with room to spare.
inline constexpr std::int64_t kSlowMinBytesPerSecond = 1024;
inline constexpr long kSlowWindowSeconds = 120;

// A package holds one file of `fileSize` bytes: Deflate adds at most a few bytes per 16 KiB
// block of incompressible data, the ZIP headers and directory a few hundred bytes. So
// size + size/64 + 64 KiB leaves ample room for any writer and stops an endless body early.
constexpr std::int64_t PackageCap(std::int64_t fileSize) {
    if (fileSize < 0) fileSize = 0;
    return fileSize + fileSize / 64 + (std::int64_t{64} << 10);
}

}  // namespace kestrun
