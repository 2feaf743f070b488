#include "encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Above this many encoder frames full attention (T^2 per head) gives way to a +-128 frame window.
constexpr int64_t full_attention_max_frames = 8192;
constexpr int64_t window_half = 128;
constexpr int64_t window_band = 2 * window_half + 1;  // 257 relative positions
constexpr int64_t window_block = 256;                 // queries per block
constexpr int64_t window_keys = 512;                  // key window of one block

int64_t stride2_len(int64_t n) {
    return (n - 1) / 2 + 1;
}

// Keys of full attention: T rounded up to a multiple of 16 (the tiled kernel's step), unless that
// reaches 2T, beyond which the relative shift's view would leave the head's position scores.
int64_t attention_keys(int64_t T) {
    const int64_t Tk = GGML_PAD(T, 16);
    return Tk < 2 * T ? Tk : T;
}

// Relative positions of the attention: the window's, or the 2T - 1 distances of full attention
// rounded up to a multiple of 16, as the tiled kernel takes only those row counts; at least T - 1 +
// the keys, so that a padded key's position lies in its own query's row.
int64_t relative_positions(int64_t T, bool windowed) {
    return windowed ? window_band : GGML_PAD(std::max(2 * T - 1, T - 1 + attention_keys(T)), 16);
}

ggml_tensor * layer_norm(ggml_context * ctx0, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    if (parakeet_layer_norm_applies(x, w, b)) {
        return parakeet_layer_norm(ctx0, x, w, b, eps);
    }
    x = ggml_norm(ctx0, x, eps);
    x = ggml_mul(ctx0, x, w);
    return ggml_add(ctx0, x, b);
}

ggml_tensor * named(ggml_tensor * t, const char * fmt, int il) {
    ggml_format_name(t, fmt, il);
    return t;
}

ggml_tensor * named(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    return t;
}

// The pre-encode keeps channels fastest (C x W x H): its 1 x 1 convolutions are then weight products
// in the tiled kernel, its depthwise ones take ggml's vectorised channel loop, and a bias is one row.
// Weights take a new shape through a copy, not a view: a model without tensor records leaves its
// weights to the scheduler, which places a weight only as the direct source of a computing node.
ggml_tensor * bias_row(ggml_context * ctx0, ggml_tensor * b) {
    return ggml_cont_1d(ctx0, b, ggml_nelements(b));
}

const parakeet_packed_weight * packed_of(const parakeet_model & model, const ggml_tensor * w) {
    const auto it = model.products.find(w);
    return it != model.products.end() && it->second.packed ? &it->second.weight : nullptr;
}

// What follows w's product, from its row of the table.
const parakeet_product_finish & finish_of(const parakeet_model & model, const ggml_tensor * w) {
    return model.products.at(w).info->finish;
}

// The finish of w's product on ggml's operators, then the residual.
ggml_tensor * finish_in_graph(ggml_context * ctx0, const parakeet_model & model, const ggml_tensor * w, ggml_tensor * y,
                              ggml_tensor * residual) {
    const parakeet_product_finish & f = finish_of(model, w);
    if (f.scale != 1.0f) {
        y = ggml_scale(ctx0, y, f.scale);
    }
    if (f.bias) {
        y = ggml_add(ctx0, y, bias_row(ctx0, model.*f.bias));
    }
    if (f.act == PARAKEET_PACKED_SILU) {
        y = ggml_silu(ctx0, y);
    }
    if (f.act == PARAKEET_PACKED_RELU) {
        y = ggml_relu(ctx0, y);
    }
    return residual ? ggml_add(ctx0, residual, y) : y;
}

// A weight product and its finish, plus the residual if given: on the packed kernels when the
// weight was packed, which do it all before they store, else on ggml's. w_ggml is w as ggml's
// product takes it (a reshaped copy for a convolution kernel).
ggml_tensor * linear(ggml_context * ctx0, const parakeet_model & model, ggml_tensor * w, ggml_tensor * y,
                     ggml_tensor * residual = nullptr, ggml_tensor * w_ggml = nullptr) {
    GGML_ASSERT(finish_of(model, w).residual == (residual != nullptr));
    if (const parakeet_packed_weight * p = packed_of(model, w)) {
        return parakeet_packed_mul_mat(ctx0, p, y, residual);
    }
    return finish_in_graph(ctx0, model, w, ggml_mul_mat(ctx0, w_ggml ? w_ggml : w, y), residual);
}

// Depthwise convolution on channels-fastest data, C x W x H in and out; w is KW x KH x 1 x C.
ggml_tensor * depthwise_cwhn(ggml_context * ctx0, ggml_tensor * x, ggml_tensor * w, int s0, int s1, int p0, int p1) {
    const int64_t C = x->ne[0];
    // The kernel with channels fastest, seen in the KW x KH x 1 x C shape the operator takes.
    ggml_tensor * k = ggml_cont(ctx0, ggml_permute(ctx0, ggml_cont(ctx0, w), 1, 2, 3, 0));  // C x KW x KH
    k = ggml_permute(ctx0, ggml_reshape_4d(ctx0, k, C, 1, w->ne[0], w->ne[1]), 3, 2, 0, 1);
    ggml_tensor * y = ggml_conv_2d_dw_direct(ctx0, k, ggml_permute(ctx0, x, 2, 0, 1, 3), s0, s1, p0, p1, 1, 1);
    return ggml_permute(ctx0, y, 1, 2, 0, 3);
}

