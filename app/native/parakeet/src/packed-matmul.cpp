#include "packed-matmul.h"

#include "parakeet-log.h"

#include "ggml-backend.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

// Code between these is compiled for the named instruction sets (GCC's pragma, or clang's, which
// applies the attribute to every function declared in between, templates included).
#define PARAKEET_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define PARAKEET_ISA_BEGIN(isa) PARAKEET_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define PARAKEET_ISA_END        PARAKEET_PRAGMA(clang attribute pop)
#else
#define PARAKEET_ISA_BEGIN(isa) PARAKEET_PRAGMA(GCC push_options) PARAKEET_PRAGMA(GCC target(isa))
#define PARAKEET_ISA_END        PARAKEET_PRAGMA(GCC pop_options)
#endif

namespace {

// Inputs summed per pass over a panel: 256 rows of a 32-wide f32 panel are 32 KiB, which stays in L1
// while every token tile of a chunk runs over it.
constexpr int64_t k_block = 256;
// Tokens per block of the f32 kernels at most (a multiple of the register tile's rows below it).
constexpr int64_t token_block_max = 192;

// One product: activations A (rows lda apart), output C (ldc), K inputs, and how the sums finish:
// act(scale sum + bias) + the residual (rows ldr apart), bias and residual where given.
struct chunk_args {
    const float * A;
    int64_t lda;
    float * C;
    int64_t ldc;
    int64_t K;
    float scale = 1.0f;
    parakeet_packed_act act = PARAKEET_PACKED_NONE;
    const float * res = nullptr;
    int64_t ldr = 0;
    const float * bias = nullptr;
};

// bf16 weights of a 16-row panel for AVX2, each input's rows as 0, 8, 1, 9, ... 7, 15: 32-bit lane j
// holds row j in its low half and row j + 8 in its high half, so that one load, a shift and a mask
// make both vectors of f32 (where widening each half on its own takes a zero-extension and a shift).
struct bf16_interleaved {
    uint16_t bits;
};

// A register tile is R tokens x two vectors of outputs: the vector type and its loads per instruction set.
PARAKEET_ISA_BEGIN("avx512f")
namespace isa_avx512 {
struct S {
    static constexpr int lanes = 16;
    static constexpr int rows = 14;  // 28 sums, two panel vectors and the broadcast in 32 registers
    using V = __m512;
    static V zero() { return _mm512_setzero_ps(); }
    static V load(const float * p) { return _mm512_loadu_ps(p); }
    static V load(const ggml_fp16_t * p) { return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) p)); }
    // bf16 is the high half of an f32.
    static V load(const ggml_bf16_t * p) {
        return _mm512_castsi512_ps(
            _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256((const __m256i *) p)), 16));
    }
    // The panel's 2 x 16 values of one input.
    template <typename T>
    static void load2(const T * p, V & b0, V & b1) {
        b0 = load(p);
        b1 = load(p + lanes);
    }
    static V set1(float x) { return _mm512_set1_ps(x); }
    static V fmadd(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static V max(V a, V b) { return _mm512_max_ps(a, b); }
    static V min(V a, V b) { return _mm512_min_ps(a, b); }
    static void store(float * p, V v) { _mm512_storeu_ps(p, v); }
    static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V div(V a, V b) { return _mm512_div_ps(a, b); }
    static V round(V x) { return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT); }
    static V scale2n(V x, V n) { return _mm512_scalef_ps(x, n); }
    // v where x >= lim, else 0.
    static V keep_ge(V v, V x, float lim) {
        return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, set1(lim), _CMP_GE_OQ), v);
    }
    static float hmax(V v) { return _mm512_reduce_max_ps(v); }
    static float hsum(V v) { return _mm512_reduce_add_ps(v); }
};
#include "packed-matmul-kernel.inc"

// A tile of whole sums, R tokens x 32 outputs, finished as fin says and stored (res and bias as in
// tile); for the kernels that keep all K inputs in registers (q8_0, bf16).
template <int R>
inline void store_finished(const __m512 (&acc0)[R], const __m512 (&acc1)[R], float * C, int64_t ldc,
                           const chunk_args & fin, const float * res, const float * bias) {
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        const float * rr = fin.res ? res + r * fin.ldr : nullptr;
        _mm512_storeu_ps(C + r * ldc, finish<S>(acc0[r], fin, rr, bias));
        _mm512_storeu_ps(C + r * ldc + 16, finish<S>(acc1[r], fin, rr ? rr + 16 : nullptr, bias ? bias + 16 : nullptr));
    }
}
}  // namespace isa_avx512
PARAKEET_ISA_END

