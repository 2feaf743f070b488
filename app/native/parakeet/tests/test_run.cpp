// The run driver on a small random model: callbacks, failures, scheduler fitting and carried state.
#include "encoder.h"
#include "parakeet-debug.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// Owns one context and one state built on it. If the model fails to load, state stays null, so a
// test asserts on state before using either pointer.
struct Engine {
    parakeet_context * ctx = nullptr;
    parakeet_state * state = nullptr;

    explicit Engine(const char * path = PARAKEET_TEST_MODEL) {
        // The log callback is set without a context, so it can be installed before the model loads
        // and silences the loading too.
        parakeet_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
        ctx = parakeet_init_from_file_with_params_no_state(path, parakeet_context_default_params());
        if (ctx) {
            state = parakeet_init_state(ctx);
        }
    }
    // Teardown reverses construction: the state was created from the context, so it goes first.
    ~Engine() {
        parakeet_free_state(state);
        parakeet_free(ctx);
    }
};

// The seed fixes the sequence, so two calls with the same size and seed give equal samples, and
// runs can be compared on the same audio. The values are Gaussian around zero with a standard
// deviation of 0.1.
std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> v(n);
    for (auto & x : v) {
        x = dist(rng);
    }
    return v;
}

// One thread and greedy sampling form the baseline of the tests, several of which compare
// log-probabilities with exact equality.
parakeet_full_params params1() {
    parakeet_full_params p = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    p.n_threads = 1;
    return p;
}

// Both the record of what the driver reported and the switches that steer it. The asks counter
// only goes up, so each run that is checked needs a fresh object.
struct Calls {
    std::vector<std::string> events;
    // The default of -1 can't match, because asks starts at 0 and rises.
    int abort_after = -1;  // abort on this ask (0 = first)
    int asks = 0;
    bool begin = true;
};

// The callbacks are plain function pointers, so the lambdas capture nothing and reach the record
// through their user data. The parameters hold the address of c, which therefore has to outlive
// the run.
parakeet_full_params with_callbacks(Calls & c) {
    parakeet_full_params p = params1();
    p.new_segment_callback = [](parakeet_context *, parakeet_state *, int n, void * ud) {
        static_cast<Calls *>(ud)->events.push_back("segment " + std::to_string(n));
    };
    p.new_segment_callback_user_data = &c;
    p.token_callback = [](parakeet_context *, parakeet_state *, const parakeet_token_data *, void * ud) {
        auto & ev = static_cast<Calls *>(ud)->events;
        // Consecutive token callbacks collapse into one entry, so the expected event lists hold
        // however many tokens the random model emits.
        if (ev.empty() || ev.back() != "tokens") {
            ev.push_back("tokens");
        }
    };
    p.token_callback_user_data = &c;
    p.progress_callback = [](parakeet_context *, parakeet_state *, int pct, void * ud) {
        static_cast<Calls *>(ud)->events.push_back("progress " + std::to_string(pct));
    };
    p.progress_callback_user_data = &c;
    p.encoder_begin_callback = [](parakeet_context *, parakeet_state *, void * ud) {
        auto * calls = static_cast<Calls *>(ud);
        calls->events.push_back("begin");
        return calls->begin;
    };
    p.encoder_begin_callback_user_data = &c;
    p.abort_callback = [](void * ud) {
        auto * calls = static_cast<Calls *>(ud);
        // The comparison uses the count before the increment, so exactly one ask is answered with
        // true. With abort_after = 2, asks 0 and 1 return false, ask 2 returns true, and a further
        // ask would get false again.
        return calls->asks++ == calls->abort_after;
    };
    p.abort_callback_user_data = &c;
    return p;
}

int total_tokens(parakeet_state * s) {
    int n = 0;
    for (int i = 0; i < parakeet_full_n_segments_from_state(s); ++i) {
        n += parakeet_full_n_tokens_from_state(s, i);
    }
    return n;
}

