/*
 * Declares a C interface for speech recognition on top of ggml. A caller takes default parameters,
 * creates a context from a file, a buffer or a loader, passes samples to one of the full
 * functions, reads the result by segment and token, and frees the context. The steps can also be
 * called singly, from samples to mel to encoder. Many functions come in two forms, one working on
 * the context alone and one on a state the caller passes in.
 */
#ifndef PARAKEET_H
#define PARAKEET_H

#include "ggml.h"

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Samples per second expected of the input; nothing in the calls below carries a rate, so the
   caller must convert beforehand. */
#define PARAKEET_SAMPLE_RATE 16000
/* In samples: 160 at 16,000 a second is 10 ms, or 100 hops per second of sound. */
#define PARAKEET_HOP_LENGTH  160

/* Both types are opaque here, so callers hold pointers to them and cannot create, copy or measure
   them on their own. */
struct parakeet_context;
struct parakeet_state;

typedef int32_t parakeet_token;

/* Passed by value, so its layout is part of the binary interface, and a changed field means
   rebuilding library and callers together. The reserved flags bring the one-byte bools to four,
   which puts gpu_device at offset 4 without padding. */
typedef struct parakeet_context_params {
    bool    use_gpu;
    bool    reserved_flag_0;
    bool    reserved_flag_1;
    bool    reserved_flag_2;
    int32_t gpu_device;
} parakeet_context_params;

/* The getters return it by value. The six 4-byte fields take 24 bytes, so t0 falls on an 8-byte
   boundary without a gap. */
typedef struct parakeet_token_data {
    parakeet_token id;
    int32_t duration_idx;
    int32_t duration;
    int32_t frame;
    float   p;
    float   plog;
    int64_t t0;
    int64_t t1;
    bool    word_start;
} parakeet_token_data;

/* Supplies a model from a source other than a path or a buffer. The functions take an untyped ctx,
   so the same three can serve different sources. */
typedef struct parakeet_model_loader {
    void * context;

    /* The returned size lets a source report that it delivered less than was asked for. */
    size_t (*read)(void * ctx, void * output, size_t read_size);
    bool   (*eof)(void * ctx);
    void   (*close)(void * ctx);
} parakeet_model_loader;

typedef struct parakeet_timings {
    float sample_ms;
    float encode_ms;
    float decode_ms;
} parakeet_timings;

enum parakeet_sampling_strategy {
    PARAKEET_SAMPLING_GREEDY = 0,
};

/* The callbacks carry an untyped user_data, through which a C caller reaches its own data without
   globals. */
typedef void (*parakeet_new_segment_callback)(struct parakeet_context * ctx, struct parakeet_state * state, int n_new, void * user_data);
typedef void (*parakeet_token_callback)(struct parakeet_context * ctx, struct parakeet_state * state, const parakeet_token_data * token, void * user_data);
typedef void (*parakeet_progress_callback)(struct parakeet_context * ctx, struct parakeet_state * state, int progress, void * user_data);
/* Unlike the three callbacks above, this one returns a value, so its result must be set on every
   path. */
typedef bool (*parakeet_encoder_begin_callback)(struct parakeet_context * ctx, struct parakeet_state * state, void * user_data);

/* Also passed by value, with the same care needed for its layout: four 4-byte integers, four bools
   and n_chunk_frames make 24 bytes, after which the pointers are aligned. */
typedef struct parakeet_full_params {
    /* Held as int32_t rather than the enum, so that the field's size does not depend on the
       compiler's choice for enums. */
    int32_t strategy;
    int32_t n_threads;
    int32_t reserved_int_0;
    int32_t reserved_int_1;

    bool reset_state;
    bool reserved_flag_0;
    bool reserved_flag_1;
    bool reserved_flag_2;

    int32_t n_chunk_frames;

    /* Each callback has its own user data beside it, so they need not share one object. */
    parakeet_new_segment_callback new_segment_callback;
    void * new_segment_callback_user_data;

    parakeet_token_callback token_callback;
    void * token_callback_user_data;

    parakeet_progress_callback progress_callback;
    void * progress_callback_user_data;

    parakeet_encoder_begin_callback encoder_begin_callback;
    void * encoder_begin_callback_user_data;

    /* ggml's own callback type: it receives just the user data, and returning true stops the
       computation. */
    ggml_abort_callback abort_callback;
    void * abort_callback_user_data;
} parakeet_full_params;