PARAKEET_ISA_BEGIN("avx2,fma,f16c")
namespace isa_avx2 {
struct S {
    static constexpr int lanes = 8;
    static constexpr int rows = 6;  // 12 sums, two panel vectors and the broadcast in 16 registers
    using V = __m256;
    static V zero() { return _mm256_setzero_ps(); }
    static V load(const float * p) { return _mm256_loadu_ps(p); }
    static V load(const ggml_fp16_t * p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p)); }
    static V load(const ggml_bf16_t * p) {
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *) p)), 16));
    }
    template <typename T>
    static void load2(const T * p, V & b0, V & b1) {
        b0 = load(p);
        b1 = load(p + lanes);
    }
    static void load2(const bf16_interleaved * p, V & b0, V & b1) {
        const __m256i v = _mm256_loadu_si256((const __m256i *) p);
        b0 = _mm256_castsi256_ps(_mm256_slli_epi32(v, 16));
        b1 = _mm256_castsi256_ps(_mm256_and_si256(v, _mm256_set1_epi32((int) 0xffff0000u)));
    }
    static V set1(float x) { return _mm256_set1_ps(x); }
    static V fmadd(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V max(V a, V b) { return _mm256_max_ps(a, b); }
    static V min(V a, V b) { return _mm256_min_ps(a, b); }
    static void store(float * p, V v) { _mm256_storeu_ps(p, v); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V div(V a, V b) { return _mm256_div_ps(a, b); }
    static V round(V x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
    // n is integral and keeps 2^n a normal float.
    static V scale2n(V x, V n) {
        const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
        return _mm256_mul_ps(x, _mm256_castsi256_ps(e));
    }
    static V keep_ge(V v, V x, float lim) { return _mm256_and_ps(v, _mm256_cmp_ps(x, set1(lim), _CMP_GE_OQ)); }
    static float hmax(V v) {
        __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        return _mm_cvtss_f32(_mm_max_ss(m, _mm_movehdup_ps(m)));
    }
    static float hsum(V v) {
        __m128 m = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        m = _mm_add_ps(m, _mm_movehl_ps(m, m));
        return _mm_cvtss_f32(_mm_add_ss(m, _mm_movehdup_ps(m)));
    }
};
#include "packed-matmul-kernel.inc"
}  // namespace isa_avx2
PARAKEET_ISA_END

// Tokens n0 .. n1 in tiles of R, the last one shorter: tile(std::integral_constant<int, r>, n) for the
// r tokens from n.
template <int R, typename F>
void tail_tile_of(int64_t rest, int64_t n, F & tile) {
    if constexpr (R > 0) {
        if (rest == R) {
            tile(std::integral_constant<int, R>{}, n);
        } else {
            tail_tile_of<R - 1>(rest, n, tile);
        }
    }
}

template <int R, typename F>
void tiles_of(int64_t n0, int64_t n1, F && tile) {
    int64_t n = n0;
    for (; n + R <= n1; n += R) {
        tile(std::integral_constant<int, R>{}, n);
    }
    if (n < n1) {
        tail_tile_of<R - 1>(n1 - n, n, tile);
    }
}

// q8_0 weights: each 32-value block of a panel is the panel rows' f16 scales, then steps of g inputs,
// each the panel's rows x g bytes. That is the 34 bytes per block of ggml's own layout. On AVX-512
// VNNI (32 rows) g is 4 and a byte is the value plus 128, unsigned; on AVX2 (16 rows) g is 2 and the
// byte is the value, widened to 16 bits for vpmaddwd. Activations are quantized as ggml quantizes
// them for these weights (per 32 inputs, scale max / 127; ties to even where ggml rounds them away
// from zero), and the products are exact integer sums (on VNNI: (w + 128) q summed over a block,
// less 128 times the sum of q), so that both give the same outputs.
constexpr int64_t q8_block = 32;

int64_t q8_panel_block_bytes(int panel) {
    return panel * 34;
}

// Bytes per token of a quantized activation. VNNI: K values, then per block the scale and -128 x sum;
// AVX2: K 16-bit values, then per block the scale.
int64_t q8_row_bytes(int64_t K, int panel) {
    return panel == 32 ? K + K / q8_block * 8 : 2 * K + K / q8_block * 4;
}

PARAKEET_ISA_BEGIN("avx512f,avx512bw,avx512vnni")
namespace isa_vnni {

void quantize_rows(const float * y, int64_t ldy, int64_t K, int64_t n0, int64_t n1, uint8_t * out) {
    const int64_t nb = K / q8_block;
    for (int64_t n = n0; n < n1; ++n) {
        const float * a = y + n * ldy;
        auto * q = (int8_t *) (out + n * q8_row_bytes(K, 32));
        auto * scale = (float *) ((uint8_t *) q + K);
        auto * corr = (int32_t *) (scale + nb);
        for (int64_t b = 0; b < nb; ++b) {
            const __m512 v0 = _mm512_loadu_ps(a + b * q8_block);
            const __m512 v1 = _mm512_loadu_ps(a + b * q8_block + 16);
            const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(v0), _mm512_abs_ps(v1)));
            const float d = amax / 127.0f;
            const __m512 id = _mm512_set1_ps(amax > 0.0f ? 127.0f / amax : 0.0f);
            const __m512i q0 = _mm512_cvtps_epi32(_mm512_mul_ps(v0, id));
            const __m512i q1 = _mm512_cvtps_epi32(_mm512_mul_ps(v1, id));
            _mm_storeu_si128((__m128i *) (q + b * q8_block), _mm512_cvtsepi32_epi8(q0));
            _mm_storeu_si128((__m128i *) (q + b * q8_block + 16), _mm512_cvtsepi32_epi8(q1));
            scale[b] = d;
            corr[b] = -128 * _mm512_reduce_add_epi32(_mm512_add_epi32(q0, q1));
        }
    }
}

// C[r][0 .. 32) = the R tokens' sums over all K inputs, finished as fin says (res and bias as in tile).
template <int R>
void tile_q8(const uint8_t * A, int64_t K, const uint8_t * P, float * C, int64_t ldc, const chunk_args & fin,
             const float * res, const float * bias) {
    const int64_t nb = K / q8_block;
    const int64_t row = q8_row_bytes(K, 32);
    __m512 f0[R], f1[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        f0[r] = _mm512_setzero_ps();
        f1[r] = _mm512_setzero_ps();
    }
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t * blk = P + b * q8_panel_block_bytes(32);
        __m512i i0[R], i1[R];
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const int32_t * corr = (const int32_t *) (A + r * row + K + nb * 4);
            i0[r] = i1[r] = _mm512_set1_epi32(corr[b]);
        }
#pragma GCC unroll 8
        for (int s = 0; s < 8; ++s) {
            const __m512i w0 = _mm512_loadu_si512(blk + 64 + s * 128);
            const __m512i w1 = _mm512_loadu_si512(blk + 64 + s * 128 + 64);
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) {
                int32_t x;
                std::memcpy(&x, A + r * row + b * q8_block + s * 4, 4);
                const __m512i a = _mm512_set1_epi32(x);
                i0[r] = _mm512_dpbusd_epi32(i0[r], w0, a);
                i1[r] = _mm512_dpbusd_epi32(i1[r], w1, a);
            }
        }
        const __m512 ws0 = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) blk));
        const __m512 ws1 = _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i *) (blk + 32)));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const float * scale = (const float *) (A + r * row + K);
            const __m512 sc = _mm512_set1_ps(scale[b]);
            f0[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(i0[r]), _mm512_mul_ps(ws0, sc), f0[r]);
            f1[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(i1[r]), _mm512_mul_ps(ws1, sc), f1[r]);
        }
    }
    isa_avx512::store_finished<R>(f0, f1, C, ldc, fin, res, bias);
}

constexpr int q8_rows = 6;  // 24 sums, two weight vectors, the broadcast and the scales in 32 registers

// a's C, ldc, residual and finish, with A the quantized activations; m0 the panel's first output.
void run_chunk_q8(const uint8_t * A, const chunk_args & a, const uint8_t * panel, int64_t n0, int64_t n1, int64_t m0) {
    const int64_t row = q8_row_bytes(a.K, 32);
    tiles_of<q8_rows>(n0, n1, [&](auto r, int64_t n) {
        tile_q8<decltype(r)::value>(A + n * row, a.K, panel, a.C + n * a.ldc + m0, a.ldc, a,
                                    a.res ? a.res + n * a.ldr + m0 : nullptr, a.bias ? a.bias + m0 : nullptr);
    });
}

}  // namespace isa_vnni
PARAKEET_ISA_END

// Blocks per pass of the AVX2 kernel over a panel: 32 blocks of 16 rows are 17 KiB of weights, or 32 KiB
// widened to 16 bits, which stay in L1 and L2 while every token tile of the chunk runs over them. Fewer,
// longer passes store and reload each tile's f32 sums less often (a fifth faster than passes of 8 blocks).
constexpr int64_t q8_pass_blocks = 32;

// This thread's pass of a panel's q8_0 weights widened to 16 bits for the AVX2 kernel (32-byte aligned).
int16_t * q8_widened_scratch() {
    thread_local std::vector<int16_t> buf((size_t) (q8_pass_blocks * q8_block * 16 + 16));
    return (int16_t *) (((uintptr_t) buf.data() + 31) & ~(uintptr_t) 31);
}

