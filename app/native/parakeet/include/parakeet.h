#ifndef PARAKEET_H
#define PARAKEET_H

// The Parakeet TDT speech recogniser: FastConformer encoder, token-and-duration transducer decoder.
//
// A context holds a loaded model (weights, vocabulary, front-end constants) and is read-only once
// created; a state holds everything one transcription needs (features, compute schedulers, encoder
// output, decoder state, results). One context can serve several states, each used by one thread at
// a time. Audio is 16 kHz mono float samples.
//
//   parakeet_context * ctx = parakeet_init_from_file_with_params("model.bin", parakeet_context_default_params());
//   parakeet_full_params p = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
//   if (parakeet_full(ctx, p, samples, n_samples) == PARAKEET_OK) {
//       for (int i = 0; i < parakeet_full_n_segments(ctx); ++i) puts(parakeet_full_get_segment_text(ctx, i));
//   }
//   parakeet_free(ctx);
//
// Functions that return int report 0 (PARAKEET_OK) or one of the negative codes below. Messages go to
// the log callback (parakeet_log_set), each beginning with the name of the function that emits it.

// ggml's log levels, log callback and abort callback are part of this interface; its headers are
// installed in a folder of their own, beside the engine's.
#include <holvarn-ggml/ggml.h>

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

// The library exports these functions alone; everything else in it is hidden.
#if defined(__GNUC__)
#define PARAKEET_API __attribute__((visibility("default")))
#else
#define PARAKEET_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define PARAKEET_SAMPLE_RATE 16000
// Samples between two feature frames (10 ms); the encoder's frames are 8 feature frames apart.
#define PARAKEET_HOP_LENGTH  160

// Results of the feature, encoder and run functions.
enum parakeet_status {
    PARAKEET_OK = 0,
    // Refused input (parakeet_set_mel*) or an encoder pass that could not be computed (parakeet_encode*).
    PARAKEET_ERR_FAILED = -1,
    // A run's encoding did not take place: refused by encoder_begin_callback, no compute buffer for its
    // frame count, failed or aborted.
    PARAKEET_ERR_ENCODE = -6,
    // A run's decoding failed or was aborted; the tokens decoded so far stay in the state.
    PARAKEET_ERR_DECODE = -7,
};

struct parakeet_context;
struct parakeet_state;

typedef int32_t parakeet_token;

// Context creation parameters (passed by value).
typedef struct parakeet_context_params {
    bool use_gpu;  // try a GPU back end for the weights and the states (default true)
    bool reserved_flag_0;
    bool reserved_flag_1;
    bool reserved_flag_2;
    int32_t gpu_device;  // which GPU, counted among GPU and integrated-GPU devices (default 0)
} parakeet_context_params;

// One emitted token. Times are in feature frames (10 ms).
typedef struct parakeet_token_data {
    parakeet_token id;     // vocabulary id
    int32_t duration_idx;  // index of the chosen duration in the model's duration table
    int32_t duration;      // the chosen duration, in encoder frames
    int32_t frame;         // encoder frame at which the token was emitted
    float p;               // probability, renormalised over the token outputs
    float plog;            // log-probability as the joint network gave it
    int64_t t0;            // start: frame x 8, moved onto the previous token's end for punctuation
    int64_t t1;            // end: (frame + duration) x 8, likewise
    bool word_start;       // the token's piece begins a word
} parakeet_token_data;

// A model source. read returns the number of bytes it placed in output; eof tells whether the source
// is exhausted; close is called once, whatever the outcome of the load.
typedef struct parakeet_model_loader {
    void * context;

    size_t (*read)(void * ctx, void * output, size_t read_size);
    bool (*eof)(void * ctx);
    void (*close)(void * ctx);
} parakeet_model_loader;

// Mean milliseconds per run of each kind, on the default state.
typedef struct parakeet_timings {
    float sample_ms;  // token choices
    float encode_ms;  // encoder passes
    float decode_ms;  // joint-network steps
} parakeet_timings;

