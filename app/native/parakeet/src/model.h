// The model: its hyper-parameters and weight tensors, each described once in a table that the loader
// reads, checks, creates and logs from. tools/parakeet_format.py writes files in the same order.
#pragma once

#include "parakeet.h"

#include "ggml.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "packed-matmul.h"

// Every integer of the file's header, in file order: field, default before a file is read, and the
// largest (and standard) value the loader accepts; 0 leaves the value unchecked.
// clang-format off
#define PARAKEET_HPARAMS(X)                 \
    X(n_vocab,                8192, 8192)   \
    X(n_audio_ctx,               0, 5000)   \
    X(n_audio_state,          1024, 1024)   \
    X(n_audio_head,              8,    8)   \
    X(n_audio_layer,            24,   24)   \
    X(n_mels,                  128,  128)   \
    X(ftype,                     1,    0)   \
    X(n_fft,                   512,  512)   \
    X(subsampling_factor,        8,    8)   \
    X(n_subsampling_channels,  256,  256)   \
    X(n_conv_kernel,             9,    9)   \
    X(n_pred_dim,              640,  640)   \
    X(n_pred_layers,             2,    2)   \
    X(n_tdt_durations,           5,    5)   \
    X(n_max_tokens,             10,   10)
// clang-format on

struct parakeet_hparams {
#define PARAKEET_HPARAM_FIELD(name, def, max) int32_t name = def;
    PARAKEET_HPARAMS(PARAKEET_HPARAM_FIELD)
#undef PARAKEET_HPARAM_FIELD
    float eps = 1e-5f;  // not in the file
    int32_t arch = 1;   // 1: Parakeet TDT
};

struct parakeet_hparam_info {
    const char * name;
    int32_t parakeet_hparams::*field;
    int32_t max;
};

inline constexpr parakeet_hparam_info parakeet_hparam_table[] = {
#define PARAKEET_HPARAM_ROW(name, def, max) {#name, &parakeet_hparams::name, max},
    PARAKEET_HPARAMS(PARAKEET_HPARAM_ROW)
#undef PARAKEET_HPARAM_ROW
};

inline constexpr size_t PARAKEET_N_HPARAMS = std::size(parakeet_hparam_table);

struct parakeet_filters {
    int32_t n_mel = 0;
    int32_t n_bins = 0;

    std::vector<float> data;
};

// One Conformer layer's weights.
struct parakeet_layer_encoder {
    ggml_tensor * norm_ff1_w = nullptr;
    ggml_tensor * norm_ff1_b = nullptr;
    ggml_tensor * ff1_linear1_w = nullptr;
    ggml_tensor * ff1_linear2_w = nullptr;

    ggml_tensor * norm_conv_w = nullptr;
    ggml_tensor * norm_conv_b = nullptr;
    ggml_tensor * conv_pw1_w = nullptr;
    ggml_tensor * conv_dw_w = nullptr;
    ggml_tensor * conv_bn_w = nullptr;
    ggml_tensor * conv_bn_b = nullptr;
    ggml_tensor * conv_bn_mean = nullptr;
    ggml_tensor * conv_bn_var = nullptr;
    ggml_tensor * conv_bn_num_batches = nullptr;
    ggml_tensor * conv_pw2_w = nullptr;

    ggml_tensor * norm_attn_w = nullptr;
    ggml_tensor * norm_attn_b = nullptr;
    ggml_tensor * attn_pos_bias_u = nullptr;
    ggml_tensor * attn_pos_bias_v = nullptr;
    ggml_tensor * attn_q_w = nullptr;
    ggml_tensor * attn_k_w = nullptr;
    ggml_tensor * attn_v_w = nullptr;
    ggml_tensor * attn_out_w = nullptr;
    ggml_tensor * attn_pos_w = nullptr;

    ggml_tensor * norm_ff2_w = nullptr;
    ggml_tensor * norm_ff2_b = nullptr;
    ggml_tensor * ff2_linear1_w = nullptr;
    ggml_tensor * ff2_linear2_w = nullptr;

