#include "mel.h"

#include "context.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

const int MEL_HOP = PARAKEET_HOP_LENGTH;
const double MEL_LOG_GUARD = 5.960464477539063e-8;
const double MEL_STD_EPS = 1e-5;

}  // namespace

// Complex spectrum of N real samples: out[2k], out[2k+1] = re, im. in needs room for 2N floats and
// out for 8N, since the recursion keeps its halves after the live data.
void fft(float * in, int N, float * out, const parakeet_mel_cache & cache) {
    const int L = cache.n_fft;
    const int step = L / N;
    const float * sin_vals = cache.sin_table.data();
    const float * cos_vals = cache.cos_table.data();

    if (N == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }

    if (N % 2 == 1) {
        for (int k = 0; k < N; k++) {
            float re = 0.0f;
            float im = 0.0f;
            for (int n = 0; n < N; n++) {
                const int idx = (int) (((int64_t) n * k * step) % L);
                re += in[n] * cos_vals[idx];
                im -= in[n] * sin_vals[idx];
            }
            out[2 * k + 0] = re;
            out[2 * k + 1] = im;
        }
        return;
    }

    const int half = N / 2;
    float * sub = in + N;

    for (int i = 0; i < half; ++i) {
        sub[i] = in[2 * i];
    }
    float * even_fft = out + 2 * N;
    fft(sub, half, even_fft, cache);

    for (int i = 0; i < half; ++i) {
        sub[i] = in[2 * i + 1];
    }
    float * odd_fft = even_fft + N;
    fft(sub, half, odd_fft, cache);

    for (int k = 0; k < half; k++) {
        const int idx = k * step;
        const float c = cos_vals[idx];
        const float s = sin_vals[idx];

        const float re_odd = odd_fft[2 * k + 0];
        const float im_odd = odd_fft[2 * k + 1];
        const float re_even = even_fft[2 * k + 0];
        const float im_even = even_fft[2 * k + 1];

        out[2 * k + 0] = re_even + c * re_odd + s * im_odd;
        out[2 * k + 1] = im_even + c * im_odd - s * re_odd;

        out[2 * (k + half) + 0] = re_even - c * re_odd - s * im_odd;
        out[2 * (k + half) + 1] = im_even - c * im_odd + s * re_odd;
    }
}

// The N real samples as N/2 complex ones (even and odd samples), one iterative radix-2 transform of
// those, then the split into the real signal's bins. About a quarter of the recursion's work, with
// no copies.
void rfft_pow2(const float * in, int N, float * out, const parakeet_mel_cache & cache) {
    const int M = N / 2;
    const float * cos_vals = cache.cos_table.data();
    const float * sin_vals = cache.sin_table.data();
    const int32_t * rev = cache.bitrev.data();

    // out holds the half-length transform in place, bins 0 … M-1; bin M is written at the end.
    for (int k = 0; k < M; ++k) {
        out[2 * k + 0] = in[2 * rev[k] + 0];
        out[2 * k + 1] = in[2 * rev[k] + 1];
    }
    for (int len = 2; len <= M; len *= 2) {
        const int half = len / 2;
        // exp(-2 pi i j / len), entry j * N / len of the N-point tables
        const float * __restrict tc = cache.stage_cos.data() + half - 1;
        const float * __restrict ts = cache.stage_sin.data() + half - 1;
        for (int base = 0; base < M; base += len) {
            float * __restrict lo = out + 2 * base;
            float * __restrict hi = out + 2 * (base + half);
            for (int j = 0; j < half; ++j) {
                const float c = tc[j];
                const float s = ts[j];
                float * a = lo + 2 * j;
                float * b = hi + 2 * j;
                const float br = b[0] * c + b[1] * s;
                const float bi = b[1] * c - b[0] * s;
                b[0] = a[0] - br;
                b[1] = a[1] - bi;
                a[0] += br;
                a[1] += bi;
            }
        }
    }

    // X[k] = E[k] + exp(-2 pi i k / N) O[k], with E and O the transforms of the even and odd
    // samples, recovered from Z[k] and conj(Z[M-k]). Pairs (k, M-k) are done together, in place.
    const float z0r = out[0];
    const float z0i = out[1];
    for (int k = 1; k <= M / 2; ++k) {
        const int q = M - k;
        const float zr = out[2 * k], zi = out[2 * k + 1];
        const float wr = out[2 * q], wi = out[2 * q + 1];
        // bin k
        const float er = 0.5f * (zr + wr), ei = 0.5f * (zi - wi);
        const float orr = 0.5f * (zi + wi), oi = -0.5f * (zr - wr);
        const float c = cos_vals[k], s = sin_vals[k];
        const float tr = orr * c + oi * s, ti = oi * c - orr * s;
        // bin M-k: E[q] = conj(E[k]), O[q] = conj(O[k]); its twiddle is exp(-2 pi i q / N)
        const float cq = cos_vals[q], sq = sin_vals[q];
        const float tqr = orr * cq - oi * sq, tqi = -oi * cq - orr * sq;
        out[2 * k + 0] = er + tr;
        out[2 * k + 1] = ei + ti;
        out[2 * q + 0] = er + tqr;
        out[2 * q + 1] = -ei + tqi;
    }
    out[0] = z0r + z0i;
    out[1] = 0.0f;
    out[2 * M + 0] = z0r - z0i;
    out[2 * M + 1] = 0.0f;
}