TEST(ParakeetRun, CallbacksOnBothPaths) {
    Engine e;
    ASSERT_TRUE(e.state);
    const int n_ctx = parakeet_model_n_audio_ctx(e.ctx);

    // Audio that fits n_audio_ctx goes through the chunk path: no 100 % report.
    Calls c;
    // The temporary vector lives until the end of the full expression, so its pointer stays valid
    // throughout the run.
    ASSERT_EQ(parakeet_full_with_state(e.ctx, e.state, with_callbacks(c), noise(16000, 1).data(), 16000), 0);
    ASSERT_EQ(parakeet_full_n_segments_from_state(e.state), 1);
    EXPECT_EQ(c.events, (std::vector<std::string>{"progress 0", "begin", "tokens", "segment 1"}));
    // On the chunk path t1 counts mel frames: 16000 samples / 160 per frame + 1 = 101.
    EXPECT_EQ(parakeet_full_get_segment_t1_from_state(e.state, 0), 101);

    // Longer audio is encoded at once: 0 before, 100 after, t1 in encoder frames.
    Calls d;
    // At 160 samples per mel frame this is 40 frames more than n_audio_ctx, which forces the
    // one-shot path.
    const int n = (n_ctx + 40) * 160;
    ASSERT_EQ(parakeet_full_with_state(e.ctx, e.state, with_callbacks(d), noise(n, 2).data(), n), 0);
    // The order differs from the chunk path too: here the begin callback comes before the first
    // progress report.
    EXPECT_EQ(d.events, (std::vector<std::string>{"begin", "progress 0", "progress 100", "tokens", "segment 1"}));
    // The samples give n_ctx + 41 mel frames, and adding 7 before dividing by 8 rounds up. With
    // n_ctx = 200, say, that is 241 mel frames and 248 / 8 = 31 encoder frames.
    EXPECT_EQ(parakeet_full_get_segment_t1_from_state(e.state, 0), (n_ctx + 40 + 1 + 7) / 8);
    EXPECT_EQ(e.state->n_enc_frames, (n_ctx + 40 + 1 + 7) / 8);
}

TEST(ParakeetRun, RefusalsAndAborts) {
    Engine e;
    ASSERT_TRUE(e.state);
    const int n_ctx = parakeet_model_n_audio_ctx(e.ctx);
    struct Case {
        const char * name;
        int n_samples;
        bool begin;
        int abort_after;
        int rc;
    };
    // A refusal by encoder_begin or an abort right after encoding returns -6; an abort once
    // decoding is under way returns -7. 8000 samples make 51 mel frames and take the chunk path,
    // while (n_ctx + 8) * 160 samples exceed n_audio_ctx and go one-shot.
    const std::vector<Case> cases = {
        {"chunk: encoder_begin says no", 8000, false, -1, -6},
        {"chunk: abort after encoding", 8000, true, 0, -6},
        {"chunk: abort after the first prediction", 8000, true, 1, -7},
        {"chunk: abort after the first joint step", 8000, true, 2, -7},
        {"one-shot: encoder_begin says no", (n_ctx + 8) * 160, false, -1, -6},
        {"one-shot: abort after encoding", (n_ctx + 8) * 160, true, 0, -6},
        {"one-shot: abort while decoding", (n_ctx + 8) * 160, true, 3, -7},
    };
    for (const auto & c : cases) {
        Calls calls;
        calls.begin = c.begin;
        calls.abort_after = c.abort_after;
        const auto samples = noise(c.n_samples, 3);
        EXPECT_EQ(parakeet_full_with_state(e.ctx, e.state, with_callbacks(calls), samples.data(), c.n_samples), c.rc)
            << c.name;
        // All cases share one state that has had no successful run yet, so a count of zero shows
        // that a stopped run leaves no partial segment behind.
        EXPECT_EQ(parakeet_full_n_segments_from_state(e.state), 0) << c.name;
    }
    // The state stays usable.
    EXPECT_EQ(parakeet_full_with_state(e.ctx, e.state, params1(), noise(8000, 3).data(), 8000), 0);
}