enum parakeet_sampling_strategy {
    PARAKEET_SAMPLING_GREEDY = 0,
};

// Called after a segment is added, with n_new = 1.
typedef void (*parakeet_new_segment_callback)(struct parakeet_context * ctx, struct parakeet_state * state, int n_new,
                                              void * user_data);
// Called for every emitted token, before the prediction network is advanced by it.
typedef void (*parakeet_token_callback)(struct parakeet_context * ctx, struct parakeet_state * state,
                                        const parakeet_token_data * token, void * user_data);
// Called with 0 before encoding and, when a run encodes everything at once, with 100 after it.
typedef void (*parakeet_progress_callback)(struct parakeet_context * ctx, struct parakeet_state * state, int progress,
                                           void * user_data);
// Called before encoding; false refuses the run (PARAKEET_ERR_ENCODE).
typedef bool (*parakeet_encoder_begin_callback)(struct parakeet_context * ctx, struct parakeet_state * state,
                                                void * user_data);

// Run parameters (passed by value, or by pointer to parakeet_chunk).
typedef struct parakeet_full_params {
    int32_t strategy;   // PARAKEET_SAMPLING_GREEDY, the only one
    int32_t n_threads;  // front end and CPU computation; clamped to 1 .. the CPUs at hand (default min(hardware, 4))
    int32_t reserved_int_0;
    int32_t reserved_int_1;

    bool reset_state;  // start from an empty token history and a zeroed decoder (default true)
    bool reserved_flag_0;
    bool reserved_flag_1;
    bool reserved_flag_2;

    // Feature frames parakeet_chunk encodes, at most the model's n_audio_ctx; 0 lets it take
    // min(n_audio_ctx, frames at hand) and write that back.
    int32_t n_chunk_frames;

    parakeet_new_segment_callback new_segment_callback;
    void * new_segment_callback_user_data;

    parakeet_token_callback token_callback;
    void * token_callback_user_data;

    parakeet_progress_callback progress_callback;
    void * progress_callback_user_data;

    parakeet_encoder_begin_callback encoder_begin_callback;
    void * encoder_begin_callback_user_data;

    // Asked after each encoder, joint and prediction computation; true fails that step and the run.
    ggml_abort_callback abort_callback;
    void * abort_callback_user_data;
} parakeet_full_params;

// Default parameters, by value or allocated (release the latter with the matching free; null is ignored).
PARAKEET_API struct parakeet_context_params parakeet_context_default_params(void);
PARAKEET_API struct parakeet_context_params * parakeet_context_default_params_by_ref(void);
PARAKEET_API void parakeet_free_context_params(struct parakeet_context_params * params);

PARAKEET_API struct parakeet_full_params parakeet_full_default_params(enum parakeet_sampling_strategy strategy);
PARAKEET_API struct parakeet_full_params *
parakeet_full_default_params_by_ref(enum parakeet_sampling_strategy strategy);
PARAKEET_API void parakeet_free_params(struct parakeet_full_params * params);

// Context creation: null on failure, after logging why. The loader is closed in every case. The
// _no_state variants create no default state: use them with parakeet_init_state; the others create the
// default state that the functions without _with_state / _from_state use.
PARAKEET_API struct parakeet_context * parakeet_init_with_params_no_state(struct parakeet_model_loader * loader,
                                                                          struct parakeet_context_params params);
PARAKEET_API struct parakeet_context *
parakeet_init_from_file_with_params_no_state(const char * path_model, struct parakeet_context_params params);
// The buffer is only read during the call.
PARAKEET_API struct parakeet_context *
parakeet_init_from_buffer_with_params_no_state(void * buffer, size_t buffer_size,
                                               struct parakeet_context_params params);

PARAKEET_API struct parakeet_context * parakeet_init_with_params(struct parakeet_model_loader * loader,
                                                                 struct parakeet_context_params params);
