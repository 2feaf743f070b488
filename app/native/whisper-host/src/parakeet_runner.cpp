/*
 * Loads a Parakeet model once and transcribes one request after another with it. The engine
 * context is made at load time, while the decoding state is made by the first run and kept in the
 * service for later ones. A failed run drops the state, so the following request builds a new one.
 * Runs on one service share that state and must not overlap, and unloading comes after the last of
 * them.
 */
#include "parakeet_runner.h"

#include <exception>
#include <utility>

#include "parakeet-cpp.h"

namespace holvarn {

struct ParakeetService {
    // Declared before the state because members are destroyed in reverse order: the state, which
    // was made from this context, goes first.
    parakeet_context_ptr ctx;
    // Created by the first Parakeet request, reused, dropped after a failed run.
    parakeet_state_ptr state;
};

std::string join_segment_texts(const std::vector<const char *> & texts) {
    std::string out;
    for (const char * t : texts) {
        if (!t || !*t) {
            continue;
        }
        // "Hello" then "world" gives "Hello world"; "Hello" then " world" gets no second space.
        if (!out.empty() && t[0] != ' ' && out.back() != ' ') {
            out += ' ';
        }
        out += t;
    }
    return out;
}

ParakeetService * parakeet_load(const std::string & path) {
    parakeet_log_set(discard_log, nullptr);
    parakeet_context_params cparams = parakeet_context_default_params();
    cparams.use_gpu = true;
    parakeet_context_ptr ctx(parakeet_init_from_file_with_params_no_state(path.c_str(), cparams));
    if (!ctx) {
        return nullptr;
    }
    auto * svc = new ParakeetService;
    svc->ctx = std::move(ctx);
    return svc;
}

Outcome run_parakeet(ParakeetService * svc, const std::vector<float> & samples) {
    Outcome out;
    if (!svc) {
        out.text = "parakeet not loaded";
        return out;
    }

    // Taken before the state is created, so the first request's time includes that cost.
    const int64_t t_start = now_ns();
    if (!svc->state) {
        // The engine raises when no CPU back end can be started; that is a failed creation here.
        try {
            svc->state.reset(parakeet_init_state(svc->ctx.get()));
        } catch (const std::exception &) {
            svc->state.reset();
        }
        if (!svc->state) {
            out.text = "parakeet_init_state failed";
            return out;
        }
    }

    parakeet_full_params params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    params.n_threads = 4;
    params.reset_state = true;
    const int rc =
        parakeet_full_with_state(svc->ctx.get(), svc->state.get(), params, samples.data(), (int) samples.size());
    const int64_t t_end = now_ns();

    if (rc != PARAKEET_OK) {
        svc->state.reset();
        out.text = "parakeet_full failed rc=" + std::to_string(rc);
        return out;
    }

    std::vector<const char *> texts;
    const int n = parakeet_full_n_segments_from_state(svc->state.get());
    for (int i = 0; i < n; ++i) {
        texts.push_back(parakeet_full_get_segment_text_from_state(svc->state.get(), i));
    }

    out.ok = true;
    out.text = join_segment_texts(texts);
    out.ms = (t_end - t_start) / 1000000;
    out.lang = "en";
    out.retry = false;
    return out;
}

void parakeet_unload(ParakeetService * svc) {
    delete svc;
}

}  // namespace holvarn
