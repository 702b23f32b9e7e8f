// byte_buffer.h -- a block of bytes that grows and shrinks where it stands.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrun {

// Unlike a std::string, it gives memory back when cut short: a large text can release what it
// no longer needs piece by piece, without a copy of what stays (the allocator shrinks a block in
// place). Growing may move it. Throws std::bad_alloc when memory runs out.
class TByteBuffer {
public:
    TByteBuffer() = default;
    explicit TByteBuffer(std::string_view bytes);
    ~TByteBuffer();
    TByteBuffer(TByteBuffer&& other) noexcept;
    TByteBuffer& operator=(TByteBuffer&& other) noexcept;
    TByteBuffer(const TByteBuffer&) = delete;
    TByteBuffer& operator=(const TByteBuffer&) = delete;

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }

    void Reserve(std::size_t bytes);
    void Append(const char* bytes, std::size_t n);
    // Bytes added at the end are not set; memory is only touched as they are written.
    void Grow(std::size_t size);
    // Keeps the first `size` bytes and returns the memory behind them.
    void Truncate(std::size_t size);

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace kestrun
