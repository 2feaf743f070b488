// holvarn-transcribe: runs a Parakeet (or Whisper) model on a WAV file or on ready-made features.
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <whisper.h>

#include "parakeet-impl.h"
#include "protocol.h"
#include "whisper_runner.h"
#include "wav.h"

namespace {

const char * kUsage =
    "usage: holvarn-transcribe --parakeet MODEL [options] AUDIO.wav\n"
    "       holvarn-transcribe --parakeet MODEL --mel FEATURES [options]\n"
    "       holvarn-transcribe --whisper MODEL [options] AUDIO.wav\n"
    "\n"
    "Transcribes 16 kHz mono WAV audio (16-bit integer or 32-bit float samples) and prints the text.\n"
    "\n"
    "options:\n"
    "  --parakeet MODEL      Parakeet TDT model file\n"
    "  --whisper MODEL       also (or only) run the audio through whisper.cpp with holvarn-whisper's\n"
    "                        parameters (language \"en\")\n"
    "  --json                print one JSON object instead of the text (format below)\n"
    "  --mel FILE            transcribe features instead of audio: raw little-endian float32, frame after\n"
    "                        frame, n_mels values per frame (the model's band count); installed with\n"
    "                        parakeet_set_mel and run with no samples\n"
    "  --threads N           threads for the front end and the graphs (default: min(hardware, 4); at most\n"
    "                        the CPUs this process can run on)\n"
    "  --chunk-frames N      piecewise run: split the input into pieces of N*160 samples (or N feature\n"
    "                        frames with --mel) and call parakeet_chunk on each with n_chunk_frames N, at\n"
    "                        most the model's n_audio_ctx; without it one parakeet_full_with_state call\n"
    "                        transcribes everything\n"
    "  --no-reset            run with reset_state off, so that pieces continue the decoder's context\n"
    "  --dump-encoder FILE   write the encoder output of the last run as a .npy file: float32, shape\n"
    "                        (encoder frames, n_audio_state), C order\n"
    "  --dump-mel FILE       write the features of the last run as a .npy file: float32, shape\n"
    "                        (mel frames, n_mels)\n"
    "  --verbose             print the engines' log messages (otherwise only errors)\n"
    "  -h, --help            this text\n"
    "\n"
    "--json prints, on one line:\n"
    "  {\"text\": joined segment texts,\n"
    "   \"segments\": [{\"t0\", \"t1\", \"text\", \"tokens\": [{\"id\", \"piece\", \"duration_idx\", \"duration\",\n"
    "                 \"frame\", \"p\", \"plog\", \"t0\", \"t1\", \"word_start\"}, ...]}, ...],\n"
    "   \"runs\": number of engine calls, \"n_mel_frames\": n_len_org of the last run,\n"
    "   \"n_enc_frames\": encoder frames of the last run,\n"
    "   \"timings\": {\"mel_ms\", \"encode_ms\", \"decode_ms\", \"joint_ms\", \"predict_ms\", \"run_ms\",\n"
    "               \"max_rss_kb\"},\n"
    "   \"whisper\": {\"text\", \"ms\", \"lang\"} (only with --whisper)}\n"
    "Segments of every run are listed in order (a run adds at most one). t0 and t1 are mel frames (10 ms).\n"
    "p and plog are printed with 9 significant digits; \"piece\" is the raw vocabulary piece. decode_ms is\n"
    "the run's wall time less the front end and the encoder. Segment texts are joined with one space\n"
    "unless the next text begins with a space or the text so far ends with one.\n"
    "\n"
    "exit status: 0 success, 1 the run failed, 2 bad arguments, 3 unreadable model or input\n";

struct Args {
    std::string parakeet;
    std::string whisper;
    std::string audio;
    std::string mel;
    std::string dump_encoder;
    std::string dump_mel;
    bool json = false;
    bool no_reset = false;
    bool verbose = false;
    int threads = 0;
    int chunk_frames = 0;
};

bool parse_int(const char * s, int lo, int & out) {
    errno = 0;
    char * end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > INT_MAX) {
        return false;
    }
    out = (int) v;
    return true;
}