PARAKEET_ISA_BEGIN("avx2,fma,f16c")
namespace isa_avx2_q8 {

// As isa_vnni::quantize_rows, the same values, stored as 16-bit integers.
void quantize_rows(const float * y, int64_t ldy, int64_t K, int64_t n0, int64_t n1, uint8_t * out) {
    const int64_t nb = K / q8_block;
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (int64_t n = n0; n < n1; ++n) {
        const float * a = y + n * ldy;
        auto * q = (int16_t *) (out + n * q8_row_bytes(K, 16));
        auto * scale = (float *) (q + K);
        for (int64_t b = 0; b < nb; ++b) {
            __m256 v[4];
            __m256 m = _mm256_setzero_ps();
            for (int i = 0; i < 4; ++i) {
                v[i] = _mm256_loadu_ps(a + b * q8_block + 8 * i);
                m = _mm256_max_ps(m, _mm256_and_ps(v[i], abs_mask));
            }
            const float amax = isa_avx2::S::hmax(m);
            const __m256 id = _mm256_set1_ps(amax > 0.0f ? 127.0f / amax : 0.0f);
            for (int i = 0; i < 4; i += 2) {
                const __m256i q0 = _mm256_cvtps_epi32(_mm256_mul_ps(v[i], id));
                const __m256i q1 = _mm256_cvtps_epi32(_mm256_mul_ps(v[i + 1], id));
                // packs interleaves the 128-bit halves; the permute puts them back in order.
                const __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(q0, q1), 0xd8);
                _mm256_storeu_si256((__m256i *) (q + b * q8_block + 8 * i), p);
            }
            scale[b] = amax / 127.0f;
        }
    }
}

// C[r][0 .. 16) (+)= the R tokens' sums over blocks b0 .. b1 of the K inputs; the last pass (b1 the
// last block) finishes them as fin says (res and bias as in tile). With wide, the pass's weights come
// from wide, already widened to 16 bits (widen_pass), instead of from the panel's bytes.
template <int R, bool widened>
void tile_q8(const uint8_t * A, int64_t K, const uint8_t * P, const int16_t * wide, int64_t b0, int64_t b1, float * C,
             int64_t ldc, const chunk_args & fin, const float * res, const float * bias) {
    const int64_t nb = K / q8_block;
    const int64_t row = q8_row_bytes(K, 16);
    __m256 f0[R], f1[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        f0[r] = b0 > 0 ? _mm256_loadu_ps(C + r * ldc) : _mm256_setzero_ps();
        f1[r] = b0 > 0 ? _mm256_loadu_ps(C + r * ldc + 8) : _mm256_setzero_ps();
    }
    for (int64_t b = b0; b < b1; ++b) {
        const uint8_t * blk = P + b * q8_panel_block_bytes(16);
        const int16_t * wb = widened ? wide + (b - b0) * q8_block * 16 : nullptr;
        __m256i i0[R], i1[R];
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            i0[r] = _mm256_setzero_si256();
            i1[r] = _mm256_setzero_si256();
        }
        // Not unrolled further: GCC would reorder the integer sums into trees and spill the products.
#pragma GCC unroll 2
        for (int s = 0; s < 16; ++s) {
            // A widening load costs a vector operation of its own; a plain load does not.
            const __m256i w0 = widened ? _mm256_load_si256((const __m256i *) (wb + s * 32))
                                       : _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (blk + 32 + s * 32)));
            const __m256i w1 = widened
                                   ? _mm256_load_si256((const __m256i *) (wb + s * 32 + 16))
                                   : _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (blk + 32 + s * 32 + 16)));
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) {
                int32_t x;
                std::memcpy(&x, A + r * row + (b * q8_block + s * 2) * 2, 4);
                const __m256i a = _mm256_set1_epi32(x);
                i0[r] = _mm256_add_epi32(i0[r], _mm256_madd_epi16(w0, a));
                i1[r] = _mm256_add_epi32(i1[r], _mm256_madd_epi16(w1, a));
            }
        }
        const __m256 ws0 = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) blk));
        const __m256 ws1 = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (blk + 16)));
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            const float * scale = (const float *) (A + r * row + 2 * K);
            const __m256 sc = _mm256_set1_ps(scale[b]);
            f0[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i0[r]), _mm256_mul_ps(ws0, sc), f0[r]);
            f1[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(i1[r]), _mm256_mul_ps(ws1, sc), f1[r]);
        }
    }
    const bool last = b1 == nb;
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        const float * rr = last && fin.res ? res + r * fin.ldr : nullptr;
        const float * bb = last ? bias : nullptr;
        if (last) {
            f0[r] = isa_avx2::finish<isa_avx2::S>(f0[r], fin, rr, bb);
            f1[r] = isa_avx2::finish<isa_avx2::S>(f1[r], fin, rr ? rr + 8 : nullptr, bb ? bb + 8 : nullptr);
        }
        _mm256_storeu_ps(C + r * ldc, f0[r]);
        _mm256_storeu_ps(C + r * ldc + 8, f1[r]);
    }
}

// 6 sums, two weight vectors, the broadcasts and products in 16 registers; the f32 sums, touched once
// per block, may live in memory. With 4 rows GCC keeps one integer sum in memory, and its store and
// reload each step make the loop a third slower.
constexpr int q8_rows = 3;

// The weights of blocks b0 .. b1 of a panel, widened to 16 bits in the order the tile reads them.
void widen_pass(const uint8_t * panel, int64_t b0, int64_t b1, int16_t * wide) {
    for (int64_t b = b0; b < b1; ++b) {
        const uint8_t * steps = panel + b * q8_panel_block_bytes(16) + 32;
        int16_t * out = wide + (b - b0) * q8_block * 16;
        for (int i = 0; i < 32; ++i) {
            _mm256_store_si256((__m256i *) (out + i * 16),
                               _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (steps + i * 16))));
        }
    }
}

// Chunks of fewer tokens read the panel's bytes: widening a pass costs about two tiles' worth of the
// widening loads it saves.
constexpr int64_t q8_widen_from = 4 * q8_rows;

void run_chunk_q8(const uint8_t * A, const chunk_args & a, const uint8_t * panel, int64_t n0, int64_t n1, int64_t m0) {
    const int64_t row = q8_row_bytes(a.K, 16);
    const int64_t nb = a.K / q8_block;
    int16_t * wide = n1 - n0 >= q8_widen_from ? q8_widened_scratch() : nullptr;
    for (int64_t b0 = 0; b0 < nb; b0 += q8_pass_blocks) {
        const int64_t b1 = std::min(nb, b0 + q8_pass_blocks);
        if (wide) {
            widen_pass(panel, b0, b1, wide);
        }
        tiles_of<q8_rows>(n0, n1, [&](auto r, int64_t n) {
            constexpr int R = decltype(r)::value;
            (wide ? tile_q8<R, true> : tile_q8<R, false>) (A + n * row, a.K, panel, wide, b0, b1, a.C + n * a.ldc + m0,
                                                           a.ldc, a, a.res ? a.res + n * a.ldr + m0 : nullptr,
                                                           a.bias ? a.bias + m0 : nullptr);
        });
    }
}

}  // namespace isa_avx2_q8
PARAKEET_ISA_END

