// The run driver: features, one encoding, greedy decoding on the networks, at most one segment.
#include "encoder.h"
#include "prediction-joint.h"
#include "tdt-greedy.h"

#include <algorithm>

namespace {

void parakeet_reset_decoder(parakeet_state & state) {
    state.history.clear();
    state.token_data.clear();
    parakeet_lstm_state_zero(state);
}

// Greedy decoding of the last encoding's frames, one prediction and one joint graph per step.
bool parakeet_decode(parakeet_context & ctx, parakeet_state & state, const parakeet_full_params & params) {
    parakeet_batch & batch = state.batch;
    if (batch.token.empty()) {
        parakeet_batch_init(batch, 1);
    }

    parakeet_decode_steps steps;
    steps.joint = [&](int t) {
        return parakeet_joint(ctx, state, t, params.abort_callback, params.abort_callback_user_data);
    };
    steps.predict = [&](parakeet_token token) {
        batch.n_tokens = 1;
        batch.token[0] = token;
        return parakeet_predict(ctx, state, batch, params.abort_callback, params.abort_callback_user_data);
    };
    return parakeet_decode_greedy(ctx, state, state.n_enc_frames, &params, steps);
}

// Turns the tokens decoded in this run (history from h0 on) into at most one segment.
void parakeet_add_segment(parakeet_context & ctx, parakeet_state & state, const parakeet_full_params & params,
                          size_t h0, size_t td0, int64_t t1) {
    if (state.history.size() <= h0) {
        return;
    }

    std::string text;
    for (size_t i = h0; i < state.history.size(); ++i) {
        const bool first = h0 == 0 && text.empty();
        text += parakeet_piece_to_text(parakeet_vocab_piece(ctx.vocab, state.history[i]), first);
    }

    std::vector<parakeet_token_data> tokens;
    if (td0 < state.token_data.size()) {
        tokens.assign(state.token_data.begin() + (std::ptrdiff_t) td0, state.token_data.end());
    }
    parakeet_refine_timestamps(ctx.vocab, tokens);

    if (text.empty()) {
        return;
    }
    state.result_all.push_back({0, t1, std::move(text), std::move(tokens)});
    if (params.new_segment_callback) {
        params.new_segment_callback(&ctx, &state, 1, params.new_segment_callback_user_data);
    }
}

// How a pass reports itself: a whole input encoded at once asks the encoder-begin callback before
// fitting the scheduler and reports its progress around the encoding; a chunk fits first.
struct parakeet_pass {
    const char * func;
    bool whole_input;
    const char * fit_failed;
    const char * begin_refused;
};

const parakeet_pass pass_whole = {
    "parakeet_full_with_state",
    true,
    "%s: failed to allocate dynamic encoder graph for %d mel frames\n",
    "%s: encoder_begin_callback returned false\n",
};

const parakeet_pass pass_chunk = {
    "parakeet_chunk",
    false,
    "%s: failed to allocate encoder graph for %d mel frames\n",
    "%s: encoder_begin_callback returned false - aborting\n",
};

bool parakeet_begin_encoding(parakeet_context & ctx, parakeet_state & state, const parakeet_full_params & params,
                             const parakeet_pass & pass) {
    if (params.encoder_begin_callback &&
        !params.encoder_begin_callback(&ctx, &state, params.encoder_begin_callback_user_data)) {
        PARAKEET_LOG_ERROR(pass.begin_refused, pass.func);
        return false;
    }
    return true;
}

void parakeet_progress(parakeet_context & ctx, parakeet_state & state, const parakeet_full_params & params,
                       int percent) {
    if (params.progress_callback) {
        params.progress_callback(&ctx, &state, percent, params.progress_callback_user_data);
    }
}

// Encodes n_frames feature frames, decodes them and adds the segment (ending at t1) of this run's tokens.
int parakeet_encode_decode(parakeet_context & ctx, parakeet_state & state, const parakeet_full_params & params,
                           int n_threads, int n_frames, const parakeet_pass & pass, int64_t t1) {
    if (pass.whole_input) {
        if (!parakeet_begin_encoding(ctx, state, params, pass)) {
            return PARAKEET_ERR_ENCODE;
        }
        parakeet_progress(ctx, state, params, 0);
    }
    if (!parakeet_ensure_encode_sched(ctx, state, n_frames)) {
        PARAKEET_LOG_ERROR(pass.fit_failed, pass.func, n_frames);
        return PARAKEET_ERR_ENCODE;
    }
    if (!pass.whole_input && !parakeet_begin_encoding(ctx, state, params, pass)) {
        return PARAKEET_ERR_ENCODE;
    }
    if (!parakeet_encode_internal(ctx, state, 0, n_frames, n_threads, params.abort_callback,
                                  params.abort_callback_user_data)) {
        PARAKEET_LOG_ERROR("%s: failed to encode\n", pass.func);
        return PARAKEET_ERR_ENCODE;
    }
    if (pass.whole_input) {
        parakeet_progress(ctx, state, params, 100);
    }

    const size_t h0 = state.history.size();
    const size_t td0 = state.token_data.size();
    const bool decoded = parakeet_guard(pass.func, false, [&]() {
        if (!parakeet_decode(ctx, state, params)) {
            return false;
        }
        parakeet_add_segment(ctx, state, params, h0, td0, t1);
        return true;
    });
    if (!decoded) {
        PARAKEET_LOG_ERROR("%s: failed to decode\n", pass.func);
        return PARAKEET_ERR_DECODE;
    }
    return PARAKEET_OK;
}

// Starts a run: decoder reset when asked, features of the samples; false when there are none to be had.
bool parakeet_prepare_run(parakeet_context & ctx, parakeet_state & state, const parakeet_full_params & params,
                          const float * samples, int n_samples, int n_threads) {
    if (params.reset_state) {
        parakeet_reset_decoder(state);
    }
    return n_samples <= 0 || !samples ||
           parakeet_pcm_to_mel_with_state(&ctx, &state, samples, n_samples, n_threads) == PARAKEET_OK;
}

int parakeet_chunk_impl(parakeet_context * ctx, parakeet_state * state, parakeet_full_params * params,
                        const float * samples, int n_samples) {
    const char * func = "parakeet_chunk";
    if (!ctx || !state || !params) {
        return PARAKEET_ERR_ENCODE;
    }
    // The encoder graph of one chunk is built for at most n_audio_ctx frames; anything larger would
    // only ask for a compute buffer out of all proportion. The state is left as it was.
    const int n_audio_ctx = ctx->model.hparams.n_audio_ctx;
    if (params->n_chunk_frames < 0 || params->n_chunk_frames > n_audio_ctx) {
        PARAKEET_LOG_ERROR("%s: n_chunk_frames = %d, expected 0 to n_audio_ctx = %d\n", func, params->n_chunk_frames,
                           n_audio_ctx);
        return PARAKEET_ERR_ENCODE;
    }
    const int n_threads = parakeet_clamp_threads(params->n_threads);
    parakeet_threads_scope threads(*state, n_threads);
    if (!parakeet_prepare_run(*ctx, *state, *params, samples, n_samples, n_threads)) {
        return PARAKEET_ERR_ENCODE;
    }

    int F = params->n_chunk_frames;
    if (F == 0) {
        F = std::min(n_audio_ctx, state->mel.n_len_org);
        params->n_chunk_frames = F;
    }
    // No features at all: encoding a window of zeros would only decode noise into text.
    if (F == 0) {
        return PARAKEET_OK;
    }
    return parakeet_encode_decode(*ctx, *state, *params, n_threads, F, pass_chunk, state->mel.n_len_org);
}

int parakeet_full_impl(parakeet_context * ctx, parakeet_state * state, parakeet_full_params params,
                       const float * samples, int n_samples) {
    if (!ctx || !state) {
        return PARAKEET_ERR_ENCODE;
    }
    state->result_all.clear();
    const int n_threads = parakeet_clamp_threads(params.n_threads);
    parakeet_threads_scope threads(*state, n_threads);
    if (!parakeet_prepare_run(*ctx, *state, params, samples, n_samples, n_threads)) {
        return PARAKEET_ERR_ENCODE;
    }

    const int N = state->mel.n_len;
    if (N > ctx->model.hparams.n_audio_ctx) {
        // The segment then ends at the encoder frame count.
        return parakeet_encode_decode(*ctx, *state, params, n_threads, N, pass_whole, parakeet_encoder_frames(N));
    }

    parakeet_progress(*ctx, *state, params, 0);
    parakeet_full_params chunk_params = params;
    return parakeet_chunk_impl(ctx, state, &chunk_params, nullptr, 0);
}

}  // namespace

int parakeet_chunk(parakeet_context * ctx, parakeet_state * state, parakeet_full_params * params, const float * samples,
                   int n_samples) {
    const int rc = parakeet_guard(__func__, (int) PARAKEET_ERR_ENCODE,
                                  [&]() { return parakeet_chunk_impl(ctx, state, params, samples, n_samples); });
    if (rc != PARAKEET_OK && state) {
        parakeet_state_reset_scheds(*state);
    }
    return rc;
}

int parakeet_full_with_state(parakeet_context * ctx, parakeet_state * state, parakeet_full_params params,
                             const float * samples, int n_samples) {
    const int rc = parakeet_guard(__func__, (int) PARAKEET_ERR_ENCODE,
                                  [&]() { return parakeet_full_impl(ctx, state, params, samples, n_samples); });
    if (rc != PARAKEET_OK && state) {
        parakeet_state_reset_scheds(*state);
    }
    return rc;
}

int parakeet_full(parakeet_context * ctx, parakeet_full_params params, const float * samples, int n_samples) {
    if (!ctx || !ctx->state) {
        return PARAKEET_ERR_ENCODE;
    }
    return parakeet_full_with_state(ctx, ctx->state, params, samples, n_samples);
}