// out[h][w][c] = b[c] + the sum over the KH x KW taps of x at (2h + i - 1, 2w + j - 1), channel c
// (zeros outside), x and out C x W x H; each thread takes a run of output rows. One node instead of
// ggml's convolution, which runs on one thread for this layout and strides its channels, and the add.
void depthwise_stride2_op(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * x = dst->src[0];
    const ggml_tensor * wt = dst->src[1];
    const auto * w = (const float *) wt->data;  // KW x KH x 1 x C
    const auto * b = (const float *) dst->src[2]->data;
    const int64_t C = x->ne[0], W = x->ne[1], H = x->ne[2], KW = wt->ne[0], KH = wt->ne[1];
    const int64_t W_out = dst->ne[1], H_out = dst->ne[2];
    const int64_t per = (H_out + nth - 1) / nth;
    const int64_t h0 = std::min(H_out, ith * per), h1 = std::min(H_out, h0 + per);
    if (h0 >= h1) {
        return;
    }
    // The taps with channels fastest.
    thread_local std::vector<float> taps;
    taps.resize((size_t) (KW * KH * C));
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t t = 0; t < KW * KH; ++t) {
            taps[(size_t) (t * C + c)] = w[c * KW * KH + t];
        }
    }
    for (int64_t h = h0; h < h1; ++h) {
        for (int64_t ow = 0; ow < W_out; ++ow) {
            float * out = (float *) ((char *) dst->data + ow * dst->nb[1] + h * dst->nb[2]);
            std::copy(b, b + C, out);
            for (int64_t i = 0; i < KH; ++i) {
                const int64_t ih = 2 * h + i - 1;
                if (ih < 0 || ih >= H) {
                    continue;
                }
                for (int64_t j = 0; j < KW; ++j) {
                    const int64_t iw = 2 * ow + j - 1;
                    if (iw < 0 || iw >= W) {
                        continue;
                    }
                    const float * in = (const float *) ((const char *) x->data + iw * x->nb[1] + ih * x->nb[2]);
                    const float * tap = taps.data() + (i * KW + j) * C;
                    for (int64_t c = 0; c < C; ++c) {
                        out[c] += in[c] * tap[c];
                    }
                }
            }
        }
    }
}

// Depthwise 3 x 3, stride 2, padding 1, and its bias.
ggml_tensor * pre_encode_depthwise(ggml_context * ctx0, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b) {
    const int64_t C = x->ne[0];
    if (x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[3] == 1 && w->type == GGML_TYPE_F32 &&
        ggml_is_contiguous(w) && w->ne[0] == 3 && w->ne[1] == 3 && w->ne[2] == 1 && w->ne[3] == C &&
        b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == C) {
        ggml_tensor * args[] = {x, w, b};
        return ggml_custom_4d(ctx0, GGML_TYPE_F32, C, stride2_len(x->ne[1]), stride2_len(x->ne[2]), 1, args, 3,
                              depthwise_stride2_op, GGML_N_TASKS_MAX, nullptr);
    }
    return ggml_add(ctx0, depthwise_cwhn(ctx0, x, w, 2, 2, 1, 1), bias_row(ctx0, b));
}

// 1 x 1 convolution and ReLU; x is C x W x H, w is 1 x 1 x C x C.
ggml_tensor * pre_encode_pointwise(ggml_context * ctx0, const parakeet_model & model, ggml_tensor * x,
                                   ggml_tensor * w) {
    ggml_tensor * x2 = ggml_reshape_2d(ctx0, x, x->ne[0], x->ne[1] * x->ne[2]);
    ggml_tensor * w2 = packed_of(model, w) ? nullptr : ggml_cont_2d(ctx0, w, w->ne[2], w->ne[3]);
    ggml_tensor * y = linear(ctx0, model, w, x2, nullptr, w2);  // with its bias and ReLU
    return ggml_reshape_3d(ctx0, y, w->ne[3], x->ne[1], x->ne[2]);
}

// mel (M x N) to C x M/8 x T.
ggml_tensor * pre_encode_convolutions(ggml_context * ctx0, const parakeet_model & model, ggml_tensor * mel) {
    // First layer, 1 to C channels: one product of the 3 x 3 patches. ggml's tiled kernel sums in steps
    // of 16, so for it patches and kernel are padded from 9 to 16 values with zeros.
    ggml_tensor * w0 = model.enc_pre_conv_0_w;
    const int64_t C = w0->ne[3];
    const int64_t taps = w0->ne[0] * w0->ne[1] * w0->ne[2];
    const int64_t taps_padded = GGML_PAD(taps, 16);
    ggml_tensor * patches = ggml_im2col(ctx0, w0, mel, 2, 2, 1, 1, 1, 1, true, GGML_TYPE_F32);  // 9 x W x H
    const int64_t W = patches->ne[1];
    const int64_t H = patches->ne[2];
    ggml_tensor * cur;  // with its bias and ReLU
    if (packed_of(model, w0)) {
        cur = linear(ctx0, model, w0, ggml_reshape_2d(ctx0, patches, taps, W * H));
    } else {
        patches = ggml_pad(ctx0, patches, (int) (taps_padded - taps), 0, 0, 0);
        ggml_tensor * w0_padded = ggml_pad(ctx0, ggml_cont_2d(ctx0, w0, taps, C), (int) (taps_padded - taps), 0, 0, 0);
        cur = linear(ctx0, model, w0, ggml_reshape_2d(ctx0, patches, taps_padded, W * H), nullptr, w0_padded);
    }
    cur = named(ggml_reshape_3d(ctx0, cur, C, W, H), "pre_conv_0_relu");

    cur = named(pre_encode_depthwise(ctx0, cur, model.enc_pre_conv_2_w, model.enc_pre_conv_2_b), "pre_conv_2");
    cur = named(pre_encode_pointwise(ctx0, model, cur, model.enc_pre_conv_3_w), "pre_conv_3_relu");
    cur = named(pre_encode_depthwise(ctx0, cur, model.enc_pre_conv_5_w, model.enc_pre_conv_5_b), "pre_conv_5");
    return named(pre_encode_pointwise(ctx0, model, cur, model.enc_pre_conv_6_w), "pre_conv_6_relu");
}

