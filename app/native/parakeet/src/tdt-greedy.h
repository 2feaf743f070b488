// Greedy token-and-duration decoding and the timestamp rules of its tokens.
#pragma once

#include "context.h"

#include <functional>
#include <vector>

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

// Moves lone punctuation onto the end of the token before it.
void parakeet_refine_timestamps(const parakeet_vocab & vocab, std::vector<parakeet_token_data> & tokens);
