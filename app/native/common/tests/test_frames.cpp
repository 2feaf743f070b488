#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames.h"

using namespace holvarn;

namespace {

std::string frame(const std::string & payload) {
    const uint32_t n = uint32_t(payload.size());
    const char prefix[4] = {char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24)};
    return std::string(prefix, 4) + payload;
}

// Reads the stream a few bytes at a time, as a pipe may deliver it.
struct Chunks {
    std::string bytes;
    size_t at = 0;
    static size_t read(void * ctx, void * dst, size_t n) {
        auto * self = static_cast<Chunks *>(ctx);
        const size_t k = std::min({n, size_t(3), self->bytes.size() - self->at});
        self->bytes.copy(static_cast<char *>(dst), k, self->at);
        self->at += k;
        return k;
    }
};

// The pulling reader and the cutter agree on the same stream: frames up to the largest length, then
// a length past it (the reader stops with that length, the cutter drops everything buffered).
TEST(Frames, PullingAndCuttingAgree) {
    const std::vector<std::string> payloads = {"a", std::string(8, 'b'), "{\"id\":3}"};
    std::string stream;
    for (const auto & p : payloads) {
        stream += frame(p);
    }
    stream += frame(std::string(9, 'x')) + frame("after");

    Chunks chunks{stream};
    const ByteSource src{Chunks::read, &chunks};
    std::vector<std::string> pulled;
    std::string payload;
    uint32_t length = 0;
    FrameRead r;
    while ((r = readFrame(src, 8, payload, length)) == FrameRead::ok) {
        pulled.push_back(payload);
    }
    EXPECT_EQ(r, FrameRead::badLength);
    EXPECT_EQ(length, 9u);
    EXPECT_EQ(pulled, payloads);

    FrameCutter cutter(8);
    std::vector<std::string> cut;
    const std::string valid =
        stream.substr(0, stream.size() - frame(std::string(9, 'x')).size() - frame("after").size());
    const std::string upToBad = valid + frame(std::string(9, 'x')).substr(0, 6);
    for (size_t at = 0; at < upToBad.size(); at += 5) {
        cutter.feed(upToBad.data() + at, std::min<size_t>(5, upToBad.size() - at),
                    [&](std::string_view p) { cut.emplace_back(p); });
    }
    EXPECT_EQ(cut, payloads);
    EXPECT_EQ(cutter.buffered(), 0u);

    Chunks shortStream{frame("whole").substr(0, 6)};
    EXPECT_EQ(readFrame({Chunks::read, &shortStream}, 8, payload, length), FrameRead::end);
    Chunks empty{""};
    EXPECT_EQ(readFrame({Chunks::read, &empty}, 8, payload, length), FrameRead::end);
}

}  // namespace
