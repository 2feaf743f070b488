#ifndef PARAKEET_DEBUG_H
#define PARAKEET_DEBUG_H

// What a state holds after a run, for tools that compare the engine with a reference or time it:
// the features, the encoder output and the accumulated computation times. Not needed to transcribe.

#include "parakeet.h"

#ifdef __cplusplus
extern "C" {
#endif

// Microseconds spent in each kind of computation since the state was created (parakeet_reset_timings
// restarts the default state's).
typedef struct parakeet_debug_timings {
    int64_t mel_us;      // front end
    int64_t encode_us;   // encoder passes
    int64_t joint_us;    // joint-network steps
    int64_t predict_us;  // prediction-network steps
} parakeet_debug_timings;

PARAKEET_API parakeet_debug_timings parakeet_debug_get_timings(const struct parakeet_state * state);

// The state's features (from its last run or parakeet_set_mel): *n_len frames of *n_mel values, frame
// after frame. Points into the state; valid until its next run.
PARAKEET_API const float * parakeet_debug_get_mel(const struct parakeet_state * state, int * n_len, int * n_mel);

// Encoder frames of the state's last encoding (0 before the first).
PARAKEET_API int parakeet_debug_n_enc_frames(const struct parakeet_state * state);

// Copies the last encoding's output into out, frame after frame, n_audio_state values per frame.
// Returns the frames copied, or -1 (nothing copied) when out holds fewer than frames x n_audio_state floats.
PARAKEET_API int parakeet_debug_get_encoder_output(const struct parakeet_state * state, float * out, size_t n_floats);

// The thread count a run asked for n_threads uses: 1 .. the CPUs this process may run on.
PARAKEET_API int parakeet_debug_clamp_threads(int n_threads);

// The cores that other programs want too, from how much of a stretch each of n threads that worked
// through it was running (ran[i], 0 to 1): what the encoder leaves to them. For a host that sizes
// another engine's threads the same way.
PARAKEET_API int parakeet_debug_shared_cores(const double * ran, int n);

// The encoder's weight products and the kernel of each: the CPU features the packed kernels chose by
// ("avx2 fma f16c"; owned by the engine), and f called once per product with its packed kernel's name
// ("avx2 q8_0"), or null for one that ggml computes, and its weight's type.
PARAKEET_API const char * parakeet_debug_packed_cpu(void);
PARAKEET_API void parakeet_debug_for_each_product(const struct parakeet_context * ctx,
                                                  void (*f)(const char * kernel, enum ggml_type type, void * user_data),
                                                  void * user_data);

// Hands every node of the state's encoder graph to callback, as ggml's scheduler evaluation callback
// (asked before, told after each node), on the scheduler of the state's last run: a run of another
// frame count builds a new one without it. Null removes it.
typedef bool (*parakeet_debug_eval_callback)(struct ggml_tensor * t, bool ask, void * user_data);
PARAKEET_API void parakeet_debug_set_encoder_eval_callback(struct parakeet_state * state,
                                                           parakeet_debug_eval_callback callback, void * user_data);

#ifdef __cplusplus
}
#endif

#endif