// bf16 weights on AVX-512 BF16: each step of a panel is two inputs of its 32 rows, as two vectors of
// 16 rows x (input 2s, input 2s + 1), so that one vdpbf16ps adds two products per output. The
// activations are rounded to bf16 (to nearest, ties to even) in a node of their own; the sums are f32.
PARAKEET_ISA_BEGIN("avx512f,avx512bw,avx512bf16")
namespace isa_bf16 {

void round_rows(const float * y, int64_t ldy, int64_t K, int64_t n0, int64_t n1, uint16_t * out) {
    for (int64_t n = n0; n < n1; ++n) {
        const float * a = y + n * ldy;
        uint16_t * q = out + n * K;
        int64_t k = 0;
        for (; k + 32 <= K; k += 32) {
            const __m512bh v = _mm512_cvtne2ps_pbh(_mm512_loadu_ps(a + k + 16), _mm512_loadu_ps(a + k));
            _mm512_storeu_si512(q + k, (__m512i) v);
        }
        for (; k < K; ++k) {
            q[k] = parakeet_bf16_round(a[k]);
        }
    }
}

// C[r][0 .. 32) = the R tokens' sums over all K inputs, finished as fin says (res and bias as in tile);
// next, if set, is a panel to bring into L2 meanwhile.
template <int R>
void tile_bf16(const uint16_t * A, int64_t K, const uint16_t * P, float * C, int64_t ldc, const chunk_args & fin,
               const float * res, const float * bias, const uint16_t * next = nullptr) {
    __m512 acc0[R], acc1[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        acc0[r] = _mm512_setzero_ps();
        acc1[r] = _mm512_setzero_ps();
    }
    for (int64_t s = 0; s < K / 2; ++s) {
        if (next) {
            _mm_prefetch((const char *) (next + s * 64), _MM_HINT_T1);
            _mm_prefetch((const char *) (next + s * 64 + 32), _MM_HINT_T1);
        }
        const __m512bh w0 = (__m512bh) _mm512_loadu_si512(P + s * 64);
        const __m512bh w1 = (__m512bh) _mm512_loadu_si512(P + s * 64 + 32);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
            int32_t x;
            std::memcpy(&x, A + r * K + 2 * s, 4);
            const __m512bh a = (__m512bh) _mm512_set1_epi32(x);
            acc0[r] = _mm512_dpbf16_ps(acc0[r], a, w0);
            acc1[r] = _mm512_dpbf16_ps(acc1[r], a, w1);
        }
    }
    isa_avx512::store_finished<R>(acc0, acc1, C, ldc, fin, res, bias);
}

constexpr int bf16_rows = 14;  // 28 sums and two weight vectors in 32 registers; the broadcast reads memory

void run_chunk_bf16(const uint16_t * A, const chunk_args & a, const uint16_t * panel, int64_t n0, int64_t n1,
                    int64_t m0, const uint16_t * next) {
    // The first tile streams the panel from memory; the second (or the only one) reads it from cache
    // and meanwhile fetches the next panel, which is this thread's next unit when the tokens are few.
    const int64_t fetch_at = n1 - n0 > bf16_rows ? n0 + bf16_rows : n0;
    tiles_of<bf16_rows>(n0, n1, [&](auto r, int64_t n) {
        tile_bf16<decltype(r)::value>(A + n * a.K, a.K, panel, a.C + n * a.ldc + m0, a.ldc, a,
                                      a.res ? a.res + n * a.ldr + m0 : nullptr, a.bias ? a.bias + m0 : nullptr,
                                      n == fetch_at ? next : nullptr);
    });
}

}  // namespace isa_bf16
PARAKEET_ISA_END

// The kernel sets this CPU runs: all it has, or only the AVX2 ones where HOLVARN_CPU is "avx2", so
// that both can be measured on one AVX-512 machine. Read once: CPUID is slow in a virtual machine,
// and every weight at load and every attention layer of every graph asks.
struct cpu_kernels {
    int panel = 0;      // 32: AVX-512F; 16: AVX2, FMA and F16C; 0: neither
    bool vnni = false;  // AVX-512 VNNI and BW: q8_0 on 32-row panels
    bool bf16 = false;  // AVX-512 BF16 and BW: bf16 on 32-row panels with vdpbf16ps
    bool capped = false;
    bool cap_unknown = false;
};

cpu_kernels detect_kernels() {
    cpu_kernels k;
    // clang's __builtin_cpu_supports knows neither f16c nor avx512bf16; CPUID leaf 1 ECX and leaf 7
    // sub-leaf 1 EAX bit 5 have them.
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
    const bool avx512 = __builtin_cpu_supports("avx512f");
    const bool bw = avx512 && __builtin_cpu_supports("avx512bw");
    const char * cap = std::getenv("HOLVARN_CPU");
    k.capped = cap && std::strcmp(cap, "avx2") == 0;
    k.cap_unknown = cap && *cap && !k.capped;
    if (k.cap_unknown) {
        PARAKEET_LOG_WARN("%s: HOLVARN_CPU=%s names no kernel set (avx2); using all this CPU has\n", __func__, cap);
    }
    if (avx512 && !k.capped) {
        k.panel = 32;
        k.vnni = bw && __builtin_cpu_supports("avx512vnni");
        a = b = c = d = 0;
        k.bf16 = bw && __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 5));
    } else if (avx2) {
        k.panel = 16;
    }
    return k;
}

const cpu_kernels & kernels() {
    static const cpu_kernels k = detect_kernels();
    return k;
}

// The node that converts the activations for q8_0 or bf16 weights: each thread takes a run of tokens.
template <typename Out, void (*convert)(const float *, int64_t, int64_t, int64_t, int64_t, Out *)>
void convert_rows_op(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * y = dst->src[0];
    const int64_t N = y->ne[1];
    const int64_t per = (N + nth - 1) / nth;
    convert((const float *) y->data, (int64_t) (y->nb[1] / sizeof(float)), y->ne[0], ith * per,
            std::min(N, (ith + 1) * per), (Out *) dst->data);
}

// Panel p holds rows p*panel ... as K rows of panel values: a transpose of its own values.
template <typename E>
void transpose_panels(E * base, int64_t K, int64_t M, int panel) {
    std::vector<E> rows((size_t) (K * panel));
    for (int64_t p = 0; p < M / panel; ++p) {
        E * block = base + p * K * panel;
        std::copy(block, block + rows.size(), rows.begin());
        for (int64_t k = 0; k < K; ++k) {
            for (int64_t j = 0; j < panel; ++j) {
                block[k * panel + j] = rows[(size_t) (j * K + k)];
            }
        }
    }
}

// Panel p's rows as one block after another, in the layout above, from ggml's rows of blocks. A
// step's g bytes of a row move as one value (the + 128 of VNNI flips each byte's top bit).
template <int width>
void pack_q8_panel(uint8_t * panel, int64_t K, std::vector<uint8_t> & rows) {
    constexpr int g = width == 32 ? 4 : 2;
    using step = std::conditional_t<g == 4, uint32_t, uint16_t>;
    constexpr step flip = g == 4 ? 0x80808080u : 0;
    const int64_t nb = K / q8_block;
    const size_t row_bytes = (size_t) nb * 34;
    std::memcpy(rows.data(), panel, rows.size());
    for (int64_t b = 0; b < nb; ++b) {
        uint8_t * blk = panel + b * q8_panel_block_bytes(width);
        for (int j = 0; j < width; ++j) {
            const uint8_t * src = rows.data() + j * row_bytes + b * 34;
            std::memcpy(blk + j * 2, src, 2);
            for (int s = 0; s < 32 / g; ++s) {
                step v;
                std::memcpy(&v, src + 2 + s * g, g);
                v ^= flip;
                std::memcpy(blk + 2 * width + s * g * width + j * g, &v, g);
            }
        }
    }
}

