#include "packed-matmul.h"

#include "ggml-backend.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

// Code between these is compiled for the named instruction sets (GCC's pragma, or clang's, which
// applies the attribute to every function declared in between, templates included).
#define PARAKEET_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define PARAKEET_ISA_BEGIN(isa) PARAKEET_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define PARAKEET_ISA_END PARAKEET_PRAGMA(clang attribute pop)
#else
#define PARAKEET_ISA_BEGIN(isa) PARAKEET_PRAGMA(GCC push_options) PARAKEET_PRAGMA(GCC target(isa))
#define PARAKEET_ISA_END PARAKEET_PRAGMA(GCC pop_options)
#endif

namespace {

// Inputs summed per pass over a panel: 256 rows of a 32-wide f32 panel are 32 KiB, which stays in L1
// while every token tile of a chunk runs over it.
constexpr int64_t k_block = 256;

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
} // namespace isa_avx512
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
};
#include "packed-matmul-kernel.inc"
} // namespace isa_avx2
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

// q8_0 weights on AVX-512 VNNI: each 32-value block of a panel is the 32 rows' f16 scales, then 8
// steps of 4 inputs, each two vectors of 16 rows x 4 bytes, the value plus 128 as an unsigned byte.
// That is the 34 bytes per block of ggml's own layout. Activations are quantized as ggml quantizes
// them for these weights (per 32 inputs, scale max / 127; ties to even where ggml rounds them away
// from zero), and the products are exact integer sums: (w + 128) q summed over a block, less 128
// times the sum of q.
constexpr int64_t q8_block = 32;
constexpr int64_t q8_panel_block_bytes = 32 * 34;

// Bytes per token of a quantized activation: K values, then per block the scale and -128 x sum.
int64_t q8_row_bytes(int64_t K) { return K + K / q8_block * 8; }

PARAKEET_ISA_BEGIN("avx512f,avx512bw,avx512vnni")
namespace isa_vnni {

void quantize_rows(const float * y, int64_t ldy, int64_t K, int64_t n0, int64_t n1, uint8_t * out) {
    const int64_t nb = K / q8_block;
    for (int64_t n = n0; n < n1; ++n) {
        const float * a = y + n * ldy;
        auto * q = (int8_t *) (out + n * q8_row_bytes(K));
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
    const int64_t row = q8_row_bytes(K);
    __m512 f0[R], f1[R];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
        f0[r] = _mm512_setzero_ps();
        f1[r] = _mm512_setzero_ps();
    }
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t * blk = P + b * q8_panel_block_bytes;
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
void run_chunk_q8(const uint8_t * A, const chunk_args & a, const uint8_t * panel, int64_t n0, int64_t n1,
                  int64_t m0) {
    const int64_t row = q8_row_bytes(a.K);
    tiles_of<q8_rows>(n0, n1, [&](auto r, int64_t n) {
        tile_q8<decltype(r)::value>(A + n * row, a.K, panel, a.C + n * a.ldc + m0, a.ldc, a,
                                    a.res ? a.res + n * a.ldr + m0 : nullptr, a.bias ? a.bias + m0 : nullptr);
    });
}

} // namespace isa_vnni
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

} // namespace isa_bf16
PARAKEET_ISA_END

bool detect_bf16() {
    // CPUID leaf 7, sub-leaf 1, EAX bit 5; not every compiler's __builtin_cpu_supports knows it.
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 5));
}

bool cpu_has_bf16() {
    // Asked for every bf16 weight at load; CPUID is slow in a virtual machine.
    static const bool has = detect_bf16();
    return has;
}

bool cpu_has_vnni() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vnni");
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

// Panel p's rows as one block after another, in the layout above, from ggml's rows of blocks.
void pack_q8_panel(uint8_t * panel, int64_t K, std::vector<uint8_t> & rows) {
    const int64_t nb = K / q8_block;
    const size_t row_bytes = (size_t) nb * 34;
    std::memcpy(rows.data(), panel, rows.size());
    for (int64_t b = 0; b < nb; ++b) {
        uint8_t * blk = panel + b * q8_panel_block_bytes;
        for (int j = 0; j < 32; ++j) {
            const uint8_t * src = rows.data() + j * row_bytes + b * 34;
            std::memcpy(blk + j * 2, src, 2);
            for (int k = 0; k < 32; ++k) {
                const int s = k / 4, half = j / 16, lane = j % 16;
                blk[64 + s * 128 + half * 64 + lane * 4 + k % 4] = (uint8_t) ((int) (int8_t) src[2 + k] + 128);
            }
        }
    }
}

