// Computes the engine's own features for a stream of utterances, so that training sees exactly
// what the engine will see:
//   parakeet-train-features MODEL [N_THREADS] < utterances > features
// Input records: int32 n_samples, then n_samples float32 samples (16 kHz mono), until the end of input.
// Output records: int32 n_len, int32 n_mel, then n_len * n_mel float32 values, frame after frame.
// All little-endian. Any model file with the wanted front end (filter bank, window, n_fft) serves.
#include "numbers.h"
#include "parakeet-cpp.h"
#include "parakeet-debug.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

void errors_only(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        std::fputs(text, stderr);
    }
}

bool read_all(void * dst, size_t n) {
    return std::fread(dst, 1, n, stdin) == n;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s MODEL [N_THREADS] < utterances > features\n", argv[0]);
        return 2;
    }
    const int n_threads = argc == 3 ? holvarn::leadingInt(argv[2]) : 1;
    if (n_threads < 1) {
        std::fprintf(stderr, "parakeet-train-features: N_THREADS must be a positive integer\n");
        return 2;
    }
    parakeet_log_set(errors_only, nullptr);
    parakeet_context_params cparams = parakeet_context_default_params();
    cparams.use_gpu = false;
    parakeet_context_ptr ctx(parakeet_init_from_file_with_params_no_state(argv[1], cparams));
    if (!ctx) {
        std::fprintf(stderr, "parakeet-train-features: cannot load '%s'\n", argv[1]);
        return 3;
    }
    parakeet_state_ptr state(parakeet_init_state(ctx.get()));
    if (!state) {
        std::fprintf(stderr, "parakeet-train-features: parakeet_init_state failed\n");
        return 3;
    }
    int status = 0;
    std::vector<float> samples;
    for (;;) {
        int32_t n = 0;
        const size_t got = std::fread(&n, 1, sizeof n, stdin);
        if (got == 0 && std::feof(stdin)) {
            break;
        }
        if (got != sizeof n || n < 0 || n > 16000 * 3600) {
            std::fprintf(stderr, "parakeet-train-features: bad record header\n");
            status = 1;
            break;
        }
        samples.resize((size_t) n);
        if (!read_all(samples.data(), sizeof(float) * (size_t) n)) {
            std::fprintf(stderr, "parakeet-train-features: input ends inside a record\n");
            status = 1;
            break;
        }
        if (parakeet_pcm_to_mel_with_state(ctx.get(), state.get(), samples.data(), n, n_threads) != PARAKEET_OK) {
            std::fprintf(stderr, "parakeet-train-features: the front end failed on a record\n");
            status = 1;
            break;
        }
        int n_len = 0;
        int n_mel = 0;
        const float * mel = parakeet_debug_get_mel(state.get(), &n_len, &n_mel);
        const int32_t dims[2] = {n_len, n_mel};
        const size_t count = (size_t) n_len * (size_t) n_mel;
        if (std::fwrite(dims, sizeof dims, 1, stdout) != 1 || std::fwrite(mel, sizeof(float), count, stdout) != count ||
            std::fflush(stdout) != 0) {
            std::fprintf(stderr, "parakeet-train-features: cannot write the features\n");
            status = 1;
            break;
        }
    }
    return status;
}
