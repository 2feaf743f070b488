#pragma once

#include "parakeet-impl.h"

#include <functional>
#include <vector>

// Encoder frames produced from n mel frames by the three stride-2 convolutions (ceil(n / 8)).
int64_t parakeet_encoder_frames(int64_t n_mel_frames);

// Scores encoder frame t against the current prediction output; leaves the token and duration
// log-probabilities in state.logits. False on failure or abort.
bool parakeet_joint(parakeet_context & ctx, parakeet_state & state, int t, int n_threads,
                    ggml_abort_callback abort_callback, void * abort_callback_data);

// The two network steps greedy decoding needs. Decoding itself is written against these so that the
// rules can be exercised with supplied log-probabilities.
struct parakeet_decode_steps {
    // Fills state.logits with n_vocab + 1 + n_tdt_durations log-probabilities for encoder frame t.
    std::function<bool(int t)> joint;
    // Advances the prediction network by one token.
    std::function<bool(parakeet_token token)> predict;
};

// Greedy TDT decoding of encoder frames 0 ... n_frames - 1 through the given steps.
bool parakeet_decode_greedy(parakeet_context & ctx, parakeet_state & state, int n_frames,
                            const parakeet_full_params * params, const parakeet_decode_steps & steps);