void packed_mul_mat_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const auto * w = (const parakeet_packed_weight *) userdata;
    const ggml_tensor * y = dst->src[0];  // for q8_0 weights, the quantized activations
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
    const chunk_args a{(const float *) y->data, (int64_t) (y->nb[1] / (int64_t) sizeof(float)), (float *) dst->data,
                       (int64_t) (dst->nb[1] / sizeof(float)), w->n_in, w->scale, w->act,
                       res ? (const float *) res->data : nullptr, res ? (int64_t) (res->nb[1] / sizeof(float)) : 0,
                       w->bias};
    for (int64_t u = ith * per; u < std::min(units, (ith + 1) * per); ++u) {
        const int64_t p = u / runs;
        const int64_t n0 = (u % runs) * run_len;
        const int64_t n1 = std::min(N, n0 + run_len);
        if (n0 >= n1) continue;
        const void * panel = (const uint8_t *) w->data + p * panel_bytes;
        if (w->type == GGML_TYPE_Q8_0) {
            isa_vnni::run_chunk_q8((const uint8_t *) y->data, a, (const uint8_t *) panel, n0, n1, p * w->panel);
        } else if (w->type == GGML_TYPE_BF16) {
            const auto * next = p + 1 < panels ? (const uint16_t *) ((const uint8_t *) panel + panel_bytes) : nullptr;
            isa_bf16::run_chunk_bf16((const uint16_t *) y->data, a, (const uint16_t *) panel, n0, n1, p * w->panel,
                                     next);
        } else if (w->panel == 32) {
            isa_avx512::run_chunk_isa(a, w->type, panel, n0, n1, p * w->panel);
        } else {
            isa_avx2::run_chunk_isa(a, w->type, panel, n0, n1, p * w->panel);
        }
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

void heads_mul_mat_op(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const ggml_tensor * a = dst->src[0];  // K x M x H, any strides
    const ggml_tensor * b = dst->src[1];  // K x N x H, rows contiguous
    const auto * layout = (const heads_layout *) userdata;
    const bool side_by_side = layout->side_by_side;
    const int panel = layout->panel;
    const int64_t K = a->ne[0], M = a->ne[1], H = a->ne[2], N = b->ne[1];
    const int64_t M_out = side_by_side ? dst->ne[0] / H : dst->ne[0];
    const int64_t panels = M_out / panel;
    const int64_t units = H * panels;
    const int64_t per = (units + nth - 1) / nth;

    thread_local std::vector<float> buf;
    buf.resize((size_t) (K * panel));
    for (int64_t u = ith * per; u < std::min(units, (ith + 1) * per); ++u) {
        const int64_t h = u / panels, p = u % panels;
        // Panel rows past M are zeros: the padded rows of the product. The loops follow a's faster axis.
        const char * base = (const char *) a->data + h * a->nb[2];
        const int64_t rows = std::min<int64_t>(panel, M - p * panel);
        if (rows < panel) {
            std::fill(buf.begin(), buf.end(), 0.0f);
        }
        if (a->nb[1] < a->nb[0]) {
            for (int64_t k = 0; k < K; ++k) {
                for (int64_t j = 0; j < rows; ++j) {
                    buf[k * panel + j] = *(const float *) (base + k * a->nb[0] + (p * panel + j) * a->nb[1]);
                }
            }
        } else {
            for (int64_t j = 0; j < rows; ++j) {
                const char * row = base + (p * panel + j) * a->nb[1];
                for (int64_t k = 0; k < K; ++k) {
                    buf[k * panel + j] = *(const float *) (row + k * a->nb[0]);
                }
            }
        }
        float * C = side_by_side ? (float *) dst->data + h * M_out : (float *) ((char *) dst->data + h * dst->nb[2]);
        const chunk_args args{(const float *) ((const char *) b->data + h * b->nb[2]),
                              (int64_t) (b->nb[1] / (int64_t) sizeof(float)), C,
                              (int64_t) (dst->nb[1] / (int64_t) sizeof(float)), K};
        if (panel == 32) {
            isa_avx512::run_chunk_isa(args, GGML_TYPE_F32, buf.data(), 0, N, p * panel);
        } else {
            isa_avx2::run_chunk_isa(args, GGML_TYPE_F32, buf.data(), 0, N, p * panel);
        }
    }
}

int detect_panel_width() {
    if (__builtin_cpu_supports("avx512f")) return 32;
    // clang's __builtin_cpu_supports does not know f16c; CPUID leaf 1 has it.
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c) {
        return 16;
    }
    return 0;
}

// The panel width a caller asks for (0: this CPU's widest), or 0 when this CPU cannot run it.
int panel_for(int requested) {
    const int best = parakeet_packed_panel_width();
    const int panel = requested == 0 ? best : requested;
    return (panel == 16 || panel == 32) && panel <= best ? panel : 0;
}

} // namespace

int parakeet_packed_panel_width() {
    // Asked for every attention layer of every graph; CPUID is slow in a virtual machine.
    static const int width = detect_panel_width();
    return width;
}