// Half-step Macaron feed-forward: x + 0.5 * linear2(silu(linear1(norm(x)))).
ggml_tensor * feed_forward(ggml_context * ctx0, const parakeet_model & model, ggml_tensor * x, ggml_tensor * nw,
                           ggml_tensor * nb, ggml_tensor * w1, ggml_tensor * w2, float eps, int il, bool first) {
    ggml_tensor * y = layer_norm(ctx0, x, nw, nb, eps);
    if (first) {
        named(y, "enc_%d_ffn_norm_1", il);
    } else {
        named(y, "enc_%d_ffn_norm_2", il);
    }
    y = linear(ctx0, model, w1, y);  // with its SiLU
    if (first) {
        named(y, "enc_%d_silu", il);
    }
    x = linear(ctx0, model, w2, y, x);  // x + 0.5 w2 y
    return first ? named(x, "enc_%d_res_ffn", il) : named(x, "enc_%d_ffn_res", il);
}

// Q plus a per-head bias, laid out d x T x H: a contiguous operand keeps the score products in ggml's
// tiled kernel.
ggml_tensor * heads_first(ggml_context * ctx0, ggml_tensor * Q, ggml_tensor * bias) {
    return ggml_add(ctx0, ggml_permute(ctx0, Q, 0, 2, 1, 3), ggml_cont_3d(ctx0, bias, bias->ne[0], 1, bias->ne[1]));
}

// Relative-position attention over all frames; Q, K, V are d x H x T, P is d x H x R, position p of
// distance T - 1 - p (the 2T - 1 distances and the padding of relative_positions).
ggml_tensor * attention_full(ggml_context * ctx0, const parakeet_layer_encoder & layer, ggml_tensor * Q,
                             ggml_tensor * K, ggml_tensor * V, ggml_tensor * P, ggml_tensor * mask, int64_t d,
                             int64_t H, int64_t T, float scale, int il) {
    const int64_t R = P->ne[2];
    const int64_t Tk = attention_keys(T);

    ggml_tensor * q_u = named(heads_first(ctx0, Q, layer.attn_pos_bias_u), "enc_%d_attn_q_u", il);
    ggml_tensor * q_v = named(heads_first(ctx0, Q, layer.attn_pos_bias_v), "enc_%d_attn_q_v", il);
    const size_t fs = sizeof(float);

    const int panel = parakeet_packed_panel_width();
    if (panel > 0 && d % panel == 0) {
        // On the packed kernels, which pack K, P and V per head as they go: no padded copies, and the
        // output lands with heads side by side, as the output projection takes it.
        ggml_tensor * content = named(parakeet_heads_mul_mat(ctx0, ggml_permute(ctx0, K, 0, 2, 1, 3), q_u, Tk),
                                      "enc_%d_attn_content_scores", il);  // Tk x T x H, keys past T zero
        // Of a query's R position scores the relative shift reads Tk: only those bands are computed.
        ggml_tensor * B = named(parakeet_heads_band_mul_mat(ctx0, ggml_permute(ctx0, P, 0, 2, 1, 3), q_v, Tk),
                                "enc_%d_attn_rel_pos", il);  // R x T x H, rows B->nb[1] apart
        // The relative shift below, on rows of B->nb[1].
        ggml_tensor * pos = ggml_view_3d(ctx0, B, Tk, T, H, B->nb[1] - fs, B->nb[2], (T - 1) * fs);
        named(pos, "enc_%d_attn_rel_pos_shifted_view", il);
        ggml_tensor * probs =
            named(parakeet_attention_softmax(ctx0, content, pos, mask, scale), "enc_%d_attn_probs", il);
        // Padded keys have probability 0: the sum over keys stops at T.
        ggml_tensor * probs_t = ggml_view_3d(ctx0, probs, T, T, H, probs->nb[1], probs->nb[2], 0);
        ggml_tensor * out = parakeet_heads_mul_mat(ctx0, ggml_permute(ctx0, V, 1, 2, 0, 3), probs_t, d, true);
        return named(out, "enc_%d_attn_inp", il);  // (d H) x T
    }

    // Tk - T zero keys, masked, so that the product with V, which sums over keys, runs tiled.
    ggml_tensor * Kp = ggml_pad(ctx0, ggml_permute(ctx0, K, 0, 2, 1, 3), 0, (int) (Tk - T), 0, 0);  // d x Tk x H
    ggml_tensor * content = ggml_mul_mat(ctx0, Kp, q_u);                                            // Tk x T_q x H
    named(content, "enc_%d_attn_content_scores", il);

    ggml_tensor * Pp = ggml_permute(ctx0, P, 0, 2, 1, 3);
    ggml_tensor * B = named(ggml_mul_mat(ctx0, Pp, q_v), "enc_%d_attn_rel_pos", il);  // R x T x H

    // Relative shift as a view: query q and key k meet at p = T - 1 - q + k, element q (R - 1) + T - 1 + k
    // of the head's scores; padded keys k < Tk <= R stay inside them.
    ggml_tensor * pos = ggml_view_3d(ctx0, B, Tk, T, H, (R - 1) * fs, B->nb[2], (T - 1) * fs);
    named(pos, "enc_%d_attn_rel_pos_shifted_view", il);

    ggml_tensor * scores = named(ggml_add(ctx0, content, pos), "enc_%d_attn_scores", il);
    ggml_tensor * probs = named(ggml_soft_max_ext(ctx0, scores, mask, scale, 0.0f), "enc_%d_attn_probs", il);

    ggml_tensor * v_cur = ggml_pad(ctx0, ggml_permute(ctx0, V, 1, 2, 0, 3), (int) (Tk - T), 0, 0, 0);  // Tk x d x H
    named(v_cur, "enc_%d_attn_v_cur", il);
    ggml_tensor * out = ggml_mul_mat(ctx0, v_cur, probs);  // d x T x H
    out = ggml_cont(ctx0, ggml_permute(ctx0, out, 0, 2, 1, 3));
    return named(ggml_reshape_2d(ctx0, out, d * H, T), "enc_%d_attn_inp", il);
}

