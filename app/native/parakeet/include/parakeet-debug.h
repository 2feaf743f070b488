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
    int64_t mel_us;           // front end
    int64_t encode_us;        // encoder passes
    int64_t joint_us;         // joint-network steps
    int64_t predict_us;       // prediction-network steps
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

#ifdef __cplusplus
}
#endif

#endif
