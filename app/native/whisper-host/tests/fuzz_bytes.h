// Fuzz data given to the frame reader in short, uneven reads, as a pipe gives them: at least `step`
// bytes a read, more by up to `spread` - 1 as the position moves on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol.h"

struct FuzzBytes {
    const uint8_t * data;
    size_t size;
    size_t step;
    size_t spread;
    size_t pos = 0;

    holvarn::ByteSource source() { return holvarn::ByteSource{read, this}; }

    static size_t read(void * ctx, void * dst, size_t n) {
        auto * b = static_cast<FuzzBytes *>(ctx);
        size_t k = n < b->step ? n : b->step + (b->pos % b->spread);
        if (k > n) {
            k = n;
        }
        if (k > b->size - b->pos) {
            k = b->size - b->pos;
        }
        std::memcpy(dst, b->data + b->pos, k);
        b->pos += k;
        return k;
    }
};

// Calls on_frame(header, samples, request) for every whole frame, as the host's loop reads them.
template <typename OnFrame>
void fuzz_frames(FuzzBytes & bytes, OnFrame && on_frame) {
    const holvarn::ByteSource src = bytes.source();
    std::string header;
    std::vector<float> samples;
    holvarn::Request req;
    int64_t bad = 0;
    while (holvarn::read_frame(src, header, samples, req, bad) == holvarn::FrameStatus::ok) {
        on_frame(header, samples, req);
    }
}
