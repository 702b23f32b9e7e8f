// byte_buffer.cpp -- the growable byte block on malloc and realloc.
#include "base/byte_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace kestrun {

TByteBuffer::TByteBuffer(std::string_view bytes) { Append(bytes.data(), bytes.size()); }

TByteBuffer::~TByteBuffer() { std::free(data_); }

TByteBuffer::TByteBuffer(TByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TByteBuffer& TByteBuffer::operator=(TByteBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void TByteBuffer::Reserve(std::size_t bytes) {
    if (bytes <= capacity_) return;
    // realloc keeps the bytes; a large block grows by remapping its pages, not by copying them.
    void* grown = std::realloc(data_, bytes);
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = bytes;
}

void TByteBuffer::Grow(std::size_t size) {
    if (size <= size_) return;
    if (size > capacity_) Reserve(size > 2 * capacity_ ? size : 2 * capacity_);
    size_ = size;
}

void TByteBuffer::Append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    const std::size_t at = size_;
    Grow(size_ + n);
    std::memcpy(data_ + at, bytes, n);
}

void TByteBuffer::Truncate(std::size_t size) {
    if (size >= size_) return;
    size_ = size;
    if (size == 0) {
        std::free(std::exchange(data_, nullptr));
        capacity_ = 0;
        return;
    }
    // A block that cannot shrink simply stays as large as it was.
    if (void* shrunk = std::realloc(data_, size)) {
        data_ = static_cast<char*>(shrunk);
        capacity_ = size;
    }
}

}  // namespace kestrun
