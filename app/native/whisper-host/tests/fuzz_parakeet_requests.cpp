// Request frames as they come down standard input, answered the way holvarn-whisper answers a
// Parakeet request: against a small random model or one without tensor records (the first byte
// chooses). Each model's service, and so its state, lives across inputs as it does across requests.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "parakeet_runner.h"
#include "protocol.h"

namespace {

holvarn::ParakeetService * g_small = nullptr;
holvarn::ParakeetService * g_empty = nullptr;

struct Bytes {
    const uint8_t * data;
    size_t size;
    size_t pos;
};

// Short, uneven reads, as a pipe gives them.
size_t read_bytes(void * ctx, void * dst, size_t n) {
    auto * b = static_cast<Bytes *>(ctx);
    size_t k = n < 5 ? n : 5 + (b->pos % 11);
    if (k > n) k = n;
    if (k > b->size - b->pos) k = b->size - b->pos;
    std::memcpy(dst, b->data + b->pos, k);
    b->pos += k;
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_small = holvarn::parakeet_load(FUZZ_PARAKEET_MODEL);
    g_empty = holvarn::parakeet_load(FUZZ_PARAKEET_EMPTY_MODEL);
    if (!g_small || !g_empty) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 1) return 0;
    holvarn::ParakeetService * svc = (data[0] & 1) ? g_empty : g_small;
    Bytes b{data + 1, size - 1, 0};
    const holvarn::ByteSource src{read_bytes, &b};
    std::string header;
    std::vector<float> samples;
    holvarn::Request req;
    int64_t bad = 0;
    while (holvarn::read_frame(src, header, samples, req, bad) == holvarn::FrameStatus::ok) {
        if (req.engine != "parakeet") continue;
        holvarn::clamp_samples(samples);
        const holvarn::Outcome out = holvarn::run_parakeet(svc, samples);
        if (out.ok ? out.lang != "en" : out.text.rfind("parakeet_", 0) != 0) __builtin_trap();
        const std::string line = holvarn::format_reply(req.id, out.ok, out.text, out.ms, out.lang.c_str(), out.retry);
        if (line.empty() || line.back() != '\n') __builtin_trap();
    }
    return 0;
}
