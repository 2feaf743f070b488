// Greedy TDT decoding and timestamp refinement, driven by supplied joint log-probabilities.
#include "tdt-greedy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

const std::string W = "\xE2\x96\x81";  // word-boundary marker

// Vocabulary of n pieces plus blank (id n), durations 0..4, subsampling 8.
struct Fixture {
    parakeet_context ctx;
    parakeet_state state;

    explicit Fixture(std::vector<std::string> pieces, std::vector<int32_t> durations = {0, 1, 2, 3, 4},
                     int n_max_tokens = 10) {
        const int n = (int) pieces.size();
        for (int i = 0; i < n; ++i) {
            ctx.vocab.id_to_token[i] = pieces[i];
            ctx.vocab.token_to_id[pieces[i]] = i;
        }
        ctx.vocab.id_to_token[n] = "[BLANK]";
        ctx.vocab.n_vocab = n;
        ctx.vocab.token_blank = n;
        ctx.model.hparams.n_vocab = n;
        ctx.model.hparams.n_tdt_durations = (int) durations.size();
        ctx.model.hparams.subsampling_factor = 8;
        ctx.model.hparams.n_max_tokens = n_max_tokens;
        ctx.model.tdt_durations = durations;
    }

    int blank() const { return ctx.vocab.token_blank; }
    size_t n_out() const { return (size_t) blank() + 1 + ctx.model.tdt_durations.size(); }
};

// One joint output: token k and duration index j get log-probability -0.1, the rest -20.
std::vector<float> choose(const Fixture & f, int k, int j) {
    std::vector<float> lp(f.n_out(), -20.0f);
    lp[k] = -0.1f;
    lp[f.blank() + 1 + j] = -0.1f;
    return lp;
}

struct DecodeRun {
    std::vector<int> joint_frames;
    std::vector<parakeet_token> fed;
    bool ok = false;
};

// Decodes n_frames with the outputs given in order; once they run out, blank with duration index 1.
DecodeRun decode(Fixture & f, int n_frames, const std::vector<std::vector<float>> & outputs,
                 const parakeet_full_params * params = nullptr, int fail_joint_at = -1) {
    DecodeRun r;
    size_t next = 0;
    parakeet_decode_steps steps;
    steps.joint = [&](int t) {
        if ((int) r.joint_frames.size() == fail_joint_at) {
            return false;
        }
        r.joint_frames.push_back(t);
        f.state.logits = next < outputs.size() ? outputs[next++] : choose(f, f.blank(), 1);
        return true;
    };
    steps.predict = [&](parakeet_token tok) {
        r.fed.push_back(tok);
        return true;
    };
    r.ok = parakeet_decode_greedy(f.ctx, f.state, n_frames, params, steps);
    return r;
}

std::vector<std::string> pieces() {
    return {"<unk>", W + "the", "_x", "a" + W + "b", "ab", ",", "."};
}

TEST(ParakeetDecode, BlankDurationsAdvanceFrames) {
    struct Case {
        std::vector<int32_t> durations;
        int j;
        std::vector<int> frames;
    };
    const std::vector<Case> cases = {
        {{0, 1, 2, 3, 4}, 0, {0, 1, 2, 3, 4, 5}},
        {{0, 1, 2, 3, 4}, 1, {0, 1, 2, 3, 4, 5}},
        {{0, 1, 2, 3, 4}, 2, {0, 2, 4}},
        {{0, 1, 2, 3, 4}, 4, {0, 4}},
        {{5, 0}, 0, {0, 5}},
    };
    for (const auto & c : cases) {
        Fixture f(pieces(), c.durations);
        std::vector<std::vector<float>> outs(20, choose(f, f.blank(), c.j));
        DecodeRun r = decode(f, 6, outs);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.joint_frames, c.frames) << "duration index " << c.j;
        EXPECT_TRUE(f.state.history.empty());
        EXPECT_EQ(r.fed, std::vector<parakeet_token>{f.blank()});
    }
}

TEST(ParakeetDecode, ZeroDurationTokensStopAtMaxTokensPerFrame) {
    for (int n_max : {10, 3, 1}) {
        Fixture f(pieces(), {0, 1, 2, 3, 4}, n_max);
        std::vector<std::vector<float>> outs(100, choose(f, 1, 0));
        DecodeRun r = decode(f, 2, outs);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ((int) f.state.token_data.size(), 2 * n_max);
        for (int i = 0; i < 2 * n_max; ++i) {
            EXPECT_EQ(f.state.token_data[i].frame, i / n_max);
            EXPECT_EQ(f.state.token_data[i].t0, 8 * (i / n_max));
            EXPECT_EQ(f.state.token_data[i].t1, 8 * (i / n_max));
        }
    }
}

