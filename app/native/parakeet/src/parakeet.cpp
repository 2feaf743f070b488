/*
 * Implements the plain calls of the C interface: logging, default parameters, timings, model
 * figures, results and the debug hooks. Log text is formatted here and handed to one process-wide
 * callback, which ggml's messages share once they are routed to it. The segment and token calls
 * come in pairs: the one that takes a context forwards to its _from_state twin with ctx->state, so
 * both read the same result_all. They check neither pointers nor indices, and the text they return
 * is borrowed, not the caller's to free.
 */
#include "context.h"

#include "parakeet-debug.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

// Declared ahead because parakeet_global names it as the initial value of log_callback.
static void parakeet_log_callback_default(ggml_log_level level, const char * text, void * user_data);

// Where the log goes, for the whole process and not per context. log_callback is never null: it
// starts as the stderr writer, and parakeet_log_set puts that back when given null, so
// parakeet_log_internal calls it unchecked. No lock guards the two fields, so they have to be set
// while no other thread logs.
struct parakeet_global {
    ggml_log_callback log_callback = parakeet_log_callback_default;
    void * log_callback_user_data = nullptr;
};

static parakeet_global g_state;

static void parakeet_log_callback_default(ggml_log_level level, const char * text, void * user_data) {
    (void) user_data;
    // Debug messages reach only a callback that the caller has set; the default prints every other
    // level.
    if (level == GGML_LOG_LEVEL_DEBUG) {
        return;
    }
    fputs(text, stderr);
    fflush(stderr);
}

void parakeet_log_internal(ggml_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    va_list args_copy;
    va_copy(args_copy, args);
    char buffer[1024];
    // len is the length the whole text needs, whatever the buffer holds: 1023 characters fit
    // beside the terminator, while 1024 take a heap block of 1025 bytes and a second pass. That
    // pass reads args_copy, since this one uses up args.
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len < 0) {
        va_end(args_copy);
        va_end(args);
        return;
    }
    // Without memory for a long message its first 1023 bytes go out: the log never throws.
    char * heap = len < (int) sizeof(buffer) ? nullptr : static_cast<char *>(malloc((size_t) len + 1));
    if (heap) {
        vsnprintf(heap, (size_t) len + 1, format, args_copy);
    }
    // The text lives only for the length of this call, so a callback that keeps it must copy it.
    g_state.log_callback(level, heap ? heap : buffer, g_state.log_callback_user_data);
    free(heap);
    va_end(args_copy);
    va_end(args);
}

// ggml is handed the current values of the two fields, so this has to run again whenever g_state
// changes, as parakeet_log_set does.
void parakeet_log_route_ggml() {
    ggml_log_set(g_state.log_callback, g_state.log_callback_user_data);
}

// A null callback brings back the stderr default; it does not silence the log.
void parakeet_log_set(ggml_log_callback log_callback, void * user_data) {
    g_state.log_callback = log_callback ? log_callback : parakeet_log_callback_default;
    g_state.log_callback_user_data = user_data;
    parakeet_log_route_ggml();
}

// Measures with a null buffer first, then writes into size + 1 bytes, the last one for the
// terminator, which out leaves off. ap2 serves the second pass because the first consumes ap. An
// empty result and a formatting error both give an empty string.
std::string parakeet_string_format(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    std::string out;
    if (size > 0) {
        std::vector<char> buf(size + 1);
        vsnprintf(buf.data(), buf.size(), fmt, ap2);
        out.assign(buf.data(), size);
    }
    va_end(ap2);
    va_end(ap);
    return out;
}

const char * parakeet_version(void) {
    return PARAKEET_VERSION;
}