// Returns 0 to go on, otherwise the exit status.
int parse_args(int argc, char ** argv, Args & a) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char * name) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "holvarn-transcribe: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (arg == "--parakeet" || arg == "--whisper" || arg == "--mel" || arg == "--dump-encoder" ||
                   arg == "--dump-mel") {
            const char * v = value(arg.c_str());
            if (!v) return 2;
            if (arg == "--parakeet") a.parakeet = v;
            if (arg == "--whisper") a.whisper = v;
            if (arg == "--mel") a.mel = v;
            if (arg == "--dump-encoder") a.dump_encoder = v;
            if (arg == "--dump-mel") a.dump_mel = v;
        } else if (arg == "--threads" || arg == "--chunk-frames") {
            const char * v = value(arg.c_str());
            if (!v) return 2;
            int & dst = arg == "--threads" ? a.threads : a.chunk_frames;
            if (!parse_int(v, 1, dst)) {
                std::fprintf(stderr, "holvarn-transcribe: %s needs a positive integer, got '%s'\n", arg.c_str(), v);
                return 2;
            }
        } else if (arg == "--json") {
            a.json = true;
        } else if (arg == "--no-reset") {
            a.no_reset = true;
        } else if (arg == "--verbose") {
            a.verbose = true;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "holvarn-transcribe: unknown option %s\n", arg.c_str());
            return 2;
        } else if (a.audio.empty()) {
            a.audio = arg;
        } else {
            std::fprintf(stderr, "holvarn-transcribe: more than one input file given\n");
            return 2;
        }
    }
    if (a.parakeet.empty() && a.whisper.empty()) {
        std::fputs("holvarn-transcribe: give --parakeet MODEL or --whisper MODEL\n", stderr);
        return 2;
    }
    if (a.mel.empty() == a.audio.empty()) {
        std::fputs("holvarn-transcribe: give either AUDIO.wav or --mel FILE\n", stderr);
        return 2;
    }
    if (!a.mel.empty() && (a.parakeet.empty() || !a.whisper.empty())) {
        std::fputs("holvarn-transcribe: --mel needs --parakeet and cannot be used with --whisper\n", stderr);
        return 2;
    }
    if (a.parakeet.empty() && (!a.dump_encoder.empty() || !a.dump_mel.empty() || a.chunk_frames > 0 || a.no_reset)) {
        std::fputs("holvarn-transcribe: --chunk-frames, --no-reset and the dumps need --parakeet\n", stderr);
        return 2;
    }
    return 0;
}

// Reads to the end instead of trusting a size, so that pipes work and a folder fails with its error.
bool read_file(const std::string & path, std::vector<uint8_t> & out) {
    std::FILE * f = std::fopen(path.c_str(), "rb");
    if (!f) {
        return false;
    }
    out.clear();
    std::vector<uint8_t> buf(1 << 16);
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        out.insert(out.end(), buf.begin(), buf.begin() + (std::ptrdiff_t) n);
    }
    const int err = std::ferror(f) ? errno : 0;
    std::fclose(f);
    errno = err;
    return err == 0;
}

void cannot_read(const std::string & path) {
    std::fprintf(stderr, "holvarn-transcribe: cannot read '%s': %s\n", path.c_str(), std::strerror(errno));
}

bool write_npy(const std::string & path, const float * data, int64_t rows, int64_t cols) {
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                         std::to_string(cols) + "), }";
    const size_t total = 10 + header.size() + 1;
    header.append((64 - total % 64) % 64, ' ');
    header += '\n';
    std::FILE * f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    const uint16_t hlen = (uint16_t) header.size();
    const unsigned char magic[8] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
    bool ok = std::fwrite(magic, 1, 8, f) == 8;
    const unsigned char len[2] = {(unsigned char) (hlen & 0xff), (unsigned char) (hlen >> 8)};
    ok = ok && std::fwrite(len, 1, 2, f) == 2;
    ok = ok && std::fwrite(header.data(), 1, header.size(), f) == header.size();
    const size_t n = (size_t) (rows * cols);
    ok = ok && (n == 0 || std::fwrite(data, sizeof(float), n, f) == n);
    return std::fclose(f) == 0 && ok;
}