PARAKEET_API struct parakeet_context * parakeet_init_from_file_with_params(const char * path_model,
                                                                           struct parakeet_context_params params);
PARAKEET_API struct parakeet_context * parakeet_init_from_buffer_with_params(void * buffer, size_t buffer_size,
                                                                             struct parakeet_context_params params);

// A state owned by the caller: free it with parakeet_free_state before its context. Null on failure,
// also when no CPU back end can be started.
PARAKEET_API struct parakeet_state * parakeet_init_state(struct parakeet_context * ctx);
// Null is ignored. parakeet_free also frees the default state.
PARAKEET_API void parakeet_free_state(struct parakeet_state * state);
PARAKEET_API void parakeet_free(struct parakeet_context * ctx);

// Features: computes the state's log-mel features of the samples (PARAKEET_OK).
PARAKEET_API int parakeet_pcm_to_mel_with_state(struct parakeet_context * ctx, struct parakeet_state * state,
                                                const float * samples, int n_samples, int n_threads);
PARAKEET_API int parakeet_pcm_to_mel(struct parakeet_context * ctx, const float * samples, int n_samples,
                                     int n_threads);

// Installs caller-made features: n_len frames of n_mel values, frame after frame. PARAKEET_ERR_FAILED,
// with the state unchanged, when n_mel is not the model's band count or n_len is negative.
PARAKEET_API int parakeet_set_mel_with_state(struct parakeet_context * ctx, struct parakeet_state * state,
                                             const float * data, int n_len, int n_mel);
PARAKEET_API int parakeet_set_mel(struct parakeet_context * ctx, const float * data, int n_len, int n_mel);

// Runs the encoder on the state's features from frame offset, for the frame count of the state's
// encoder graph (that of its last run); PARAKEET_ERR_FAILED when it cannot.
PARAKEET_API int parakeet_encode_with_state(struct parakeet_context * ctx, struct parakeet_state * state, int offset,
                                            int n_threads);
PARAKEET_API int parakeet_encode(struct parakeet_context * ctx, int offset, int n_threads);

// Full transcription: features of the samples (or, with n_samples 0, those already in the state),
// encoding, decoding, at most one new segment. PARAKEET_OK, PARAKEET_ERR_ENCODE or PARAKEET_ERR_DECODE.
PARAKEET_API int parakeet_full_with_state(struct parakeet_context * ctx, struct parakeet_state * state,
                                          struct parakeet_full_params params, const float * samples, int n_samples);
PARAKEET_API int parakeet_full(struct parakeet_context * ctx, struct parakeet_full_params params, const float * samples,
                               int n_samples);
// Transcribes one window of params->n_chunk_frames feature frames and appends at most one segment; with
// reset_state off, successive calls continue the decoder. Same results as parakeet_full_with_state.
PARAKEET_API int parakeet_chunk(struct parakeet_context * ctx, struct parakeet_state * state,
                                struct parakeet_full_params * params, const float * samples, int n_samples);

// Results of the last run: segments, then tokens of segment i_segment. Times are feature frames (10 ms).
// Strings point into the state (or the context, for pieces) and stay valid until the state's next run.
// The plain variants read the default state.
PARAKEET_API int parakeet_full_n_segments(struct parakeet_context * ctx);
PARAKEET_API int parakeet_full_n_segments_from_state(struct parakeet_state * state);

PARAKEET_API int64_t parakeet_full_get_segment_t0(struct parakeet_context * ctx, int i_segment);
PARAKEET_API int64_t parakeet_full_get_segment_t0_from_state(struct parakeet_state * state, int i_segment);
PARAKEET_API int64_t parakeet_full_get_segment_t1(struct parakeet_context * ctx, int i_segment);
PARAKEET_API int64_t parakeet_full_get_segment_t1_from_state(struct parakeet_state * state, int i_segment);

PARAKEET_API const char * parakeet_full_get_segment_text(struct parakeet_context * ctx, int i_segment);
PARAKEET_API const char * parakeet_full_get_segment_text_from_state(struct parakeet_state * state, int i_segment);

