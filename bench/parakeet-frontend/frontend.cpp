// Times the engine's log-mel front end: bench_parakeet_frontend MODEL SAMPLES_F32 N_THREADS RUNS [OUT_F32]
// Prints the best and the median microseconds of one conversion; OUT gets the features
// (int32 n_len, int32 n_mel, then the floats) for a check against the reference.
#include "parakeet-impl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

// Passes on errors alone and drops the rest of the log.
static void quiet(ggml_log_level level, const char * text, void * user_data) {
    (void) user_data;
    if (level == GGML_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

int main(int argc, char ** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s MODEL SAMPLES_F32 N_THREADS RUNS [OUT_F32]\n", argv[0]);
        return 2;
    }
    // Installed before the model is loaded, so the messages of loading are filtered too.
    parakeet_log_set(quiet, nullptr);

    std::ifstream in(argv[2], std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops an incomplete float at the end: 10 bytes give 2 samples, and the copy
    // below takes just 8 bytes.
    std::vector<float> samples(raw.size() / sizeof(float));
    std::copy(raw.begin(), raw.begin() + samples.size() * sizeof(float), (char *) samples.data());

    parakeet_context_params cparams = parakeet_context_default_params();
    // Keeps the model on the CPU, where the thread count is the setting under test.
    cparams.use_gpu = false;
    parakeet_context * ctx = parakeet_init_from_file_with_params(argv[1], cparams);
    if (!ctx) {
        fprintf(stderr, "failed to load %s\n", argv[1]);
        return 1;
    }

    const int n_threads = atoi(argv[3]);
    // At least one run, so the best and median below have a value to read; an argument of 0 or one
    // that is not a number becomes 1.
    const int runs = std::max(1, atoi(argv[4]));
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        parakeet_pcm_to_mel(ctx, samples.data(), (int) samples.size(), n_threads);
        const auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    // Once sorted, the first value is the best and the middle one the median; 10 runs take the
    // sixth.
    std::sort(us.begin(), us.end());
    printf("%.1f %.1f\n", us.front(), us[us.size() / 2]);

    if (argc > 5) {
        // A reference into the context's state, so the features must be written before
        // parakeet_free.
        const parakeet_mel & mel = ctx->state->mel;
        FILE * out = fopen(argv[5], "wb");
        if (out) {
            fwrite(&mel.n_len, sizeof(int), 1, out);
            fwrite(&mel.n_mel, sizeof(int), 1, out);
            fwrite(mel.data.data(), sizeof(float), mel.data.size(), out);
            fclose(out);
        }
    }
    parakeet_free(ctx);
    return 0;
}