// Downwards, so that every step sees its neighbour's value from before pre-emphasis.
void parakeet_preemphasis(float * x, int n) {
    for (int i = n - 1; i >= 1; --i) {
        x[i] = parakeet_preemphasised(x[i - 1], x[i]);
    }
}

namespace {

struct mel_worker_params {
    int ith;
    int n_window;
    int n_padded;
    int n_fft;
    int hop;
    int n_threads;
};

// The input as the frames see it: n_fft / 2 zeros on each side of the pre-emphasised samples, made
// value by value, so that no padded copy of the whole input is written (and faulted in) first.
struct padded_input {
    const float * x;
    int n;
    int pad;
    float at(int i) const {
        const int s = i - pad;
        if (s < 0 || s >= n) {
            return 0.0f;
        }
        return s == 0 ? x[0] : parakeet_preemphasised(x[s - 1], x[s]);
    }
};

int64_t thread_cpu_us() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t) ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// How long a front-end thread worked and how much of that it was running.
struct worker_times {
    int64_t wall_us = 0;
    int64_t cpu_us = 0;
};

void log_mel_spectrogram_worker_thread(mel_worker_params params, const float * window, padded_input samples,
                                       const parakeet_filters & filters, parakeet_mel & mel,
                                       const parakeet_mel_cache & cache, worker_times & times) {
    const int64_t t0_wall = ggml_time_us();
    const int64_t t0_cpu = thread_cpu_us();
    const int N = params.n_fft;
    const int n_bins = filters.n_bins;
    const int n_mel = filters.n_mel;
    const int offset = (N - params.n_window) / 2;

    std::vector<float> fft_in(2 * (size_t) N, 0.0f);
    std::vector<float> fft_out(8 * (size_t) N, 0.0f);
    std::vector<float> power(n_bins, 0.0f);
    // The loader keeps n_bins within N/2 + 1, all the real transform gives.
    const bool fast = !cache.bitrev.empty();

    const int n_frames = std::min(mel.n_len, params.n_padded / params.hop + 1);
    for (int t = params.ith; t < n_frames; t += params.n_threads) {
        const int start = t * params.hop;
        const int n_take = std::max(0, std::min(params.n_window, params.n_padded - start - offset));

        std::fill(fft_in.begin(), fft_in.begin() + N, 0.0f);
        for (int j = 0; j < n_take; ++j) {
            fft_in[offset + j] = window[j] * samples.at(start + offset + j);
        }

        if (fast) {
            rfft_pow2(fft_in.data(), N, fft_out.data(), cache);
        } else {
            fft(fft_in.data(), N, fft_out.data(), cache);
        }

        for (int j = 0; j < n_bins; ++j) {
            const float re = fft_out[2 * j + 0];
            const float im = fft_out[2 * j + 1];
            power[j] = re * re + im * im;
        }

        for (int m = 0; m < n_mel; ++m) {
            const float * f = filters.data.data() + (size_t) m * n_bins;
            double sum = 0.0;
            int j = cache.band_lo[m];
            const int j_end = cache.band_hi[m];
            for (; j + 3 < j_end; j += 4) {
                sum += power[j + 0] * f[j + 0] + power[j + 1] * f[j + 1] + power[j + 2] * f[j + 2] +
                       power[j + 3] * f[j + 3];
            }
            for (; j < j_end; ++j) {
                sum += power[j] * f[j];
            }
            mel.data[(size_t) t * n_mel + m] = (float) std::log(sum + MEL_LOG_GUARD);
        }
    }
    times.wall_us = ggml_time_us() - t0_wall;
    times.cpu_us = thread_cpu_us() - t0_cpu;
}