void pack_f32(void * data, int64_t K, int64_t M, int panel) {
    transpose_panels((uint32_t *) data, K, M, panel);
}
void pack_16bit(void * data, int64_t K, int64_t M, int panel) {
    transpose_panels((uint16_t *) data, K, M, panel);
}
void pack_bf16_interleaved(void * data, int64_t K, int64_t M, int panel) {
    transpose_panels((uint16_t *) data, K, M, panel);
    auto * v = (uint16_t *) data;
    uint16_t row[16];
    for (int64_t i = 0; i < K * M; i += 16) {
        for (int j = 0; j < 8; ++j) {
            row[2 * j] = v[i + j];
            row[2 * j + 1] = v[i + j + 8];
        }
        std::copy(row, row + 16, v + i);
    }
}
// A pair of inputs is one 32-bit value of the panel.
void pack_bf16_pairs(void * data, int64_t K, int64_t M, int panel) {
    transpose_panels((uint32_t *) data, K / 2, M, panel);
}
void pack_q8(void * data, int64_t K, int64_t M, int panel) {
    std::vector<uint8_t> rows(ggml_row_size(GGML_TYPE_Q8_0, K) * panel);
    for (int64_t p = 0; p < M / panel; ++p) {
        uint8_t * at = (uint8_t *) data + p * rows.size();
        panel == 32 ? pack_q8_panel<32>(at, K, rows) : pack_q8_panel<16>(at, K, rows);
    }
}

template <void (*quantize)(const float *, int64_t, int64_t, int64_t, int64_t, uint8_t *)>
ggml_tensor * quantized(ggml_context * ctx, ggml_tensor * y, int panel) {
    ggml_tensor * src[] = {y};
    return ggml_custom_4d(ctx, GGML_TYPE_I8, q8_row_bytes(y->ne[0], panel) * y->ne[1], 1, 1, 1, src, 1,
                          convert_rows_op<uint8_t, quantize>, GGML_N_TASKS_MAX, nullptr);
}
int64_t quantized_tokens(const ggml_tensor * y, int64_t K, int panel) {
    return y->ne[0] / q8_row_bytes(K, panel);
}

ggml_tensor * bf16_rounded(ggml_context * ctx, ggml_tensor * y, int) {
    ggml_tensor * src[] = {y};
    return ggml_custom_4d(ctx, GGML_TYPE_BF16, y->ne[0], y->ne[1], 1, 1, src, 1,
                          convert_rows_op<uint16_t, isa_bf16::round_rows>, GGML_N_TASKS_MAX, nullptr);
}

template <void (*run)(const chunk_args &, const void *, int64_t, int64_t, int64_t)>
void run_float(const void *, const chunk_args & a, const void * panel, int64_t n0, int64_t n1, int64_t m0,
               const void *) {
    run(a, panel, n0, n1, m0);
}

template <void (*run)(const uint8_t *, const chunk_args &, const uint8_t *, int64_t, int64_t, int64_t)>
void run_q8(const void * y, const chunk_args & a, const void * panel, int64_t n0, int64_t n1, int64_t m0,
            const void *) {
    run((const uint8_t *) y, a, (const uint8_t *) panel, n0, n1, m0);
}

void run_bf16_pairs(const void * y, const chunk_args & a, const void * panel, int64_t n0, int64_t n1, int64_t m0,
                    const void * next) {
    isa_bf16::run_chunk_bf16((const uint16_t *) y, a, (const uint16_t *) panel, n0, n1, m0, (const uint16_t *) next);
}

}  // namespace

// One weight type's kernel at one panel width, as ggml-cpu's type_traits_cpu: what it takes, how a
// weight is packed for it, how the activations are converted for it, and the product itself.
struct parakeet_packed_traits {
    const char * name = nullptr;  // null: no kernel for the type at this width on this CPU
    int panel = 0;
    int64_t k_multiple = 1;  // K must be a multiple of this
    void (*pack)(void * data, int64_t K, int64_t M, int panel) = nullptr;
    // The activations as the kernel reads them, in a node of their own; null: y itself, f32.
    ggml_tensor * (*convert)(ggml_context * ctx, ggml_tensor * y, int panel) = nullptr;
    // Tokens of the converted activations; null: y->ne[1].
    int64_t (*tokens)(const ggml_tensor * y, int64_t K, int panel) = nullptr;
    // The product of the panel of output rows m0 ... with tokens n0 .. n1 of the activations y; next
    // is the following panel, or null.
    void (*run)(const void * y, const chunk_args & a, const void * panel, int64_t n0, int64_t n1, int64_t m0,
                const void * next) = nullptr;
    // The products of np consecutive panels from the one of output m0, for the f32 activations of a;
    // null: run, one panel after another.
    void (*run_panels)(const chunk_args & a, const void * first, int64_t np, int64_t n0, int64_t n1, int64_t m0,
                       float * scratch) = nullptr;
};

