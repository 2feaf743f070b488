// The decoder's networks: the LSTM prediction network and the joint network.
#pragma once

#include "context.h"

ggml_cgraph * parakeet_build_graph_prediction(parakeet_context & ctx, parakeet_state & state,
                                              const parakeet_batch & batch);

// Feeds the batch's token to the prediction network: its LSTM state and state.pred_out advance. Both
// networks compute on the calling thread (the state's decoder back end).
bool parakeet_predict(parakeet_context & ctx, parakeet_state & state, const parakeet_batch & batch,
                      ggml_abort_callback abort_callback, void * abort_callback_data);

// Scores encoder frame t against the current prediction output; leaves the token and duration
// log-probabilities in state.logits. False on failure or abort.
bool parakeet_joint(parakeet_context & ctx, parakeet_state & state, int t, ggml_abort_callback abort_callback,
                    void * abort_callback_data);
