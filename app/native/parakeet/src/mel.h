// The log-mel front end: features of 16 kHz samples, one frame per hop of 160 samples.
#pragma once

#include <cstdint>
#include <vector>

struct parakeet_filters;

struct parakeet_mel {
    int32_t n_len = 0;
    int32_t n_len_org = 0;
    int32_t n_mel = 0;

    std::vector<float> data;
};

// Tables of one FFT length, made once per context.
struct parakeet_mel_cache {
    int32_t n_fft = 0;

    std::vector<float> sin_table;
    std::vector<float> cos_table;
    std::vector<float> hann_window;

    // For a power-of-two length: the bit-reversed order of n/2 points, for the real transform
    // through one complex transform of half the length. Empty otherwise.
    std::vector<int32_t> bitrev;
    // The half-length transform's twiddles stage by stage (stage of length len from offset len / 2 - 1),
    // the same values as the tables' entries j N / len, laid out contiguously so that a stage's
    // butterflies vectorise.
    std::vector<float> stage_cos;
    std::vector<float> stage_sin;

    // Each band's bins with a non-zero weight, widened to the groups of four the sum adds together
    // (so that skipping the rest changes no bit): [band_lo[m], band_hi[m]).
    std::vector<int32_t> band_lo;
    std::vector<int32_t> band_hi;

    void init(int n);
    void set_bands(const parakeet_filters & filters);
};

// Complex spectrum of N real samples (out[2k], out[2k+1] = re, im); in needs 2N floats, out 8N.
void fft(float * in, int N, float * out, const parakeet_mel_cache & cache);
// Bins 0 … N/2 of the spectrum of N real samples, N a power of two of at least 4 (cache.bitrev set):
// out needs 2 (N/2 + 1) floats.
void rfft_pow2(const float * in, int N, float * out, const parakeet_mel_cache & cache);

inline constexpr float PARAKEET_MEL_PREEMPH = 0.97f;

// cur - 0.97 prev with one rounding to float but for a rare tie: the product is exact in double.
// (std::fmaf is a library call on a build without FMA instructions, and this runs for every sample
// of every frame.)
inline float parakeet_preemphasised(float prev, float cur) {
    return (float) ((double) cur - (double) PARAKEET_MEL_PREEMPH * (double) prev);
}
void parakeet_preemphasis(float * x, int n);