namespace {

// The rows of this CPU, by panel width (16, 32) and weight type, chosen once from its kernel sets.
struct traits_table {
    parakeet_packed_traits rows[2][GGML_TYPE_COUNT];
};

traits_table make_traits() {
    const cpu_kernels & k = kernels();
    traits_table t;
    if (k.panel >= 16) {
        auto * r = t.rows[0];
        r[GGML_TYPE_F32] = {"avx2 f32",
                            16,
                            1,
                            pack_f32,
                            nullptr,
                            nullptr,
                            run_float<isa_avx2::run_chunk_of<float>>,
                            isa_avx2::run_panels_of<float>};
        r[GGML_TYPE_F16] = {"avx2 f16",
                            16,
                            1,
                            pack_16bit,
                            nullptr,
                            nullptr,
                            run_float<isa_avx2::run_chunk_of<ggml_fp16_t>>,
                            isa_avx2::run_panels_of<ggml_fp16_t>};
        r[GGML_TYPE_BF16] = {"avx2 bf16 as f32",
                             16,
                             1,
                             pack_bf16_interleaved,
                             nullptr,
                             nullptr,
                             run_float<isa_avx2::run_chunk_of<bf16_interleaved>>,
                             isa_avx2::run_panels_of<bf16_interleaved>};
        r[GGML_TYPE_Q8_0] = {"avx2 q8_0",
                             16,
                             q8_block,
                             pack_q8,
                             quantized<isa_avx2_q8::quantize_rows>,
                             quantized_tokens,
                             run_q8<isa_avx2_q8::run_chunk_q8>};
    }
    if (k.panel == 32) {
        auto * r = t.rows[1];
        r[GGML_TYPE_F32] = {"avx512 f32",
                            32,
                            1,
                            pack_f32,
                            nullptr,
                            nullptr,
                            run_float<isa_avx512::run_chunk_of<float>>,
                            isa_avx512::run_panels_of<float>};
        r[GGML_TYPE_F16] = {"avx512 f16",
                            32,
                            1,
                            pack_16bit,
                            nullptr,
                            nullptr,
                            run_float<isa_avx512::run_chunk_of<ggml_fp16_t>>,
                            isa_avx512::run_panels_of<ggml_fp16_t>};
        // bf16 on vdpbf16ps, with pairs of inputs and rounded activations; otherwise widened to f32 in
        // the f32 kernel's tile.
        r[GGML_TYPE_BF16] =
            k.bf16 ? parakeet_packed_traits{"avx512-bf16 bf16", 32, 2, pack_bf16_pairs, bf16_rounded, nullptr,
                                            run_bf16_pairs}
                   : parakeet_packed_traits{"avx512 bf16 as f32",
                                            32,
                                            1,
                                            pack_16bit,
                                            nullptr,
                                            nullptr,
                                            run_float<isa_avx512::run_chunk_of<ggml_bf16_t>>,
                                            isa_avx512::run_panels_of<ggml_bf16_t>};
        if (k.vnni) {
            r[GGML_TYPE_Q8_0] = {"avx512-vnni q8_0",
                                 32,
                                 q8_block,
                                 pack_q8,
                                 quantized<isa_vnni::quantize_rows>,
                                 quantized_tokens,
                                 run_q8<isa_vnni::run_chunk_q8>};
        }
    }
    return t;
}

// The panel width a caller asks for (0: this CPU's widest), or 0 when this CPU cannot run it.
int panel_for(int requested) {
    const int best = parakeet_packed_panel_width();
    const int panel = requested == 0 ? best : requested;
    return (panel == 16 || panel == 32) && panel <= best ? panel : 0;
}

// The kernel for type at the requested panel width; at 0, this CPU's widest that has one (q8_0 without
// AVX-512 VNNI takes the AVX2 kernel, which AVX-512 CPUs also run). Null when there is none.
const parakeet_packed_traits * traits_of(ggml_type type, int requested) {
    static const traits_table table = make_traits();
    if (type < 0 || type >= GGML_TYPE_COUNT) {
        return nullptr;
    }
    for (const int want : {requested, 16}) {
        const int panel = panel_for(want);
        if (panel != 0 && table.rows[panel == 32][type].name) {
            return &table.rows[panel == 32][type];
        }
        if (requested != 0) {
            break;
        }
    }
    return nullptr;
}

// This thread's copy of a block of activations for run_panels.
float * activation_scratch() {
    // The spare values take the overshoot of the last tile's copy.
    thread_local std::vector<float> scratch((size_t) (token_block_max * k_block + 8));
    return scratch.data();
}

void packed_mul_mat_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const auto * w = (const parakeet_packed_weight *) userdata;
    const ggml_tensor * y = dst->src[0];  // as the kernel's traits converted it
    const int64_t N = dst->ne[1];
    const int64_t panels = w->n_out / w->panel;
    const size_t panel_bytes = ggml_row_size(w->type, w->n_in) * w->panel;

    // Work units are a panel and a run of tokens; enough of them that the threads stay evenly loaded
    // when the model is narrow, each long enough to reuse the panel across many tiles.
    const int64_t runs = std::max<int64_t>(1, std::min<int64_t>((4 * nth + panels - 1) / panels, N / 28));
    const int64_t run_len = (N + runs - 1) / runs;
    const int64_t units = panels * runs;
    const int64_t per = (units + nth - 1) / nth;

    const ggml_tensor * res = dst->src[1];
    const chunk_args a{(const float *) y->data,
                       (int64_t) (y->nb[1] / (int64_t) sizeof(float)),
                       (float *) dst->data,
                       (int64_t) (dst->nb[1] / sizeof(float)),
                       w->n_in,
                       w->scale,
                       w->act,
                       res ? (const float *) res->data : nullptr,
                       res ? (int64_t) (res->nb[1] / sizeof(float)) : 0,
                       w->bias};
    if (runs == 1 && w->traits->run_panels) {
        // Every unit is a whole panel: this thread's are consecutive, blocked together.
        const int64_t u0 = std::min(units, ith * per), u1 = std::min(units, (ith + 1) * per);
        if (u0 < u1) {
            w->traits->run_panels(a, (const uint8_t *) w->data + u0 * panel_bytes, u1 - u0, 0, N, u0 * w->panel,
                                  activation_scratch());
        }
        return;
    }
    for (int64_t u = ith * per; u < std::min(units, (ith + 1) * per); ++u) {
        const int64_t p = u / runs;
        const int64_t n0 = (u % runs) * run_len;
        const int64_t n1 = std::min(N, n0 + run_len);
        if (n0 >= n1) {
            continue;
        }
        const void * panel = (const uint8_t *) w->data + p * panel_bytes;
        const void * next = p + 1 < panels ? (const uint8_t *) panel + panel_bytes : nullptr;
        w->traits->run(y->data, a, panel, n0, n1, p * w->panel, next);
    }
}

// Products of two activations per head (attention): the left operand, any strided view, is packed
// into panels by the thread that uses them, as the weights are at load. The op's layout comes through
// its user data: {side by side, panel width}.
struct heads_layout {
    bool side_by_side;
    int panel;
};
constexpr heads_layout heads_layouts[2][2] = {{{false, 16}, {false, 32}}, {{true, 16}, {true, 32}}};

// Panels p0 .. p1 of head h of a (K x M x H, any strides) into buf, side by side; panel rows past M
// are zeros: the padded rows of the product. The loops follow a's faster axis.
void pack_head_panels(const ggml_tensor * a, int64_t h, int64_t p0, int64_t p1, int panel, std::vector<float> & buf) {
    const int64_t K = a->ne[0], M = a->ne[1];
    buf.resize((size_t) (K * panel * (p1 - p0)));
    const char * base = (const char *) a->data + h * a->nb[2];
    for (int64_t p = p0; p < p1; ++p) {
        float * dst_panel = buf.data() + (p - p0) * K * panel;
        const int64_t rows = std::clamp<int64_t>(M - p * panel, 0, panel);
        if (rows < panel) {
            std::fill(dst_panel, dst_panel + K * panel, 0.0f);
        }
        if (a->nb[1] < a->nb[0]) {
            for (int64_t k = 0; k < K; ++k) {
                for (int64_t j = 0; j < rows; ++j) {
                    dst_panel[k * panel + j] = *(const float *) (base + k * a->nb[0] + (p * panel + j) * a->nb[1]);
                }
            }
        } else {
            for (int64_t j = 0; j < rows; ++j) {
                const char * row = base + (p * panel + j) * a->nb[1];
                for (int64_t k = 0; k < K; ++k) {
                    dst_panel[k * panel + j] = *(const float *) (row + k * a->nb[0]);
                }
            }
        }
    }
}

