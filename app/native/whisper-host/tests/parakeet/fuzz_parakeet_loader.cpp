// Model files through the buffer reader: any input must load or fail cleanly, within the memory
// the input itself could justify.
#include "parakeet.h"

#include <cstddef>
#include <cstdint>
#include <vector>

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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    parakeet_context_params params = parakeet_context_default_params();
    params.use_gpu = false;
    parakeet_context * ctx = parakeet_init_from_buffer_with_params_no_state(copy.data(), copy.size(), params);
    if (ctx) {
        int tokens[8];
        parakeet_tokenize(ctx, "a b", tokens, 8);
    }
    parakeet_free(ctx);
    return 0;
}
