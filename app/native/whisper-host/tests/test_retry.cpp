/*
 * Checks the two decisions around a Whisper pass: whether its result should be retried, and which
 * parameters the first pass gets. The retry tests feed made-up token runs and fixed thresholds to
 * `should_retry`, so no model is needed. The parameter tests call `make_whisper_params` and
 * compare the fields it sets. The last test changes the CPU affinity of the running thread and has
 * to put it back.
 */
#include <gtest/gtest.h>

#include <whisper.h>

#include "whisper_runner.h"

using namespace holvarn;

namespace {

// Owns the vectors, because `RetryInputs` holds only references and a run must stay alive while it
// is judged.
struct TokenRun {
    std::vector<int32_t> ids;
    std::vector<float> probs;
};

// Ids count up from 100 when distinct, otherwise they are all 7, which makes the entropy either as
// high or as low as it can be.
TokenRun tokens(size_t n, float p, bool distinct) {
    TokenRun r;
    for (size_t i = 0; i < n; ++i) {
        r.ids.push_back(distinct ? static_cast<int32_t>(100 + i) : 7);
        r.probs.push_back(p);
    }
    return r;
}

}  // namespace

TEST(ShouldRetry, Branches) {
    struct Case {
        const char * what;
        TokenRun run;
        float no_speech;
        int max_tokens;
        bool want;
    } cases[] = {
        {"no tokens", tokens(0, 0.9f, true), 0.0f, 42, false},
        {"token limit reached", tokens(42, 0.9f, true), 0.0f, 42, true},
        {"one below the limit", tokens(41, 0.9f, true), 0.0f, 42, false},
        {"limit of zero is none", tokens(40, 0.9f, true), 0.0f, 0, false},
        {"low confidence, speech", tokens(10, 0.2f, true), 0.1f, 0, true},
        {"low confidence, no speech", tokens(10, 0.2f, true), 0.7f, 0, false},
        {"zero probability is clamped", tokens(10, 0.0f, true), 0.1f, 0, true},
        {"fewer than 33 tokens", tokens(32, 0.9f, false), 0.0f, 0, false},
        {"32 equal ids repeat", tokens(33, 0.9f, false), 0.0f, 0, true},
        {"32 distinct ids", tokens(33, 0.9f, true), 0.0f, 0, false},
    };
    for (const auto & c : cases) {
        const RetryInputs in{c.run.ids, c.run.probs, c.no_speech, c.max_tokens, -1.0f, 0.6f, 2.4f};
        EXPECT_EQ(should_retry(in), c.want) << c.what;
    }
}

TEST(ShouldRetry, EntropyLooksAtTheLast32Only) {
    // 40 tokens: eight distinct ones first, then the same id 32 times.
    TokenRun r = tokens(8, 0.9f, true);
    // These fill the whole window of 32, whose entropy is then 0.
    for (int i = 0; i < 32; ++i) {
        r.ids.push_back(5);
        r.probs.push_back(0.9f);
    }
    EXPECT_TRUE(should_retry({r.ids, r.probs, 0.0f, 0, -1.0f, 0.6f, 2.4f}));
    // Two ids alternating: entropy ln 2, below 2.4.
    TokenRun alt;
    for (int i = 0; i < 40; ++i) {
        alt.ids.push_back(i % 2);
        alt.probs.push_back(0.9f);
    }
    EXPECT_TRUE(should_retry({alt.ids, alt.probs, 0.0f, 0, -1.0f, 0.6f, 2.4f}));
}

// An `audioCtx` from 1 to 1499 is passed on, with a token limit and no temperature steps, and arms
// the retry. The expected limits fit 32 plus 10 for every 16000 samples: 640000 samples give 432.
// Values outside that range become 0 and leave the temperature steps at 0.2. Any nonzero `detect`,
// also -3, asks for a single token and never arms the retry.
TEST(WhisperParams, Table) {
    struct Case {
        int64_t audioCtx, detect, samples;
        std::string language;
        int want_ctx, want_max_tokens;
        float want_inc;
        bool want_armed, want_detect;
        const char * want_lang;
    } cases[] = {
        {768, 0, 16000, "", 768, 42, 0.0f, true, false, "auto"},
        {768, 0, 640000, "de", 768, 432, 0.0f, true, false, "de"},
        {1499, 0, 16000, "en", 1499, 42, 0.0f, true, false, "en"},
        {1500, 0, 16000, "en", 0, 0, 0.2f, false, false, "en"},
        {0, 0, 16000, "en", 0, 0, 0.2f, false, false, "en"},
        {-1, 0, 16000, "en", 0, 0, 0.2f, false, false, "en"},
        {768, 1, 16000, "", 768, 1, 0.0f, false, true, "auto"},
        {0, -3, 1, "xx", 0, 1, 0.0f, false, true, "xx"},
        {768, 0, 1, "", 768, 32, 0.0f, true, false, "auto"},
    };
    for (const auto & c : cases) {
        Request req;
        req.audioCtx = c.audioCtx;
        req.detect = c.detect;
        req.language = c.language;
        // Starts as the opposite of the expected value, so the check fails if the function leaves
        // it unset.
        bool armed = !c.want_armed;
        whisper_full_params wp = make_whisper_params(req, c.samples, armed);
        EXPECT_EQ(wp.audio_ctx, c.want_ctx);
        EXPECT_EQ(wp.max_tokens, c.want_max_tokens);
        EXPECT_FLOAT_EQ(wp.temperature_inc, c.want_inc);
        EXPECT_EQ(armed, c.want_armed);
        EXPECT_EQ(wp.detect_language, c.want_detect);
        EXPECT_EQ(wp.single_segment, c.want_detect);
        EXPECT_STREQ(wp.language, c.want_lang);
        EXPECT_EQ(wp.n_threads, engine_threads(4));
        EXPECT_TRUE(wp.no_context);
        EXPECT_TRUE(wp.no_timestamps);
        EXPECT_FALSE(wp.print_progress);
        EXPECT_EQ(wp.strategy, WHISPER_SAMPLING_GREEDY);
    }
}

// Four threads, but never more than the CPUs the process may run on: on one CPU, one.
TEST(WhisperParams, ThreadsFitTheCpusThisProcessMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    const int n_cpus = CPU_COUNT(&saved);
    Request req;
    bool armed = false;
    EXPECT_EQ(make_whisper_params(req, 16000, armed).n_threads, std::min(4, n_cpus));

    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first CPU from the saved mask rather than CPU 0, which the process may not be
    // allowed to use.
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &saved)) {
            CPU_SET(c, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    // The earlier call ran with the full mask, so the count must be worked out anew on each call.
    // The mask is restored before the check, as later tests would otherwise run on one CPU.
    const int pinned = make_whisper_params(req, 16000, armed).n_threads;
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(pinned, 1);
}