// Attention of every query to keys q - 128 ... q + 128, in blocks of 256 queries; P is d x H x 257.
ggml_tensor * attention_windowed(ggml_context * ctx0, const parakeet_layer_encoder & layer, ggml_tensor * Q,
                                 ggml_tensor * K, ggml_tensor * V, ggml_tensor * P, ggml_tensor * mask,
                                 ggml_tensor * local_mask, int64_t d, int64_t H, int64_t T, float scale) {
    const int64_t n_blocks = (T + window_block - 1) / window_block;
    const int64_t T_pad = n_blocks * window_block;
    const int64_t L = std::max(T + 2 * window_half, window_keys * n_blocks);
    const size_t fs = sizeof(float);

    ggml_tensor * q_u = heads_first(ctx0, Q, layer.attn_pos_bias_u);  // d x T x H
    q_u = ggml_pad(ctx0, q_u, 0, (int) (T_pad - T), 0, 0);
    q_u = ggml_reshape_4d(ctx0, q_u, d, window_block, n_blocks, H);

    ggml_tensor * k_pad = ggml_cont(ctx0, ggml_permute(ctx0, K, 0, 2, 1, 3));  // d x T x H
    k_pad = ggml_pad_ext(ctx0, k_pad, 0, 0, (int) window_half, (int) (L - window_half - T), 0, 0, 0, 0);
    ggml_tensor * k_win = ggml_view_4d(ctx0, k_pad, d, window_keys, n_blocks, H, k_pad->nb[1],
                                       window_block * k_pad->nb[1], k_pad->nb[2], 0);

    // 512 x 256 per block; entry (w, r) pairs query r with window key w, so band position p = w - r
    // lies on the diagonals: rows of stride 513.
    ggml_tensor * block = ggml_mul_mat(ctx0, k_win, q_u);
    ggml_tensor * band = ggml_view_4d(ctx0, block, window_band, window_block, n_blocks, H, (window_keys + 1) * fs,
                                      block->nb[2], block->nb[3], 0);
    band = ggml_cont(ctx0, band);
    band = ggml_reshape_3d(ctx0, band, window_band, T_pad, H);
    band = ggml_view_3d(ctx0, band, window_band, T, H, band->nb[1], band->nb[2], 0);

    ggml_tensor * q_v = heads_first(ctx0, Q, layer.attn_pos_bias_v);
    ggml_tensor * pos = ggml_mul_mat(ctx0, ggml_permute(ctx0, P, 0, 2, 1, 3), q_v);

    ggml_tensor * scores = ggml_add(ctx0, pos, band);  // 257 x T x H
    ggml_tensor * probs = ggml_soft_max_ext(ctx0, scores, mask, scale, 0.0f);

    // Back into 512 x 256 blocks: 256 zero positions after each band row, then rows of stride 512.
    probs = ggml_pad(ctx0, probs, (int) (window_keys - window_band + 1), (int) (T_pad - T), 0, 0);  // 513 x T_pad x H
    probs = ggml_reshape_4d(ctx0, probs, window_keys + 1, window_block, n_blocks, H);
    probs = ggml_view_4d(ctx0, probs, window_keys, window_block, n_blocks, H, window_keys * fs, probs->nb[2],
                         probs->nb[3], 0);
    probs = ggml_mul(ctx0, probs, local_mask);

    ggml_tensor * v_pad = ggml_cont(ctx0, ggml_permute(ctx0, V, 1, 2, 0, 3));  // T x d x H
    v_pad = ggml_pad_ext(ctx0, v_pad, (int) window_half, (int) (L - window_half - T), 0, 0, 0, 0, 0, 0);
    ggml_tensor * v_win =
        ggml_view_4d(ctx0, v_pad, window_keys, d, n_blocks, H, v_pad->nb[1], window_block * fs, v_pad->nb[2], 0);

    ggml_tensor * out = ggml_mul_mat(ctx0, v_win, probs);  // d x 256 x blocks x H
    out = ggml_reshape_3d(ctx0, out, d, T_pad, H);
    out = ggml_view_3d(ctx0, out, d, T, H, out->nb[1], out->nb[2], 0);
    out = ggml_cont(ctx0, ggml_permute(ctx0, out, 0, 2, 1, 3));
    return ggml_reshape_2d(ctx0, out, d * H, T);
}