// The cores of the front end's threads that other programs want too (see parakeet_shared_cores).
// Stretches under 2 ms tell nothing.
int count_shared_cores(const std::vector<worker_times> & times) {
    std::vector<double> ran;
    for (const worker_times & t : times) {
        if (t.wall_us < 2000) {
            return 0;
        }
        ran.push_back((double) t.cpu_us / (double) t.wall_us);
    }
    return parakeet_shared_cores(ran);
}

}  // namespace

void parakeet_mel_cache::init(int n) {
    n_fft = n;
    sin_table.assign(n, 0.0f);
    cos_table.assign(n, 0.0f);
    hann_window.assign(n, 0.0f);
    for (int i = 0; i < n; i++) {
        const float theta = (float) ((2.0 * M_PI * i) / n);
        sin_table[i] = sinf(theta);
        cos_table[i] = cosf(theta);
        hann_window[i] = 0.5f * (1.0f - cosf(theta));
    }

    bitrev.clear();
    if (n >= 4 && (n & (n - 1)) == 0) {
        const int m = n / 2;
        int bits = 0;
        while ((1 << bits) < m) {
            ++bits;
        }
        stage_cos.assign(m, 0.0f);
        stage_sin.assign(m, 0.0f);
        for (int len = 2; len <= m; len *= 2) {
            for (int j = 0; j < len / 2; ++j) {
                stage_cos[len / 2 - 1 + j] = cos_table[j * (n / len)];
                stage_sin[len / 2 - 1 + j] = sin_table[j * (n / len)];
            }
        }
        bitrev.assign(m, 0);
        for (int k = 0; k < m; ++k) {
            int r = 0;
            for (int b = 0; b < bits; ++b) {
                r |= ((k >> b) & 1) << (bits - 1 - b);
            }
            bitrev[k] = r;
        }
    }
}

void parakeet_mel_cache::set_bands(const parakeet_filters & filters) {
    // The sum runs over whole groups of four from bin 0, then one bin at a time past the last
    // whole group; a band's range keeps that grouping.
    const int n_bins = filters.n_bins;
    const int n_whole = n_bins / 4 * 4;
    band_lo.assign(filters.n_mel, 0);
    band_hi.assign(filters.n_mel, 0);
    for (int m = 0; m < filters.n_mel; ++m) {
        const float * f = filters.data.data() + (size_t) m * n_bins;
        int lo = 0;
        while (lo < n_bins && f[lo] == 0.0f) {
            ++lo;
        }
        int hi = n_bins;
        while (hi > lo && f[hi - 1] == 0.0f) {
            --hi;
        }
        if (lo == hi) {
            continue;
        }
        band_lo[m] = lo / 4 * 4;
        band_hi[m] = hi <= n_whole ? (hi + 3) / 4 * 4 : hi;
    }
}