bool parakeet_pack_weight(ggml_tensor * w, parakeet_packed_weight & out, int panel, int64_t n_in) {
    panel = panel_for(panel);
    if (panel == 0) {
        return false;
    }
    const bool q8 = w && w->type == GGML_TYPE_Q8_0 && panel == 32 && cpu_has_vnni();
    const bool bf16 = w && w->type == GGML_TYPE_BF16 && panel == 32 && cpu_has_bf16();
    if (!w || (w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16 && !q8 && !bf16) || !w->data || !w->buffer ||
        !ggml_backend_buffer_is_host(w->buffer) || !ggml_is_contiguous(w)) {
        return false;
    }
    if (n_in == 0 ? (w->ne[2] != 1 || w->ne[3] != 1) : (n_in < 0 || ggml_nelements(w) % n_in != 0)) {
        return false;
    }
    const int64_t K = n_in == 0 ? w->ne[0] : n_in;
    const int64_t M = ggml_nelements(w) / K;
    if (M % panel != 0 || (q8 && K % q8_block != 0) || (bf16 && K % 2 != 0)) {
        return false;
    }
    if (q8) {
        std::vector<uint8_t> rows(ggml_row_size(w->type, K) * panel);
        for (int64_t p = 0; p < M / panel; ++p) {
            pack_q8_panel((uint8_t *) w->data + p * rows.size(), K, rows);
        }
    } else if (bf16) {
        // A pair of inputs is one 32-bit value of the panel.
        transpose_panels((uint32_t *) w->data, K / 2, M, panel);
    } else if (w->type == GGML_TYPE_F16) {
        transpose_panels((uint16_t *) w->data, K, M, panel);
    } else {
        transpose_panels((uint32_t *) w->data, K, M, panel);
    }
    out = parakeet_packed_weight{w->data, K, M, w->type, panel};
    return true;
}

ggml_tensor * parakeet_packed_mul_mat(ggml_context * ctx, const parakeet_packed_weight * w, ggml_tensor * y,
                                      ggml_tensor * residual) {
    GGML_ASSERT(y->type == GGML_TYPE_F32 && y->ne[0] == w->n_in && y->ne[2] == 1 && y->ne[3] == 1);
    if (y->nb[0] != sizeof(float)) {
        y = ggml_cont(ctx, y);
    }
    if (w->type == GGML_TYPE_Q8_0) {
        ggml_tensor * src[] = {y};
        y = ggml_custom_4d(ctx, GGML_TYPE_I8, q8_row_bytes(w->n_in) * y->ne[1], 1, 1, 1, src, 1,
                           convert_rows_op<uint8_t, isa_vnni::quantize_rows>, GGML_N_TASKS_MAX, nullptr);
    } else if (w->type == GGML_TYPE_BF16) {
        ggml_tensor * src[] = {y};
        y = ggml_custom_4d(ctx, GGML_TYPE_BF16, y->ne[0], y->ne[1], 1, 1, src, 1,
                           convert_rows_op<uint16_t, isa_bf16::round_rows>, GGML_N_TASKS_MAX, nullptr);
    }
    const int64_t N = w->type == GGML_TYPE_Q8_0 ? y->ne[0] / q8_row_bytes(w->n_in) : y->ne[1];
    if (residual) {
        GGML_ASSERT(residual->type == GGML_TYPE_F32 && residual->ne[0] == w->n_out && residual->ne[1] == N &&
                    residual->nb[0] == sizeof(float));
    }
    ggml_tensor * args[] = {y, residual};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->n_out, N, 1, 1, args, residual ? 2 : 1, packed_mul_mat_op,
                          GGML_N_TASKS_MAX, (void *) w);
}

ggml_tensor * parakeet_heads_mul_mat(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int64_t m_out, bool side_by_side,
                                     int panel) {
    panel = panel_for(panel);
    GGML_ASSERT(panel != 0);
    GGML_ASSERT(a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && a->ne[0] == b->ne[0] &&
                a->ne[2] == b->ne[2] && a->ne[3] == 1 && b->ne[3] == 1 && b->nb[0] == sizeof(float) && m_out >= a->ne[1]);
    const int64_t H = a->ne[2], N = b->ne[1];
    ggml_tensor * args[] = {a, b};
    void * layout = (void *) &heads_layouts[side_by_side][panel == 32];
    if (side_by_side) {
        GGML_ASSERT(m_out % panel == 0);
        return ggml_custom_4d(ctx, GGML_TYPE_F32, m_out * H, N, 1, 1, args, 2, heads_mul_mat_op, GGML_N_TASKS_MAX, layout);
    }
    const int64_t m_pad = GGML_PAD(m_out, panel);
    ggml_tensor * out = ggml_custom_4d(ctx, GGML_TYPE_F32, m_pad, N, H, 1, args, 2, heads_mul_mat_op, GGML_N_TASKS_MAX,
                                       layout);
    return m_pad == m_out ? out : ggml_view_3d(ctx, out, m_out, N, H, out->nb[1], out->nb[2], 0);
}