TEST(ParakeetDecode, TokenDurationAdvancesAndResetsCount) {
    Fixture f(pieces(), {0, 1, 2, 3, 4}, 3);
    // Two zero-duration tokens, then one with duration 2: the count restarts at the new frame.
    std::vector<std::vector<float>> outs = {choose(f, 1, 0), choose(f, 1, 0), choose(f, 4, 2),
                                            choose(f, 1, 0), choose(f, 1, 0), choose(f, 1, 0)};
    DecodeRun r = decode(f, 4, outs);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.joint_frames, (std::vector<int>{0, 0, 0, 2, 2, 2, 3}));
}

TEST(ParakeetDecode, TiesGoToTheLowerIndex) {
    Fixture f(pieces());
    std::vector<float> lp(f.n_out(), -5.0f);
    lp[2] = lp[5] = -1.0f;
    lp[f.blank() + 1 + 3] = lp[f.blank() + 1 + 1] = -0.5f;
    DecodeRun r = decode(f, 1, {lp});
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(f.state.token_data.size(), 1u);
    EXPECT_EQ(f.state.token_data[0].id, 2);
    EXPECT_EQ(f.state.token_data[0].duration_idx, 1);

    // A blank tied with a token loses to the token (lower index).
    std::vector<float> tie(f.n_out(), -5.0f);
    tie[3] = tie[f.blank()] = -1.0f;
    tie[f.blank() + 1 + 1] = -0.5f;
    Fixture g(pieces());
    decode(g, 1, {tie});
    ASSERT_EQ(g.state.history, std::vector<parakeet_token>{3});

    // Nothing above -1e10: token 0.
    std::vector<float> low(f.n_out(), -1e11f);
    low[f.blank() + 1 + 1] = -0.5f;
    Fixture h(pieces());
    decode(h, 1, {low});
    ASSERT_EQ(h.state.history, std::vector<parakeet_token>{0});
}

TEST(ParakeetDecode, TokenDataFields) {
    Fixture f(pieces());
    // Reach frame 12 with blanks of duration 4, then token 1 with duration 2.
    std::vector<float> lp(f.n_out(), -30.0f);
    lp[1] = std::log(0.5f);
    lp[0] = std::log(0.25f);
    lp[f.blank()] = std::log(0.05f);
    lp[f.blank() + 1 + 2] = std::log(0.2f);
    std::vector<std::vector<float>> outs = {choose(f, f.blank(), 4), choose(f, f.blank(), 4), choose(f, f.blank(), 4),
                                            lp};
    DecodeRun r = decode(f, 14, outs);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(f.state.token_data.size(), 1u);
    const auto & td = f.state.token_data[0];
    EXPECT_EQ(td.id, 1);
    EXPECT_EQ(td.duration_idx, 2);
    EXPECT_EQ(td.duration, 2);
    EXPECT_EQ(td.frame, 12);
    EXPECT_EQ(td.t0, 96);
    EXPECT_EQ(td.t1, 112);
    EXPECT_FLOAT_EQ(td.plog, std::log(0.5f));
    // Renormalised over the token entries, blank included: 0.5 / (0.5 + 0.25 + 0.05 + 4 e^-30).
    EXPECT_NEAR(td.p, 0.5f / 0.8f, 1e-5f);
    EXPECT_TRUE(td.word_start);
    EXPECT_EQ(r.fed, (std::vector<parakeet_token>{f.blank(), 1}));
    EXPECT_EQ(r.joint_frames, (std::vector<int>{0, 4, 8, 12}));
}

TEST(ParakeetDecode, WordStart) {
    struct Case {
        int id;
        bool word_start;
    };
    const std::vector<Case> cases = {{1, true}, {2, true}, {3, false}, {4, false}, {5, false}};
    for (const auto & c : cases) {
        Fixture f(pieces());
        decode(f, 1, {choose(f, c.id, 1)});
        ASSERT_EQ(f.state.token_data.size(), 1u);
        EXPECT_EQ(f.state.token_data[0].word_start, c.word_start) << "piece " << c.id;
    }
}

struct CallbackLog {
    std::vector<std::string> events;
};

TEST(ParakeetDecode, TokenCallbackComesBeforeTheTokenIsFed) {
    Fixture f(pieces());
    CallbackLog log;
    parakeet_full_params params = {};
    params.token_callback = [](parakeet_context *, parakeet_state *, const parakeet_token_data * td, void * ud) {
        static_cast<CallbackLog *>(ud)->events.push_back("token " + std::to_string(td->id));
    };
    params.token_callback_user_data = &log;

    size_t next = 0;
    std::vector<std::vector<float>> outs = {choose(f, 4, 1), choose(f, 1, 1)};
    parakeet_decode_steps steps;
    steps.joint = [&](int) {
        f.state.logits = next < outs.size() ? outs[next++] : choose(f, f.blank(), 1);
        return true;
    };
    steps.predict = [&](parakeet_token tok) {
        log.events.push_back("feed " + std::to_string(tok));
        return true;
    };
    ASSERT_TRUE(parakeet_decode_greedy(f.ctx, f.state, 3, &params, steps));
    const std::string b = std::to_string(f.blank());
    EXPECT_EQ(log.events, (std::vector<std::string>{"feed " + b, "token 4", "feed 4", "token 1", "feed 1"}));
}