    ggml_tensor * norm_out_w = nullptr;
    ggml_tensor * norm_out_b = nullptr;
};

// One prediction-network LSTM layer.
struct parakeet_lstm_layer {
    ggml_tensor * weight_ih = nullptr;
    ggml_tensor * weight_hh = nullptr;
    ggml_tensor * bias_h = nullptr;
};

struct parakeet_tensor_info;

struct parakeet_product {
    ggml_tensor * tensor = nullptr;
    const parakeet_tensor_info * info = nullptr;  // the weight's row of the table
    bool packed = false;
    parakeet_packed_weight weight;  // when packed
};

struct parakeet_model {
    parakeet_filters filters;
    parakeet_hparams hparams;

    ggml_tensor * enc_pre_out_w = nullptr;
    ggml_tensor * enc_pre_out_b = nullptr;
    ggml_tensor * enc_pre_conv_0_w = nullptr;
    ggml_tensor * enc_pre_conv_0_b = nullptr;
    ggml_tensor * enc_pre_conv_2_w = nullptr;
    ggml_tensor * enc_pre_conv_2_b = nullptr;
    ggml_tensor * enc_pre_conv_3_w = nullptr;
    ggml_tensor * enc_pre_conv_3_b = nullptr;
    ggml_tensor * enc_pre_conv_5_w = nullptr;
    ggml_tensor * enc_pre_conv_5_b = nullptr;
    ggml_tensor * enc_pre_conv_6_w = nullptr;
    ggml_tensor * enc_pre_conv_6_b = nullptr;

    std::vector<parakeet_layer_encoder> layers_encoder;

    ggml_tensor * pred_embed_w = nullptr;
    std::vector<parakeet_lstm_layer> layers_pred;

    ggml_tensor * joint_pred_w = nullptr;
    ggml_tensor * joint_pred_b = nullptr;
    ggml_tensor * joint_enc_w = nullptr;
    ggml_tensor * joint_enc_b = nullptr;
    ggml_tensor * joint_net_w = nullptr;
    ggml_tensor * joint_net_b = nullptr;

    // Duration in encoder frames of each duration output; every value fits int32 (checked at load).
    std::vector<int32_t> tdt_durations;

    // One context per buffer type; buffers are absent for a model without tensor records.
    std::vector<ggml_context_ptr> ctxs;
    std::vector<ggml_backend_buffer_ptr> buffers;

    int n_loaded = 0;
    std::map<std::string, ggml_tensor *> tensors;

    // The encoder's weight products, by weight, from the table's rows marked packed; a weight packed
    // for parakeet_packed_mul_mat no longer has ggml's row layout.
    std::unordered_map<const ggml_tensor *, parakeet_product> products;
};

// A weight's type: the model's weight type W, Q (W, unless W is a block type whose block size does not
// divide n_pred_dim: then f32), or a fixed one.
enum class parakeet_weight_type { w, q, f32, i32 };

// A dimension of a weight, in the hyper-parameters' symbols: D n_audio_state, H n_audio_head,
// C n_subsampling_channels, M n_mels, S subsampling_factor, K n_conv_kernel, P n_pred_dim, V n_vocab,
// T n_tdt_durations.
enum parakeet_dim : uint8_t {
    PARAKEET_DIM_1 = 0,
    PARAKEET_DIM_3,
    PARAKEET_DIM_D,
    PARAKEET_DIM_2D,
    PARAKEET_DIM_4D,
    PARAKEET_DIM_D_OVER_H,
    PARAKEET_DIM_H,
    PARAKEET_DIM_C,
    PARAKEET_DIM_C_M_OVER_S,
    PARAKEET_DIM_K,
    PARAKEET_DIM_P,
    PARAKEET_DIM_4P,
    PARAKEET_DIM_V_1,
    PARAKEET_DIM_V_1_T,
};

// What follows an encoder weight's product, which the packed kernels do before they store:
// act(scale (w y) + bias), then the layer's input added when residual.
struct parakeet_product_finish {
    float scale = 1.0f;
    ggml_tensor * parakeet_model::*bias = nullptr;
    parakeet_packed_act act = PARAKEET_PACKED_NONE;
    bool residual = false;
};

