// package_packer.cpp -- TPackagePacker: packages packed ahead on worker threads, taken in order.
#include "publish/package_packer.h"

#include <filesystem>

#include "base/ordered_pool.h"
#include "platform/file.h"
#include "publish/dm_publish.h"

namespace kestrun {

TPackagePacker::TPackagePacker(TdmPublish& tools, std::vector<PackRequest> requests, std::size_t workers,
                               std::size_t maxAhead, std::uint64_t maxAheadBytes)
    : tools_(tools), requests_(std::move(requests)), packages_(requests_.size()), contents_(requests_.size()) {
    pool_ = std::make_unique<OrderedPool>(
        requests_.size(), workers, maxAhead,
        [this](std::size_t k) {
            if (cancel_) return;
            // Each job writes only its own slot k of packages_ and contents_, which are sized up
            // front, so the workers never resize a vector another one uses.
            packages_[k] = tools_.ZipFile(requests_[k].file, requests_[k].packageFolder, &cancel_, &contents_[k]);
        },
        [this](std::size_t k) { return requests_[k].bytes; }, maxAheadBytes);
}

TPackagePacker::~TPackagePacker() {
    // The flag is set before the pool goes, so packs still inside ZipFile can see it and stop
    // while the workers are joined.
    cancel_ = true;
    pool_.reset();
}

bool TPackagePacker::Holds(std::int32_t index) const {
    // Request indices rise with k, so the scan stops at the first larger index.
    for (std::size_t k = next_; k < requests_.size(); ++k) {
        if (requests_[k].index == index) return true;
        if (requests_[k].index > index) break;
    }
    return false;
}

std::string TPackagePacker::Take(std::int32_t index, PackedContent* content) {
    // With indices 2, 5 and 9 and next_ at 0, Take(5) passes over 2, removes its package, hands
    // out 5's and leaves next_ at 2.
    while (next_ < requests_.size() && requests_[next_].index <= index) {
        const std::size_t k = next_++;
        if (requests_[k].index == index) {
            pool_->Wait(k);
            if (content) *content = contents_[k];
            return std::move(packages_[k]);
        }
        // Passed over: neither its package nor what went wrong with it is wanted.
        try {
            pool_->Wait(k);
        } catch (...) {
        }
        std::error_code ec;
        if (!packages_[k].empty()) std::filesystem::remove(platform::PathFromUtf8(packages_[k]), ec);
    }
    // An index not held, or already passed over, gives "".
    return std::string();
}

}  // namespace kestrun
