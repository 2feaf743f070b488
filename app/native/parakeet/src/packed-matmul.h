// Weight products of the encoder on weights packed once at load: panels of consecutive output rows,
// input index slowest, so that one vector load feeds a whole row of a register tile. ggml's own
// kernels on this layout reach about half of the CPU's FMA rate; ours keep the panel in cache and a
// 14 x 32 tile of sums in registers.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <string>

// What the product does with its sums before it stores them.
enum parakeet_packed_act { PARAKEET_PACKED_NONE, PARAKEET_PACKED_SILU, PARAKEET_PACKED_RELU };

// The kernel of one weight type at one panel width on this CPU (packed-matmul.cpp).
struct parakeet_packed_traits;

struct parakeet_packed_weight {
    const void * data = nullptr;  // the weight tensor's own memory, now in panels
    int64_t n_in = 0;             // K: values per output row
    int64_t n_out = 0;            // M: output rows, a multiple of the panel width
    ggml_type type = GGML_TYPE_F32;
    int panel = 0;  // output rows per panel: 32 with AVX-512, 16 with AVX2
    // Every product of this weight finishes as act(scale x + bias), bias (f32, M values) if set.
    float scale = 1.0f;
    const float * bias = nullptr;
    parakeet_packed_act act = PARAKEET_PACKED_NONE;
    const parakeet_packed_traits * traits = nullptr;  // set by parakeet_pack_weight
};

// x rounded to bf16 as the CPU's vcvtne2ps2bf16 rounds it: to nearest, ties to even, subnormals to
// zero; NaN stays NaN.
inline uint16_t parakeet_bf16_round(float x) {
    uint32_t u;
    __builtin_memcpy(&u, &x, 4);
    if ((u & 0x7fffffffu) > 0x7f800000u) {
        return (uint16_t) ((u >> 16) | 0x40);
    }
    if ((u & 0x7f800000u) == 0) {
        return (uint16_t) ((u >> 16) & 0x8000u);
    }
    return (uint16_t) ((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}

// Output rows per panel on this CPU, or 0 when it has neither AVX-512 nor AVX2 with FMA. With
// HOLVARN_CPU=avx2 in the environment an AVX-512 CPU runs the AVX2 kernels (16).
int parakeet_packed_panel_width();

// The kernel that runs w's products, e.g. "avx2 q8_0", and the CPU features the kernels were chosen
// by, e.g. "avx512f avx512vnni avx512bf16 (HOLVARN_CPU=avx2)".
const char * parakeet_packed_kernel(const parakeet_packed_weight & w);
std::string parakeet_packed_cpu();

// Rewrites the host weight w (f32, f16, bf16 or q8_0; K x M, rows contiguous) into panels in its own
// memory and describes it in out. False, with w untouched, for any weight these kernels do not take:
// another type, a row count that is not a multiple of the panel, q8_0 with K not a multiple of 32,
// bf16 with an odd K on AVX-512 BF16, memory that is not the host's, or a CPU without the
// instructions. Only the products of parakeet_packed_mul_mat may read w afterwards. panel 0 takes this
// CPU's widest (for q8_0 without AVX-512 VNNI, 16); 16 asks for the AVX2 kernels on any CPU that has
// them. n_in 0 takes w's first dimension as K (w must then be 2-D); a convolution kernel gives its
// taps times input channels.
bool parakeet_pack_weight(ggml_tensor * w, parakeet_packed_weight & out, int panel = 0, int64_t n_in = 0);

// act(scale (w x y) + bias) + residual, with y K x N (f32) and residual, if given, M x N (f32, rows contiguous):
// M x N f32, on all of the graph's threads (q8_0: y is first quantized as ggml quantizes it for such
// weights, in a node of its own; bf16 on AVX-512 BF16: y is first rounded to bf16, in a node of its
// own; elsewhere bf16 weights meet y in f32).
ggml_tensor * parakeet_packed_mul_mat(ggml_context * ctx, const parakeet_packed_weight * w, ggml_tensor * y,
                                      ggml_tensor * residual = nullptr);

// Per head h, ggml_mul_mat(a_h, b_h) with a K x M x H (any strides) and b K x N x H (rows contiguous):
// M_out x N x H, rows from M on zero, as if a were padded (a view of a buffer whose rows are padded to
// the panel). side_by_side instead writes (M_out H) x N, head h's M_out values at h M_out of each row;
// M_out must then be a multiple of the panel. Only where parakeet_packed_panel_width() is not 0; panel
// as for parakeet_pack_weight.
ggml_tensor * parakeet_heads_mul_mat(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int64_t m_out,
                                     bool side_by_side = false, int panel = 0);

// As parakeet_heads_mul_mat (rows apart, m_out M), for the relative shift of attention, which reads
// outputs N - 1 - n .. N - 2 - n + band of token n (band the keys): only those are computed (in whole
// panels), the rest of each row is left undefined. M must be at least N - 1 + band.
ggml_tensor * parakeet_heads_band_mul_mat(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b, int64_t band,
                                          int panel = 0);

// softmax(scale (content + pos) + mask) over each row: content and pos M x N x H (rows contiguous, any
// strides), mask M x N; M x N x H, contiguous. One pass instead of ggml's add and softmax, whose sum
// waits on each vector. Only where parakeet_packed_panel_width() is not 0.
ggml_tensor * parakeet_attention_softmax(ggml_context * ctx, ggml_tensor * content, ggml_tensor * pos,
                                         ggml_tensor * mask, float scale);

// (x - mean) / sqrt(var + eps) w + b over each row of x (f32, rows contiguous), with w and b (f32, one
// value per column): one pass of vectors instead of ggml's norm, which sums in double one value at a
// time, and its mul and add. Only where parakeet_layer_norm_applies: the vector kernels run and the
// tensors are as said.
bool parakeet_layer_norm_applies(const ggml_tensor * x, const ggml_tensor * w, const ggml_tensor * b);
ggml_tensor * parakeet_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps);

// out = a sigmoid(g) (a gated linear unit), and out = x sigmoid(x) (SiLU), over n values, for the
// encoder's own nodes. Only where parakeet_packed_panel_width() is not 0.
void parakeet_glu_row(const float * a, const float * g, float * out, int64_t n);
void parakeet_silu_row(const float * x, float * out, int64_t n);