namespace {

void parakeet_pcm_to_mel_impl(parakeet_context * ctx, parakeet_state * state, const float * samples, int n_samples,
                              int n_threads) {
    const int64_t t_start_us = ggml_time_us();

    const int N = ctx->model.hparams.n_fft;
    const parakeet_filters & filters = ctx->model.filters;
    const parakeet_mel_cache & cache = ctx->mel_cache;

    const float * window = cache.hann_window.data();
    int n_window = cache.n_fft;
    if (!ctx->window.empty()) {
        window = ctx->window.data();
        n_window = (int) ctx->window.size();
    }

    n_samples = std::max(n_samples, 0);
    n_threads = parakeet_clamp_threads(n_threads);

    const int pad = N / 2;
    const padded_input padded{samples, n_samples, pad};
    const int n_padded = n_samples + 2 * pad;

    parakeet_mel & mel = state->mel;
    mel.n_mel = filters.n_mel;
    mel.n_len = (n_padded - N) / MEL_HOP + 1;
    mel.n_len_org = mel.n_len;
    mel.data.assign((size_t) mel.n_len * (size_t) mel.n_mel, 0.0f);

    mel_worker_params params = {0, n_window, n_padded, N, MEL_HOP, n_threads};
    {
        std::vector<worker_times> times((size_t) n_threads);
        parakeet_parallel(n_threads, [&](int iw) {
            mel_worker_params p = params;
            p.ith = iw;
            log_mel_spectrogram_worker_thread(p, window, padded, filters, mel, cache, times[(size_t) iw]);
        });
        state->n_cores_shared = count_shared_cores(times);
    }

    // Per-band normalisation over the frames the input audio fills. Below two such frames the
    // deviation cannot be estimated: the band is then only centred (on frame 0 when there is none).
    const int F = n_samples / MEL_HOP;
    const int n_stats = std::max(F, 1);
    const int n_mel = mel.n_mel;
    // Frame by frame with one accumulator per band: each band's sums run over the frames in the
    // same order as band by band would, without striding through the whole spectrogram per band.
    std::vector<double> mean(n_mel, 0.0);
    std::vector<double> sd(n_mel, 1.0);
    for (int t = 0; t < n_stats; ++t) {
        const float * row = mel.data.data() + (size_t) t * n_mel;
        for (int m = 0; m < n_mel; ++m) {
            mean[m] += row[m];
        }
    }
    for (int m = 0; m < n_mel; ++m) {
        mean[m] /= n_stats;
    }
    if (F >= 2) {
        std::vector<double> sq(n_mel, 0.0);
        for (int t = 0; t < F; ++t) {
            const float * row = mel.data.data() + (size_t) t * n_mel;
            for (int m = 0; m < n_mel; ++m) {
                const double d = row[m] - mean[m];
                sq[m] += d * d;
            }
        }
        for (int m = 0; m < n_mel; ++m) {
            sd[m] = std::sqrt(sq[m] / (F - 1)) + MEL_STD_EPS;
        }
    }
    for (int t = 0; t < mel.n_len; ++t) {
        float * row = mel.data.data() + (size_t) t * n_mel;
        for (int m = 0; m < n_mel; ++m) {
            row[m] = (float) ((row[m] - mean[m]) / sd[m]);
        }
    }

    state->t_mel_us += ggml_time_us() - t_start_us;
}

}  // namespace

int parakeet_pcm_to_mel_with_state(parakeet_context * ctx, parakeet_state * state, const float * samples, int n_samples,
                                   int n_threads) {
    const int rc = parakeet_guard(__func__, PARAKEET_ERR_FAILED, [&]() {
        parakeet_pcm_to_mel_impl(ctx, state, samples, n_samples, n_threads);
        return PARAKEET_OK;
    });
    // Features half made are none: a run that follows sees no frames rather than frames without data.
    if (rc != PARAKEET_OK) {
        state->mel.n_len = state->mel.n_len_org = 0;
        state->mel.data.clear();
    }
    return rc;
}

int parakeet_pcm_to_mel(parakeet_context * ctx, const float * samples, int n_samples, int n_threads) {
    return parakeet_pcm_to_mel_with_state(ctx, ctx->state, samples, n_samples, n_threads);
}

int parakeet_set_mel_with_state(parakeet_context * ctx, parakeet_state * state, const float * data, int n_len,
                                int n_mel) {
    const char * func = "parakeet_set_mel_with_state";
    if (n_mel != ctx->model.filters.n_mel) {
        PARAKEET_LOG_ERROR("%s: invalid number of mel bands: %d (expected %d)\n", func, n_mel,
                           ctx->model.filters.n_mel);
        return PARAKEET_ERR_FAILED;
    }
    if (n_len < 0 || (n_len > 0 && data == nullptr)) {
        PARAKEET_LOG_ERROR("%s: invalid number of mel frames: %d\n", func, n_len);
        return PARAKEET_ERR_FAILED;
    }

    // The copy first: without memory for it the state keeps its features.
    const bool copied = parakeet_guard(func, false, [&]() {
        state->mel.data.assign(data, data + (size_t) n_len * (size_t) n_mel);
        return true;
    });
    if (!copied) {
        return PARAKEET_ERR_FAILED;
    }
    state->mel.n_len = n_len;
    state->mel.n_len_org = n_len;
    state->mel.n_mel = n_mel;
    // No front end ran, so nothing is known about the cores.
    state->n_cores_shared = 0;
    return PARAKEET_OK;
}

int parakeet_set_mel(parakeet_context * ctx, const float * data, int n_len, int n_mel) {
    return parakeet_set_mel_with_state(ctx, ctx->state, data, n_len, n_mel);
}
