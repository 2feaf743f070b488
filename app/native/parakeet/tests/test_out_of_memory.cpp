// Every entry point that allocates, with one allocation after another failing: each failure comes back
// as the function's error value (never as an exception or a crash) and the state still transcribes.
// A program of its own, since it replaces operator new.
#include "parakeet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

// Allocations still to succeed before one fails; negative: none fails.
std::atomic<long> g_allocs_left{-1};
// Set when operator new fails on purpose. If it is still false after a call, the call made no more
// than n allocations, and the test's loop over n ends.
std::atomic<bool> g_failed{false};

// Errors logged while allocations fail, in a fixed buffer: the log itself must not allocate.
char g_errors[8192];
size_t g_errors_len = 0;

void log_errors(ggml_log_level level, const char * text, void *) {
    if (level != GGML_LOG_LEVEL_ERROR) {
        return;
    }
    // One byte is kept for the terminator and text that does not fit is cut: with 8190 bytes held,
    // 8192 - 1 - 8190 leaves room for 1. Once the buffer is full, n is 0.
    const size_t n = std::min(strlen(text), sizeof(g_errors) - 1 - g_errors_len);
    memcpy(g_errors + g_errors_len, text, n);
    g_errors_len += n;
    g_errors[g_errors_len] = '\0';
}

}  // namespace

