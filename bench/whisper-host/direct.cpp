// The baseline for the host benchmark: the same Whisper pass, called directly.
// usage: bench_whisper_direct MODEL SAMPLES.f32
// Runs the pass once per line read from standard input and prints its wall time in ms, so that
// a driver can interleave it with host requests.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include <whisper.h>

#include "whisper_runner.h"

namespace {
void quiet(enum ggml_log_level, const char *, void *) {}
}  // namespace

int main(int argc, char ** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_whisper_direct MODEL SAMPLES.f32\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::vector<float> pcm((std::istreambuf_iterator<char>(in)), {});
    in.clear();
    in.seekg(0, std::ios::end);
    pcm.resize(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(pcm.data()), static_cast<std::streamsize>(pcm.size() * sizeof(float)));
    if (pcm.empty()) {
        std::fprintf(stderr, "bench_whisper_direct: no samples in %s\n", argv[2]);
        return 2;
    }
    whisper_log_set(quiet, nullptr);
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = true;
    whisper_context * ctx = whisper_init_from_file_with_params(argv[1], cp);
    if (!ctx) {
        std::fprintf(stderr, "bench_whisper_direct: failed to load %s\n", argv[1]);
        return 3;
    }
    holvarn::Request req;
    req.language = "en";
    req.samples = static_cast<int64_t>(pcm.size());
    bool armed = false;
    const whisper_full_params wp = holvarn::make_whisper_params(req, req.samples, armed);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        const auto t0 = std::chrono::steady_clock::now();
        whisper_state * st = whisper_init_state(ctx);
        const int rc = whisper_full_with_state(ctx, st, wp, pcm.data(), static_cast<int>(pcm.size()));
        for (int s = 0; s < whisper_full_n_segments_from_state(st); ++s) {
            (void) whisper_full_get_segment_text_from_state(st, s);
        }
        whisper_free_state(st);
        const auto t1 = std::chrono::steady_clock::now();
        if (rc != 0) {
            return 1;
        }
        std::printf("%.3f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
        std::fflush(stdout);
    }
    whisper_free(ctx);
    return 0;
}
