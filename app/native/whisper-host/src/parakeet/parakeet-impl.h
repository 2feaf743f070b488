#pragma once

#include "parakeet.h"

#include "ggml.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#ifdef __GNUC__
#define PARAKEET_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#define PARAKEET_ATTRIBUTE_FORMAT(...)
#endif

PARAKEET_ATTRIBUTE_FORMAT(2, 3)
void parakeet_log_internal(ggml_log_level level, const char * format, ...);

#define PARAKEET_LOG_ERROR(...) parakeet_log_internal(GGML_LOG_LEVEL_ERROR, __VA_ARGS__)
#define PARAKEET_LOG_WARN(...)  parakeet_log_internal(GGML_LOG_LEVEL_WARN , __VA_ARGS__)
#define PARAKEET_LOG_INFO(...)  parakeet_log_internal(GGML_LOG_LEVEL_INFO , __VA_ARGS__)
#define PARAKEET_LOG_DEBUG(...) parakeet_log_internal(GGML_LOG_LEVEL_DEBUG, __VA_ARGS__)

// Routes ggml's own messages to the engine's callback.
void parakeet_log_route_ggml();

PARAKEET_ATTRIBUTE_FORMAT(1, 2)
std::string parakeet_format(const char * fmt, ...);

#define PARAKEET_MAX_NODES 8192

enum parakeet_hparam {
    PARAKEET_HPARAM_N_VOCAB = 0,
    PARAKEET_HPARAM_N_AUDIO_CTX,
    PARAKEET_HPARAM_N_AUDIO_STATE,
    PARAKEET_HPARAM_N_AUDIO_HEAD,
    PARAKEET_HPARAM_N_AUDIO_LAYER,
    PARAKEET_HPARAM_N_MELS,
    PARAKEET_HPARAM_N_FFT,
    PARAKEET_HPARAM_SUBSAMPLING_FACTOR,
    PARAKEET_HPARAM_N_SUBSAMPLING_CHANNELS,
    PARAKEET_HPARAM_N_CONV_KERNEL,
    PARAKEET_HPARAM_N_PRED_DIM,
    PARAKEET_HPARAM_N_PRED_LAYERS,
    PARAKEET_HPARAM_N_TDT_DURATIONS,
    PARAKEET_HPARAM_N_MAX_TOKENS,
    PARAKEET_HPARAM_COUNT,
};

struct parakeet_hparams {
    int32_t n_vocab                = 8192;
    int32_t n_audio_ctx            = 0;
    int32_t n_audio_state          = 1024;
    int32_t n_audio_head           = 8;
    int32_t n_audio_layer          = 24;
    int32_t n_mels                 = 128;
    int32_t ftype                  = 1;
    int32_t n_fft                  = 512;
    float   eps                    = 1e-5f;
    int32_t subsampling_factor     = 8;
    int32_t n_subsampling_channels = 256;
    int32_t n_conv_kernel          = 9;
    int32_t n_pred_dim             = 640;
    int32_t n_pred_layers          = 2;
    int32_t n_tdt_durations        = 5;
    int32_t n_max_tokens           = 10;
    int32_t arch                   = 1;
};

struct parakeet_filters {
    int32_t n_mel  = 0;
    int32_t n_bins = 0;

    std::vector<float> data;
};

