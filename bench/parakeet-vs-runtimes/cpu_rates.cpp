// The limits the packed kernels run against on this CPU, per core and on THREADS cores at once: the
// AVX2 f32 FMA rate, the 8-bit product rates of the two AVX2 ways (vpmaddwd on bytes widened to 16 bits,
// as the q8_0 kernel does; vpmaddubsw then vpmaddwd), and the memory read bandwidth.
// usage: bench_cpu_rates [THREADS]
#include <immintrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr long kIters = 50'000'000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The sums as separate variables (an array of them would make GCC keep them in memory), each step
// applying STEP to all 12; the empty asm keeps them live without a store (and, on the operands, keeps
// the products from being hoisted out of the loop).
// A macro of statements: clang-format lays it out differently on each run.
// clang-format off
#define RATES_12(STEP)                                                                                    \
    STEP(a0) STEP(a1) STEP(a2) STEP(a3) STEP(a4) STEP(a5) STEP(a6) STEP(a7) STEP(a8) STEP(a9) STEP(a10) \
    STEP(a11)                                                                                             \
    __asm__ volatile("" : "+x"(a0), "+x"(a1), "+x"(a2), "+x"(a3), "+x"(a4), "+x"(a5), "+x"(a6), "+x"(a7),   \
                     "+x"(a8), "+x"(a9), "+x"(a10), "+x"(a11));
// clang-format on

// 12 independent sums hide the FMA latency, as the kernel's 12-sum tile does. Multiply-adds per call.
__attribute__((target("avx2,fma"))) double fma_rate(long iters) {
    __m256 a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11;
    a0 = a1 = a2 = a3 = a4 = a5 = a6 = a7 = a8 = a9 = a10 = a11 = _mm256_set1_ps(0.0f);
    __m256 x = _mm256_set1_ps(1.0000001f), y = _mm256_set1_ps(0.9999999f);
    __asm__ volatile("" : "+x"(x), "+x"(y));
#define FMA_STEP(a) a = _mm256_fmadd_ps(x, a, y);
    for (long i = 0; i < iters; ++i) {
        RATES_12(FMA_STEP)
    }
    return _mm256_cvtss_f32(a0) == 12345.0f ? 0 : 12.0 * 8 * iters;
}

// vpmaddwd + vpaddd into 12 sums: 16 multiply-adds per vpmaddwd (each sum is also an operand, so
// that the 12 products differ).
__attribute__((target("avx2"))) double madd_rate(long iters) {
    __m256i a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11;
    a0 = a1 = a2 = a3 = a4 = a5 = a6 = a7 = a8 = a9 = a10 = a11 = _mm256_set1_epi16(1);
    __m256i w = _mm256_set1_epi16(3), x = _mm256_set1_epi16(5);
    __asm__ volatile("" : "+x"(w), "+x"(x));
#define MADD_STEP(a) a = _mm256_add_epi32(a, _mm256_madd_epi16(a, x));
    for (long i = 0; i < iters; ++i) {
        __asm__ volatile("" : "+x"(w), "+x"(x));
        RATES_12(MADD_STEP)
    }
    return _mm256_cvtsi256_si32(a0) == 12345 ? 0 : 12.0 * 16 * iters;
}

// vpsignb + vpmaddubsw + vpmaddwd + vpaddd into 12 sums: 32 multiply-adds per vpmaddubsw.
__attribute__((target("avx2"))) double maddubs_rate(long iters) {
    __m256i a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11;
    a0 = a1 = a2 = a3 = a4 = a5 = a6 = a7 = a8 = a9 = a10 = a11 = _mm256_set1_epi8(1);
    __m256i w = _mm256_set1_epi8(3), x = _mm256_set1_epi8(-5), ones = _mm256_set1_epi16(1);
    __asm__ volatile("" : "+x"(w), "+x"(x), "+x"(ones));
#define MADDUBS_STEP(a)                                                                                                \
    a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_maddubs_epi16(w, _mm256_sign_epi8(a, w)), ones));
    for (long i = 0; i < iters; ++i) {
        __asm__ volatile("" : "+x"(w), "+x"(x));
        RATES_12(MADDUBS_STEP)
    }
    return _mm256_cvtsi256_si32(a0) == 12345 ? 0 : 12.0 * 32 * iters;
}

// Bytes read from a buffer far larger than the caches.
__attribute__((target("avx2"))) double read_bytes(const float * p, size_t n, int passes) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (int r = 0; r < passes; ++r) {
        for (size_t i = 0; i + 32 <= n; i += 32) {
            s0 = _mm256_add_ps(s0, _mm256_loadu_ps(p + i));
            s1 = _mm256_add_ps(s1, _mm256_loadu_ps(p + i + 8));
            s2 = _mm256_add_ps(s2, _mm256_loadu_ps(p + i + 16));
            s3 = _mm256_add_ps(s3, _mm256_loadu_ps(p + i + 24));
        }
    }
    float sink[8];
    _mm256_storeu_ps(sink, _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    return sink[0] == 12345.0f ? 0 : (double) n * sizeof(float) * passes;
}

// Work per second of fn run on each of `threads` threads at once (their sum).
template <typename F>
double on_threads(int threads, F fn) {
    std::vector<double> work(threads);
    std::vector<std::thread> pool;
    const auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] { work[t] = fn(t); });
    }
    for (auto & th : pool) {
        th.join();
    }
    const double s = seconds_since(t0);
    double sum = 0;
    for (double w : work) {
        sum += w;
    }
    return sum / s;
}

}  // namespace

int main(int argc, char ** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    if (argc > 2 || threads < 1 || threads > 256) {
        std::fputs("usage: bench_cpu_rates [THREADS]\n", stderr);
        return 2;
    }
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
        std::fputs("bench_cpu_rates: this CPU has no AVX2 with FMA\n", stderr);
        return 1;
    }
    const size_t n = (size_t) 64 << 20;  // 256 MiB per thread
    std::vector<std::vector<float>> bufs(threads, std::vector<float>(n, 1.0f));
    for (int t : {1, threads}) {
        const double fma = on_threads(t, [](int) { return fma_rate(kIters); });
        const double madd = on_threads(t, [](int) { return madd_rate(kIters); });
        const double maddubs = on_threads(t, [](int) { return maddubs_rate(kIters / 2); });
        const double bw = on_threads(t, [&](int i) { return read_bytes(bufs[i].data(), n, 4); });
        std::printf("%d thread%s: f32 FMA %.1f GFLOP/s (%.1f per core); 8-bit vpmaddwd %.1f GOP/s (%.2fx f32), "
                    "vpmaddubsw %.1f GOP/s (%.2fx f32); memory read %.1f GB/s\n",
                    t, t == 1 ? "" : "s", 2 * fma / 1e9, 2 * fma / 1e9 / t, 2 * madd / 1e9, madd / fma,
                    2 * maddubs / 1e9, maddubs / fma, bw / 1e9);
        if (threads == 1) {
            break;
        }
    }
    return 0;
}