// One weight of the file. Exactly one slot is set: a weight of the model, of every encoder layer or of
// every prediction layer ("%d" in the names is then the layer).
struct parakeet_tensor_info {
    const char * name;        // in the file
    const char * short_name;  // in the graphs, or null
    ggml_op op;               // the operation it feeds, which decides its buffer
    parakeet_weight_type type;
    std::array<parakeet_dim, 4> shape;  // innermost first
    ggml_tensor * parakeet_model::*model_slot = nullptr;
    ggml_tensor * parakeet_layer_encoder::*encoder_slot = nullptr;
    ggml_tensor * parakeet_lstm_layer::*prediction_slot = nullptr;
    // Packed at load for parakeet_packed_mul_mat where the kernels take its type; then finish is what
    // follows its products, and taps says it is a convolution kernel whose products take its taps times
    // input channels per output.
    bool packed = false;
    bool taps = false;
    parakeet_product_finish finish;
};

namespace parakeet_tables {

constexpr parakeet_tensor_info model_weight(const char * name, const char * short_name, ggml_op op,
                                            parakeet_weight_type type, std::array<parakeet_dim, 4> shape,
                                            ggml_tensor * parakeet_model::*slot) {
    parakeet_tensor_info t{name, short_name, op, type, shape, nullptr, nullptr, nullptr, false, false, {}};
    t.model_slot = slot;
    return t;
}

constexpr parakeet_tensor_info encoder_weight(const char * name, const char * short_name, ggml_op op,
                                              parakeet_weight_type type, std::array<parakeet_dim, 4> shape,
                                              ggml_tensor * parakeet_layer_encoder::*slot) {
    parakeet_tensor_info t{name, short_name, op, type, shape, nullptr, nullptr, nullptr, false, false, {}};
    t.encoder_slot = slot;
    return t;
}

constexpr parakeet_tensor_info prediction_weight(const char * name, const char * short_name, ggml_op op,
                                                 parakeet_weight_type type, std::array<parakeet_dim, 4> shape,
                                                 ggml_tensor * parakeet_lstm_layer::*slot) {
    parakeet_tensor_info t{name, short_name, op, type, shape, nullptr, nullptr, nullptr, false, false, {}};
    t.prediction_slot = slot;
    return t;
}

constexpr parakeet_tensor_info packed(parakeet_tensor_info t, parakeet_product_finish finish = {}, bool taps = false) {
    t.packed = true;
    t.finish = finish;
    t.taps = taps;
    return t;
}

using M = parakeet_model;
using E = parakeet_layer_encoder;
using L = parakeet_lstm_layer;
constexpr auto W = parakeet_weight_type::w;
constexpr auto Q = parakeet_weight_type::q;
constexpr auto F32 = parakeet_weight_type::f32;
constexpr auto I32 = parakeet_weight_type::i32;
constexpr auto D = PARAKEET_DIM_D, D2 = PARAKEET_DIM_2D, D4 = PARAKEET_DIM_4D, DH = PARAKEET_DIM_D_OVER_H,
               H = PARAKEET_DIM_H, C = PARAKEET_DIM_C, CMS = PARAKEET_DIM_C_M_OVER_S, K = PARAKEET_DIM_K,
               P = PARAKEET_DIM_P, P4 = PARAKEET_DIM_4P, V1 = PARAKEET_DIM_V_1, V1T = PARAKEET_DIM_V_1_T,
               N1 = PARAKEET_DIM_1, N3 = PARAKEET_DIM_3;
constexpr parakeet_product_finish SILU{1.0f, nullptr, PARAKEET_PACKED_SILU};
constexpr parakeet_product_finish RESIDUAL{1.0f, nullptr, PARAKEET_PACKED_NONE, true};
constexpr parakeet_product_finish HALF_RESIDUAL{0.5f, nullptr, PARAKEET_PACKED_NONE, true};  // the Macaron half step
constexpr parakeet_product_finish relu(ggml_tensor * parakeet_model::*bias) {
    return {1.0f, bias, PARAKEET_PACKED_RELU};
}

// In creation order; consecutive per-layer rows are created layer by layer.
// clang-format off
inline constexpr parakeet_tensor_info tensors[] = {
    packed(model_weight("encoder.pre_encode.out.weight",    "enc_pre_out_w",    GGML_OP_MUL_MAT, W,   {CMS, D},         &M::enc_pre_out_w), {1.0f, &M::enc_pre_out_b}),
    model_weight("encoder.pre_encode.out.bias",      "enc_pre_out_b",    GGML_OP_ADD,     F32, {D},              &M::enc_pre_out_b),
    packed(model_weight("encoder.pre_encode.conv.0.weight", "enc_pre_conv_0_w", GGML_OP_IM2COL,  F32, {N3, N3, N1, C},  &M::enc_pre_conv_0_w), relu(&M::enc_pre_conv_0_b), true),
    model_weight("encoder.pre_encode.conv.0.bias",   "enc_pre_conv_0_b", GGML_OP_ADD,     F32, {N1, N1, C, N1},  &M::enc_pre_conv_0_b),
    model_weight("encoder.pre_encode.conv.2.weight", "enc_pre_conv_2_w", GGML_OP_IM2COL,  F32, {N3, N3, N1, C},  &M::enc_pre_conv_2_w),
    model_weight("encoder.pre_encode.conv.2.bias",   "enc_pre_conv_2_b", GGML_OP_ADD,     F32, {N1, N1, C, N1},  &M::enc_pre_conv_2_b),
    packed(model_weight("encoder.pre_encode.conv.3.weight", "enc_pre_conv_3_w", GGML_OP_IM2COL,  F32, {N1, N1, C, C},   &M::enc_pre_conv_3_w), relu(&M::enc_pre_conv_3_b), true),
    model_weight("encoder.pre_encode.conv.3.bias",   "enc_pre_conv_3_b", GGML_OP_ADD,     F32, {N1, N1, C, N1},  &M::enc_pre_conv_3_b),
    model_weight("encoder.pre_encode.conv.5.weight", "enc_pre_conv_5_w", GGML_OP_IM2COL,  F32, {N3, N3, N1, C},  &M::enc_pre_conv_5_w),
    model_weight("encoder.pre_encode.conv.5.bias",   "enc_pre_conv_5_b", GGML_OP_ADD,     F32, {N1, N1, C, N1},  &M::enc_pre_conv_5_b),
    packed(model_weight("encoder.pre_encode.conv.6.weight", "enc_pre_conv_6_w", GGML_OP_IM2COL,  F32, {N1, N1, C, C},   &M::enc_pre_conv_6_w), relu(&M::enc_pre_conv_6_b), true),
    model_weight("encoder.pre_encode.conv.6.bias",   "enc_pre_conv_6_b", GGML_OP_ADD,     F32, {N1, N1, C, N1},  &M::enc_pre_conv_6_b),

    encoder_weight("encoder.layers.%d.norm_feed_forward1.weight",             nullptr,                GGML_OP_MUL,     F32, {D},      &E::norm_ff1_w),
    encoder_weight("encoder.layers.%d.norm_feed_forward1.bias",               nullptr,                GGML_OP_ADD,     F32, {D},      &E::norm_ff1_b),
    packed(encoder_weight("encoder.layers.%d.feed_forward1.linear1.weight",          "enc_%d_ff1_linear1_w", GGML_OP_MUL_MAT, W,   {D, D4},  &E::ff1_linear1_w), SILU),
    packed(encoder_weight("encoder.layers.%d.feed_forward1.linear2.weight",          "enc_%d_ff1_linear2_w", GGML_OP_MUL_MAT, W,   {D4, D},  &E::ff1_linear2_w), HALF_RESIDUAL),
    encoder_weight("encoder.layers.%d.norm_conv.weight",                      "enc_%d_norm_conv_w",   GGML_OP_MUL,     F32, {D},      &E::norm_conv_w),
    encoder_weight("encoder.layers.%d.norm_conv.bias",                        "enc_%d_norm_conv_b",   GGML_OP_ADD,     F32, {D},      &E::norm_conv_b),
    packed(encoder_weight("encoder.layers.%d.conv.pointwise_conv1.weight",           "enc_%d_conv_pw1_w",    GGML_OP_IM2COL,  W,   {D, D2},  &E::conv_pw1_w)),
    encoder_weight("encoder.layers.%d.conv.depthwise_conv.weight",            "enc_%d_conv_dw_w",     GGML_OP_IM2COL,  F32, {K, D},   &E::conv_dw_w),
    encoder_weight("encoder.layers.%d.conv.batch_norm.weight",                "enc_%d_conv_bn_w",     GGML_OP_MUL,     F32, {D},      &E::conv_bn_w),
    encoder_weight("encoder.layers.%d.conv.batch_norm.bias",                  "enc_%d_conv_bn_b",     GGML_OP_ADD,     F32, {D},      &E::conv_bn_b),
    encoder_weight("encoder.layers.%d.conv.batch_norm.running_mean",          nullptr,                GGML_OP_SUB,     F32, {D},      &E::conv_bn_mean),
    encoder_weight("encoder.layers.%d.conv.batch_norm.running_var",           "enc_%d_conv_bn_var",   GGML_OP_DIV,     F32, {D},      &E::conv_bn_var),
    encoder_weight("encoder.layers.%d.conv.batch_norm.num_batches_tracked",   nullptr,                GGML_OP_NONE,    I32, {N1},     &E::conv_bn_num_batches),
    packed(encoder_weight("encoder.layers.%d.conv.pointwise_conv2.weight",           "enc_%d_conv_pw2_w",    GGML_OP_IM2COL,  W,   {D, D},   &E::conv_pw2_w), RESIDUAL),
    encoder_weight("encoder.layers.%d.norm_self_att.weight",                  nullptr,                GGML_OP_MUL,     F32, {D},      &E::norm_attn_w),
    encoder_weight("encoder.layers.%d.norm_self_att.bias",                    nullptr,                GGML_OP_ADD,     F32, {D},      &E::norm_attn_b),
    encoder_weight("encoder.layers.%d.self_attn.pos_bias_u",                  nullptr,                GGML_OP_ADD,     F32, {DH, H},  &E::attn_pos_bias_u),
    encoder_weight("encoder.layers.%d.self_attn.pos_bias_v",                  nullptr,                GGML_OP_ADD,     F32, {DH, H},  &E::attn_pos_bias_v),
    packed(encoder_weight("encoder.layers.%d.self_attn.linear_q.weight",             nullptr,                GGML_OP_MUL_MAT, W,   {D, D},   &E::attn_q_w)),
    packed(encoder_weight("encoder.layers.%d.self_attn.linear_k.weight",             nullptr,                GGML_OP_MUL_MAT, W,   {D, D},   &E::attn_k_w)),
    packed(encoder_weight("encoder.layers.%d.self_attn.linear_v.weight",             nullptr,                GGML_OP_MUL_MAT, W,   {D, D},   &E::attn_v_w)),
    packed(encoder_weight("encoder.layers.%d.self_attn.linear_out.weight",           nullptr,                GGML_OP_MUL_MAT, W,   {D, D},   &E::attn_out_w), RESIDUAL),
    packed(encoder_weight("encoder.layers.%d.self_attn.linear_pos.weight",           "enc_%d_attn_pos_w",    GGML_OP_MUL_MAT, W,   {D, D},   &E::attn_pos_w)),
    encoder_weight("encoder.layers.%d.norm_feed_forward2.weight",             nullptr,                GGML_OP_MUL,     F32, {D},      &E::norm_ff2_w),
    encoder_weight("encoder.layers.%d.norm_feed_forward2.bias",               nullptr,                GGML_OP_ADD,     F32, {D},      &E::norm_ff2_b),
    packed(encoder_weight("encoder.layers.%d.feed_forward2.linear1.weight",          nullptr,                GGML_OP_MUL_MAT, W,   {D, D4},  &E::ff2_linear1_w), SILU),
    packed(encoder_weight("encoder.layers.%d.feed_forward2.linear2.weight",          nullptr,                GGML_OP_MUL_MAT, W,   {D4, D},  &E::ff2_linear2_w), HALF_RESIDUAL),
    encoder_weight("encoder.layers.%d.norm_out.weight",                       nullptr,                GGML_OP_MUL,     F32, {D},      &E::norm_out_w),
    encoder_weight("encoder.layers.%d.norm_out.bias",                         nullptr,                GGML_OP_ADD,     F32, {D},      &E::norm_out_b),

    model_weight("decoder.prediction.embed.weight", nullptr, GGML_OP_GET_ROWS, Q, {P, V1}, &M::pred_embed_w),

    prediction_weight("decoder.prediction.dec_rnn.lstm.weight_ih_l%d", "pred_%d_ih_w", GGML_OP_MUL_MAT, Q,   {P, P4}, &L::weight_ih),
    prediction_weight("decoder.prediction.dec_rnn.lstm.weight_hh_l%d", "pred_%d_hh_w", GGML_OP_MUL_MAT, Q,   {P, P4}, &L::weight_hh),
    prediction_weight("decoder.prediction.dec_rnn.lstm.bias_h_l%d",    "pred_%d_b_h",  GGML_OP_ADD,     F32, {P4},    &L::bias_h),

    model_weight("joint.pred.weight",        "pred_w", GGML_OP_MUL_MAT, Q,   {P, P},   &M::joint_pred_w),
    model_weight("joint.pred.bias",          "pred_b", GGML_OP_ADD,     F32, {P},      &M::joint_pred_b),
    model_weight("joint.enc.weight",         "enc_w",  GGML_OP_MUL_MAT, W,   {D, P},   &M::joint_enc_w),
    model_weight("joint.enc.bias",           "enc_b",  GGML_OP_ADD,     F32, {P},      &M::joint_enc_b),
    model_weight("joint.joint_net.2.weight", "net_w",  GGML_OP_MUL_MAT, Q,   {P, V1T}, &M::joint_net_w),
    model_weight("joint.joint_net.2.bias",   "net_b",  GGML_OP_ADD,     F32, {V1T},    &M::joint_net_b),
};
// clang-format on

}  // namespace parakeet_tables