TEST(ParakeetRun, EncoderSchedulerFollowsTheFrameCount) {
    Engine e;
    ASSERT_TRUE(e.state);
    parakeet_context & ctx = *e.ctx;
    parakeet_state & st = *e.state;
    const int n_ctx = parakeet_model_n_audio_ctx(e.ctx);
    // The second dimension of enc_out is the number of encoder frames the graph has room for. A
    // fresh state is sized for n_audio_ctx mel frames, at eight mel frames per encoder frame,
    // rounded up.
    const int64_t cols0 = st.enc_out->ne[1];
    EXPECT_EQ(cols0, (n_ctx + 7) / 8);

    ASSERT_TRUE(parakeet_ensure_encode_sched(ctx, st, 100));
    // The raw pointer is kept only for its identity: if the second call with the same count
    // rebuilt the scheduler, the comparison below would be expected to show it.
    ggml_backend_sched_t s100 = st.sched_encode.sched.get();
    ASSERT_TRUE(parakeet_ensure_encode_sched(ctx, st, 100));
    EXPECT_EQ(st.sched_encode.sched.get(), s100);
    EXPECT_EQ(st.enc_out->ne[1], cols0);

    // One mel frame past a multiple of eight needs another column: (8 * n_ctx + 1 + 7) / 8 = n_ctx
    // + 1.
    ASSERT_TRUE(parakeet_ensure_encode_sched(ctx, st, 8 * n_ctx + 1));
    EXPECT_EQ(st.enc_out->ne[1], n_ctx + 1);
    // Nine mel frames need just two columns, yet the larger graph is kept: capacity grows but
    // doesn't shrink here, while n_mel_frames_sched follows the latest request.
    ASSERT_TRUE(parakeet_ensure_encode_sched(ctx, st, 9));
    EXPECT_EQ(st.enc_out->ne[1], n_ctx + 1);
    EXPECT_EQ(st.n_mel_frames_sched, 9);

    struct Case {
        int n_mel;
        int n_enc;
    };
    // Both sides of the rounding step and a longer input: 8 gives 15 / 8 = 1, 9 gives 16 / 8 = 2,
    // and 1000 gives 1007 / 8 = 125. The graph is wider than any of these by now, so n_enc_frames
    // has to follow the installed features, not the width of enc_out.
    for (const Case c : std::vector<Case>{{8, 1}, {9, 2}, {1000, 125}}) {
        std::vector<float> mel((size_t) c.n_mel * parakeet_model_n_mels(e.ctx), 0.5f);
        ASSERT_EQ(parakeet_set_mel_with_state(e.ctx, e.state, mel.data(), c.n_mel, parakeet_model_n_mels(e.ctx)), 0);
        // Driving the encoder by hand takes three steps in this order: install the features, fit
        // the scheduler to their count, then encode.
        ASSERT_TRUE(parakeet_ensure_encode_sched(ctx, st, c.n_mel));
        ASSERT_EQ(parakeet_encode_with_state(e.ctx, e.state, 0, 1), 0);
        EXPECT_EQ(st.n_enc_frames, c.n_enc) << c.n_mel;
    }
}

// With reset_state off the second chunk continues: only its own tokens, its first piece not a text start.
TEST(ParakeetRun, ChunksWithoutResetContinue) {
    Engine e;
    ASSERT_TRUE(e.state);
    parakeet_full_params p = params1();
    p.reset_state = false;
    const auto a = noise(12000, 5);
    const auto b = noise(12000, 6);

    ASSERT_EQ(parakeet_chunk(e.ctx, e.state, &p, a.data(), (int) a.size()), 0);
    // The call writes the frame count it used back through the pointer: 12000 / 160 + 1 = 76. The
    // second chunk reuses p, and its equal length fits the same count.
    EXPECT_EQ(p.n_chunk_frames, 76);
    // History keeps growing across chunks when nothing is reset, so its size here marks where the
    // second chunk's tokens begin.
    const size_t h1 = e.state->history.size();
    // Dropping the first chunk's results makes the second chunk's segment number 0, while the
    // decoder state and the history stay.
    e.state->result_all.clear();
    ASSERT_EQ(parakeet_chunk(e.ctx, e.state, &p, b.data(), (int) b.size()), 0);
    const size_t h2 = e.state->history.size();
    ASSERT_GT(h2, h1);
    ASSERT_EQ(parakeet_full_n_segments_from_state(e.state), 1);
    EXPECT_EQ((size_t) parakeet_full_n_tokens_from_state(e.state, 0), h2 - h1);

    std::string want;
    for (size_t i = h1; i < h2; ++i) {
        want += parakeet_piece_to_text(parakeet_vocab_piece(e.ctx->vocab, e.state->history[i]), false);
    }
    EXPECT_EQ(parakeet_full_get_segment_text_from_state(e.state, 0), want);

    // The same second chunk on a reset decoder gives other results (the LSTM state carried over).
    Engine f;
    parakeet_full_params q = params1();
    ASSERT_EQ(parakeet_chunk(f.ctx, f.state, &q, b.data(), (int) b.size()), 0);
    const auto x = parakeet_full_get_token_data_from_state(e.state, 0, 0);
    const auto y = parakeet_full_get_token_data_from_state(f.state, 0, 0);
    // Model, audio and thread count are the same in both engines, so a difference in the first
    // token's log-probability comes from what the first chunk left behind.
    EXPECT_NE(x.plog, y.plog);
}