// out[t][c] = the depthwise convolution over time of x (channels fastest; (K - 1) / 2 zero frames
// on each side keep T frames), then the batch norm: ((v - mean) / sqrt(var)) w + b. Each thread
// takes a run of frames; one node instead of ggml's convolution (which runs on one thread for this
// layout) and the four operations of the norm. Where x is twice as wide as the output (on the vector
// kernels), it is instead the product before the gated linear unit (a, then the gates: 2D x T), whose
// frames are taken through a ring of K of them as the convolution reaches them, and the node ends
// with the SiLU: one pass instead of three over the frames.
void depthwise_time_batch_norm_op(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * x = dst->src[0];
    const bool glu_silu = x->ne[0] == 2 * dst->ne[0];
    const auto * w = (const float *) dst->src[1]->data;  // K x D, taps fastest
    const auto * mean = (const float *) dst->src[2]->data;
    const auto * var = (const float *) dst->src[3]->data;
    const auto * bn_w = (const float *) dst->src[4]->data;
    const auto * bn_b = (const float *) dst->src[5]->data;
    const int64_t D = dst->ne[0], T = dst->ne[1], K = dst->src[1]->ne[0], pad = (K - 1) / 2;
    const int64_t per = (T + nth - 1) / nth;
    const int64_t t0 = std::min(T, ith * per), t1 = std::min(T, t0 + per);
    if (t0 >= t1) {
        return;
    }
    // The taps with channels fastest, and the standard deviations of the norm.
    thread_local std::vector<float> taps, sd;
    taps.resize((size_t) (K * D));
    sd.resize((size_t) D);
    for (int64_t c = 0; c < D; ++c) {
        for (int64_t j = 0; j < K; ++j) {
            taps[(size_t) (j * D + c)] = w[c * K + j];
        }
        sd[(size_t) c] = std::sqrt(var[c]);
    }
    thread_local std::vector<float> acc, ring;
    acc.resize((size_t) D);
    ring.resize(glu_silu ? (size_t) (K * D) : 0);
    auto frame = [&](int64_t f) { return (const float *) ((const char *) x->data + f * x->nb[1]); };
    int64_t ready = std::max<int64_t>(0, t0 - pad);  // the first frame not yet in the ring
    for (int64_t t = t0; t < t1; ++t) {
        for (; glu_silu && ready < std::min(T, t + pad + 1); ++ready) {
            parakeet_glu_row(frame(ready), frame(ready) + D, ring.data() + ready % K * D, D);
        }
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int64_t j = std::max<int64_t>(0, pad - t); j < K && t + j - pad < T; ++j) {
            const int64_t f = t + j - pad;
            const float * in = glu_silu ? ring.data() + f % K * D : frame(f);
            const float * tap = taps.data() + j * D;
            for (int64_t c = 0; c < D; ++c) {
                acc[(size_t) c] += in[c] * tap[c];
            }
        }
        float * out = (float *) ((char *) dst->data + t * dst->nb[1]);
        for (int64_t c = 0; c < D; ++c) {
            out[c] = (acc[(size_t) c] - mean[c]) / sd[(size_t) c] * bn_w[c] + bn_b[c];
        }
        if (glu_silu) {
            parakeet_silu_row(out, out, D);
        }
    }
}

// Whether the convolution's taps and the norm's parameters are f32 rows the node reads as they are.
bool depthwise_direct(const parakeet_layer_encoder & layer, int64_t K, int64_t D) {
    bool direct = layer.conv_dw_w->type == GGML_TYPE_F32 && ggml_is_contiguous(layer.conv_dw_w) &&
                  layer.conv_dw_w->ne[0] == K && ggml_nelements(layer.conv_dw_w) == K * D;
    for (const ggml_tensor * p : {layer.conv_bn_mean, layer.conv_bn_var, layer.conv_bn_w, layer.conv_bn_b}) {
        direct = direct && p->type == GGML_TYPE_F32 && ggml_is_contiguous(p) && ggml_nelements(p) == D;
    }
    return direct;
}

ggml_tensor * depthwise_time_batch_norm(ggml_context * ctx0, const parakeet_layer_encoder & layer, ggml_tensor * x,
                                        int64_t K) {
    const int64_t D = x->ne[0], T = x->ne[1];
    if (depthwise_direct(layer, K, D) && x->nb[0] == sizeof(float)) {
        ggml_tensor * args[] = {
            x, layer.conv_dw_w, layer.conv_bn_mean, layer.conv_bn_var, layer.conv_bn_w, layer.conv_bn_b};
        return ggml_custom_4d(ctx0, GGML_TYPE_F32, D, T, 1, 1, args, 6, depthwise_time_batch_norm_op, GGML_N_TASKS_MAX,
                              nullptr);
    }
    // ggml's operators for any other layout of the parameters.
    ggml_tensor * w = ggml_cont_4d(ctx0, layer.conv_dw_w, K, 1, 1, D);
    ggml_tensor * y = depthwise_cwhn(ctx0, ggml_reshape_3d(ctx0, x, D, T, 1), w, 1, 1, (int) (K - 1) / 2, 0);
    y = ggml_reshape_2d(ctx0, y, D, T);
    y = ggml_sub(ctx0, y, layer.conv_bn_mean);
    y = ggml_div(ctx0, y, ggml_sqrt(ctx0, layer.conv_bn_var));
    return ggml_add(ctx0, ggml_mul(ctx0, y, layer.conv_bn_w), layer.conv_bn_b);
}