// Function name of every message the loading steps log.
inline constexpr const char * PARAKEET_LOAD_FUNC = "parakeet_model_load";

struct parakeet_context;

// The weight type of a file's ftype (mod 1000); GGML_TYPE_COUNT when ggml has none.
ggml_type parakeet_ftype_to_type(int32_t ftype);

// The type the loader gives a weight of the table in a model whose weight type is wtype.
ggml_type parakeet_weight_ggml_type(parakeet_weight_type type, ggml_type wtype, const parakeet_hparams & hp);

// Whether every weight of type W has rows of whole wtype blocks, as the loader requires.
bool parakeet_weight_rows_fit(const parakeet_hparams & hp, ggml_type wtype);

// Every weight of a model of these hyper-parameters, in creation order: f(info, layer, name in the
// file), layer -1 for a weight that occurs once.
void parakeet_for_each_weight(const parakeet_hparams & hp,
                              const std::function<void(const parakeet_tensor_info &, int, const std::string &)> & f);

// Takes each tensor record's data in place of the weights' memory, for tools that rewrite a model:
// the record's name in the file and its number of dimensions, the weight it fills (its type and
// shape; no memory is given to the weights) and its ggml_nbytes(weight) bytes. false stops the load.
using parakeet_tensor_sink =
    std::function<bool(const std::string & name, int32_t n_dims, const ggml_tensor & weight, const void * data)>;

// Reads a model into the context (model-loader.cpp). size_hint is the byte count the reader holds, or
// -1 when unknown; when known it bounds every count and length read from the file.
bool parakeet_model_load(parakeet_model_loader * loader, parakeet_context & ctx, int64_t size_hint = -1,
                         const parakeet_tensor_sink & sink = {});
