// The Conformer encoder: subsampling convolutions, relative-position attention layers, one graph per
// feature frame count.
#pragma once

#include "context.h"

#include <vector>

// Encoder frames produced from n mel frames by the three stride-2 convolutions (ceil(n / 8)).
int64_t parakeet_encoder_frames(int64_t n_mel_frames);

// Packs the encoder's weight products (the table's rows marked packed) for the packed kernels where this CPU and the weight type allow;
// the others stay with ggml's. Once, after the weights are loaded.
void parakeet_pack_encoder_weights(parakeet_model & model);

ggml_cgraph * parakeet_build_graph_encode(parakeet_context & ctx, parakeet_state & state, int n_mel_frames);

// Fits the state's encoder scheduler (and grows its output tensor) to graphs of n_mel_frames frames.
bool parakeet_ensure_encode_sched(parakeet_context & ctx, parakeet_state & state, int n_mel_frames);

// Encodes n_mel_frames feature frames from mel_offset (frames past the features are zeros) into
// state.enc_out, on a scheduler fitted to that count.
bool parakeet_encode_internal(parakeet_context & ctx, parakeet_state & state, int mel_offset, int n_mel_frames,
                              int n_threads, ggml_abort_callback abort_callback, void * abort_callback_data);
