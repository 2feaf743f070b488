#ifndef PARAKEET_CPP_H
#define PARAKEET_CPP_H

// Owning handles for C++ callers of parakeet.h: each frees its object with the matching function.
// A state must go before its context: declare the state's handle after the context's.

#ifndef __cplusplus
#error "parakeet-cpp.h is for C++ callers; C callers use parakeet.h"
#endif

#include <memory>

#include "parakeet.h"

struct parakeet_context_deleter {
    void operator()(parakeet_context * ctx) const { parakeet_free(ctx); }
};

struct parakeet_state_deleter {
    void operator()(parakeet_state * state) const { parakeet_free_state(state); }
};

struct parakeet_context_params_deleter {
    void operator()(parakeet_context_params * params) const { parakeet_free_context_params(params); }
};

struct parakeet_full_params_deleter {
    void operator()(parakeet_full_params * params) const { parakeet_free_params(params); }
};

struct parakeet_timings_deleter {
    void operator()(parakeet_timings * timings) const { delete timings; }
};

typedef std::unique_ptr<parakeet_context, parakeet_context_deleter> parakeet_context_ptr;
typedef std::unique_ptr<parakeet_state, parakeet_state_deleter> parakeet_state_ptr;
typedef std::unique_ptr<parakeet_context_params, parakeet_context_params_deleter> parakeet_context_params_ptr;
typedef std::unique_ptr<parakeet_full_params, parakeet_full_params_deleter> parakeet_full_params_ptr;
typedef std::unique_ptr<parakeet_timings, parakeet_timings_deleter> parakeet_timings_ptr;

#endif
