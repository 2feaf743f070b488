// Feeds arbitrary bytes to the frame reader as if they came down standard input.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol.h"

namespace {

struct Bytes {
    const uint8_t * data;
    size_t size;
    size_t pos;
};

// Short, uneven reads, as a pipe gives them.
size_t read_bytes(void * ctx, void * dst, size_t n) {
    auto * b = static_cast<Bytes *>(ctx);
    size_t k = n < 7 ? n : 7 + (b->pos % 13);
    if (k > n) k = n;
    if (k > b->size - b->pos) k = b->size - b->pos;
    std::memcpy(dst, b->data + b->pos, k);
    b->pos += k;
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    Bytes b{data, size, 0};
    const holvarn::ByteSource src{read_bytes, &b};
    std::string header;
    std::vector<float> samples;
    holvarn::Request req;
    int64_t bad = 0;
    while (holvarn::read_frame(src, header, samples, req, bad) == holvarn::FrameStatus::ok) {
        std::string line = holvarn::format_reply(req.id, true, header, req.audioCtx, req.language.c_str(), req.detect != 0);
        if (line.empty() || line.back() != '\n') __builtin_trap();
    }
    // The fields are read from any header, also one that fails the sample-count check.
    std::string text(reinterpret_cast<const char *>(data), size);
    (void)holvarn::field_int(text, "samples", 0);
    (void)holvarn::field_str(text, "engine");
    (void)holvarn::json_escape(text);
    return 0;
}