/* Starting from the defaults also fills the reserved fields. The by_ref forms return a pointer,
   for callers that cannot take a struct by value, and each has a free function of the matching
   type. */
struct parakeet_context_params   parakeet_context_default_params(void);
struct parakeet_context_params * parakeet_context_default_params_by_ref(void);
void parakeet_free_context_params(struct parakeet_context_params * params);

struct parakeet_full_params   parakeet_full_default_params(enum parakeet_sampling_strategy strategy);
struct parakeet_full_params * parakeet_full_default_params_by_ref(enum parakeet_sampling_strategy strategy);
void parakeet_free_params(struct parakeet_full_params * params);

/* Creates the context alone; a state then comes from parakeet_init_state and goes to the
   _with_state and _from_state functions. */
struct parakeet_context * parakeet_init_with_params_no_state(struct parakeet_model_loader * loader, struct parakeet_context_params params);
struct parakeet_context * parakeet_init_from_file_with_params_no_state(const char * path_model, struct parakeet_context_params params);
struct parakeet_context * parakeet_init_from_buffer_with_params_no_state(void * buffer, size_t buffer_size, struct parakeet_context_params params);

struct parakeet_context * parakeet_init_with_params(struct parakeet_model_loader * loader, struct parakeet_context_params params);
struct parakeet_context * parakeet_init_from_file_with_params(const char * path_model, struct parakeet_context_params params);
struct parakeet_context * parakeet_init_from_buffer_with_params(void * buffer, size_t buffer_size, struct parakeet_context_params params);

/* A state is released with its own function, separately from the context it was made for. */
struct parakeet_state * parakeet_init_state(struct parakeet_context * ctx);
void parakeet_free_state(struct parakeet_state * state);
void parakeet_free(struct parakeet_context * ctx);

/* n_samples counts floats, not bytes: one second is 16,000. As an int it reaches to about 134,000
   seconds, some 37 hours. */
int parakeet_pcm_to_mel_with_state(struct parakeet_context * ctx, struct parakeet_state * state, const float * samples, int n_samples, int n_threads);
int parakeet_pcm_to_mel(struct parakeet_context * ctx, const float * samples, int n_samples, int n_threads);

/* Takes a ready-made mel spectrogram in place of samples; n_len and n_mel are its two dimensions. */
int parakeet_set_mel_with_state(struct parakeet_context * ctx, struct parakeet_state * state, const float * data, int n_len, int n_mel);
int parakeet_set_mel(struct parakeet_context * ctx, const float * data, int n_len, int n_mel);

int parakeet_encode_with_state(struct parakeet_context * ctx, struct parakeet_state * state, int offset, int n_threads);
int parakeet_encode(struct parakeet_context * ctx, int offset, int n_threads);

int parakeet_full_with_state(struct parakeet_context * ctx, struct parakeet_state * state, struct parakeet_full_params params, const float * samples, int n_samples);
int parakeet_full(struct parakeet_context * ctx, struct parakeet_full_params params, const float * samples, int n_samples);
/* Takes its parameters by pointer, whereas the full functions get a copy. */
int parakeet_chunk(struct parakeet_context * ctx, struct parakeet_state * state, struct parakeet_full_params * params, const float * samples, int n_samples);

int parakeet_full_n_segments(struct parakeet_context * ctx);
int parakeet_full_n_segments_from_state(struct parakeet_state * state);

int64_t parakeet_full_get_segment_t0(struct parakeet_context * ctx, int i_segment);
int64_t parakeet_full_get_segment_t0_from_state(struct parakeet_state * state, int i_segment);
int64_t parakeet_full_get_segment_t1(struct parakeet_context * ctx, int i_segment);
int64_t parakeet_full_get_segment_t1_from_state(struct parakeet_state * state, int i_segment);