// The gated linear unit of y (2D x T), the convolution and its batch norm, then the SiLU.
ggml_tensor * glu_depthwise_time_silu(ggml_context * ctx0, const parakeet_layer_encoder & layer, ggml_tensor * y,
                                      int64_t K, int il) {
    const int64_t D = y->ne[0] / 2, T = y->ne[1];
    if (depthwise_direct(layer, K, D) && y->nb[0] == sizeof(float) && parakeet_packed_panel_width() > 0) {
        ggml_tensor * args[] = {
            y, layer.conv_dw_w, layer.conv_bn_mean, layer.conv_bn_var, layer.conv_bn_w, layer.conv_bn_b};
        return named(ggml_custom_4d(ctx0, GGML_TYPE_F32, D, T, 1, 1, args, 6, depthwise_time_batch_norm_op,
                                    GGML_N_TASKS_MAX, nullptr),
                     "enc_%d_conv_dw_bn", il);
    }
    ggml_tensor * a = ggml_view_2d(ctx0, y, D, T, y->nb[1], 0);
    ggml_tensor * g = ggml_view_2d(ctx0, y, D, T, y->nb[1], D * sizeof(float));
    y = named(ggml_mul(ctx0, a, ggml_sigmoid(ctx0, g)), "enc_%d_conv_glu", il);
    y = named(depthwise_time_batch_norm(ctx0, layer, y, K), "enc_%d_conv_dw_bn", il);
    return named(ggml_silu(ctx0, y), "enc_%d_conv_silu", il);
}

ggml_tensor * convolution_module(ggml_context * ctx0, const parakeet_model & model,
                                 const parakeet_layer_encoder & layer, ggml_tensor * x, int64_t K, float eps, int il) {
    ggml_tensor * residual = x;
    ggml_tensor * y = named(layer_norm(ctx0, x, layer.norm_conv_w, layer.norm_conv_b, eps), "enc_%d_norm_conv", il);

    y = named(linear(ctx0, model, layer.conv_pw1_w, y), "enc_%d_conv_pw1", il);  // 2D x T
    y = glu_depthwise_time_silu(ctx0, layer, y, K, il);
    return named(linear(ctx0, model, layer.conv_pw2_w, y, residual), "enc_%d_conv_res", il);
}

}  // namespace

void parakeet_pack_encoder_weights(parakeet_model & model) {
    std::vector<parakeet_product *> products;
    for (auto & entry : model.products) {
        products.push_back(&entry.second);
    }

    // A large model's weights take seconds to rewrite on one thread; each weight is its own job.
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (size_t i; (i = next++) < products.size();) {
            parakeet_product * p = products[i];
            ggml_tensor * w = p->tensor;
            const parakeet_product_finish & f = p->info->finish;
            const int64_t n_in = p->info->taps ? w->ne[0] * w->ne[1] * w->ne[2] : 0;
            // The bias is read straight from the weights' memory.
            const ggml_tensor * bias = f.bias ? model.*f.bias : nullptr;
            const int64_t n_out = n_in ? ggml_nelements(w) / n_in : w->ne[1];
            if (bias && (bias->type != GGML_TYPE_F32 || !bias->data || !ggml_is_contiguous(bias) ||
                         ggml_nelements(bias) != n_out)) {
                continue;
            }
            p->packed = parakeet_pack_weight(w, p->weight, 0, n_in);
            p->weight.scale = f.scale;
            p->weight.bias = bias ? (const float *) bias->data : nullptr;
            p->weight.act = f.act;
        }
    };
    const unsigned n_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    parakeet_parallel((int) n_threads, [&](int) { work(); });
}

int64_t parakeet_encoder_frames(int64_t n_mel_frames) {
    return stride2_len(stride2_len(stride2_len(n_mel_frames)));
}