// fetch_sub returns the count before the decrement, so a count of 2 lets two allocations through
// and fails the third. The count is negative after that, so exactly one allocation fails and the
// error handling that follows can allocate again. The counter is shared by all threads, and the
// default array forms of new end up here too.
void * operator new(size_t size) {
    if (g_allocs_left.fetch_sub(1) == 0) {
        g_failed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, but operator new must return a non-null pointer even for size 0.
    if (void * p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

// Goes through the counted form, so nothrow allocations take their turn in failing and report it
// as null.
void * operator new(size_t size, const std::nothrow_t &) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Both forms of delete must match the malloc above; the compiler may call either the plain or the
// sized one.
void operator delete(void * p) noexcept {
    std::free(p);
}
void operator delete(void * p, size_t) noexcept {
    std::free(p);
}

namespace {

std::vector<float> tone(int n) {
    std::vector<float> v((size_t) n);
    for (int i = 0; i < n; ++i) {
        v[(size_t) i] = 0.3f * std::sin(6.2831853f * 440.0f * (float) i / PARAKEET_SAMPLE_RATE);
    }
    return v;
}

parakeet_full_params run_params() {
    parakeet_full_params p = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    p.n_threads = 4;
    return p;
}

struct Engine {
    parakeet_context * ctx =
        parakeet_init_from_file_with_params(PARAKEET_TEST_MODEL, parakeet_context_default_params());
    ~Engine() { parakeet_free(ctx); }
};

struct Case {
    const char * name;
    // True when the call works on the context's own state, which must then still transcribe after
    // a failure.
    bool uses_default_state;
    // Returns whether the result is the function's success; false must then be its error value.
    std::function<bool(parakeet_context *, bool * is_error)> call;
};

// The static is built on the first call, which the test makes before any allocation fails; later
// calls allocate nothing.
const std::vector<float> & audio() {
    static const std::vector<float> samples = tone(PARAKEET_SAMPLE_RATE / 2);
    return samples;
}

// Made before any allocation fails.
std::vector<float> g_features;

const std::vector<float> & features() {
    return g_features;
}

// The object is released at once, so repeated runs do not pile up contexts or states. release also
// runs when p is null.
template <typename T>
bool null_or(T * p, bool * is_error, void (*release)(T *)) {
    *is_error = p == nullptr;
    release(p);
    return p != nullptr;
}

const std::vector<Case> & cases() {
    static const std::vector<Case> table = {
        {"parakeet_init_from_file_with_params", false,
         [](parakeet_context *, bool * e) {
             return null_or(parakeet_init_from_file_with_params(PARAKEET_TEST_MODEL, parakeet_context_default_params()),
                            e, parakeet_free);
         }},
        {"parakeet_init_state", false,
         [](parakeet_context * ctx, bool * e) { return null_or(parakeet_init_state(ctx), e, parakeet_free_state); }},
        {"parakeet_pcm_to_mel", true,
         [](parakeet_context * ctx, bool * e) {
             const int rc = parakeet_pcm_to_mel(ctx, audio().data(), (int) audio().size(), 4);
             *e = rc == PARAKEET_ERR_FAILED;
             return rc == PARAKEET_OK;
         }},
        {"parakeet_set_mel", true,
         [](parakeet_context * ctx, bool * e) {
             const std::vector<float> & mel = features();
             const int rc = parakeet_set_mel(ctx, mel.data(), (int) mel.size() / parakeet_model_n_mels(ctx),
                                             parakeet_model_n_mels(ctx));
             *e = rc == PARAKEET_ERR_FAILED;
             return rc == PARAKEET_OK;
         }},
        {"parakeet_full", true,
         [](parakeet_context * ctx, bool * e) {
             const int rc = parakeet_full(ctx, run_params(), audio().data(), (int) audio().size());
             *e = rc == PARAKEET_ERR_ENCODE || rc == PARAKEET_ERR_DECODE;
             return rc == PARAKEET_OK;
         }},
        {"parakeet_tokenize", false,
         [](parakeet_context * ctx, bool * e) {
             parakeet_token tokens[64];
             const int n = parakeet_tokenize(ctx, "the meeting starts at noon", tokens, 64);
             *e = n == 0;
             return n > 0;
         }},
        {"parakeet_token_to_text", false,
         [](parakeet_context *, bool * e) {
             // Longer than a string holds without allocating.
             char out[64] = "x";
             // The literal is split because a c right after \x81 would be read as another hex
             // digit. The expected 18 bytes are the letters alone, without the three-byte marker
             // in front. out starts as "x", so an empty string on failure shows that the function
             // cleared it.
             const int n = parakeet_token_to_text("\xe2\x96\x81"
                                                  "conversationalists",
                                                  true, out, sizeof(out));
             *e = n == 0 && out[0] == '\0';
             return n == 18 && strcmp(out, "conversationalists") == 0;
         }},
        {"parakeet_full_default_params_by_ref", false,
         [](parakeet_context *, bool * e) {
             return null_or(parakeet_full_default_params_by_ref(PARAKEET_SAMPLING_GREEDY), e, parakeet_free_params);
         }},
        {"parakeet_get_timings", false,
         [](parakeet_context * ctx, bool * e) {
             parakeet_timings * t = parakeet_get_timings(ctx);
             *e = t == nullptr;
             delete t;
             return t != nullptr;
         }},
    };
    return table;
}

// For each entry point n counts up from 0 and allocation n + 1 fails, until a run meets no
// failure. One that makes three allocations is called four times: n = 0, 1 and 2 fail, and n = 3
// must succeed.
TEST(ParakeetOutOfMemory, EveryAllocationOfEveryEntryPointMayFail) {
    parakeet_log_set(log_errors, nullptr);
    Engine engine;
    ASSERT_NE(engine.ctx, nullptr);
    ASSERT_EQ(parakeet_full(engine.ctx, run_params(), audio().data(), (int) audio().size()), PARAKEET_OK);
    const std::string text = parakeet_full_get_segment_text(engine.ctx, 0);
    g_features.assign((size_t) 40 * (size_t) parakeet_model_n_mels(engine.ctx), 0.5f);
    // Builds the static table now, as its vector and std::function objects may allocate.
    cases();

    for (const Case & c : cases()) {
        SCOPED_TRACE(c.name);
        for (long n = 0;; ++n) {
            g_errors_len = 0;
            g_errors[0] = '\0';
            g_failed = false;
            // From here until the count is reset, only the call under test should use operator
            // new; any other use would shift which allocation fails.
            g_allocs_left = n;
            bool is_error = false;
            // Printed before the call, so after a crash the last line names the entry point and
            // the allocation.
            if (getenv("OOM_TRACE")) {
                fprintf(stderr, "%s %ld\n", c.name, n);
            }
            const bool ok = c.call(engine.ctx, &is_error);
            // Switched off before the checks, because gtest's messages and the trace strings
            // allocate.
            g_allocs_left = -1;
            if (!g_failed) {
                EXPECT_TRUE(ok) << "with no allocation failing";
                break;
            }
            SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
            // A call may get over a failed allocation and still succeed; what it may not do is
            // return something that is neither success nor its error value.
            EXPECT_TRUE(ok || is_error);
            if (!ok) {
                EXPECT_NE(strstr(g_errors, "parakeet_"), nullptr) << "no error logged";
            }
            if (!c.uses_default_state) {
                continue;
            }
            // Nothing half made is left behind: the context's default state transcribes as before.
            ASSERT_EQ(parakeet_full(engine.ctx, run_params(), audio().data(), (int) audio().size()), PARAKEET_OK)
                << g_errors;
            ASSERT_EQ(parakeet_full_n_segments(engine.ctx), 1);
            // text is a std::string, so this compares the characters, not the pointers.
            EXPECT_EQ(parakeet_full_get_segment_text(engine.ctx, 0), text);
        }
    }
    parakeet_log_set(nullptr, nullptr);
}

}  // namespace