TEST(ParakeetRun, FeaturesInstalledBySetMel) {
    Engine e, f;
    ASSERT_TRUE(e.state && f.state);
    const auto a = noise(9000, 7);
    ASSERT_EQ(parakeet_full_with_state(e.ctx, e.state, params1(), a.data(), (int) a.size()), 0);

    const auto & mel = e.state->mel;
    ASSERT_EQ(parakeet_set_mel_with_state(f.ctx, f.state, mel.data.data(), mel.n_len, mel.n_mel), 0);
    // With no samples passed, the run works on the features already installed in the state.
    ASSERT_EQ(parakeet_full_with_state(f.ctx, f.state, params1(), nullptr, 0), 0);

    ASSERT_EQ(total_tokens(e.state), total_tokens(f.state));
    ASSERT_GT(total_tokens(e.state), 0);
    EXPECT_STREQ(parakeet_full_get_segment_text_from_state(e.state, 0),
                 parakeet_full_get_segment_text_from_state(f.state, 0));
    for (int j = 0; j < total_tokens(e.state); ++j) {
        // Exact equality is intended: identical features on one thread must give identical
        // results, whether they were computed from audio or handed in.
        EXPECT_EQ(parakeet_full_get_token_data_from_state(e.state, 0, j).plog,
                  parakeet_full_get_token_data_from_state(f.state, 0, j).plog);
    }

    // The last joint step's log-probabilities cover tokens and durations and sum to one.
    const size_t n = (size_t) parakeet_n_vocab(e.ctx) + 1 + e.ctx->model.tdt_durations.size();
    ASSERT_EQ(e.state->logits.size(), n);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        // The logits buffer holds log-probabilities, so exp turns each back into a probability.
        // Adding in double keeps the rounding of the sum itself well below the tolerance.
        sum += std::exp((double) parakeet_get_logits_from_state(e.state)[i]);
    }
    EXPECT_NEAR(sum, 1.0, 1e-4);
}

// What parakeet-debug.h shows of the last run is the state's own, and a short buffer is refused untouched.
TEST(ParakeetRun, DebugViewsOfTheLastRun) {
    Engine e;
    ASSERT_TRUE(e.state);
    EXPECT_EQ(parakeet_debug_n_enc_frames(e.state), 0);
    // With no run yet, a null buffer of size 0 is enough and yields 0 frames, not the -1 of a
    // short buffer.
    EXPECT_EQ(parakeet_debug_get_encoder_output(e.state, nullptr, 0), 0);

    const auto a = noise(8000, 12);
    ASSERT_EQ(parakeet_full_with_state(e.ctx, e.state, params1(), a.data(), (int) a.size()), 0);
    const int T = parakeet_debug_n_enc_frames(e.state);
    const size_t D = (size_t) parakeet_model_n_audio_state(e.ctx);
    ASSERT_EQ(T, e.state->n_enc_frames);
    ASSERT_GT(T, 0);

    // One float more than needed, all set to a marker value: the first element shows whether a
    // refused call wrote anything, the last whether a successful one wrote past D * T.
    std::vector<float> enc(D * T + 1, -7.0f);
    EXPECT_EQ(parakeet_debug_get_encoder_output(e.state, enc.data(), D * T - 1), -1);
    EXPECT_EQ(enc[0], -7.0f);
    EXPECT_EQ(parakeet_debug_get_encoder_output(e.state, enc.data(), enc.size()), T);
    std::vector<float> want(D * T);
    // enc_out may have room for more frames than this run produced, so only the first T columns of
    // D floats are read for comparison.
    ggml_backend_tensor_get(e.state->enc_out, want.data(), 0, want.size() * sizeof(float));
    EXPECT_EQ(std::vector<float>(enc.begin(), enc.end() - 1), want);
    EXPECT_EQ(enc.back(), -7.0f);

    int n_len = 0, n_mel = 0;
    const float * mel = parakeet_debug_get_mel(e.state, &n_len, &n_mel);
    EXPECT_EQ(n_len, e.state->mel.n_len);
    EXPECT_EQ(n_mel, parakeet_model_n_mels(e.ctx));
    // Equal addresses show that the view points into the state's own feature buffer and is no
    // copy.
    EXPECT_EQ(mel, e.state->mel.data.data());

    const parakeet_debug_timings t = parakeet_debug_get_timings(e.state);
    EXPECT_EQ(t.encode_us, e.state->t_encode_us);
    EXPECT_GT(t.mel_us, 0);
    EXPECT_GT(t.joint_us, 0);
}

