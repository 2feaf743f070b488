// Model files through the buffer reader and through a reader that does not tell its size: any input
// must load or fail cleanly, within the memory the bytes delivered could justify.
#include "parakeet.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// Drops log output, which malformed inputs would otherwise produce on nearly every run.
static void silent(ggml_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) text;
    (void) user_data;
}

extern "C" int LLVMFuzzerInitialize(int * argc, char *** argv) {
    (void) argc;
    (void) argv;
    parakeet_log_set(silent, nullptr);
    return 0;
}

struct stream {
    const uint8_t * data;
    size_t size;
    size_t pos;
};

size_t stream_read(void * ctx, void * out, size_t n) {
    auto * s = (stream *) ctx;
    // pos never passes size, so the subtraction can't wrap; at the end k is 0.
    const size_t k = std::min(n, s->size - s->pos);
    if (k > 0) {
        std::memcpy(out, s->data + s->pos, k);
        s->pos += k;
    }
    return k;
}

bool stream_eof(void * ctx) {
    auto * s = (stream *) ctx;
    return s->pos >= s->size;
}

// The bytes belong to the vector in the caller, so there is nothing to release.
void stream_close(void *) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    parakeet_context_params params = parakeet_context_default_params();
    params.use_gpu = false;
    // The same bytes go first through the callbacks, then through the sized buffer. The stream is
    // rebuilt each time so that reading starts at 0.
    for (int sized = 0; sized < 2; ++sized) {
        stream s{copy.data(), copy.size(), 0};
        parakeet_model_loader loader{&s, stream_read, stream_eof, stream_close};
        parakeet_context * ctx = sized
                                     ? parakeet_init_from_buffer_with_params_no_state(copy.data(), copy.size(), params)
                                     : parakeet_init_with_params_no_state(&loader, params);
        if (ctx) {
            // Normalized, "a b" takes 3 + 1 + 3 + 1 = 8 bytes, and each token uses at least one,
            // so 8 slots are enough for any vocabulary.
            int tokens[8];
            parakeet_tokenize(ctx, "a b", tokens, 8);
        }
        parakeet_free(ctx);
    }
    return 0;
}
