// The log-mel front end: features of 16 kHz samples, one frame per hop of 160 samples.
#pragma once

#include <cstdint>
#include <vector>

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

    void init(int n);
};

// Complex spectrum of N real samples (out[2k], out[2k+1] = re, im); in needs 2N floats, out 8N.
void fft(float * in, int N, float * out, const parakeet_mel_cache & cache);
void parakeet_preemphasis(float * x, int n);