std::string num(double v) {
    if (!std::isfinite(v)) {
        return "null";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

void join_text(std::string & out, const std::string & text) {
    if (text.empty()) {
        return;
    }
    if (!out.empty() && text[0] != ' ' && out.back() != ' ') {
        out += ' ';
    }
    out += text;
}

bool g_verbose = false;

void log_to_stderr(ggml_log_level level, const char * text, void *) {
    if (g_verbose || level == GGML_LOG_LEVEL_ERROR) {
        std::fputs(text, stderr);
    }
}

struct SegmentOut {
    int64_t t0, t1;
    std::string text;
    std::vector<parakeet_token_data> tokens;
};

int64_t max_rss_kb() {
    rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char ** argv) {
    Args a;
    if (const int rc = parse_args(argc, argv, a); rc != 0) {
        if (rc == 2) std::fputs("run holvarn-transcribe --help for the options\n", stderr);
        return rc < 0 ? 0 : rc;
    }
    g_verbose = a.verbose;

    std::vector<float> samples;
    std::vector<float> features;
    if (!a.audio.empty()) {
        std::vector<uint8_t> bytes;
        std::string err;
        if (!read_file(a.audio, bytes)) {
            cannot_read(a.audio);
            return 3;
        }
        if (!read_wav(bytes, samples, err)) {
            std::fprintf(stderr, "holvarn-transcribe: %s: %s\n", a.audio.c_str(), err.c_str());
            return 3;
        }
        holvarn::clamp_samples(samples);
    }

    std::string json = "{";
    std::string text;
    int status = 0;

    if (!a.parakeet.empty()) {
        parakeet_log_set(log_to_stderr, nullptr);
        parakeet_context_params cparams = parakeet_context_default_params();
        parakeet_context * ctx = parakeet_init_from_file_with_params_no_state(a.parakeet.c_str(), cparams);
        if (!ctx) {
            std::fprintf(stderr, "holvarn-transcribe: cannot load the Parakeet model '%s'\n", a.parakeet.c_str());
            return 3;
        }
        if (a.chunk_frames > parakeet_model_n_audio_ctx(ctx)) {
            std::fprintf(stderr, "holvarn-transcribe: --chunk-frames %d is more than the model's n_audio_ctx of %d frames\n",
                         a.chunk_frames, parakeet_model_n_audio_ctx(ctx));
            parakeet_free(ctx);
            return 2;
        }
        parakeet_state * state = nullptr;
        try {
            state = parakeet_init_state(ctx);
        } catch (const std::exception & e) {
            std::fprintf(stderr, "holvarn-transcribe: %s\n", e.what());
        }
        if (!state) {
            std::fputs("holvarn-transcribe: parakeet_init_state failed\n", stderr);
            parakeet_free(ctx);
            return 3;
        }

        const int n_mels = parakeet_model_n_mels(ctx);
        if (!a.mel.empty()) {
            std::vector<uint8_t> bytes;
            if (!read_file(a.mel, bytes)) {
                cannot_read(a.mel);
                parakeet_free_state(state);
                parakeet_free(ctx);
                return 3;
            }
            const size_t frame_bytes = sizeof(float) * (size_t) n_mels;
            if (bytes.size() % frame_bytes != 0 || bytes.size() / frame_bytes > (size_t) INT_MAX) {
                std::fprintf(stderr, "holvarn-transcribe: %s: %zu bytes are not whole frames of %d float32 bands\n",
                             a.mel.c_str(), bytes.size(), n_mels);
                parakeet_free_state(state);
                parakeet_free(ctx);
                return 3;
            }
            features.resize(bytes.size() / sizeof(float));
            if (!bytes.empty()) std::memcpy(features.data(), bytes.data(), bytes.size());
        }

        parakeet_full_params params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
        if (a.threads > 0) {
            params.n_threads = parakeet_clamp_threads(a.threads);
            if (params.n_threads != a.threads) {
                std::fprintf(stderr, "holvarn-transcribe: --threads %d is more than the %d threads this process can run on; using %d\n",
                             a.threads, params.n_threads, params.n_threads);
            }
        }
        params.reset_state = !a.no_reset;

        std::vector<SegmentOut> segments;
        auto collect = [&]() {
            for (int i = 0; i < parakeet_full_n_segments_from_state(state); ++i) {
                SegmentOut s{parakeet_full_get_segment_t0_from_state(state, i),
                             parakeet_full_get_segment_t1_from_state(state, i),
                             parakeet_full_get_segment_text_from_state(state, i), {}};
                for (int j = 0; j < parakeet_full_n_tokens_from_state(state, i); ++j) {
                    s.tokens.push_back(parakeet_full_get_token_data_from_state(state, i, j));
                }
                segments.push_back(std::move(s));
            }
        };

        const int64_t t_start = ggml_time_us();
        int runs = 0;
        int rc = 0;
        if (a.chunk_frames == 0) {
            if (!a.mel.empty()) {
                rc = parakeet_set_mel_with_state(ctx, state, features.data(), (int) (features.size() / n_mels), n_mels);
            }
            if (rc == 0) {
                rc = parakeet_full_with_state(ctx, state, params, samples.data(), (int) samples.size());
                runs = 1;
                collect();
            }
        } else {
            const size_t unit = a.mel.empty() ? (size_t) a.chunk_frames * PARAKEET_HOP_LENGTH
                                              : (size_t) a.chunk_frames * (size_t) n_mels;
            const std::vector<float> & input = a.mel.empty() ? samples : features;
            for (size_t off = 0; rc == 0 && (off < input.size() || off == 0); off += unit) {
                const size_t n = std::min(unit, input.size() - off);
                params.n_chunk_frames = a.chunk_frames;
                state->result_all.clear();
                if (a.mel.empty()) {
                    rc = parakeet_chunk(ctx, state, &params, input.data() + off, (int) n);
                } else {
                    rc = parakeet_set_mel_with_state(ctx, state, input.data() + off, (int) (n / n_mels), n_mels);
                    if (rc == 0) rc = parakeet_chunk(ctx, state, &params, nullptr, 0);
                }
                runs++;
                if (rc == 0) collect();
                if (input.empty()) break;
            }
        }
        const int64_t t_run_us = ggml_time_us() - t_start;

        if (rc != 0) {
            std::fprintf(stderr, "holvarn-transcribe: parakeet_full failed rc=%d\n", rc);
            status = 1;
        }

        if (status == 0 && !a.dump_encoder.empty()) {
            const int64_t D = parakeet_model_n_audio_state(ctx);
            const int64_t T = state->n_enc_frames;
            std::vector<float> enc((size_t) (D * T));
            if (T > 0) ggml_backend_tensor_get(state->enc_out, enc.data(), 0, enc.size() * sizeof(float));
            if (!write_npy(a.dump_encoder, enc.data(), T, D)) {
                std::fprintf(stderr, "holvarn-transcribe: cannot write '%s'\n", a.dump_encoder.c_str());
                status = 3;
            }
        }
        if (status == 0 && !a.dump_mel.empty()) {
            const auto & mel = state->mel;
            if (!write_npy(a.dump_mel, mel.data.data(), mel.n_len, mel.n_mel)) {
                std::fprintf(stderr, "holvarn-transcribe: cannot write '%s'\n", a.dump_mel.c_str());
                status = 3;
            }
        }

        for (const auto & s : segments) join_text(text, s.text);

        json += "\"text\":\"" + holvarn::json_escape(text) + "\",\"segments\":[";
        for (size_t i = 0; i < segments.size(); ++i) {
            const auto & s = segments[i];
            if (i) json += ',';
            json += "{\"t0\":" + std::to_string(s.t0) + ",\"t1\":" + std::to_string(s.t1) + ",\"text\":\"" +
                    holvarn::json_escape(s.text) + "\",\"tokens\":[";
            for (size_t j = 0; j < s.tokens.size(); ++j) {
                const auto & t = s.tokens[j];
                if (j) json += ',';
                json += "{\"id\":" + std::to_string(t.id) + ",\"piece\":\"" +
                        holvarn::json_escape(parakeet_vocab_piece(ctx->vocab, t.id)) + "\",\"duration_idx\":" +
                        std::to_string(t.duration_idx) + ",\"duration\":" + std::to_string(t.duration) +
                        ",\"frame\":" + std::to_string(t.frame) + ",\"p\":" + num(t.p) + ",\"plog\":" + num(t.plog) +
                        ",\"t0\":" + std::to_string(t.t0) + ",\"t1\":" + std::to_string(t.t1) +
                        ",\"word_start\":" + (t.word_start ? "true" : "false") + "}";
            }
            json += "]}";
        }
        const double mel_ms = state->t_mel_us / 1000.0;
        const double enc_ms = state->t_encode_us / 1000.0;
        const double run_ms = t_run_us / 1000.0;
        json += "],\"runs\":" + std::to_string(runs) + ",\"n_mel_frames\":" + std::to_string(state->mel.n_len_org) +
                ",\"n_enc_frames\":" + std::to_string(state->n_enc_frames) + ",\"timings\":{\"mel_ms\":" + num(mel_ms) +
                ",\"encode_ms\":" + num(enc_ms) + ",\"decode_ms\":" + num(run_ms - mel_ms - enc_ms) +
                ",\"joint_ms\":" + num(state->t_decode_us / 1000.0) + ",\"predict_ms\":" +
                num(state->t_predict_us / 1000.0) + ",\"run_ms\":" + num(run_ms) +
                ",\"max_rss_kb\":" + std::to_string(max_rss_kb()) + "}";

        parakeet_free_state(state);
        parakeet_free(ctx);
    }

    if (status == 0 && !a.whisper.empty()) {
        if (!a.verbose) {
            whisper_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
        }
        whisper_context_params wparams = whisper_context_default_params();
        wparams.use_gpu = true;
        whisper_context * wctx = whisper_init_from_file_with_params(a.whisper.c_str(), wparams);
        if (!wctx) {
            std::fprintf(stderr, "holvarn-transcribe: cannot load the Whisper model '%s'\n", a.whisper.c_str());
            return 3;
        }
        holvarn::Request req;
        req.id = 0;
        req.samples = (int64_t) samples.size();
        req.language = "en";
        req.engine = "whisper";
        const holvarn::Outcome out = holvarn::run_whisper(wctx, req, samples);
        whisper_free(wctx);
        if (!out.ok) {
            std::fprintf(stderr, "holvarn-transcribe: whisper failed: %s\n", out.text.c_str());
            status = 1;
        } else {
            if (json.size() > 1) json += ',';
            json += "\"whisper\":{\"text\":\"" + holvarn::json_escape(out.text) + "\",\"ms\":" +
                    std::to_string(out.ms) + ",\"lang\":\"" + holvarn::json_escape(out.lang) + "\"}";
            if (!a.parakeet.empty()) {
                text = "parakeet: " + text + "\nwhisper: " + out.text;
            } else {
                text = out.text;
            }
        }
    }

    if (status != 0 && status != 1) {
        return status;
    }
    if (a.json) {
        std::printf("%s}\n", json.c_str());
    } else if (status == 0) {
        std::printf("%s\n", text.c_str());
    }
    return status;
}