TEST(ParakeetRun, NothingToTranscribe) {
    Engine e;
    ASSERT_TRUE(e.state);
    // A fresh state has no features: no frames, no tokens, success.
    EXPECT_EQ(parakeet_full_with_state(e.ctx, e.state, params1(), nullptr, 0), 0);
    EXPECT_EQ(parakeet_full_n_segments_from_state(e.state), 0);
    EXPECT_TRUE(e.state->history.empty());
}

// Every entry point brings a thread count into 1 .. the CPUs at hand: the results stay those of one thread.
TEST(ParakeetRun, ThreadCountsAreClamped) {
    Engine e, f;
    ASSERT_TRUE(e.state && f.state);
    const auto a = noise(4000, 8);
    ASSERT_EQ(parakeet_full_with_state(f.ctx, f.state, params1(), a.data(), (int) a.size()), 0);
    const std::vector<float> mel1 = f.state->mel.data;

    // Zero, negative and oversized counts, with both ends of int included to catch overflow in the
    // clamping.
    for (int n : {0, -5, INT_MIN, 100000, INT_MAX}) {
        SCOPED_TRACE(n);
        const int clamped = parakeet_clamp_threads(n);
        EXPECT_GE(clamped, 1);
        EXPECT_LE(clamped, GGML_MAX_N_THREADS);

        parakeet_full_params p = params1();
        p.n_threads = n;
        ASSERT_EQ(parakeet_full_with_state(e.ctx, e.state, p, a.data(), (int) a.size()), 0);
        ASSERT_EQ(total_tokens(e.state), total_tokens(f.state));
        for (int j = 0; j < total_tokens(e.state); ++j) {
            EXPECT_EQ(parakeet_full_get_token_data_from_state(e.state, 0, j).plog,
                      parakeet_full_get_token_data_from_state(f.state, 0, j).plog);
        }

        // The single stages get the raw count as well, so each must bring it into range itself and
        // can't lean on the full run having done so.
        ASSERT_EQ(parakeet_pcm_to_mel_with_state(e.ctx, e.state, a.data(), (int) a.size(), n), 0);
        EXPECT_EQ(e.state->mel.data, mel1);
        // Computing features this way is followed by an explicit fit, since the encoder is called
        // directly.
        ASSERT_TRUE(parakeet_ensure_encode_sched(*e.ctx, *e.state, e.state->mel.n_len));
        EXPECT_EQ(parakeet_encode_with_state(e.ctx, e.state, 0, n), 0);

        parakeet_full_params c = params1();
        c.n_threads = n;
        EXPECT_EQ(parakeet_chunk(e.ctx, e.state, &c, a.data(), (int) a.size()), 0);
    }
}

// parakeet_chunk builds its encoder graph for at most n_audio_ctx frames; a larger (or negative) count
// is refused at once and leaves the state as it was.
TEST(ParakeetRun, ChunkFrameCountsBeyondTheGraphAreRefused) {
    Engine e;
    ASSERT_TRUE(e.state);
    const int n_ctx = parakeet_model_n_audio_ctx(e.ctx);
    const auto a = noise(16000, 10);
    parakeet_full_params ok = params1();
    // A successful chunk first fills the history and fits the scheduler, which gives the refusals
    // below something to leave unchanged.
    ASSERT_EQ(parakeet_chunk(e.ctx, e.state, &ok, a.data(), (int) a.size()), 0);
    const auto history = e.state->history;
    const int sched_frames = e.state->n_mel_frames_sched;

    // n_ctx + 1 is the smallest count that is too large; the others probe far beyond the limit and
    // below zero.
    for (int frames : {n_ctx + 1, 13421773, INT_MAX, -1, INT_MIN}) {
        SCOPED_TRACE(frames);
        parakeet_full_params p = params1();
        p.n_chunk_frames = frames;
        EXPECT_EQ(parakeet_chunk(e.ctx, e.state, &p, a.data(), (int) a.size()), -6);
        EXPECT_EQ(p.n_chunk_frames, frames);
        EXPECT_EQ(e.state->history, history);
        EXPECT_EQ(e.state->n_mel_frames_sched, sched_frames);
    }
    // The full run takes the chunk path for audio that fits, with the caller's frame count.
    parakeet_full_params big = params1();
    big.n_chunk_frames = INT_MAX;
    EXPECT_EQ(parakeet_full_with_state(e.ctx, e.state, big, a.data(), (int) a.size()), -6);

    parakeet_full_params edge = params1();
    // The limit itself is allowed. The audio has only 101 mel frames, but the encoder output
    // follows the requested count.
    edge.n_chunk_frames = n_ctx;
    EXPECT_EQ(parakeet_chunk(e.ctx, e.state, &edge, a.data(), (int) a.size()), 0);
    EXPECT_EQ(e.state->n_enc_frames, (n_ctx + 7) / 8);
}

