// The log-mel front end: frame counts, normalisation, threads, windows, the FFT and installed features.
#include "support.h"

#include <atomic>
#include <cmath>
#include <complex>
#include <thread>

namespace {

// Runs the front end on seeded noise and compares the features in the state with exact
// expectations, with a second run or with a transform summed directly. model_with_state loads a
// fixture together with its state and frees it at the end of the test; ctx is null after a failed
// load, so the tests assert it before use. The transform tests need no model, only a cache
// initialised for the size in use. A successful conversion or installation replaces the features
// of the state, so a test that compares runs on one context copies the first result.
struct model_with_state {
    parakeet_context * ctx = nullptr;
    explicit model_with_state(const char * name) {
        ctx = parakeet_init_from_file_with_params(fixture(name).c_str(), cpu_params());
    }
    ~model_with_state() { parakeet_free(ctx); }
};

TEST(ParakeetMel, FrameCounts) {
    scoped_log log;
    model_with_state m("good.bin");
    ASSERT_NE(m.ctx, nullptr) << log.cap.text;
    // A hop of 160 samples gives n_samples / 160 + 1 frames in integer division: 159 gives 1, 160
    // gives 2 and 16160 gives 102.
    const struct {
        int n_samples;
        int n_len;
    } cases[] = {{0, 1}, {1, 1}, {159, 1}, {160, 2}, {319, 2}, {320, 3}, {16000, 101}, {16159, 101}, {16160, 102}};
    for (const auto & c : cases) {
        const std::vector<float> x = noise(c.n_samples, 3);
        EXPECT_EQ(parakeet_pcm_to_mel(m.ctx, x.data(), c.n_samples, 2), 0);
        EXPECT_EQ(parakeet_n_len(m.ctx), c.n_len) << c.n_samples;
        EXPECT_EQ(m.ctx->state->mel.n_len, c.n_len);
        EXPECT_EQ(m.ctx->state->mel.n_mel, 16);
        ASSERT_EQ(m.ctx->state->mel.data.size(), (size_t) c.n_len * 16);
        // Too short for a deviation (fewer than 320 samples) still gives finite features.
        for (float v : m.ctx->state->mel.data) {
            ASSERT_TRUE(std::isfinite(v)) << c.n_samples;
        }
    }
    EXPECT_GT(m.ctx->state->t_mel_us, 0);
}

TEST(ParakeetMel, ShortInputsAreCentredOnly) {
    scoped_log log;
    model_with_state m("good.bin");
    ASSERT_NE(m.ctx, nullptr);
    const std::vector<float> x = noise(300, 5);
    parakeet_pcm_to_mel(m.ctx, x.data(), 100, 1);
    for (float v : m.ctx->state->mel.data) {
        EXPECT_EQ(v, 0.0f);
    }
    parakeet_pcm_to_mel(m.ctx, x.data(), 300, 1);
    // Values are stored frame by frame, 16 bands each: d[b] is frame 0 and d[16 + b] is frame 1.
    // 300 samples hold 300 / 160 = 1 whole hop, so the mean covers one frame. That frame minus
    // itself is exactly 0, while the frame after it lies outside the mean and keeps other values.
    const auto & d = m.ctx->state->mel.data;
    for (int b = 0; b < 16; ++b) {
        EXPECT_EQ(d[b], 0.0f);
        EXPECT_NE(d[16 + b], 0.0f);
    }
}

TEST(ParakeetMel, FeaturesDoNotDependOnThreadCount) {
    scoped_log log;
    model_with_state m("good.bin");
    ASSERT_NE(m.ctx, nullptr);
    // 24321 samples make 24321 / 160 + 1 = 153 frames, so 200 threads are more than there are
    // frames. The comparison is exact: the split of the work between threads must not change a
    // single value.
    const std::vector<float> x = noise(24321, 7);
    parakeet_pcm_to_mel(m.ctx, x.data(), (int) x.size(), 1);
    const std::vector<float> one = m.ctx->state->mel.data;
    for (int n_threads : {2, 3, 4, 7, 200}) {
        parakeet_pcm_to_mel(m.ctx, x.data(), (int) x.size(), n_threads);
        EXPECT_EQ(m.ctx->state->mel.data, one) << n_threads;
    }
}

// Four threads on four cores with k programs that want a core each get 4 / (4 + k) of a core each.
TEST(ParakeetMel, SharedCoresFromHowMuchTheThreadsRan) {
    // The expected counts fit n * n / s - n, rounded, for n threads whose shares add up to s: four
    // shares of 0.8 give 16 / 3.2 - 4 = 1, four of 0.5 give 16 / 2 - 4 = 4, and 1, 1, 1, 0.3 give
    // 16 / 3.3 - 4 = 0.85, so 1. Threads that never ran would mean a division by zero; there the
    // count is the number of threads.
    const struct {
        std::vector<double> ran;
        int shared;
    } cases[] = {
        {{1.0, 1.0, 1.0, 1.0}, 0},
        {{1.0, 0.95, 0.9, 1.0}, 0},  // noise of an idle machine
        {{0.8, 0.8, 0.8, 0.8}, 1},
        {{1.0, 1.0, 1.0, 0.3}, 1},
        {{2.0 / 3, 2.0 / 3, 2.0 / 3, 2.0 / 3}, 2},
        {{0.5, 0.5, 0.5, 0.5}, 4},
        {{0.0, 0.0}, 2},
        {{0.5}, 1},
        {{}, 0},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(parakeet_shared_cores(c.ran), c.shared)
            << c.ran.size() << " threads, first " << (c.ran.empty() ? 0 : c.ran[0]);
    }
}

// A front-end thread that shares its core with another program counts that core as shared (the
// encoder then leaves it alone; a machine busy with more than the spinner may count more); installed
// features measure nothing.
TEST(ParakeetMel, ThreadsThatShareTheirCoreAreCounted) {
    scoped_log log;
    model_with_state m("good.bin");
    ASSERT_NE(m.ctx, nullptr);
    const std::vector<float> x = noise(60 * 16000, 13);

    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    const cpu_set_t one = first_cpu_of(saved);
    // The pin comes before the spinner and the front end start their threads, so that they compete
    // for one CPU.
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    std::atomic<bool> stop{false};
    std::thread spinner([&] {  // on the same CPU: threads start with their creator's affinity
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    parakeet_pcm_to_mel(m.ctx, x.data(), (int) x.size(), 4);
    const int shared = m.ctx->state->n_cores_shared;
    // The spinner is joined before the next assertion, since a failed ASSERT returns from the test
    // and destroying a joinable std::thread ends the program.
    stop = true;
    spinner.join();
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_GE(shared, 1);

    const std::vector<float> features(16 * 10, 0.5f);
    ASSERT_EQ(parakeet_set_mel(m.ctx, features.data(), 10, 16), 0);
    EXPECT_EQ(m.ctx->state->n_cores_shared, 0);
}

TEST(ParakeetMel, ShortWindowSitsInTheMiddleOfTheFrame) {
    scoped_log log;
    model_with_state a("win400_ones.bin");
    model_with_state b("win512_padded.bin");
    ASSERT_NE(a.ctx, nullptr);
    ASSERT_NE(b.ctx, nullptr);
    const std::vector<float> x = noise(8000, 11);
    parakeet_pcm_to_mel(a.ctx, x.data(), (int) x.size(), 1);
    parakeet_pcm_to_mel(b.ctx, x.data(), (int) x.size(), 1);
    const auto & fa = a.ctx->state->mel.data;
    const auto & fb = b.ctx->state->mel.data;
    ASSERT_EQ(fa.size(), fb.size());
    for (size_t i = 0; i < fa.size(); ++i) {
        ASSERT_NEAR(fa[i], fb[i], 1e-5f) << i;
    }
}

TEST(ParakeetMel, PreEmphasisUsesPreviousValues) {
    // Each value loses 0.97 of the one before it, taken as it was before filtering: 1 - 0.97 =
    // 0.03 for x[2] too. Using the already changed x[1] would give 1 - 0.97 * 0.03 = 0.9709. The
    // first value has no predecessor and stays.
    float x[3] = {1.0f, 1.0f, 1.0f};
    parakeet_preemphasis(x, 3);
    EXPECT_EQ(x[0], 1.0f);
    EXPECT_NEAR(x[1], 0.03f, 1e-7f);
    EXPECT_NEAR(x[2], 0.03f, 1e-7f);
}

TEST(ParakeetMel, FftMatchesDirectTransform) {
    for (int n : {1, 2, 8, 9, 12, 400, 512}) {
        parakeet_mel_cache cache;
        cache.init(n);
        std::vector<float> in(2 * n, 0.0f);
        std::vector<float> out(8 * n, 0.0f);
        const std::vector<float> x = noise(n, n);
        std::copy(x.begin(), x.end(), in.begin());
        fft(in.data(), n, out.data(), cache);
        for (int k = 0; k < n; ++k) {
            std::complex<double> ref = 0.0;
            for (int j = 0; j < n; ++j) {
                ref += (double) x[j] * std::polar(1.0, -2.0 * M_PI * j * k / n);
            }
            ASSERT_NEAR(out[2 * k], ref.real(), 1e-3) << n << " " << k;
            ASSERT_NEAR(out[2 * k + 1], ref.imag(), 1e-3) << n << " " << k;
        }
    }
}

TEST(ParakeetMel, RealFftOfPowersOfTwoMatchesDirectTransform) {
    for (int n : {4, 8, 16, 64, 512}) {
        parakeet_mel_cache cache;
        cache.init(n);
        ASSERT_EQ(cache.bitrev.size(), (size_t) n / 2);
        const std::vector<float> x = noise(n, n + 1);
        // A real signal needs only the bins 0 to n / 2, which is 257 for n = 512, as the others
        // are complex conjugates of these. The fill of -1 makes a bin that was not written stand
        // out.
        std::vector<float> out(2 * (n / 2 + 1), -1.0f);
        rfft_pow2(x.data(), n, out.data(), cache);
        for (int k = 0; k <= n / 2; ++k) {
            std::complex<double> ref = 0.0;
            for (int j = 0; j < n; ++j) {
                ref += (double) x[j] * std::polar(1.0, -2.0 * M_PI * j * k / n);
            }
            ASSERT_NEAR(out[2 * k], ref.real(), 1e-4 * n) << n << " " << k;
            ASSERT_NEAR(out[2 * k + 1], ref.imag(), 1e-4 * n) << n << " " << k;
        }
    }
    for (int n : {1, 2, 12, 400}) {
        parakeet_mel_cache cache;
        cache.init(n);
        EXPECT_TRUE(cache.bitrev.empty()) << n;  // these take the general transform
    }
}

// A periodic window is 0.5 - 0.5 cos(2 pi i / 512): 0 at 0, 0.5 at 128 and 1 at 256. Entry 511
// then equals entry 1; a symmetric window would have 0 there instead.
TEST(ParakeetMel, HannCacheIsPeriodic) {
    parakeet_mel_cache cache;
    cache.init(512);
    EXPECT_EQ(cache.hann_window[0], 0.0f);
    EXPECT_NEAR(cache.hann_window[256], 1.0f, 1e-7f);
    EXPECT_NEAR(cache.hann_window[128], 0.5f, 1e-6f);
    EXPECT_NEAR(cache.hann_window[511], cache.hann_window[1], 1e-6f);
}

TEST(ParakeetMel, SetMel) {
    scoped_log log;
    model_with_state m("mels128.bin");
    ASSERT_NE(m.ctx, nullptr) << log.cap.text;
    std::vector<float> feats(3 * 128);
    for (size_t i = 0; i < feats.size(); ++i) {
        feats[i] = (float) i;
    }
    EXPECT_EQ(parakeet_set_mel(m.ctx, feats.data(), 3, 128), 0);
    EXPECT_EQ(m.ctx->state->mel.data, feats);
    EXPECT_EQ(parakeet_n_len(m.ctx), 3);

    // A refused call, by band count or by a negative frame count, must leave the features and
    // n_len of the last good call in place.
    std::vector<float> other(5 * 80, 1.0f);
    EXPECT_EQ(parakeet_set_mel(m.ctx, other.data(), 5, 80), -1);
    EXPECT_TRUE(log.has("parakeet_set_mel_with_state: invalid number of mel bands: 80 (expected 128)\n"));
    EXPECT_EQ(log.cap.levels.back(), GGML_LOG_LEVEL_ERROR);
    EXPECT_EQ(m.ctx->state->mel.data, feats);
    EXPECT_EQ(m.ctx->state->mel.n_len, 3);
    EXPECT_EQ(parakeet_set_mel_with_state(m.ctx, m.ctx->state, other.data(), -1, 128), -1);
    EXPECT_EQ(m.ctx->state->mel.n_len, 3);
}

}  // namespace
