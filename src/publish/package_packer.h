// package_packer.h -- TPackagePacker: the packages of a publication, packed on a few workers ahead
// of the one FTP connection that uploads them in list order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "publish/zip_writer.h"

namespace kestrun {

class TdmPublish;
class OrderedPool;

// One package to make: the file, the folder its package goes to, the file's size (what a
// package running ahead may hold on disk) and the file's index in the publication's list.
struct PackRequest {
    std::string file;
    std::string packageFolder;
    std::uint64_t bytes = 0;
    std::int32_t index = 0;
};

// Packs the requests in list order on `workers` threads, at most `maxAhead` packages and about
// `maxAheadBytes` of their files beyond the one the uploader takes next, so the temporary folder
// never holds the whole set. Take(index) hands out the package of the file at that list index
// (indices in increasing order; one not asked for is passed over and its package removed),
// waiting for it, and raises again what packing it raised. The destructor stops the packs in
// progress and joins the workers; packages nobody took are the caller's to remove (they lie in
// the publication's temporary folder).
class TPackagePacker {
public:
    // Enough packed ahead to keep the uploads busy, bounded so that the temporary folder stays small.
    static constexpr std::size_t kPackAhead = 32;
    static constexpr std::uint64_t kPackAheadBytes = std::uint64_t{64} << 20;

    TPackagePacker(TdmPublish& tools, std::vector<PackRequest> requests, std::size_t workers,
                   std::size_t maxAhead = kPackAhead, std::uint64_t maxAheadBytes = kPackAheadBytes);
    ~TPackagePacker();
    TPackagePacker(const TPackagePacker&) = delete;
    TPackagePacker& operator=(const TPackagePacker&) = delete;

    // Whether the file at this list index is still to be handed out.
    bool Holds(std::int32_t index) const;
    // The path of its package, or "" when packing wrote none; with `content`, the MD5 and size
    // of the bytes it holds.
    std::string Take(std::int32_t index, PackedContent* content = nullptr);

private:
    TdmPublish& tools_;
    std::vector<PackRequest> requests_;
    std::vector<std::string> packages_;
    std::vector<PackedContent> contents_;
    std::size_t next_ = 0;  // the request Take hands out next
    std::atomic<bool> cancel_{false};
    std::unique_ptr<OrderedPool> pool_;
};

}  // namespace kestrun
