/*
 * Picks the best-scoring token and duration at each step, and afterwards settles the times of
 * punctuation. steps.joint fills state.logits for frame t; a token other than blank goes into
 * state.history and state.token_data and through steps.predict before the next joint call. The
 * duration decides how far t moves.
 */
#include "tdt-greedy.h"

#include <cmath>
#include <cstring>

namespace {

// First of equal maxima wins; nothing above -1e10 gives index 0.
int argmax_first(const float * v, int n) {
    int best = 0;
    float best_v = -1e10f;
    for (int i = 0; i < n; ++i) {
        // NaN fails this comparison, so it is never chosen.
        if (v[i] > best_v) {
            best_v = v[i];
            best = i;
        }
    }
    return best;
}

bool starts_with(const std::string & s, const std::string & prefix) {
    return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

bool parakeet_decode_greedy(parakeet_context & ctx, parakeet_state & state, int n_frames,
                            const parakeet_full_params * params, const parakeet_decode_steps & steps) {
    const auto & hp = ctx.model.hparams;
    const auto & durations = ctx.model.tdt_durations;
    const int blank = ctx.vocab.token_blank;
    const int n_dur = (int) durations.size();
    const int64_t S = hp.subsampling_factor;
    const int n_max_tokens = hp.n_max_tokens;

    if (!steps.predict(blank)) {
        return false;
    }
    if (n_frames <= 0) {
        return true;
    }

    int64_t t = 0;
    int s = 0;
    while (t < n_frames) {
        if (!steps.joint((int) t)) {
            return false;
        }
        const int64_t t_joint_us = ggml_time_us();
        // Token scores come first, with blank last among them, then n_dur duration scores. An
        // empty duration table must stop here, because argmax_first would still return 0 and
        // durations[0] would not exist.
        if (n_dur < 1 || state.logits.size() < (size_t) blank + 1 + (size_t) n_dur) {
            PARAKEET_LOG_ERROR("%s: joint output has %zu values, expected %d\n", __func__, state.logits.size(),
                               blank + 1 + n_dur);
            return false;
        }
        const float * lp = state.logits.data();

        const int k = argmax_first(lp, blank + 1);
        const int j = argmax_first(lp + blank + 1, n_dur);
        const int32_t d = durations[j];

        // Blank leaves the prediction network as it was, so staying on the frame would repeat the
        // same step; durations 0 and 1 therefore both move one frame.
        if (k == blank) {
            t += (uint32_t) d >= 2 ? d : 1;
            s = 0;
            continue;
        }

        state.history.push_back(k);
        state.t_sample_us += ggml_time_us() - t_joint_us;
        state.n_sample++;

        float sum = 0.0f;
        for (int i = 0; i <= blank; ++i) {
            sum += expf(lp[i]);
        }

        const std::string & piece = parakeet_vocab_piece(ctx.vocab, k);
        parakeet_token_data td = {};
        td.id = k;
        td.duration_idx = j;
        td.duration = d;
        td.frame = (int32_t) t;
        td.p = expf(lp[k]) / sum;
        td.plog = lp[k];
        // With S = 8, t = 5 and d = 2 the token spans 40 to 56.
        td.t0 = S * t;
        td.t1 = S * (t + d);
        td.word_start = starts_with(piece, parakeet_word_marker) || starts_with(piece, "_");
        state.token_data.push_back(td);

        // The pointer is into token_data, so a later push_back may invalidate it. The times are
        // still unrefined here.
        if (params && params->token_callback) {
            params->token_callback(&ctx, &state, &state.token_data.back(), params->token_callback_user_data);
        }

        if (!steps.predict(k)) {
            return false;
        }

        // Duration 0 keeps t, so one frame can yield several tokens; after n_max_tokens of them in
        // a row the frame is left by force, which bounds the loop.
        if (d > 0) {
            t += d;
            s = 0;
        } else if (++s >= n_max_tokens) {
            t += 1;
            s = 0;
        }
    }
    return true;
}

// e is the end of the last token that is not lone punctuation, or -1 before there is one. After a
// word at 40 to 56, a comma at 56 to 64 becomes 56 to 56, and further punctuation lands on the
// same point. Leading punctuation keeps its times.
void parakeet_refine_timestamps(const parakeet_vocab & vocab, std::vector<parakeet_token_data> & tokens) {
    static const char * punctuation = ".,!?;:'\"-()[]{}";
    int64_t e = -1;
    for (auto & tok : tokens) {
        const std::string & piece = parakeet_vocab_piece(vocab, tok.id);
        if (piece.empty()) {
            e = tok.t1;
            continue;
        }
        std::string rest = piece;
        if (starts_with(rest, parakeet_word_marker)) {
            rest = rest.substr(parakeet_word_marker.size());
        } else if (starts_with(rest, "_")) {
            rest = rest.substr(1);
        }
        if (rest.size() == 1 && rest[0] != '\0' && std::strchr(punctuation, rest[0]) != nullptr) {
            if (e >= 0) {
                tok.t0 = e;
                tok.t1 = e;
            }
        } else {
            e = tok.t1;
        }
    }
}
