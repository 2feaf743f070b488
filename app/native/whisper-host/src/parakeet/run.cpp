/*
 * Turns audio, or mel features already held in the state, into text: mel features are computed,
 * encoded, decoded into tokens, and the tokens of that run become at most one segment in
 * result_all. The full entry points choose by length between one encoder pass over everything and
 * the bounded chunk path. Both paths share the state, so token history and decoder memory carry
 * over from call to call unless reset_state is set. Setup and encoder failures return -6, decoder
 * failures -7, and success 0, even when no text came out.
 */
#include "parakeet-networks.h"

#include <algorithm>

namespace {

// History, token data and the LSTM state are cleared together because they describe the same
// decoded past. Afterwards the next run starts at history offset 0, which parakeet_add_segment
// takes as the start of the text.
void parakeet_reset_decoder(parakeet_state & state) {
    state.history.clear();
    state.token_data.clear();
    parakeet_lstm_state_zero(state);
}

// Turns the tokens decoded in this run (history from h0 on) into at most one segment.
void parakeet_add_segment(parakeet_context & ctx, parakeet_state & state, const parakeet_full_params & params,
                          size_t h0, size_t td0, int64_t t1) {
    // Nothing was decoded in this run, so there is no segment and no callback.
    if (state.history.size() <= h0) {
        return;
    }

    std::string text;
    for (size_t i = h0; i < state.history.size(); ++i) {
        // The flag holds until some piece yields text, so an empty first piece does not use it up.
        // When a run continues earlier history (h0 > 0), no piece counts as first.
        const bool first = h0 == 0 && text.empty();
        text += sentencepiece_piece_to_text(parakeet_vocab_piece(ctx.vocab, state.history[i]), first);
    }

    std::vector<parakeet_token_data> tokens;
    // token_data has its own offset, as its length need not match that of history. The entries are
    // copied, so the refinement below leaves those in the state unchanged.
    if (td0 < state.token_data.size()) {
        tokens.assign(state.token_data.begin() + (std::ptrdiff_t) td0, state.token_data.end());
    }
    refine_timestamps_tdt(ctx.vocab, tokens);

    if (text.empty()) {
        return;
    }
    // The segment is stored before the callback runs, so the callback can already read it from
    // result_all.
    state.result_all.push_back({0, t1, std::move(text), std::move(tokens)});
    if (params.new_segment_callback) {
        params.new_segment_callback(&ctx, &state, 1, params.new_segment_callback_user_data);
    }
}

} // namespace

// Segments are appended to result_all without clearing it, so results pile up over successive
// chunk calls.
int parakeet_chunk(parakeet_context * ctx, parakeet_state * state, parakeet_full_params * params,
                   const float * samples, int n_samples) {
    if (!ctx || !state || !params) {
        return -6;
    }
    // The encoder graph of one chunk is built for at most n_audio_ctx frames; anything larger would
    // only ask for a compute buffer out of all proportion. The state is left as it was.
    const int n_audio_ctx = ctx->model.hparams.n_audio_ctx;
    if (params->n_chunk_frames < 0 || params->n_chunk_frames > n_audio_ctx) {
        PARAKEET_LOG_ERROR("%s: n_chunk_frames = %d, expected 0 to n_audio_ctx = %d\n", __func__, params->n_chunk_frames, n_audio_ctx);
        return -6;
    }
    const int n_threads = parakeet_clamp_threads(params->n_threads);

    if (params->reset_state) {
        parakeet_reset_decoder(*state);
    }
    // Without samples the mel features already in the state are used; parakeet_full_with_state
    // relies on this.
    if (n_samples > 0 && samples) {
        parakeet_pcm_to_mel_with_state(ctx, state, samples, n_samples, n_threads);
    }

    // Zero means choose the window here: with n_audio_ctx = 3000, 500 available frames give 500
    // and 4000 give 3000. The choice is written back to the caller's params, so reusing the struct
    // keeps that window until the field is set to 0 again.
    int F = params->n_chunk_frames;
    if (F == 0) {
        F = std::min(n_audio_ctx, state->mel.n_len_org);
        params->n_chunk_frames = F;
    }
    // No features at all: encoding a window of zeros would only decode noise into text.
    if (F == 0) {
        return 0;
    }

    state->n_mel_frames_graph = F;
    if (!parakeet_ensure_encode_sched(*ctx, *state, F)) {
        PARAKEET_LOG_ERROR("%s: failed to allocate encoder graph for %d mel frames\n", __func__, F);
        return -6;
    }

    if (params->encoder_begin_callback &&
        !params->encoder_begin_callback(ctx, state, params->encoder_begin_callback_user_data)) {
        PARAKEET_LOG_ERROR("%s: encoder_begin_callback returned false - aborting\n", __func__);
        return -6;
    }

    if (!parakeet_encode_internal(*ctx, *state, 0, n_threads, params->abort_callback, params->abort_callback_user_data)) {
        PARAKEET_LOG_ERROR("%s: failed to encode\n", __func__);
        return -6;
    }

    // Taken just before decoding, these offsets separate this run's tokens from those kept from
    // earlier calls.
    const size_t h0 = state->history.size();
    const size_t td0 = state->token_data.size();
    if (!parakeet_decode(*ctx, *state, state->batch, n_threads, params)) {
        PARAKEET_LOG_ERROR("%s: failed to decode\n", __func__);
        return -7;
    }

    parakeet_add_segment(*ctx, *state, *params, h0, td0, state->mel.n_len_org);
    return 0;
}

