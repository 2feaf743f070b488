// The context and the state, and what owns the state's compute resources: back ends, schedulers,
// the CPU thread pool and the tensors a run writes.
#pragma once

#include "parakeet.h"

#include "mel.h"
#include "model.h"
#include "parakeet-log.h"
#include "vocab.h"

#include "ggml.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#define PARAKEET_MAX_NODES 8192

struct parakeet_segment {
    int64_t t0 = 0;
    int64_t t1 = 0;

    std::string text;

    std::vector<parakeet_token_data> tokens;
};

// The tokens fed to the prediction network: decoding feeds one at a time; the decoder scheduler is
// sized for n_audio_ctx.
struct parakeet_batch {
    int32_t n_tokens = 0;

    std::vector<parakeet_token> token;
};

void parakeet_batch_init(parakeet_batch & batch, int32_t n_tokens);

// A scheduler with the metadata buffer its graphs are built in.
struct parakeet_sched {
    ggml_backend_sched_ptr sched;

    std::vector<uint8_t> meta;
};

struct parakeet_lstm_state_layer {
    ggml_tensor * h_state = nullptr;
    ggml_tensor * c_state = nullptr;
};

// Tensors of a state that live across runs, with the context that describes them and their buffer.
struct parakeet_tensor_block {
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;
};

struct parakeet_threadpool_deleter {
    void operator()(ggml_threadpool * pool) { ggml_threadpool_free(pool); }
};
using parakeet_threadpool_ptr = std::unique_ptr<ggml_threadpool, parakeet_threadpool_deleter>;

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

    parakeet_mel mel;

    parakeet_batch batch;

    // Encoder frames (T) produced by the last encoding.
    int32_t n_enc_frames = 0;

    // Cores that the last front end's threads shared with another program. The encoder leaves as many
    // cores to those programs: its thread pool waits for every thread at each operation, and
    // a thread that is not running holds all the others up.
    int32_t n_cores_shared = 0;

    // Declared before what uses them, so that they are released last: the CPU back end computes on the
    // pool, the schedulers and buffers belong to the back ends.
    parakeet_threadpool_ptr threadpool;
    int32_t n_threadpool_threads = 0;
    std::vector<ggml_backend_ptr> backends;
    // The decoder's CPU back end: one thread, no pool. A step is far too small to share, and a pool
    // waits at every operation for its slowest thread, which on a busy machine may not be running.
    ggml_backend_ptr backend_decode;

    // n_audio_state x encoder frames, f32; only ever grows.
    parakeet_tensor_block enc_out_block;
    ggml_tensor * enc_out = nullptr;

    // n_pred_dim, f32: joint.pred projection of the last token fed.
    parakeet_tensor_block pred_block;
    ggml_tensor * pred_out = nullptr;

    parakeet_tensor_block lstm_block;
    std::vector<parakeet_lstm_state_layer> lstm_state;

    parakeet_sched sched_encode;
    parakeet_sched sched_decode;

    // Mel frames the encoder scheduler was built for (-1: none).
    int32_t n_mel_frames_sched = -1;

    std::vector<float> logits;

    std::vector<parakeet_segment> result_all;
    std::vector<parakeet_token> history;
    std::vector<parakeet_token_data> token_data;
};

struct parakeet_context {
    int64_t t_load_us = 0;
    int64_t t_start_us = 0;

    ggml_type wtype = GGML_TYPE_F16;

    parakeet_context_params params = {};

    parakeet_model model;
    parakeet_vocab vocab;

    // Only set by the creation functions without _no_state; freed with the context.
    parakeet_state * state = nullptr;

    parakeet_mel_cache mel_cache;
    std::vector<float> window;

    std::string path_model;
};

parakeet_context * parakeet_init_with_params_no_state_sized(parakeet_model_loader * loader,
                                                            parakeet_context_params params, int64_t size_hint);

// Builds a scheduler over the state's back ends and reserves its buffers for the graph get_graph builds.
bool parakeet_sched_graph_init(parakeet_sched & allocr, std::vector<ggml_backend_t> backends,
                               const std::function<ggml_cgraph *()> & get_graph);
// The back ends a scheduler of the encoder or of the decoder runs on, in their order.
std::vector<ggml_backend_t> parakeet_encode_backends(const parakeet_state & state);
std::vector<ggml_backend_t> parakeet_decode_backends(const parakeet_state & state);
size_t parakeet_sched_size(const parakeet_sched & allocr);
bool parakeet_graph_compute(ggml_backend_sched_t sched, ggml_cgraph * graph, int n_threads, bool sched_reset = true);

// A caller's thread count brought into 1 .. the CPUs this process may run on (at most GGML_MAX_N_THREADS).
int parakeet_clamp_threads(int n_threads);

// After a failed computation: ggml allocates no graph on a scheduler that still holds one (an
// exception between allocating a graph and running it leaves it so).
void parakeet_state_reset_scheds(parakeet_state & state);

// Runs work(0) .. work(n - 1), each i > 0 on a thread of its own (on the caller's when none can be
// started), and rethrows the first exception of any of them once all have finished.
void parakeet_parallel(int n, const std::function<void(int)> & work);

// How many cores other programs want too, from how much of a stretch each of our threads that worked
// through it was running (0 to 1). Threads and those programs' share the cores they meet on fairly, so
// with n threads and k such programs the threads miss n k / (n + k) cores' worth; k is read back from
// that, to the nearest (an idle machine's noise stays well below half a core).
int parakeet_shared_cores(const std::vector<double> & ran);

// Gives the state's CPU thread pool n_threads threads (clamped); the encoder and decoding compute on it.
void parakeet_state_use_threads(parakeet_state & state, int n_threads);

// The state's threads for one call into the engine: the pool sized for the call, and paused when it
// returns, so that its workers sleep instead of polling for a next graph that may be far off.
struct parakeet_threads_scope {
    parakeet_state & state;

    parakeet_threads_scope(parakeet_state & s, int n_threads) : state(s) { parakeet_state_use_threads(s, n_threads); }
    ~parakeet_threads_scope();
    parakeet_threads_scope(const parakeet_threads_scope &) = delete;
    parakeet_threads_scope & operator=(const parakeet_threads_scope &) = delete;
};

// A model loaded without tensor data has weights with no buffer of their own: a scheduler places them
// in its compute buffer for one graph. Every graph builder unsets them first, so that no scheduler
// meets a weight in another scheduler's buffer, which may be reused or freed by then.
void parakeet_unset_scratch_weights(parakeet_context & ctx);

// (Re)creates the encoder output tensor for n_enc_frames columns on the first back end.
bool parakeet_enc_state_init(parakeet_context & ctx, parakeet_state & state, int64_t n_enc_frames);
void parakeet_lstm_state_zero(parakeet_state & state);

// A graph-building context over a scheduler's metadata buffer.
ggml_context_ptr parakeet_graph_ctx(parakeet_sched & sched);