void heads_mul_mat_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * a = dst->src[0];  // K x M x H, any strides
    const ggml_tensor * b = dst->src[1];  // K x N x H, rows contiguous
    const auto * layout = (const heads_layout *) userdata;
    const bool side_by_side = layout->side_by_side;
    const int panel = layout->panel;
    const int64_t K = a->ne[0], H = a->ne[2], N = b->ne[1];
    const int64_t M_out = side_by_side ? dst->ne[0] / H : dst->ne[0];
    const int64_t panels = M_out / panel;
    const int64_t units = H * panels;
    const int64_t per = (units + nth - 1) / nth;

    const parakeet_packed_traits * f32 = traits_of(GGML_TYPE_F32, panel);
    thread_local std::vector<float> buf;
    const int64_t u_end = std::min(units, (ith + 1) * per);
    for (int64_t u = ith * per; u < u_end;) {
        // This thread's panels of head h, packed side by side and run together.
        const int64_t h = u / panels, p0 = u % panels;
        const int64_t p1 = std::min(panels, p0 + (u_end - u));
        u += p1 - p0;
        pack_head_panels(a, h, p0, p1, panel, buf);
        float * C = side_by_side ? (float *) dst->data + h * M_out : (float *) ((char *) dst->data + h * dst->nb[2]);
        const chunk_args args{(const float *) ((const char *) b->data + h * b->nb[2]),
                              (int64_t) (b->nb[1] / (int64_t) sizeof(float)), C,
                              (int64_t) (dst->nb[1] / (int64_t) sizeof(float)), K};
        f32->run_panels(args, buf.data(), p1 - p0, 0, N, p0 * panel, activation_scratch());
    }
}

// Tokens per unit of the banded product: a multiple of both register tiles (6 and 14 tokens), short
// enough that the band's outputs are little more than those the relative shift reads.
constexpr int64_t band_tokens = 42;

// As heads_mul_mat_op (rows apart), but token n only gets outputs N - 1 - n .. N - 2 - n + band, in
// whole panels: work units are a head and a run of tokens, and a thread packs the panels its runs of
// a head need once. The user data is band << 8 | panel.
void heads_band_mul_mat_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * a = dst->src[0];
    const ggml_tensor * b = dst->src[1];
    const auto bits = (uintptr_t) userdata;
    const int64_t band = (int64_t) (bits >> 8);
    const int panel = (int) (bits & 0xff);
    const int64_t K = a->ne[0], H = a->ne[2], N = b->ne[1];
    const int64_t panels = dst->ne[0] / panel;
    const int64_t runs = (N + band_tokens - 1) / band_tokens;
    const int64_t units = H * runs;
    const int64_t per = (units + nth - 1) / nth;
    const int64_t u0 = std::min(units, ith * per), u1 = std::min(units, (ith + 1) * per);
    // The panels of tokens n0 .. n1.
    auto first_panel = [&](int64_t n1) { return (N - n1) / panel; };
    auto end_panel = [&](int64_t n0) { return std::min(panels, (N - 1 - n0 + band + panel - 1) / panel); };

    const parakeet_packed_traits * f32 = traits_of(GGML_TYPE_F32, panel);
    thread_local std::vector<float> buf;
    int64_t packed_head = -1, packed_from = 0;
    for (int64_t u = u0; u < u1; ++u) {
        const int64_t h = u / runs;
        const int64_t n0 = (u % runs) * band_tokens, n1 = std::min(N, n0 + band_tokens);
        if (h != packed_head) {
            // Every panel this thread's runs of head h read: from its last run's first to its first run's end.
            const int64_t last = std::min(u1, (h + 1) * runs) - 1;
            packed_from = first_panel(std::min(N, (last % runs + 1) * band_tokens));
            pack_head_panels(a, h, packed_from, end_panel(n0), panel, buf);
            packed_head = h;
        }
        const int64_t p0 = first_panel(n1), p1 = end_panel(n0);
        const chunk_args args{
            (const float *) ((const char *) b->data + h * b->nb[2]), (int64_t) (b->nb[1] / (int64_t) sizeof(float)),
            (float *) ((char *) dst->data + h * dst->nb[2]), (int64_t) (dst->nb[1] / (int64_t) sizeof(float)), K};
        f32->run_panels(args, buf.data() + (p0 - packed_from) * K * panel, p1 - p0, n0, n1, p0 * panel,
                        activation_scratch());
    }
}

// A float parameter of a custom node travels as the bits of its user data.
void * float_userdata(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (void *) (uintptr_t) bits;
}
float userdata_float(void * userdata) {
    const auto bits = (uint32_t) (uintptr_t) userdata;
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The scores' rows, each thread a run of them; the scale comes as the bits of the user data.
template <void (*row)(const float *, const float *, const float *, float *, int64_t, float)>
void attention_softmax_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * c = dst->src[0];
    const ggml_tensor * p = dst->src[1];
    const ggml_tensor * mask = dst->src[2];
    const float scale = userdata_float(userdata);
    const int64_t n = dst->ne[0], T = dst->ne[1], rows = T * dst->ne[2];
    const int64_t per = (rows + nth - 1) / nth;
    for (int64_t r = ith * per; r < std::min(rows, (ith + 1) * per); ++r) {
        const int64_t q = r % T, h = r / T;
        row((const float *) ((const char *) c->data + q * c->nb[1] + h * c->nb[2]),
            (const float *) ((const char *) p->data + q * p->nb[1] + h * p->nb[2]),
            (const float *) ((const char *) mask->data + q * mask->nb[1]),
            (float *) ((char *) dst->data + q * dst->nb[1] + h * dst->nb[2]), n, scale);
    }
}

// Rows of x, each thread a run of them; eps comes as the bits of the user data.
template <void (*row)(const float *, const float *, const float *, float *, int64_t, float)>
void layer_norm_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * x = dst->src[0];
    const auto * w = (const float *) dst->src[1]->data;
    const auto * b = (const float *) dst->src[2]->data;
    const float eps = userdata_float(userdata);
    const int64_t n = x->ne[0], rows = ggml_nrows(x);
    const int64_t per = (rows + nth - 1) / nth;
    for (int64_t r = ith * per; r < std::min(rows, (ith + 1) * per); ++r) {
        const int64_t i1 = r % x->ne[1], i2 = r / x->ne[1] % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
        row((const float *) ((const char *) x->data + i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3]), w, b,
            (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]), n, eps);
    }
}

}  // namespace

bool parakeet_layer_norm_applies(const ggml_tensor * x, const ggml_tensor * w, const ggml_tensor * b) {
    return parakeet_packed_panel_width() != 0 && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) &&
           w->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && ggml_is_contiguous(w) && ggml_is_contiguous(b) &&
           ggml_nelements(w) == x->ne[0] && ggml_nelements(b) == x->ne[0];
}

ggml_tensor * parakeet_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    GGML_ASSERT(parakeet_layer_norm_applies(x, w, b));
    const int panel = parakeet_packed_panel_width();
    ggml_tensor * args[] = {x, w, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3,
                          panel == 32 ? layer_norm_op<isa_avx512::layer_norm_row<isa_avx512::S>>
                                      : layer_norm_op<isa_avx2::layer_norm_row<isa_avx2::S>>,
                          GGML_N_TASKS_MAX, float_userdata(eps));
}