int parakeet_full_with_state(parakeet_context * ctx, parakeet_state * state, parakeet_full_params params,
                             const float * samples, int n_samples) {
    if (!ctx || !state) {
        return -6;
    }
    const int n_threads = parakeet_clamp_threads(params.n_threads);

    state->result_all.clear();
    if (params.reset_state) {
        parakeet_reset_decoder(*state);
    }
    if (n_samples > 0 && samples) {
        parakeet_pcm_to_mel_with_state(ctx, state, samples, n_samples, n_threads);
    }

    // Only input longer than n_audio_ctx takes the single large pass: with a limit of 3000, 3001
    // frames are encoded here in one graph, while 3000 go to parakeet_chunk.
    const int N = state->mel.n_len;
    if (N > ctx->model.hparams.n_audio_ctx) {
        if (params.encoder_begin_callback &&
            !params.encoder_begin_callback(ctx, state, params.encoder_begin_callback_user_data)) {
            PARAKEET_LOG_ERROR("%s: encoder_begin_callback returned false\n", __func__);
            return -6;
        }
        if (params.progress_callback) {
            params.progress_callback(ctx, state, 0, params.progress_callback_user_data);
        }
        if (!parakeet_ensure_encode_sched(*ctx, *state, N)) {
            PARAKEET_LOG_ERROR("%s: failed to allocate dynamic encoder graph for %d mel frames\n", __func__, N);
            return -6;
        }
        if (!parakeet_encode_internal(*ctx, *state, 0, n_threads, params.abort_callback, params.abort_callback_user_data)) {
            PARAKEET_LOG_ERROR("%s: failed to encode\n", __func__);
            return -6;
        }
        if (params.progress_callback) {
            params.progress_callback(ctx, state, 100, params.progress_callback_user_data);
        }

        const size_t h0 = state->history.size();
        const size_t td0 = state->token_data.size();
        if (!parakeet_decode(*ctx, *state, state->batch, n_threads, &params)) {
            PARAKEET_LOG_ERROR("%s: failed to decode\n", __func__);
            return -7;
        }
        parakeet_add_segment(*ctx, *state, params, h0, td0, state->n_enc_frames);
        return 0;
    }

    if (params.progress_callback) {
        params.progress_callback(ctx, state, 0, params.progress_callback_user_data);
    }
    parakeet_full_params chunk_params = params;
    // Null samples stop the chunk path from computing the mel features a second time. It gets a
    // copy of params, so the frame count it writes back stays local.
    return parakeet_chunk(ctx, state, &chunk_params, nullptr, 0);
}

int parakeet_full(parakeet_context * ctx, parakeet_full_params params, const float * samples, int n_samples) {
    if (!ctx || !ctx->state) {
        return -6;
    }
    return parakeet_full_with_state(ctx, ctx->state, params, samples, n_samples);
}