// Lists the registered back ends that report features, in a form like "PARAKEET : CPU : AVX2 = 1 |
// "; one without the feature function is left out. The string is static and rebuilt by each call,
// so a returned pointer holds only until the next one. An exception gives an empty string, not
// null.
const char * parakeet_print_system_info(void) {
    return parakeet_guard(__func__, "", []() {
        static std::string s;

        s = "PARAKEET : ";
        for (size_t i = 0; i < ggml_backend_reg_count(); i++) {
            ggml_backend_reg_t reg = ggml_backend_reg_get(i);
            auto * get_features_fn =
                (ggml_backend_get_features_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features");
            if (get_features_fn) {
                ggml_backend_feature * features = get_features_fn(reg);
                s += ggml_backend_reg_name(reg);
                s += " : ";
                // The feature array ends at an entry whose name is null.
                for (; features && features->name; features++) {
                    s += features->name;
                    s += " = ";
                    s += features->value;
                    s += " | ";
                }
            }
        }
        return s.c_str();
    });
}

parakeet_context_params parakeet_context_default_params(void) {
    // The braces zero the fields not set below, so a new field needs a line here only if its
    // default is not zero.
    parakeet_context_params result = {};
    result.use_gpu = true;
    result.gpu_device = 0;
    return result;
}

// The copy comes from new and belongs to the caller, who returns it through
// parakeet_free_context_params. Null when there is no memory.
parakeet_context_params * parakeet_context_default_params_by_ref(void) {
    return parakeet_guard(__func__, (parakeet_context_params *) nullptr,
                          []() { return new parakeet_context_params(parakeet_context_default_params()); });
}

void parakeet_free_context_params(parakeet_context_params * params) {
    delete params;
}

parakeet_full_params parakeet_full_default_params(enum parakeet_sampling_strategy strategy) {
    parakeet_full_params result = {};
    result.strategy = strategy;
    // The CPUs this process may run on, not the machine's: a process pinned to two cores that ran four
    // threads would keep two of them waiting for the others at every step.
    result.n_threads = parakeet_clamp_threads(4);
    result.reset_state = true;
    result.n_chunk_frames = 0;
    return result;
}

// Owned by the caller and released with parakeet_free_params; null when there is no memory.
parakeet_full_params * parakeet_full_default_params_by_ref(enum parakeet_sampling_strategy strategy) {
    return parakeet_guard(__func__, (parakeet_full_params *) nullptr,
                          [=]() { return new parakeet_full_params(parakeet_full_default_params(strategy)); });
}

void parakeet_free_params(parakeet_full_params * params) {
    delete params;
}

// Averages in milliseconds per run, worked out from microsecond totals: 250000 us over 2 encoder
// runs give 125 ms. The caller owns the struct. Null without a context, a state or memory; the
// non-throwing new keeps std::bad_alloc inside the C interface.
parakeet_timings * parakeet_get_timings(parakeet_context * ctx) {
    if (!ctx || !ctx->state) {
        return nullptr;
    }
    const parakeet_state & s = *ctx->state;
    parakeet_timings * t = new (std::nothrow) parakeet_timings;
    if (!t) {
        PARAKEET_LOG_ERROR("%s: out of memory\n", __func__);
        return nullptr;
    }
    // The divisor is at least 1, so a stage that has not run reports 0 instead of dividing by
    // zero.
    t->sample_ms = 1e-3f * s.t_sample_us / std::max(1, s.n_sample);
    t->encode_ms = 1e-3f * s.t_encode_us / std::max(1, s.n_encode);
    t->decode_ms = 1e-3f * s.t_decode_us / std::max(1, s.n_decode);
    return t;
}

// Unlike parakeet_get_timings this needs a valid ctx; only the state may be missing, and then just
// the load and total times are printed.
void parakeet_print_timings(parakeet_context * ctx) {
    const int64_t t_end_us = ggml_time_us();

    PARAKEET_LOG_INFO("\n");
    PARAKEET_LOG_INFO("%s:     load time = %8.2f ms\n", __func__, ctx->t_load_us / 1000.0f);
    if (ctx->state) {
        const parakeet_state & s = *ctx->state;
        // Raised to 1 for the divisions below, so a stage that never ran is printed as 0.00 ms
        // over 1 runs.
        const int32_t n_sample = std::max(1, s.n_sample);
        const int32_t n_encode = std::max(1, s.n_encode);
        const int32_t n_decode = std::max(1, s.n_decode);
        const int32_t n_predict = std::max(1, s.n_predict);

        PARAKEET_LOG_INFO("%s:      mel time = %8.2f ms\n", __func__, s.t_mel_us / 1000.0f);
        PARAKEET_LOG_INFO("%s:   sample time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__,
                          1e-3f * s.t_sample_us, n_sample, 1e-3f * s.t_sample_us / n_sample);
        PARAKEET_LOG_INFO("%s:   encode time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__,
                          1e-3f * s.t_encode_us, n_encode, 1e-3f * s.t_encode_us / n_encode);
        PARAKEET_LOG_INFO("%s:   decode time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__,
                          1e-3f * s.t_decode_us, n_decode, 1e-3f * s.t_decode_us / n_decode);
        PARAKEET_LOG_INFO("%s:  predict time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__,
                          1e-3f * s.t_predict_us, n_predict, 1e-3f * s.t_predict_us / n_predict);
        // parakeet_predict adds to these three parts even when a step fails, but to the predict
        // time and run count only after a computed graph. After failures the parts can therefore
        // exceed the predict time above.
        PARAKEET_LOG_INFO("%s:     - build   = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__,
                          1e-3f * s.t_predict_build_us, n_predict, 1e-3f * s.t_predict_build_us / n_predict);
        PARAKEET_LOG_INFO("%s:     - alloc   = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__,
                          1e-3f * s.t_predict_alloc_us, n_predict, 1e-3f * s.t_predict_alloc_us / n_predict);
        PARAKEET_LOG_INFO("%s:     - compute = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__,
                          1e-3f * s.t_predict_compute_us, n_predict, 1e-3f * s.t_predict_compute_us / n_predict);
    }
    // Counted from t_start_us, which parakeet_reset_timings moves to the time of its call.
    PARAKEET_LOG_INFO("%s:    total time = %8.2f ms\n", __func__, (t_end_us - ctx->t_start_us) / 1000.0f);
}

// Times and run counts are cleared together because the averages divide one by the other.
// t_load_us is kept, so the load time still prints after a reset.
void parakeet_reset_timings(parakeet_context * ctx) {
    ctx->t_start_us = ggml_time_us();
    if (ctx->state) {
        parakeet_state & s = *ctx->state;
        s.t_sample_us = s.t_encode_us = s.t_decode_us = 0;
        s.t_predict_us = s.t_predict_build_us = s.t_predict_alloc_us = s.t_predict_compute_us = 0;
        s.t_mel_us = 0;
        s.n_sample = s.n_encode = s.n_decode = s.n_predict = 0;
    }
}

// Taken from the hyperparameters, whereas parakeet_n_vocab reads the vocabulary's own count.
int parakeet_model_n_vocab(parakeet_context * ctx) {
    return ctx->model.hparams.n_vocab;
}
int parakeet_model_n_audio_ctx(parakeet_context * ctx) {
    return ctx->model.hparams.n_audio_ctx;
}
int parakeet_model_n_audio_state(parakeet_context * ctx) {
    return ctx->model.hparams.n_audio_state;
}
int parakeet_model_n_audio_head(parakeet_context * ctx) {
    return ctx->model.hparams.n_audio_head;
}
int parakeet_model_n_audio_layer(parakeet_context * ctx) {
    return ctx->model.hparams.n_audio_layer;
}
int parakeet_model_n_mels(parakeet_context * ctx) {
    return ctx->model.hparams.n_mels;
}
int parakeet_model_ftype(parakeet_context * ctx) {
    return ctx->model.hparams.ftype;
}

int parakeet_n_vocab(parakeet_context * ctx) {
    return ctx->vocab.n_vocab;
}
int parakeet_n_audio_ctx(parakeet_context * ctx) {
    return ctx->model.hparams.n_audio_ctx;
}
// Returns mel.n_len_org, not the mel.n_len that parakeet_debug_get_mel reports.
int parakeet_n_len_from_state(parakeet_state * state) {
    return state->mel.n_len_org;
}
int parakeet_n_len(parakeet_context * ctx) {
    return ctx->state->mel.n_len_org;
}

// Points into the state's own vector, where parakeet_joint leaves log-probabilities rather than
// raw logits. The next joint step overwrites the values and may move the storage, so the pointer
// should be fetched again after it.
float * parakeet_get_logits(parakeet_context * ctx) {
    return ctx->state->logits.data();
}
float * parakeet_get_logits_from_state(parakeet_state * state) {
    return state->logits.data();
}

int parakeet_full_n_segments_from_state(parakeet_state * state) {
    return (int) state->result_all.size();
}
int parakeet_full_n_segments(parakeet_context * ctx) {
    return parakeet_full_n_segments_from_state(ctx->state);
}

// i_segment must lie in 0 .. parakeet_full_n_segments_from_state - 1; the vector is indexed
// without a check, here and in the calls below.
int64_t parakeet_full_get_segment_t0_from_state(parakeet_state * state, int i_segment) {
    return state->result_all[i_segment].t0;
}
int64_t parakeet_full_get_segment_t0(parakeet_context * ctx, int i_segment) {
    return parakeet_full_get_segment_t0_from_state(ctx->state, i_segment);
}
int64_t parakeet_full_get_segment_t1_from_state(parakeet_state * state, int i_segment) {
    return state->result_all[i_segment].t1;
}
int64_t parakeet_full_get_segment_t1(parakeet_context * ctx, int i_segment) {
    return parakeet_full_get_segment_t1_from_state(ctx->state, i_segment);
}

// The pointer belongs to the segment's string and ends with it, for instance when result_all is
// cleared.
const char * parakeet_full_get_segment_text_from_state(parakeet_state * state, int i_segment) {
    return state->result_all[i_segment].text.c_str();
}
const char * parakeet_full_get_segment_text(parakeet_context * ctx, int i_segment) {
    return parakeet_full_get_segment_text_from_state(ctx->state, i_segment);
}

int parakeet_full_n_tokens_from_state(parakeet_state * state, int i_segment) {
    return (int) state->result_all[i_segment].tokens.size();
}
int parakeet_full_n_tokens(parakeet_context * ctx, int i_segment) {
    return parakeet_full_n_tokens_from_state(ctx->state, i_segment);
}

// Returned by value, so the struct outlives a change of the results.
parakeet_token_data parakeet_full_get_token_data_from_state(parakeet_state * state, int i_segment, int i_token) {
    return state->result_all[i_segment].tokens[i_token];
}
parakeet_token_data parakeet_full_get_token_data(parakeet_context * ctx, int i_segment, int i_token) {
    return parakeet_full_get_token_data_from_state(ctx->state, i_segment, i_token);
}

parakeet_token parakeet_full_get_token_id_from_state(parakeet_state * state, int i_segment, int i_token) {
    return state->result_all[i_segment].tokens[i_token].id;
}
parakeet_token parakeet_full_get_token_id(parakeet_context * ctx, int i_segment, int i_token) {
    return parakeet_full_get_token_id_from_state(ctx->state, i_segment, i_token);
}

float parakeet_full_get_token_p_from_state(parakeet_state * state, int i_segment, int i_token) {
    return state->result_all[i_segment].tokens[i_token].p;
}
float parakeet_full_get_token_p(parakeet_context * ctx, int i_segment, int i_token) {
    return parakeet_full_get_token_p_from_state(ctx->state, i_segment, i_token);
}

// Needs the context as well as the state: a token is looked up by its id in the context's
// vocabulary.
const char * parakeet_full_get_token_text_from_state(parakeet_context * ctx, parakeet_state * state, int i_segment,
                                                     int i_token) {
    return parakeet_vocab_piece(ctx->vocab, state->result_all[i_segment].tokens[i_token].id).c_str();
}

const char * parakeet_full_get_token_text(parakeet_context * ctx, int i_segment, int i_token) {
    return parakeet_full_get_token_text_from_state(ctx, ctx->state, i_segment, i_token);
}

// Running totals in microseconds, not the averages per run of parakeet_get_timings.
parakeet_debug_timings parakeet_debug_get_timings(const parakeet_state * state) {
    return {state->t_mel_us, state->t_encode_us, state->t_decode_us, state->t_predict_us};
}

const float * parakeet_debug_get_mel(const parakeet_state * state, int * n_len, int * n_mel) {
    *n_len = state->mel.n_len;
    *n_mel = state->mel.n_mel;
    return state->mel.data.data();
}

int parakeet_debug_n_enc_frames(const parakeet_state * state) {
    return state->n_enc_frames;
}

// Copies the first T frames, each ne[0] floats, and returns T. n_floats counts floats, not bytes:
// 100 frames of 1024 values need 102400. The result is 0 when there are no frames and -1 when the
// tensor is missing, has fewer than T rows or does not fit in out.
int parakeet_debug_get_encoder_output(const parakeet_state * state, float * out, size_t n_floats) {
    const int64_t T = state->n_enc_frames;
    if (T == 0) {
        return 0;
    }
    const ggml_tensor * enc = state->enc_out;
    if (!enc || enc->ne[1] < T || n_floats < (size_t) (enc->ne[0] * T)) {
        return -1;
    }
    // Goes through the back end because the tensor's memory need not be the host's.
    ggml_backend_tensor_get(enc, out, 0, (size_t) (enc->ne[0] * T) * sizeof(float));
    return (int) T;
}

int parakeet_debug_clamp_threads(int n_threads) {
    return parakeet_clamp_threads(n_threads);
}

// Built at the first call and kept, so the pointer stays good until the program ends.
const char * parakeet_debug_packed_cpu(void) {
    static const std::string cpu = parakeet_packed_cpu();
    return cpu.c_str();
}

// kernel is null for a product whose weight was not packed; type is that of the weight tensor.
void parakeet_debug_for_each_product(const parakeet_context * ctx,
                                     void (*f)(const char * kernel, ggml_type type, void * user_data),
                                     void * user_data) {
    for (const auto & [w, p] : ctx->model.products) {
        f(p.packed ? parakeet_packed_kernel(p.weight) : nullptr, w->type, user_data);
    }
}

// Does nothing, without a message, while the state has no encoder scheduler, so it has to come
// after that is created.
void parakeet_debug_set_encoder_eval_callback(parakeet_state * state, parakeet_debug_eval_callback callback,
                                              void * user_data) {
    if (state->sched_encode.sched) {
        ggml_backend_sched_set_eval_callback(state->sched_encode.sched.get(), callback, user_data);
    }
}

// Reads n values from ran. Null, an n below 1 and an exception all give 0.
int parakeet_debug_shared_cores(const double * ran, int n) {
    return parakeet_guard(
        __func__, 0, [=]() { return ran && n > 0 ? parakeet_shared_cores(std::vector<double>(ran, ran + n)) : 0; });
}