ggml_tensor * parakeet_attention_softmax(ggml_context * ctx, ggml_tensor * content, ggml_tensor * pos,
                                         ggml_tensor * mask, float scale) {
    const int panel = parakeet_packed_panel_width();
    GGML_ASSERT(panel != 0);
    GGML_ASSERT(content->type == GGML_TYPE_F32 && pos->type == GGML_TYPE_F32 && mask->type == GGML_TYPE_F32 &&
                ggml_are_same_shape(content, pos) && content->ne[3] == 1 && mask->ne[0] == content->ne[0] &&
                mask->ne[1] == content->ne[1] && content->nb[0] == sizeof(float) && pos->nb[0] == sizeof(float) &&
                mask->nb[0] == sizeof(float));
    ggml_tensor * args[] = {content, pos, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, content->ne[0], content->ne[1], content->ne[2], 1, args, 3,
                          panel == 32 ? attention_softmax_op<isa_avx512::softmax_row<isa_avx512::S>>
                                      : attention_softmax_op<isa_avx2::softmax_row<isa_avx2::S>>,
                          GGML_N_TASKS_MAX, float_userdata(scale));
}

ggml_tensor * parakeet_heads_band_mul_mat(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int64_t band,
                                          int panel) {
    panel = panel_for(panel);
    GGML_ASSERT(panel != 0);
    const int64_t M = a->ne[1], H = a->ne[2], N = b->ne[1];
    GGML_ASSERT(a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && a->ne[0] == b->ne[0] && b->ne[2] == H &&
                a->ne[3] == 1 && b->ne[3] == 1 && b->nb[0] == sizeof(float) && band > 0 && N - 1 + band <= M &&
                band < (int64_t) 1 << 40);
    ggml_tensor * args[] = {a, b};
    const int64_t m_pad = GGML_PAD(M, panel);
    ggml_tensor * out = ggml_custom_4d(ctx, GGML_TYPE_F32, m_pad, N, H, 1, args, 2, heads_band_mul_mat_op,
                                       GGML_N_TASKS_MAX, (void *) (((uintptr_t) band << 8) | (uintptr_t) panel));
    return m_pad == M ? out : ggml_view_3d(ctx, out, M, N, H, out->nb[1], out->nb[2], 0);
}

void parakeet_glu_row(const float * a, const float * g, float * out, int64_t n) {
    const int panel = parakeet_packed_panel_width();
    GGML_ASSERT(panel != 0);
    panel == 32 ? isa_avx512::glu_row<isa_avx512::S>(a, g, out, n) : isa_avx2::glu_row<isa_avx2::S>(a, g, out, n);
}

void parakeet_silu_row(const float * x, float * out, int64_t n) {
    const int panel = parakeet_packed_panel_width();
    GGML_ASSERT(panel != 0);
    panel == 32 ? isa_avx512::silu_row<isa_avx512::S>(x, out, n) : isa_avx2::silu_row<isa_avx2::S>(x, out, n);
}

int parakeet_packed_panel_width() {
    return kernels().panel;
}

const char * parakeet_packed_kernel(const parakeet_packed_weight & w) {
    return w.traits ? w.traits->name : "none";
}

std::string parakeet_packed_cpu() {
    const cpu_kernels & k = kernels();
    std::string s = k.panel == 32 ? "avx512f" : k.panel == 16 ? "avx2 fma f16c" : "no avx2";
    if (k.vnni) {
        s += " avx512vnni";
    }
    if (k.bf16) {
        s += " avx512bf16";
    }
    if (k.capped) {
        s += " (HOLVARN_CPU=avx2)";
    }
    if (k.cap_unknown) {
        s += " (HOLVARN_CPU ignored: not \"avx2\")";
    }
    return s;
}

bool parakeet_pack_weight(ggml_tensor * w, parakeet_packed_weight & out, int panel, int64_t n_in) {
    const parakeet_packed_traits * t = w ? traits_of(w->type, panel) : nullptr;
    if (!t || !w->data || !w->buffer || !ggml_backend_buffer_is_host(w->buffer) || !ggml_is_contiguous(w)) {
        return false;
    }
    if (n_in == 0 ? (w->ne[2] != 1 || w->ne[3] != 1) : (n_in < 0 || ggml_nelements(w) % n_in != 0)) {
        return false;
    }
    const int64_t K = n_in == 0 ? w->ne[0] : n_in;
    const int64_t M = ggml_nelements(w) / K;
    if (M % t->panel != 0 || K % t->k_multiple != 0) {
        return false;
    }
    t->pack(w->data, K, M, t->panel);
    out = parakeet_packed_weight{w->data, K, M, w->type, t->panel};
    out.traits = t;
    return true;
}

ggml_tensor * parakeet_packed_mul_mat(ggml_context * ctx, const parakeet_packed_weight * w, ggml_tensor * y,
                                      ggml_tensor * residual) {
    GGML_ASSERT(y->type == GGML_TYPE_F32 && y->ne[0] == w->n_in && y->ne[2] == 1 && y->ne[3] == 1);
    if (y->nb[0] != sizeof(float)) {
        y = ggml_cont(ctx, y);
    }
    if (w->traits->convert) {
        y = w->traits->convert(ctx, y, w->panel);
    }
    const int64_t N = w->traits->tokens ? w->traits->tokens(y, w->n_in, w->panel) : y->ne[1];
    if (residual) {
        GGML_ASSERT(residual->type == GGML_TYPE_F32 && residual->ne[0] == w->n_out && residual->ne[1] == N &&
                    residual->nb[0] == sizeof(float));
    }
    ggml_tensor * args[] = {y, residual};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->n_out, N, 1, 1, args, residual ? 2 : 1, packed_mul_mat_op,
                          GGML_N_TASKS_MAX, (void *) w);
}

ggml_tensor * parakeet_heads_mul_mat(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int64_t m_out,
                                     bool side_by_side, int panel) {
    panel = panel_for(panel);
    GGML_ASSERT(panel != 0);
    GGML_ASSERT(a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && a->ne[0] == b->ne[0] && a->ne[2] == b->ne[2] &&
                a->ne[3] == 1 && b->ne[3] == 1 && b->nb[0] == sizeof(float) && m_out >= a->ne[1]);
    const int64_t H = a->ne[2], N = b->ne[1];
    ggml_tensor * args[] = {a, b};
    void * layout = (void *) &heads_layouts[side_by_side][panel == 32];
    if (side_by_side) {
        GGML_ASSERT(m_out % panel == 0);
        return ggml_custom_4d(ctx, GGML_TYPE_F32, m_out * H, N, 1, 1, args, 2, heads_mul_mat_op, GGML_N_TASKS_MAX,
                              layout);
    }
    const int64_t m_pad = GGML_PAD(m_out, panel);
    ggml_tensor * out =
        ggml_custom_4d(ctx, GGML_TYPE_F32, m_pad, N, H, 1, args, 2, heads_mul_mat_op, GGML_N_TASKS_MAX, layout);
    return m_pad == m_out ? out : ggml_view_3d(ctx, out, m_out, N, H, out->nb[1], out->nb[2], 0);
}