ggml_cgraph * parakeet_build_graph_encode(parakeet_context & ctx, parakeet_state & state, int n_mel_frames) {
    const auto & model = ctx.model;
    const auto & hp = model.hparams;

    const int64_t N = n_mel_frames;
    const int64_t M = hp.n_mels;
    const int64_t D = hp.n_audio_state;
    const int64_t H = hp.n_audio_head;
    const int64_t d = D / H;
    const int64_t K = hp.n_conv_kernel;
    const float eps = hp.eps;
    const int64_t T = parakeet_encoder_frames(N);
    const bool windowed = T > full_attention_max_frames;
    const int64_t R = relative_positions(T, windowed);
    const float scale = (float) (1.0 / std::sqrt((double) d));

    parakeet_unset_scratch_weights(ctx);

    ggml_context_ptr graph_ctx = parakeet_graph_ctx(state.sched_encode);
    ggml_context * ctx0 = graph_ctx.get();
    ggml_cgraph * gf = ggml_new_graph_custom(ctx0, PARAKEET_MAX_NODES, false);

    ggml_tensor * mel = ggml_new_tensor_4d(ctx0, GGML_TYPE_F32, M, N, 1, 1);
    ggml_set_name(mel, "mel");
    ggml_set_input(mel);

    ggml_tensor * attn_mask = windowed ? ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, window_band, T)
                                       : ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, attention_keys(T), T);
    ggml_set_name(attn_mask, "attn_mask");
    ggml_set_input(attn_mask);

    ggml_tensor * local_mask = nullptr;
    if (windowed) {
        local_mask = ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, window_keys, window_block);
        ggml_set_name(local_mask, "local_mask");
        ggml_set_input(local_mask);
    }

    ggml_tensor * pos_freqs = ggml_new_tensor_1d(ctx0, GGML_TYPE_F32, D / 2);
    ggml_set_name(pos_freqs, "pos_freqs");
    ggml_set_input(pos_freqs);

    ggml_tensor * rel_positions = ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, 1, R);
    ggml_set_name(rel_positions, "rel_positions");
    ggml_set_input(rel_positions);

    ggml_tensor * cur = pre_encode_convolutions(ctx0, model, mel);  // C x M/8 x T

    // One vector per frame, channel by channel with frequency fastest.
    const int64_t C = cur->ne[0];
    const int64_t F = cur->ne[1];
    cur = ggml_cont(ctx0, ggml_permute(ctx0, cur, 1, 0, 2, 3));  // M/8 x C x T
    cur = ggml_reshape_2d(ctx0, cur, F * C, T);
    cur = linear(ctx0, model, model.enc_pre_out_w, cur);  // with its bias
    ggml_tensor * x = named(cur, "pre_enc_out");          // D x T

    // Element 2i of a position's embedding is sin(angle), element 2i + 1 cos(angle).
    ggml_tensor * angles = ggml_mul(ctx0, ggml_repeat_4d(ctx0, pos_freqs, D / 2, R, 1, 1), rel_positions);
    ggml_tensor * sins = ggml_reshape_3d(ctx0, ggml_sin(ctx0, angles), 1, D / 2, R);
    ggml_tensor * coss = ggml_reshape_3d(ctx0, ggml_cos(ctx0, angles), 1, D / 2, R);
    ggml_tensor * pos_emb = named(ggml_reshape_2d(ctx0, ggml_concat(ctx0, sins, coss, 0), D, R), "pos_emb");

    for (int il = 0; il < hp.n_audio_layer; ++il) {
        const auto & layer = model.layers_encoder[il];

        x = feed_forward(ctx0, model, x, layer.norm_ff1_w, layer.norm_ff1_b, layer.ff1_linear1_w, layer.ff1_linear2_w,
                         eps, il, true);

        {
            ggml_tensor * y = layer_norm(ctx0, x, layer.norm_attn_w, layer.norm_attn_b, eps);
            named(y, "enc_%d_attn_norm", il);
            ggml_tensor * Q = ggml_reshape_3d(ctx0, linear(ctx0, model, layer.attn_q_w, y), d, H, T);
            ggml_tensor * Kt = ggml_reshape_3d(ctx0, linear(ctx0, model, layer.attn_k_w, y), d, H, T);
            ggml_tensor * V = ggml_reshape_3d(ctx0, linear(ctx0, model, layer.attn_v_w, y), d, H, T);
            ggml_tensor * P = ggml_reshape_3d(ctx0, linear(ctx0, model, layer.attn_pos_w, pos_emb), d, H, R);

            ggml_tensor * att =
                windowed ? attention_windowed(ctx0, layer, Q, Kt, V, P, attn_mask, local_mask, d, H, T, scale)
                         : attention_full(ctx0, layer, Q, Kt, V, P, attn_mask, d, H, T, scale, il);
            x = named(linear(ctx0, model, layer.attn_out_w, att, x), "enc_%d_attn_res", il);
        }

        x = convolution_module(ctx0, model, layer, x, K, eps, il);

        x = feed_forward(ctx0, model, x, layer.norm_ff2_w, layer.norm_ff2_b, layer.ff2_linear1_w, layer.ff2_linear2_w,
                         eps, il, false);

        x = layer_norm(ctx0, x, layer.norm_out_w, layer.norm_out_b, eps);
    }

    ggml_set_name(x, "encoder_out");
    ggml_set_output(x);

    ggml_tensor * dst = ggml_view_2d(ctx0, state.enc_out, D, T, state.enc_out->nb[1], 0);
    ggml_build_forward_expand(gf, ggml_cpy(ctx0, x, dst));
    return gf;
}

bool parakeet_ensure_encode_sched(parakeet_context & ctx, parakeet_state & state, int n_mel_frames) {
    if (state.sched_encode.sched && state.n_mel_frames_sched == n_mel_frames) {
        return true;
    }

    state.sched_encode.sched.reset();
    state.n_mel_frames_sched = -1;

    const int64_t n_cols = parakeet_encoder_frames(n_mel_frames);
    if (!state.enc_out || state.enc_out->ne[1] < n_cols) {
        if (!parakeet_enc_state_init(ctx, state, n_cols)) {
            return false;
        }
    }

    if (!parakeet_sched_graph_init(state.sched_encode, parakeet_encode_backends(state),
                                   [&]() { return parakeet_build_graph_encode(ctx, state, n_mel_frames); })) {
        return false;
    }
    state.n_mel_frames_sched = n_mel_frames;
    return true;
}