enum parakeet_tensor {
    PARAKEET_TENSOR_ENC_PRE_OUT_W = 0,
    PARAKEET_TENSOR_ENC_PRE_OUT_B,
    PARAKEET_TENSOR_ENC_PRE_CONV_0_W,
    PARAKEET_TENSOR_ENC_PRE_CONV_0_B,
    PARAKEET_TENSOR_ENC_PRE_CONV_2_W,
    PARAKEET_TENSOR_ENC_PRE_CONV_2_B,
    PARAKEET_TENSOR_ENC_PRE_CONV_3_W,
    PARAKEET_TENSOR_ENC_PRE_CONV_3_B,
    PARAKEET_TENSOR_ENC_PRE_CONV_5_W,
    PARAKEET_TENSOR_ENC_PRE_CONV_5_B,
    PARAKEET_TENSOR_ENC_PRE_CONV_6_W,
    PARAKEET_TENSOR_ENC_PRE_CONV_6_B,
    PARAKEET_TENSOR_ENC_NORM_FF1_W,
    PARAKEET_TENSOR_ENC_NORM_FF1_B,
    PARAKEET_TENSOR_ENC_FF1_LINEAR1_W,
    PARAKEET_TENSOR_ENC_FF1_LINEAR2_W,
    PARAKEET_TENSOR_ENC_NORM_CONV_W,
    PARAKEET_TENSOR_ENC_NORM_CONV_B,
    PARAKEET_TENSOR_ENC_CONV_PW1_W,
    PARAKEET_TENSOR_ENC_CONV_DW_W,
    PARAKEET_TENSOR_ENC_CONV_BN_W,
    PARAKEET_TENSOR_ENC_CONV_BN_B,
    PARAKEET_TENSOR_ENC_CONV_BN_MEAN,
    PARAKEET_TENSOR_ENC_CONV_BN_VAR,
    PARAKEET_TENSOR_ENC_CONV_BN_NUM_BATCHES,
    PARAKEET_TENSOR_ENC_CONV_PW2_W,
    PARAKEET_TENSOR_ENC_NORM_ATTN_W,
    PARAKEET_TENSOR_ENC_NORM_ATTN_B,
    PARAKEET_TENSOR_ENC_ATTN_POS_BIAS_U,
    PARAKEET_TENSOR_ENC_ATTN_POS_BIAS_V,
    PARAKEET_TENSOR_ENC_ATTN_Q_W,
    PARAKEET_TENSOR_ENC_ATTN_K_W,
    PARAKEET_TENSOR_ENC_ATTN_V_W,
    PARAKEET_TENSOR_ENC_ATTN_OUT_W,
    PARAKEET_TENSOR_ENC_ATTN_POS_W,
    PARAKEET_TENSOR_ENC_NORM_FF2_W,
    PARAKEET_TENSOR_ENC_NORM_FF2_B,
    PARAKEET_TENSOR_ENC_FF2_LINEAR1_W,
    PARAKEET_TENSOR_ENC_FF2_LINEAR2_W,
    PARAKEET_TENSOR_ENC_NORM_OUT_W,
    PARAKEET_TENSOR_ENC_NORM_OUT_B,
    PARAKEET_TENSOR_PRED_EMBED_W,
    PARAKEET_TENSOR_PRED_LSTM_IH_W,
    PARAKEET_TENSOR_PRED_LSTM_HH_W,
    PARAKEET_TENSOR_PRED_LSTM_B_H,
    PARAKEET_TENSOR_JOINT_PRED_W,
    PARAKEET_TENSOR_JOINT_PRED_B,
    PARAKEET_TENSOR_JOINT_ENC_W,
    PARAKEET_TENSOR_JOINT_ENC_B,
    PARAKEET_TENSOR_JOINT_NET_W,
    PARAKEET_TENSOR_JOINT_NET_B,
    PARAKEET_TENSOR_COUNT,
};

// One Conformer layer's weights (ids 12 to 40 of the file's tensor table).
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

// One prediction-network LSTM layer (ids 42 to 44).
struct parakeet_lsmt_layer {
    ggml_tensor * weight_ih = nullptr;
    ggml_tensor * weight_hh = nullptr;
    ggml_tensor * bias_h = nullptr;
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
    std::vector<parakeet_lsmt_layer> layers_pred;

    ggml_tensor * joint_pred_w = nullptr;
    ggml_tensor * joint_pred_b = nullptr;
    ggml_tensor * joint_enc_w = nullptr;
    ggml_tensor * joint_enc_b = nullptr;
    ggml_tensor * joint_net_w = nullptr;
    ggml_tensor * joint_net_b = nullptr;

    // Duration in encoder frames of each duration output; every value fits int32 (checked at load).
    std::vector<int32_t> tdt_durations;

    std::vector<ggml_context *> ctxs;
    std::vector<ggml_backend_buffer_t> buffers;

    int n_loaded = 0;
    std::map<std::string, ggml_tensor *> tensors;
};

struct parakeet_vocab {
    int32_t n_vocab = 8192;
    size_t max_token_len = 0;

    std::map<std::string, int32_t> token_to_id;
    std::map<int32_t, std::string> id_to_token;

    int32_t token_unk = 0;
    int32_t token_bos = 0;
    int32_t token_blank = 0;
    int32_t token_eos = 0;
};

// U+2581, the word-boundary marker of the pieces.
extern const std::string parakeet_word_marker;

// The piece of id, or an empty string for an id without one (never inserts into the vocabulary).
const std::string & parakeet_vocab_piece(const parakeet_vocab & vocab, int32_t id);

std::string sentencepiece_piece_to_text(const std::string & piece, bool is_first);
bool parakeet_is_special_piece(const std::string & piece);

struct parakeet_mel {
    int32_t n_len = 0;
    int32_t n_len_org = 0;
    int32_t n_mel = 0;

    std::vector<float> data;
};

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

struct mel_worker_params {
    int ith;
    int n_window;
    int n_padded;
    int n_fft;
    int hop;
    int n_threads;
};

struct parakeet_segment {
    int64_t t0 = 0;
    int64_t t1 = 0;

    std::string text;

    std::vector<parakeet_token_data> tokens;
};

// Decoding uses one entry at a time; sized for n_audio_ctx entries.
struct parakeet_batch {
    int32_t n_tokens = 0;

    std::vector<parakeet_token> token;
    std::vector<int32_t> i_time;
    std::vector<int32_t> pos;
    std::vector<int32_t> n_seq_id;
    std::vector<int32_t> seq_id;
    std::vector<int8_t> logits;
};

void parakeet_batch_init(parakeet_batch & batch, int32_t n_tokens);

struct parakeet_sched {
    ggml_backend_sched_t sched = nullptr;

    std::vector<uint8_t> meta;
};

struct parakeet_lstm_state_layer {
    ggml_tensor * h_state = nullptr;
    ggml_tensor * c_state = nullptr;
};