PARAKEET_API int parakeet_full_n_tokens(struct parakeet_context * ctx, int i_segment);
PARAKEET_API int parakeet_full_n_tokens_from_state(struct parakeet_state * state, int i_segment);

PARAKEET_API parakeet_token parakeet_full_get_token_id(struct parakeet_context * ctx, int i_segment, int i_token);
PARAKEET_API parakeet_token parakeet_full_get_token_id_from_state(struct parakeet_state * state, int i_segment,
                                                                  int i_token);

PARAKEET_API float parakeet_full_get_token_p(struct parakeet_context * ctx, int i_segment, int i_token);
PARAKEET_API float parakeet_full_get_token_p_from_state(struct parakeet_state * state, int i_segment, int i_token);

PARAKEET_API parakeet_token_data parakeet_full_get_token_data(struct parakeet_context * ctx, int i_segment,
                                                              int i_token);
PARAKEET_API parakeet_token_data parakeet_full_get_token_data_from_state(struct parakeet_state * state, int i_segment,
                                                                         int i_token);

// The raw vocabulary piece of the token (empty for an id without one).
PARAKEET_API const char * parakeet_full_get_token_text(struct parakeet_context * ctx, int i_segment, int i_token);
PARAKEET_API const char * parakeet_full_get_token_text_from_state(struct parakeet_context * ctx,
                                                                  struct parakeet_state * state, int i_segment,
                                                                  int i_token);

// The model's hyper-parameters as stored in its file (ftype with the quantisation version x 1000).
PARAKEET_API int parakeet_model_n_vocab(struct parakeet_context * ctx);
PARAKEET_API int parakeet_model_n_audio_ctx(struct parakeet_context * ctx);
PARAKEET_API int parakeet_model_n_audio_state(struct parakeet_context * ctx);
PARAKEET_API int parakeet_model_n_audio_head(struct parakeet_context * ctx);
PARAKEET_API int parakeet_model_n_audio_layer(struct parakeet_context * ctx);
PARAKEET_API int parakeet_model_n_mels(struct parakeet_context * ctx);
PARAKEET_API int parakeet_model_ftype(struct parakeet_context * ctx);

// The vocabulary's size, the feature frames one chunk holds at most, and the feature frames of the
// last run (or of parakeet_set_mel).
PARAKEET_API int parakeet_n_vocab(struct parakeet_context * ctx);
PARAKEET_API int parakeet_n_audio_ctx(struct parakeet_context * ctx);
PARAKEET_API int parakeet_n_len_from_state(struct parakeet_state * state);
PARAKEET_API int parakeet_n_len(struct parakeet_context * ctx);

// Log-probabilities of the last joint step: n_vocab + 1 token entries (the last is blank), then one per
// duration. Points into the state.
PARAKEET_API float * parakeet_get_logits(struct parakeet_context * ctx);
PARAKEET_API float * parakeet_get_logits_from_state(struct parakeet_state * state);

// Vocabulary: special ids (blank is n_vocab), pieces, rendering and greedy longest-match tokenizing.
PARAKEET_API parakeet_token parakeet_token_bos(struct parakeet_context * ctx);
PARAKEET_API parakeet_token parakeet_token_unk(struct parakeet_context * ctx);
PARAKEET_API parakeet_token parakeet_token_blank(struct parakeet_context * ctx);

// The piece of a vocabulary id, owned by the context.
PARAKEET_API const char * parakeet_token_to_str(struct parakeet_context * ctx, parakeet_token token);
// Renders a piece as text (the word marker becomes a space, dropped at the start of a text when
// is_first); writes at most out_size - 1 bytes and a terminating zero; returns the full length.
PARAKEET_API int32_t parakeet_token_to_text(const char * piece, bool is_first, char * out, int32_t out_size);
// The ids of text in tokens; their count, or its negative (tokens untouched) when more than n_max_tokens.
PARAKEET_API int parakeet_tokenize(struct parakeet_context * ctx, const char * text, parakeet_token * tokens,
                                   int n_max_tokens);