bool parakeet_encode_internal(parakeet_context & ctx, parakeet_state & state, int mel_offset, int n_mel_frames,
                              int n_threads, ggml_abort_callback abort_callback, void * abort_callback_data) {
    const int64_t t_start_us = ggml_time_us();

    const auto & hp = ctx.model.hparams;
    const int64_t N = n_mel_frames;
    const int64_t M = hp.n_mels;
    const int64_t D = hp.n_audio_state;
    const int64_t T = parakeet_encoder_frames(N);
    const bool windowed = T > full_attention_max_frames;
    const int64_t R = relative_positions(T, windowed);

    ggml_backend_sched_t sched = state.sched_encode.sched.get();
    if (!sched || state.n_mel_frames_sched != n_mel_frames) {
        return false;
    }

    ggml_cgraph * gf = parakeet_build_graph_encode(ctx, state, n_mel_frames);
    if (!ggml_backend_sched_alloc_graph(sched, gf)) {
        return false;
    }

    {
        const auto & mel = state.mel;
        std::vector<float> inp((size_t) (M * N), 0.0f);
        const int64_t i0 = std::max<int64_t>(mel_offset, 0);
        const int64_t i1 = std::min<int64_t>((int64_t) mel_offset + N, mel.n_len);
        if (mel.n_mel == M) {
            for (int64_t i = i0; i < i1; ++i) {
                std::memcpy(inp.data() + (i - mel_offset) * M, mel.data.data() + i * M, M * sizeof(float));
            }
        }
        ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "mel"), inp.data(), 0, inp.size() * sizeof(float));
    }

    const int64_t S = hp.subsampling_factor;
    const int64_t m = (state.mel.n_len_org + S - 1) / S;
    {
        ggml_tensor * mask = ggml_graph_get_tensor(gf, "attn_mask");
        if (windowed) {
            std::vector<float> v((size_t) (window_band * T));
            for (int64_t q = 0; q < T; ++q) {
                for (int64_t p = 0; p < window_band; ++p) {
                    const int64_t k = q + p - window_half;
                    v[q * window_band + p] = (k >= 0 && k < m) ? 0.0f : -1e30f;
                }
            }
            ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));

            std::vector<float> lm((size_t) (window_keys * window_block));
            for (int64_t r = 0; r < window_block; ++r) {
                for (int64_t w = 0; w < window_keys; ++w) {
                    lm[r * window_keys + w] = (w - r >= 0 && w - r <= 2 * window_half) ? 1.0f : 0.0f;
                }
            }
            ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "local_mask"), lm.data(), 0, lm.size() * sizeof(float));
        } else {
            // Only keys are masked, so every query row is the same; the keys past T are padding.
            const int64_t Tk = attention_keys(T);
            std::vector<float> row((size_t) Tk);
            for (int64_t k = 0; k < Tk; ++k) {
                row[k] = k < m && k < T ? 0.0f : -1e30f;
            }
            for (int64_t q = 0; q < T; ++q) {
                ggml_backend_tensor_set(mask, row.data(), q * mask->nb[1], Tk * sizeof(float));
            }
        }
    }

    {
        std::vector<float> freqs((size_t) (D / 2));
        for (int64_t i = 0; i < D / 2; ++i) {
            freqs[i] = expf((float) (2 * i) * -9.2103405f / (float) D);
        }
        ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "pos_freqs"), freqs.data(), 0, freqs.size() * sizeof(float));

        std::vector<float> rel((size_t) R);
        for (int64_t p = 0; p < R; ++p) {
            rel[p] = (float) (windowed ? window_half - p : T - 1 - p);
        }
        ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "rel_positions"), rel.data(), 0, rel.size() * sizeof(float));
    }

    if (!parakeet_graph_compute(sched, gf, std::max(1, n_threads - state.n_cores_shared))) {
        return false;
    }

    state.n_enc_frames = (int32_t) T;
    state.t_encode_us += ggml_time_us() - t_start_us;
    state.n_encode++;

    if (abort_callback && abort_callback(abort_callback_data)) {
        return false;
    }
    return true;
}

namespace {

// The encoder graph the state's scheduler was last fitted to.
int parakeet_encode_public(parakeet_context * ctx, parakeet_state * state, int offset, int n_threads,
                           const char * func) {
    const bool ok = ctx && state && parakeet_guard(func, false, [&]() {
                        n_threads = parakeet_clamp_threads(n_threads);
                        parakeet_threads_scope threads(*state, n_threads);
                        return parakeet_encode_internal(*ctx, *state, offset, state->n_mel_frames_sched, n_threads,
                                                        nullptr, nullptr);
                    });
    if (!ok) {
        if (state) {
            parakeet_state_reset_scheds(*state);
        }
        PARAKEET_LOG_ERROR("%s: failed to eval\n", func);
        return PARAKEET_ERR_FAILED;
    }
    return PARAKEET_OK;
}

}  // namespace

int parakeet_encode_with_state(parakeet_context * ctx, parakeet_state * state, int offset, int n_threads) {
    return parakeet_encode_public(ctx, state, offset, n_threads, __func__);
}

int parakeet_encode(parakeet_context * ctx, int offset, int n_threads) {
    return parakeet_encode_public(ctx, ctx ? ctx->state : nullptr, offset, n_threads, __func__);
}