struct parakeet_state {
    int64_t t_sample_us = 0;
    int64_t t_encode_us = 0;
    int64_t t_decode_us = 0;
    int64_t t_predict_us = 0;
    int64_t t_predict_build_us = 0;
    int64_t t_predict_alloc_us = 0;
    int64_t t_predict_compute_us = 0;
    int64_t t_mel_us = 0;

    int32_t n_sample = 0;
    int32_t n_encode = 0;
    int32_t n_decode = 0;
    int32_t n_predict = 0;
    int32_t n_fail_p = 0;
    int32_t n_fail_h = 0;

    parakeet_mel mel;

    parakeet_batch batch;

    // Encoder frames (T) produced by the last encoding.
    int32_t n_enc_frames = 0;

    std::vector<ggml_backend_t> backends;

    parakeet_sched sched_encode;
    parakeet_sched sched_decode;

    // n_audio_state x encoder frames, f32; only ever grows.
    ggml_context * enc_out_ctx = nullptr;
    ggml_backend_buffer_t enc_out_buffer = nullptr;
    ggml_tensor * enc_out = nullptr;

    // n_pred_dim, f32: joint.pred projection of the last token fed.
    ggml_context * pred_ctx = nullptr;
    ggml_backend_buffer_t pred_buffer = nullptr;
    ggml_tensor * pred_out = nullptr;

    std::vector<float> logits;

    std::vector<parakeet_segment> result_all;
    std::vector<parakeet_token> history;
    std::vector<parakeet_token_data> token_data;

    // Mel frames the next encoder graph is built for (below 1: n_audio_ctx),
    // and the mel frames the encoder scheduler was built for (-1: none).
    int32_t n_mel_frames_graph = 0;
    int32_t n_mel_frames_sched = -1;

    ggml_context * lstm_ctx = nullptr;
    ggml_backend_buffer_t lstm_buffer = nullptr;
    std::vector<parakeet_lstm_state_layer> lstm_state;

    // Backs parakeet_get_timings on the default state.
    parakeet_timings timings_out = {};
};

struct parakeet_context {
    int64_t t_load_us = 0;
    int64_t t_start_us = 0;

    ggml_type wtype = GGML_TYPE_F16;
    ggml_type itype = GGML_TYPE_F16;

    parakeet_context_params params = {};

    parakeet_model model;
    parakeet_vocab vocab;

    parakeet_state * state = nullptr;

    parakeet_mel_cache mel_cache;
    std::vector<float> window;

    std::string path_model;
};

// Loader (model-loader.cpp). size_hint is the byte count the reader holds, or -1 when unknown;
// when known it bounds every count and length read from the file.
bool parakeet_model_load(parakeet_model_loader * loader, parakeet_context & ctx, int64_t size_hint = -1);
parakeet_context * parakeet_init_with_params_no_state_sized(parakeet_model_loader * loader, parakeet_context_params params, int64_t size_hint);

// Schedulers and computation (parakeet.cpp).
bool parakeet_sched_graph_init(parakeet_sched & allocr, std::vector<ggml_backend_t> backends, std::function<ggml_cgraph *()> && get_graph);
void parakeet_sched_free(parakeet_sched & allocr);
size_t parakeet_sched_size(const parakeet_sched & allocr);
bool ggml_graph_compute_helper(ggml_backend_sched_t sched, ggml_cgraph * graph, int n_threads, bool sched_reset = true);

// A caller's thread count brought into 1 .. the CPUs this process may run on (at most GGML_MAX_N_THREADS).
int parakeet_clamp_threads(int n_threads);

// A model loaded without tensor data has weights with no buffer of their own: a scheduler places them
// in its compute buffer for one graph. Every graph builder unsets them first, so that no scheduler
// meets a weight in another scheduler's buffer, which may be reused or freed by then.
void parakeet_unset_scratch_weights(parakeet_context & ctx);

// (Re)creates the encoder output tensor for n_enc_frames columns on the first back end.
bool parakeet_enc_state_init(parakeet_context & ctx, parakeet_state & state, int64_t n_enc_frames);
void parakeet_lstm_state_zero(parakeet_state & state);

// Encoder, prediction, joint and decoding (defined with the networks).
ggml_cgraph * parakeet_build_graph_encode(parakeet_context & ctx, parakeet_state & state);
bool parakeet_ensure_encode_sched(parakeet_context & ctx, parakeet_state & state, int n_frames);
bool parakeet_encode_internal(parakeet_context & ctx, parakeet_state & state, int mel_offset, int n_threads,
                              ggml_abort_callback abort_callback, void * abort_callback_data);
ggml_cgraph * parakeet_build_graph_prediction(parakeet_context & ctx, parakeet_state & state, const parakeet_batch & batch, bool flag);
bool parakeet_predict(parakeet_context & ctx, parakeet_state & state, const parakeet_batch & batch, int n_threads,
                      ggml_abort_callback abort_callback, void * abort_callback_data);
bool parakeet_decode(parakeet_context & ctx, parakeet_state & state, parakeet_batch & batch, int n_threads,
                     const parakeet_full_params * params);
void refine_timestamps_tdt(const parakeet_vocab & vocab, std::vector<parakeet_token_data> & tokens);