PARAKEET_API int parakeet_token_count(struct parakeet_context * ctx, const char * text);

// Timing of the default state: allocated for the caller (release with delete); null without a default
// state. print logs them at information level; reset restarts them.
PARAKEET_API struct parakeet_timings * parakeet_get_timings(struct parakeet_context * ctx);
PARAKEET_API void parakeet_print_timings(struct parakeet_context * ctx);
PARAKEET_API void parakeet_reset_timings(struct parakeet_context * ctx);

// The compute back ends' features, as "PARAKEET : NAME : FEATURE = VALUE | ..."; owned by the engine,
// rebuilt on each call.
PARAKEET_API const char * parakeet_print_system_info(void);
PARAKEET_API const char * parakeet_version(void);

// Results of parakeet_model_quantize (positive, unlike the run functions' codes).
enum parakeet_quantize_status {
    PARAKEET_QUANTIZE_OK = 0,
    // The output could not be written; whatever was at its path is as it was.
    PARAKEET_QUANTIZE_ERR_WRITE = 1,
    // No paths, or an ftype whose weight type the engine cannot load.
    PARAKEET_QUANTIZE_ERR_ARGS = 2,
    // The input cannot be read or is not a valid model.
    PARAKEET_QUANTIZE_ERR_INPUT = 3,
    // The input cannot be written in that type: its weights are not f32 or f16, or its rows are not
    // whole blocks of the type.
    PARAKEET_QUANTIZE_ERR_REFUSED = 4,
};

// Where a parakeet_model_quantize call is. Reported once the temporary output file exists, after each
// tensor written (name set), and once the temporary file is gone (renamed or removed: tmp_path null).
typedef struct parakeet_quantize_progress {
    const char * tmp_path;  // the file beside the output that is renamed over it when complete
    int32_t n_tensors_done;
    int32_t n_tensors;    // 0 until the input's tensor table is read
    uint64_t bytes_done;  // tensor bytes of the input written so far
    uint64_t bytes_total;
    // The tensor just written, valid during the call: its name, rows of n_per_row values, its type in
    // the input and in the output.
    const char * name;
    int64_t n_per_row;
    int64_t n_rows;
    enum ggml_type type_in;
    enum ggml_type type_out;
} parakeet_quantize_progress;

typedef void (*parakeet_quantize_progress_callback)(const parakeet_quantize_progress * progress, void * user_data);

typedef struct parakeet_model_quantize_params {
    int32_t nthread;        // threads for converting; <= 0 takes the default of a run
    enum ggml_ftype ftype;  // the output's weight type (default GGML_FTYPE_MOSTLY_Q8_0)
    parakeet_quantize_progress_callback progress_callback;
    void * progress_callback_user_data;
} parakeet_model_quantize_params;

PARAKEET_API struct parakeet_model_quantize_params parakeet_model_quantize_default_params(void);

// Writes the model of an f32 or f16 file fname_inp to fname_out with its matrices (the matrix
// products' weights, the pointwise convolutions and the prediction embedding) in the type of ftype
// and that ftype in its header; everything else is copied as it is. The prediction and joint networks'
// matrices stay f32 when n_pred_dim is not a multiple of the type's block size. The output goes to a
// temporary file beside fname_out, renamed over it when complete; the two paths may be the same file.
// Messages (an information line at the start and at the end, the reason of a failure) go to the log.
// Returns a parakeet_quantize_status; never throws. Null params take the defaults.
PARAKEET_API int parakeet_model_quantize(const char * fname_inp, const char * fname_out,
                                         const struct parakeet_model_quantize_params * params);

// Routes the engine's and ggml's messages to log_callback (null: standard error, debug messages left
// out). Process-wide.
PARAKEET_API void parakeet_log_set(ggml_log_callback log_callback, void * user_data);

#ifdef __cplusplus
}
#endif

#endif
