#pragma once

// Frames of a 4-byte little-endian length and that many bytes, as holvarn-whisper and
// holvarn-observer read them from standard input: pulled from a byte source one at a time, or cut
// out of the bytes as they arrive.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace holvarn {

// 32-bit unsigned little-endian value of 4 bytes.
constexpr uint32_t readLeU32(const unsigned char * p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads up to `n` bytes; returns the count, 0 at the end of input.
struct ByteSource {
    size_t (*read)(void * ctx, void * dst, size_t n);
    void * ctx;
};

// A descriptor, read until its end; a read error other than an interruption ends it too.
ByteSource fdSource(int fd);

// False when the input ended before `n` bytes arrived; `arrived`, when given, counts the bytes that did.
bool readExact(ByteSource src, void * dst, size_t n, size_t * arrived = nullptr);

enum class FrameRead {
    ok,
    end,        // input ended (possibly inside a frame): the partial frame is dropped
    badLength,  // 0 or above the largest length: `length` holds it, the payload is not read
};

// Reads one frame's length and its payload into `payload` (reused across calls to avoid
// reallocating). `arrived`, when given, counts the bytes read, so that a frame cut short can be told.
FrameRead readFrame(ByteSource src, uint32_t maxLength, std::string & payload, uint32_t & length,
                    size_t * arrived = nullptr);

// Cuts frames out of a byte stream.
class FrameCutter {
public:
    explicit FrameCutter(uint32_t maxLength) : maxLength_(maxLength) {}
    // Appends the bytes and calls onFrame for every frame now complete, in order. A length of 0 or
    // above the largest discards everything buffered.
    void feed(const char * data, size_t size, const std::function<void(std::string_view)> & onFrame);
    size_t buffered() const { return buffer_.size(); }

private:
    uint32_t maxLength_;
    std::string buffer_;
};

}  // namespace holvarn