const char * parakeet_full_get_segment_text(struct parakeet_context * ctx, int i_segment);
const char * parakeet_full_get_segment_text_from_state(struct parakeet_state * state, int i_segment);

/* Tokens are counted within a segment, so i_token starts again at 0 for each one. */
int parakeet_full_n_tokens(struct parakeet_context * ctx, int i_segment);
int parakeet_full_n_tokens_from_state(struct parakeet_state * state, int i_segment);

parakeet_token parakeet_full_get_token_id(struct parakeet_context * ctx, int i_segment, int i_token);
parakeet_token parakeet_full_get_token_id_from_state(struct parakeet_state * state, int i_segment, int i_token);

float parakeet_full_get_token_p(struct parakeet_context * ctx, int i_segment, int i_token);
float parakeet_full_get_token_p_from_state(struct parakeet_state * state, int i_segment, int i_token);

parakeet_token_data parakeet_full_get_token_data(struct parakeet_context * ctx, int i_segment, int i_token);
parakeet_token_data parakeet_full_get_token_data_from_state(struct parakeet_state * state, int i_segment, int i_token);

const char * parakeet_full_get_token_text(struct parakeet_context * ctx, int i_segment, int i_token);
/* Needs the context as well as the state, unlike the other _from_state functions here. */
const char * parakeet_full_get_token_text_from_state(struct parakeet_context * ctx, struct parakeet_state * state, int i_segment, int i_token);

int parakeet_model_n_vocab(struct parakeet_context * ctx);
int parakeet_model_n_audio_ctx(struct parakeet_context * ctx);
int parakeet_model_n_audio_state(struct parakeet_context * ctx);
int parakeet_model_n_audio_head(struct parakeet_context * ctx);
int parakeet_model_n_audio_layer(struct parakeet_context * ctx);
int parakeet_model_n_mels(struct parakeet_context * ctx);
int parakeet_model_ftype(struct parakeet_context * ctx);

int parakeet_n_vocab(struct parakeet_context * ctx);
int parakeet_n_audio_ctx(struct parakeet_context * ctx);
int parakeet_n_len_from_state(struct parakeet_state * state);
int parakeet_n_len(struct parakeet_context * ctx);

/* The pointer comes without a length, so the caller has to know the extent of the data from
   elsewhere. */
float * parakeet_get_logits(struct parakeet_context * ctx);
float * parakeet_get_logits_from_state(struct parakeet_state * state);

parakeet_token parakeet_token_bos(struct parakeet_context * ctx);
parakeet_token parakeet_token_unk(struct parakeet_context * ctx);
parakeet_token parakeet_token_blank(struct parakeet_context * ctx);

const char * parakeet_token_to_str(struct parakeet_context * ctx, parakeet_token token);
/* Writes into the caller's buffer of out_size bytes and takes no context, so the piece must be
   fetched beforehand, for instance with parakeet_token_to_str. */
int32_t parakeet_token_to_text(const char * piece, bool is_first, char * out, int32_t out_size);
/* Fills an array of the caller's with room for n_max_tokens; parakeet_token_count takes the same
   text and can give the size to allocate. */
int parakeet_tokenize(struct parakeet_context * ctx, const char * text, parakeet_token * tokens, int n_max_tokens);
int parakeet_token_count(struct parakeet_context * ctx, const char * text);

struct parakeet_timings * parakeet_get_timings(struct parakeet_context * ctx);
void parakeet_print_timings(struct parakeet_context * ctx);
void parakeet_reset_timings(struct parakeet_context * ctx);

const char * parakeet_print_system_info(void);
const char * parakeet_version(void);

/* Takes no context, so the callback is not tied to one model. */
void parakeet_log_set(ggml_log_callback log_callback, void * user_data);

#ifdef __cplusplus
}
#endif

#endif