TEST(ParakeetDecode, FailuresStopDecodingAndKeepTokens) {
    Fixture f(pieces());
    DecodeRun r = decode(f, 10, {choose(f, 1, 1), choose(f, 4, 1), choose(f, 5, 1)}, nullptr, 2);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(f.state.history, (std::vector<parakeet_token>{1, 4}));

    Fixture g(pieces());
    parakeet_decode_steps steps;
    steps.joint = [&](int) { return true; };
    steps.predict = [&](parakeet_token) { return false; };
    EXPECT_FALSE(parakeet_decode_greedy(g.ctx, g.state, 3, nullptr, steps));

    // A joint output too short for the vocabulary and durations is a failure, not a read past its end.
    Fixture h(pieces());
    std::vector<float> short_lp(h.n_out() - 1, -1.0f);
    EXPECT_FALSE(decode(h, 3, {short_lp}).ok);
}

TEST(ParakeetDecode, NoFramesOnlyFeedsBlank) {
    for (int n : {0, -3}) {
        Fixture f(pieces());
        DecodeRun r = decode(f, n, {});
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.joint_frames.empty());
        EXPECT_EQ(r.fed, std::vector<parakeet_token>{f.blank()});
    }
}

TEST(ParakeetDecode, HugeDurationDoesNotWrap) {
    Fixture f(pieces(), {0, 2147483647});
    DecodeRun r = decode(f, 5, {choose(f, 1, 1)});
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(f.state.token_data.size(), 1u);
    EXPECT_EQ(f.state.token_data[0].t1, 8LL * 2147483647LL);
    EXPECT_EQ(r.joint_frames, std::vector<int>{0});
}

parakeet_token_data tok(int id, int64_t t0, int64_t t1) {
    parakeet_token_data td = {};
    td.id = id;
    td.t0 = t0;
    td.t1 = t1;
    return td;
}

TEST(ParakeetRefine, PunctuationMovesToTheEndOfThePreviousWord) {
    Fixture f({W + "hello", ",", W + "world", ".", "_?", W + "!", "", "?!", "\xE2\x80\xA6", W + W + "."});
    struct Case {
        std::string name;
        std::vector<parakeet_token_data> in;
        std::vector<std::pair<int64_t, int64_t>> out;
    };
    const std::vector<Case> cases = {
        {"comma between words", {tok(0, 0, 8), tok(1, 16, 24), tok(2, 24, 40)}, {{0, 8}, {8, 8}, {24, 40}}},
        {"leading full stop keeps its times", {tok(3, 8, 16), tok(0, 16, 24)}, {{8, 16}, {16, 24}}},
        {"underscore and marker are stripped",
         {tok(0, 0, 8), tok(4, 16, 24), tok(5, 32, 40)},
         {{0, 8}, {8, 8}, {8, 8}}},
        {"empty piece ends a word", {tok(0, 0, 8), tok(6, 10, 12), tok(1, 16, 24)}, {{0, 8}, {10, 12}, {12, 12}}},
        {"two characters are a word", {tok(0, 0, 8), tok(7, 16, 24), tok(1, 32, 40)}, {{0, 8}, {16, 24}, {24, 24}}},
        {"a multi-byte character is no punctuation", {tok(0, 0, 8), tok(8, 16, 24)}, {{0, 8}, {16, 24}}},
        {"only the first marker is stripped", {tok(0, 0, 8), tok(9, 16, 24)}, {{0, 8}, {16, 24}}},
        {"blank id has a piece of its own",
         {tok(0, 0, 8), tok(10, 16, 24), tok(1, 30, 32)},
         {{0, 8}, {16, 24}, {24, 24}}},
    };
    for (const auto & c : cases) {
        auto tokens = c.in;
        parakeet_refine_timestamps(f.ctx.vocab, tokens);
        ASSERT_EQ(tokens.size(), c.out.size());
        for (size_t i = 0; i < tokens.size(); ++i) {
            EXPECT_EQ(tokens[i].t0, c.out[i].first) << c.name << " token " << i;
            EXPECT_EQ(tokens[i].t1, c.out[i].second) << c.name << " token " << i;
        }
    }
}

}  // namespace