// A model without tensor records leaves its weights to the schedulers' compute buffers. Runs of every
// length, chunks of every size and two states on one context all get through, whatever buffers were
// refitted or freed before.
TEST(ParakeetRun, EmptyModelServesEveryRun) {
    Engine e(PARAKEET_EMPTY_MODEL);
    ASSERT_TRUE(e.ctx);
    ASSERT_TRUE(e.state);
    // Confirms the premise of the test: no tensor came from the model file.
    ASSERT_EQ(e.ctx->model.n_loaded, 0);
    const int n_ctx = parakeet_model_n_audio_ctx(e.ctx);

    parakeet_state * other = parakeet_init_state(e.ctx);
    ASSERT_TRUE(other);
    // Short and long runs alternate so that graphs of different sizes follow one another; 400
    // samples make only 400 / 160 + 1 = 3 mel frames.
    for (int n : {16000, 8000, 16000, (n_ctx + 40) * 160, 400, (n_ctx + 90) * 160, 24000}) {
        SCOPED_TRACE(n);
        const auto a = noise((size_t) n, (unsigned) n);
        EXPECT_EQ(parakeet_full_with_state(e.ctx, e.state, params1(), a.data(), n), 0);
        EXPECT_EQ(parakeet_full_with_state(e.ctx, other, params1(), a.data(), n), 0);
        parakeet_full_params c = params1();
        // The remainder plus one always lies in 1 .. n_ctx, so the chunk is never refused for its
        // size, even where n itself is far longer.
        c.n_chunk_frames = (n / 160) % n_ctx + 1;
        EXPECT_EQ(parakeet_chunk(e.ctx, e.state, &c, a.data(), n), 0);
    }
    // Freeing one state and then running the other shows that the survivor doesn't depend on the
    // freed state's buffers. A new state on the same context must work afterwards too.
    parakeet_free_state(other);
    const auto b = noise(12000, 11);
    EXPECT_EQ(parakeet_full_with_state(e.ctx, e.state, params1(), b.data(), (int) b.size()), 0);
    other = parakeet_init_state(e.ctx);
    ASSERT_TRUE(other);
    EXPECT_EQ(parakeet_full_with_state(e.ctx, other, params1(), b.data(), (int) b.size()), 0);
    // This state isn't owned by the Engine, so it has to be freed before e goes out of scope and
    // frees the context.
    parakeet_free_state(other);
}

TEST(ParakeetRun, ChunkLongerThanTheFeatures) {
    Engine e;
    ASSERT_TRUE(e.state);
    parakeet_full_params p = params1();
    p.n_chunk_frames = 200;
    const auto a = noise(8000, 9);  // 51 mel frames
    ASSERT_EQ(parakeet_chunk(e.ctx, e.state, &p, a.data(), (int) a.size()), 0);
    // The encoder length follows the requested chunk, (200 + 7) / 8 = 25, not the 51 frames of
    // audio, which would give 7.
    EXPECT_EQ(e.state->n_enc_frames, 25);
    EXPECT_EQ(p.n_chunk_frames, 200);
    // A random model may emit no tokens and so no segment, hence the condition. When there is one,
    // its end is bounded by the real features, 51, and not by the requested 200.
    if (parakeet_full_n_segments_from_state(e.state) == 1) {
        EXPECT_EQ(parakeet_full_get_segment_t1_from_state(e.state, 0), 51);
    }
}

}  // namespace
