// Loads a model and writes the engine's features of raw float32 samples:
//   parakeet_features MODEL SAMPLES_F32 OUT_F32 N_THREADS [RUNS]
// OUT holds int32 n_len, int32 n_mel, then n_len * n_mel float32 values. With RUNS the conversion
// is timed that many times and the best and the median microseconds are printed (the benchmark
// uses this).
#include "parakeet.h"
#include "numbers.h"
#include "parakeet-debug.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

static void quiet(ggml_log_level level, const char * text, void * user_data) {
    (void) user_data;
    if (level == GGML_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

int main(int argc, char ** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s MODEL SAMPLES_F32 OUT_F32 N_THREADS [REPEAT]\n", argv[0]);
        return 2;
    }
    parakeet_log_set(quiet, nullptr);

    std::ifstream in(argv[2], std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(raw.size() / sizeof(float));
    std::copy(raw.begin(), raw.begin() + samples.size() * sizeof(float), (char *) samples.data());

    parakeet_context_params cparams = parakeet_context_default_params();
    cparams.use_gpu = false;
    parakeet_context * ctx = parakeet_init_from_file_with_params_no_state(argv[1], cparams);
    parakeet_state * state = ctx ? parakeet_init_state(ctx) : nullptr;
    if (!state) {
        fprintf(stderr, "failed to load %s\n", argv[1]);
        parakeet_free(ctx);
        return 1;
    }

    const int n_threads = holvarn::leadingInt(argv[4]);
    const int runs = argc > 5 ? std::max(1, holvarn::leadingInt(argv[5])) : 1;
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        parakeet_pcm_to_mel_with_state(ctx, state, samples.data(), (int) samples.size(), n_threads);
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (argc > 5) {
        std::sort(us.begin(), us.end());
        printf("%.1f %.1f\n", us.front(), us[us.size() / 2]);
    }

    int n_len = 0;
    int n_mel = 0;
    const float * data = parakeet_debug_get_mel(state, &n_len, &n_mel);
    FILE * out = fopen(argv[3], "wb");
    if (!out) {
        fprintf(stderr, "cannot write %s\n", argv[3]);
        parakeet_free_state(state);
        parakeet_free(ctx);
        return 1;
    }
    fwrite(&n_len, sizeof(int), 1, out);
    fwrite(&n_mel, sizeof(int), 1, out);
    fwrite(data, sizeof(float), (size_t) n_len * n_mel, out);
    fclose(out);
    parakeet_free_state(state);
    parakeet_free(ctx);
    return 0;
}
