/*
 * Runs one Whisper request on a fresh state and decides whether the result needs a second run. The
 * request sets the parameters, a short probe of the cores may lower the thread count, and audio
 * below a minimum length is padded with silence. A run with a shortened audio context has its
 * tokens checked for overrun, low confidence and repetition; if one of these shows, it is repeated
 * once with the full context and temperature fallback.
 */
#include "whisper_runner.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <thread>

#include <whisper.h>

#include "parakeet-debug.h"

namespace holvarn {

namespace {

int64_t thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs n threads for 5 ms and counts the cores that other programs want too. whisper.cpp's thread
// pool waits for every thread at each operation, so a thread on such a core holds all the others up.
int shared_cores(int n) {
    const int64_t probe_ns = 5000000;
    std::vector<double> ran(static_cast<size_t>(n), 0.0);
    auto probe = [&](int i) {
        const int64_t t0 = now_ns();
        const int64_t c0 = thread_cpu_ns();
        volatile uint64_t spin = 0;
        while (now_ns() - t0 < probe_ns) {
            spin = spin + 1;
        }
        // The share of wall time this thread spent on a core: 2.5 ms of CPU in 5 ms gives 0.5, the
        // sign of a core wanted by others. Each thread writes its own element, so no lock is
        // needed.
        ran[static_cast<size_t>(i)] = static_cast<double>(thread_cpu_ns() - c0) / static_cast<double>(now_ns() - t0);
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < n; ++i) {
        threads.emplace_back(probe, i);
    }
    probe(0);
    for (auto & t : threads) {
        t.join();
    }
    return parakeet_debug_shared_cores(ran.data(), n);
}

}  // namespace

bool should_retry(const RetryInputs & in) {
    const size_t n = in.ids.size();
    if (n == 0) {
        return false;
    }
    double sum = 0.0;
    for (float p : in.probs) {
        // The floor keeps a probability of 0 from giving minus infinity; it counts as about -20.7
        // instead.
        sum += std::log(std::max(p, 1e-9f));
    }
    if (in.max_tokens > 0 && n >= static_cast<size_t>(in.max_tokens)) {
        return true;
    }
    const double mean = sum / static_cast<double>(n);
    // A first segment that is probably silence excuses low confidence, so both conditions must
    // hold.
    if (mean < in.logprob_thold && in.first_no_speech_prob < in.no_speech_thold) {
        return true;
    }
    if (n < 33) {
        return false;
    }
    std::map<int32_t, int> counts;
    for (size_t i = n - 32; i < n; ++i) {
        counts[in.ids[i]]++;
    }
    // Entropy of the last 32 tokens with natural logarithms: one token repeated gives 0, four
    // tokens eight times each about 1.39, 32 different ones about 3.47. A low value means the text
    // is looping.
    double h = 0.0;
    for (const auto & [id, c] : counts) {
        const double q = c / 32.0;
        h -= q * std::log(q);
    }
    return h < in.entropy_thold;
}

whisper_full_params make_whisper_params(const Request & req, int64_t n_samples, bool & armed) {
    whisper_full_params wp = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    wp.n_threads = engine_threads(4);
    wp.translate = false;
    wp.no_context = true;
    wp.no_timestamps = true;
    wp.print_special = false;
    wp.print_progress = false;
    wp.print_realtime = false;
    wp.print_timestamps = false;
    // `req` outlives the run, so its string can be handed over as is.
    wp.language = req.language.empty() ? "auto" : req.language.c_str();
    // 0 means the full context; it also stands in for requests outside 1 to 1499.
    wp.audio_ctx = (req.audioCtx >= 1 && req.audioCtx <= 1499) ? static_cast<int>(req.audioCtx) : 0;
    armed = false;
    if (req.detect != 0) {
        wp.detect_language = true;
        wp.single_segment = true;
        wp.max_tokens = 1;
        wp.temperature_inc = 0.0f;
    } else if (wp.audio_ctx >= 1) {
        wp.temperature_inc = 0.0f;
        // Ten tokens per second of 16 kHz audio and 32 to spare: 48000 samples give 30 + 32 = 62.
        // Reaching this limit makes should_retry ask for a second run.
        wp.max_tokens = static_cast<int>(static_cast<double>(n_samples) * 10.0 / 16000.0) + 32;
        armed = true;
    }
    return wp;
}

Outcome run_whisper(whisper_context * ctx, const Request & req, const std::vector<float> & samples) {
    Outcome out;
    bool armed = false;
    whisper_full_params wp = make_whisper_params(req, static_cast<int64_t>(samples.size()), armed);

    const float * pcm = samples.data();
    int n_pcm = static_cast<int>(samples.size());
    std::vector<float> padded;
    // The token limit above was set from the unpadded length. padded must outlive both runs, since
    // pcm points into it.
    if (n_pcm < kWhisperMinSamples) {
        padded.assign(kWhisperMinSamples, 0.0f);
        std::copy(samples.begin(), samples.end(), padded.begin());
        pcm = padded.data();
        n_pcm = kWhisperMinSamples;
    }

    const int64_t t0 = now_ns();
    // Counted in "ms": it is part of what the request costs.
    if (wp.n_threads > 1) {
        // With 4 threads and 1 shared core, 3 are used; if all are shared, one still runs.
        wp.n_threads = std::max(1, wp.n_threads - shared_cores(wp.n_threads));
    }
    whisper_state * st = whisper_init_state(ctx);
    if (!st) {
        out.text = "whisper_init_state failed";
        return out;
    }
    int rc = whisper_full_with_state(ctx, st, wp, pcm, n_pcm);

    if (rc == 0 && armed) {
        std::vector<int32_t> ids;
        std::vector<float> probs;
        const int n_seg = whisper_full_n_segments_from_state(st);
        for (int s = 0; s < n_seg; ++s) {
            const int n_tok = whisper_full_n_tokens_from_state(st, s);
            for (int t = 0; t < n_tok; ++t) {
                ids.push_back(whisper_full_get_token_id_from_state(st, s, t));
                probs.push_back(whisper_full_get_token_p_from_state(st, s, t));
            }
        }
        const float nsp = n_seg > 0 ? whisper_full_get_segment_no_speech_prob_from_state(st, 0) : 0.0f;
        const RetryInputs in{ids, probs, nsp, wp.max_tokens, wp.logprob_thold, wp.no_speech_thold, wp.entropy_thold};
        if (should_retry(in)) {
            whisper_free_state(st);
            st = whisper_init_state(ctx);
            if (!st) {
                out.text = "whisper_init_state failed";
                return out;
            }
            // Lifts the limits of the short run: temperature fallback is back on, the context is
            // full and tokens are not capped.
            wp.temperature_inc = 0.2f;
            wp.audio_ctx = 0;
            wp.max_tokens = 0;
            out.retry = true;
            rc = whisper_full_with_state(ctx, st, wp, pcm, n_pcm);
        }
    }
    out.ms = (now_ns() - t0) / 1000000;

    if (rc != 0) {
        whisper_free_state(st);
        out.retry = false;
        out.text = "whisper_full failed rc=" + std::to_string(rc);
        return out;
    }

    const int n_seg = whisper_full_n_segments_from_state(st);
    for (int s = 0; s < n_seg; ++s) {
        // Segments that are probably silence are left out, so a reply can be ok with empty text.
        if (whisper_full_get_segment_no_speech_prob_from_state(st, s) > 0.6f) {
            continue;
        }
        const char * t = whisper_full_get_segment_text_from_state(st, s);
        if (t) {
            out.text += t;
        }
    }
    const char * code = whisper_lang_str(whisper_full_lang_id_from_state(st));
    out.lang = code ? code : "";
    // Freed last, as the texts and the language id are read out of it.
    whisper_free_state(st);
    out.ok = true;
    return out;
}

}  // namespace holvarn
