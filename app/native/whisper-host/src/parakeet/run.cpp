#include "parakeet-impl.h"

int parakeet_full_with_state(parakeet_context * ctx, parakeet_state * state, parakeet_full_params params, const float * samples, int n_samples) {
    (void) ctx;
    (void) params;
    (void) samples;
    (void) n_samples;
    state->result_all.clear();
    return -6;
}

int parakeet_full(parakeet_context * ctx, parakeet_full_params params, const float * samples, int n_samples) {
    return parakeet_full_with_state(ctx, ctx->state, params, samples, n_samples);
}

int parakeet_chunk(parakeet_context * ctx, parakeet_state * state, parakeet_full_params * params, const float * samples, int n_samples) {
    (void) ctx;
    (void) params;
    (void) samples;
    (void) n_samples;
    state->result_all.clear();
    return -6;
}
