// holvarn-transcribe: runs a Parakeet (or Whisper) model on a WAV file or on ready-made features.
#include <getopt.h>
#include <sys/resource.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <whisper.h>

#include "parakeet-debug.h"
#include "parakeet-cpp.h"
#include "numbers.h"
#include "parakeet_runner.h"
#include "protocol.h"
#include "version.h"
#include "wav.h"
#include "whisper_model_check.h"
#include "whisper_runner.h"

namespace {

using json = nlohmann::ordered_json;

// This text also documents the --json layout and the exit codes, so a change to kOptions, to the
// fields of report_parakeet or to a returned status has to be made here too. It goes out through
// fputs, not as a format string, so a percent sign in it needs no doubling.
const char * kUsage =
    "usage: holvarn-transcribe --parakeet MODEL [options] AUDIO.wav\n"
    "       holvarn-transcribe --parakeet MODEL --mel FEATURES [options]\n"
    "       holvarn-transcribe --whisper MODEL [options] AUDIO.wav\n"
    "\n"
    "Transcribes mono WAV audio (16-, 24- or 32-bit integer or 32-bit float samples) and prints the\n"
    "text. Audio at another rate than 16 kHz (8 to 384 kHz: 22.05, 44.1, 48 kHz...) is resampled to 16 kHz\n"
    "first (libsoxr, high quality), as standard error says. AUDIO.wav - reads standard input. On a\n"
    "terminal, audio longer than a minute shows its progress on standard error.\n"
    "\n"
    "options:\n"
    "  --parakeet MODEL      Parakeet TDT model file (without it and --whisper: the shipped model,\n"
    "                        share/holvarn/models/parakeet-meeting-small.bin of the installed tree)\n"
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
    "  --version             the program's version\n"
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

// The options as parse_args leaves them. An empty string or a 0 stands for an option that was not
// given, so an explicitly empty value such as --mel "" counts as absent in the checks.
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
    // 0 leaves the engine's default thread count in place; run_parakeet overrides it only for a
    // value above 0.
    int threads = 0;
    // 0 selects the single full run, anything above it the piecewise one.
    int chunk_frames = 0;
};

// The shipped model of an installed tree, found from the executable so that any prefix works; empty
// where there is none (the build tree).
std::string shipped_model() {
    std::error_code ec;
    // /proc/self/exe is a link to the running binary, so the result doesn't depend on the working
    // directory or on how the program was called. Two parents up is the prefix:
    // /usr/bin/holvarn-transcribe leads to /usr/share/holvarn/models/parakeet-meeting-small.bin.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    const std::filesystem::path model =
        exe.parent_path().parent_path() / "share" / "holvarn" / "models" / "parakeet-meeting-small.bin";
    // With the error_code overload a missing file gives false instead of an exception, and the
    // caller then sees the empty string.
    return std::filesystem::is_regular_file(model, ec) ? model.string() : std::string();
}

// Returns 0 to go on, -1 after the help, otherwise the exit status.
int parse_args(int argc, char ** argv, Args & a) {
    // The codes start at 256, above any character value, so a long option can't be mistaken for
    // 'h' or for the ':' and '?' that getopt_long returns itself.
    enum {
        kParakeet = 256,
        kWhisper,
        kJson,
        kMel,
        kThreads,
        kChunkFrames,
        kNoReset,
        kDumpEncoder,
        kDumpMel,
        kVerbose,
        kVersion
    };
    static const option kOptions[] = {
        {"parakeet", required_argument, nullptr, kParakeet},
        {"whisper", required_argument, nullptr, kWhisper},
        {"json", no_argument, nullptr, kJson},
        {"mel", required_argument, nullptr, kMel},
        {"threads", required_argument, nullptr, kThreads},
        {"chunk-frames", required_argument, nullptr, kChunkFrames},
        {"no-reset", no_argument, nullptr, kNoReset},
        {"dump-encoder", required_argument, nullptr, kDumpEncoder},
        {"dump-mel", required_argument, nullptr, kDumpMel},
        {"verbose", no_argument, nullptr, kVerbose},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    // Our own messages instead of getopt's; a fresh scan on every call (the fuzz target calls main again).
    opterr = 0;
    // In glibc 0, rather than 1, makes getopt reinitialise its internal scan state as well as the
    // index.
    optind = 0;
    int c;
    // The leading ':' tells a missing value from an unknown option.
    while ((c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
        switch (c) {
            // Help and version end the parse at once, so nothing after them on the command line is
            // checked, while a bad option before them has already returned 2.
            case 'h': std::fputs(kUsage, stdout); return -1;
            case kVersion: std::fputs(holvarn::versionLine("holvarn-transcribe").c_str(), stdout); return -1;
            case kParakeet: a.parakeet = optarg; break;
            case kWhisper: a.whisper = optarg; break;
            case kMel: a.mel = optarg; break;
            case kDumpEncoder: a.dump_encoder = optarg; break;
            case kDumpMel: a.dump_mel = optarg; break;
            case kJson: a.json = true; break;
            case kNoReset: a.no_reset = true; break;
            case kVerbose: a.verbose = true; break;
            case kThreads:
            case kChunkFrames: {
                // One path for both numeric options, with 1 as the lower bound: a 0 let through
                // would read as "not given" later on.
                const auto v = holvarn::parseIntOption(optarg, 1);
                if (!v) {
                    std::fprintf(stderr, "holvarn-transcribe: %s needs a positive integer, got '%s'\n",
                                 c == kThreads ? "--threads" : "--chunk-frames", optarg);
                    return 2;
                }
                (c == kThreads ? a.threads : a.chunk_frames) = *v;
                break;
            }
            case ':': std::fprintf(stderr, "holvarn-transcribe: %s needs a value\n", argv[optind - 1]); return 2;
            default: std::fprintf(stderr, "holvarn-transcribe: unknown option %s\n", argv[optind - 1]); return 2;
        }
    }
    // getopt_long by default moves the operands behind the options, so what remains from optind on
    // is input files, and options may also follow the file name.
    for (int i = optind; i < argc; ++i) {
        if (!a.audio.empty()) {
            std::fprintf(stderr, "holvarn-transcribe: more than one input file given\n");
            return 2;
        }
        a.audio = argv[i];
    }
    // The shipped model is a fallback only when no model was named. With --whisper alone it stays
    // unused, which is what makes a Whisper-only run possible.
    if (a.parakeet.empty() && a.whisper.empty()) {
        a.parakeet = shipped_model();
    }
    if (a.parakeet.empty() && a.whisper.empty()) {
        std::fputs("holvarn-transcribe: give --parakeet MODEL or --whisper MODEL\n", stderr);
        return 2;
    }
    // The two sides are equal when both inputs are given or both are missing, so this one test
    // enforces exactly one input.
    if (a.mel.empty() == a.audio.empty()) {
        std::fputs("holvarn-transcribe: give either AUDIO.wav or --mel FILE\n", stderr);
        return 2;
    }
    // Features are made for the Parakeet model's bands, and Whisper is run on samples, which a
    // --mel run doesn't have.
    if (!a.mel.empty() && (a.parakeet.empty() || !a.whisper.empty())) {
        std::fputs("holvarn-transcribe: --mel needs --parakeet and cannot be used with --whisper\n", stderr);
        return 2;
    }
    // These options act only in run_parakeet and dump, so in a Whisper-only run they are refused
    // instead of being silently ignored.
    if (a.parakeet.empty() && (!a.dump_encoder.empty() || !a.dump_mel.empty() || a.chunk_frames > 0 || a.no_reset)) {
        std::fputs("holvarn-transcribe: --chunk-frames, --no-reset and the dumps need --parakeet\n", stderr);
        return 2;
    }
    return 0;
}

// Reads to the end instead of trusting a size, so that pipes work and a folder fails with its error;
// "-" is standard input.
bool read_file(const std::string & path, std::vector<uint8_t> & out) {
    const bool stdin_path = path == "-";
    std::FILE * f = stdin_path ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) {
        return false;
    }
    out.clear();
    std::vector<uint8_t> buf(1 << 16);
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
        out.insert(out.end(), buf.begin(), buf.begin() + (std::ptrdiff_t) n);
    }
    // The error code is saved before fclose, which may change errno, and put back afterwards for
    // the caller. Standard input is left open because this function didn't open it.
    const int err = std::ferror(f) ? errno : 0;
    if (!stdin_path) {
        std::fclose(f);
    }
    errno = err;
    return err == 0;
}

// Call it directly after a failed read_file: it prints the current errno, which any library call
// in between may overwrite.
void cannot_read(const std::string & path) {
    std::fprintf(stderr, "holvarn-transcribe: cannot read '%s': %s\n", path.c_str(), std::strerror(errno));
}

// Writes a version 1.0 .npy file: 8 bytes of magic and version, a 2-byte little-endian header
// length, the header text, then rows * cols floats in row order. Returns false if the file can't
// be opened or any write fails; data may be null when there are no elements.
bool write_npy(const std::string & path, const float * data, int64_t rows, int64_t cols) {
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                         std::to_string(cols) + "), }";
    // The format wants the data to start at a multiple of 64 bytes, counting the 10 bytes before
    // the header and its final newline. For shape (100, 128) the text has 63 characters, so total
    // is 74, 54 spaces are added, the header becomes 118 bytes and the data starts at 128. The
    // outer modulo adds nothing when total already fits.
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
    // Zero elements are skipped, so an empty array gives a valid file with only a header.
    ok = ok && (n == 0 || std::fwrite(data, sizeof(float), n, f) == n);
    // fclose stands first so that the file is closed even after a failed write, and its result
    // counts because buffered data may only reach the disk, or fail to, at this point.
    return std::fclose(f) == 0 && ok;
}

// A number with 9 significant digits (null when not finite).
json num(double v) {
    // JSON has no NaN or infinity, so these become null.
    if (!std::isfinite(v)) {
        return nullptr;
    }
    char buf[32];
    // Nine significant digits are enough to restore any float32, and going through text drops the
    // noise of widening to double: 0.1f is 0.10000000149011612 as a double and comes out as
    // 0.100000001.
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return std::strtod(buf, nullptr);
}

// The engine's messages: all of them with --verbose (the flag is the user data), else only errors.
void log_to_stderr(ggml_log_level level, const char * text, void * verbose) {
    // The flag is read again for every message, so the bool behind the pointer has to live as long
    // as the engine may log.
    if (*static_cast<const bool *>(verbose) || level == GGML_LOG_LEVEL_ERROR) {
        std::fputs(text, stderr);
    }
}

// The peak of the whole process so far, in kilobytes as Linux reports it. report_parakeet reads it
// before any Whisper model is loaded, so it covers the audio and the Parakeet run but not Whisper.
int64_t max_rss_kb() {
    rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// A copy of one engine segment. The text and tokens are owned here, so they stay usable whatever
// later calls do to the state.
struct Segment {
    int64_t t0, t1;
    std::string text;
    std::vector<parakeet_token_data> tokens;
};

// The order of the members matters: they are destroyed in reverse, so the state goes before the
// context it was created from.
struct Engine {
    parakeet_context_ptr ctx;
    parakeet_state_ptr state;
    int n_mels = 0;
};

// The outcome of run_parakeet, filled even when a call fails: segments holds what was collected
// until then and rc the code that stopped it.
struct RunResult {
    std::vector<Segment> segments;
    int runs = 0;
    // This start value has to equal PARAKEET_OK, because run_parakeet makes its first engine call
    // only while the two match.
    int rc = 0;
    // Wall time of the whole run, all pieces included.
    int64_t run_us = 0;
};

// The audio of a WAV file at 16 kHz, clipped as the host clips it.
int load_audio(const std::string & path, std::vector<float> & samples) {
    std::vector<uint8_t> bytes;
    std::string err;
    const std::string name = path == "-" ? "standard input" : path;
    if (!read_file(path, bytes)) {
        cannot_read(name);
        return 3;
    }
    int rate = 0;
    if (!read_wav(bytes, samples, err, rate)) {
        std::fprintf(stderr, "holvarn-transcribe: %s: %s\n", name.c_str(), err.c_str());
        return 3;
    }
    // read_wav has already converted the samples at this point; rate is only the file's own rate,
    // kept for this notice.
    if (rate != kWavRate) {
        std::fprintf(stderr, "holvarn-transcribe: %s: resampled from %d Hz to 16000 Hz\n", name.c_str(), rate);
    }
    // Clamping comes last because resampling can overshoot the peaks of the original signal.
    holvarn::clamp_samples(samples);
    return 0;
}

// What a long run is doing, on one terminal line of standard error, redrawn every quarter second by a
// thread of its own: the encoder gives no progress of its own, so its stage shows with the time taken.
class Progress {
public:
    Progress(bool shown, double audio_seconds) : shown_(shown), audio_(audio_seconds) {
        // The thread starts in the constructor body, when every member, including the lock and the
        // clock, is initialised. When not shown there is no thread, and the other methods return
        // early.
        if (shown_) {
            ticker_ = std::thread([this] { tick(); });
        }
    }
    ~Progress() {
        if (!shown_) {
            return;
        }
        {
            // done_ changes under the lock so that tick can't test it, miss the notification and
            // then sleep a full interval while join waits.
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        wake_.notify_all();
        ticker_.join();
        // Only after the join, since a last draw by the thread would otherwise put the line back.
        // The escape returns to column one and erases to the end of the line, leaving it free for
        // the results.
        std::fputs("\r\033[K", stderr);
    }
    // Drawn at once, so that a stage shorter than a tick still shows.
    void stage(const std::string & what) {
        if (!shown_) {
            return;
        }
        std::lock_guard<std::mutex> hold(lock_);
        stage_ = what;
        draw();
    }
    bool shown() const { return shown_; }

private:
    void tick() {
        std::unique_lock<std::mutex> hold(lock_);
        while (!done_) {
            draw();
            // The lock is released during the wait, which lets stage and the destructor in. An
            // early wakeup does no harm: the line is drawn once more or the loop ends.
            wake_.wait_for(hold, std::chrono::milliseconds(250));
        }
    }
    // Under lock_.
    void draw() {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        std::fprintf(stderr, "\r\033[Kholvarn-transcribe: %.0f s of audio: %s (%.0f s)", audio_, stage_.c_str(), s);
        std::fflush(stderr);
    }

    const bool shown_;
    const double audio_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex lock_;
    std::condition_variable wake_;
    std::string stage_ = "starting";
    bool done_ = false;
    std::thread ticker_;
};

// Compared with the length of the audio, not with the time spent; a --mel run has no samples, so
// its length is 0 and it shows no progress.
constexpr double kProgressAfterSeconds = 60;

// The model, a state, and the features of --mel.
int load_parakeet(const Args & a, Engine & e, std::vector<float> & features) {
    e.ctx.reset(parakeet_init_from_file_with_params_no_state(a.parakeet.c_str(), parakeet_context_default_params()));
    if (!e.ctx) {
        std::fprintf(stderr, "holvarn-transcribe: cannot load the Parakeet model '%s'\n", a.parakeet.c_str());
        return 3;
    }
    // Refused before the state is created, as this needs only the model. The status is 2, like any
    // bad argument, although it can be known only after loading.
    if (a.chunk_frames > parakeet_model_n_audio_ctx(e.ctx.get())) {
        std::fprintf(stderr,
                     "holvarn-transcribe: --chunk-frames %d is more than the model's n_audio_ctx of %d frames\n",
                     a.chunk_frames, parakeet_model_n_audio_ctx(e.ctx.get()));
        return 2;
    }
    // Creating the state can fail by exception or by a null result; both end in the check below,
    // the exception with its own message first.
    try {
        e.state.reset(parakeet_init_state(e.ctx.get()));
    } catch (const std::exception & ex) {
        std::fprintf(stderr, "holvarn-transcribe: %s\n", ex.what());
    }
    if (!e.state) {
        std::fputs("holvarn-transcribe: parakeet_init_state failed\n", stderr);
        return 3;
    }

    e.n_mels = parakeet_model_n_mels(e.ctx.get());
    if (a.mel.empty()) {
        return 0;
    }
    std::vector<uint8_t> bytes;
    if (!read_file(a.mel, bytes)) {
        cannot_read(a.mel);
        return 3;
    }
    // With 80 bands, for example, a frame is 320 bytes: a file of 32000 bytes gives 100 frames,
    // and one of 32100 is refused. The second limit keeps the frame count within the int that
    // run_parakeet casts it to.
    const size_t frame_bytes = sizeof(float) * (size_t) e.n_mels;
    if (bytes.size() % frame_bytes != 0 || bytes.size() / frame_bytes > (size_t) INT_MAX) {
        std::fprintf(stderr, "holvarn-transcribe: %s: %zu bytes are not whole frames of %d float32 bands\n",
                     a.mel.c_str(), bytes.size(), e.n_mels);
        return 3;
    }
    features.resize(bytes.size() / sizeof(float));
    // An empty file passes as zero frames; the test keeps memcpy away from the null pointers that
    // empty vectors may return.
    if (!bytes.empty()) {
        std::memcpy(features.data(), bytes.data(), bytes.size());
    }
    return 0;
}

// Appends the segments the state gained since it held `from`.
void collect(parakeet_state * state, int from, std::vector<Segment> & out) {
    for (int i = from; i < parakeet_full_n_segments_from_state(state); ++i) {
        Segment s{parakeet_full_get_segment_t0_from_state(state, i),
                  parakeet_full_get_segment_t1_from_state(state, i),
                  parakeet_full_get_segment_text_from_state(state, i),
                  {}};
        for (int j = 0; j < parakeet_full_n_tokens_from_state(state, i); ++j) {
            s.tokens.push_back(parakeet_full_get_token_data_from_state(state, i, j));
        }
        out.push_back(std::move(s));
    }
}

// The engine's callbacks as stages of the progress line.
void show_stages(parakeet_full_params & params, Progress & progress) {
    if (!progress.shown()) {
        return;
    }
    params.encoder_begin_callback = [](parakeet_context *, parakeet_state *, void * p) {
        static_cast<Progress *>(p)->stage("encoding");
        return true;
    };
    params.encoder_begin_callback_user_data = &progress;
    params.progress_callback = [](parakeet_context *, parakeet_state *, int percent, void * p) {
        if (percent == 100) {
            static_cast<Progress *>(p)->stage("decoding");
        }
    };
    params.progress_callback_user_data = &progress;
    params.token_callback = [](parakeet_context *, parakeet_state * state, const parakeet_token_data * token,
                               void * p) {
        // Guards the division below. A token at frame 150 of 600 shows as 25 %, and min keeps a
        // frame past the end from showing more than 100 %.
        const int frames = parakeet_debug_n_enc_frames(state);
        if (frames > 0) {
            static_cast<Progress *>(p)->stage("decoding " + std::to_string(std::min(100, token->frame * 100 / frames)) +
                                              " %");
        }
    };
    params.token_callback_user_data = &progress;
}

// One full run, or one parakeet_chunk call per piece of the input.
RunResult run_parakeet(const Args & a, Engine & e, const std::vector<float> & samples,
                       const std::vector<float> & features, Progress & progress) {
    parakeet_full_params params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    progress.stage("front end");
    if (a.threads > 0) {
        params.n_threads = parakeet_debug_clamp_threads(a.threads);
        if (params.n_threads != a.threads) {
            std::fprintf(
                stderr,
                "holvarn-transcribe: --threads %d is more than the %d threads this process can run on; using %d\n",
                a.threads, params.n_threads, params.n_threads);
        }
    }
    params.reset_state = !a.no_reset;

    RunResult r;
    // Only the single run reports stages through callbacks; the piecewise loop sets its own "piece
    // N of M", which they would overwrite.
    if (a.chunk_frames == 0) {
        show_stages(params, progress);
    }
    const int64_t t_start = ggml_time_us();
    const int n_mels = e.n_mels;
    if (a.chunk_frames == 0) {
        // Features have to be in the state before the run, which is then given no samples. If they
        // are refused, the run is skipped and runs stays 0.
        if (!a.mel.empty()) {
            r.rc = parakeet_set_mel_with_state(e.ctx.get(), e.state.get(), features.data(),
                                               (int) (features.size() / n_mels), n_mels);
        }
        if (r.rc == PARAKEET_OK) {
            r.rc = parakeet_full_with_state(e.ctx.get(), e.state.get(), params, samples.data(), (int) samples.size());
            r.runs = 1;
            // Collected without looking at rc, so segments finished before a failure still reach
            // the JSON.
            collect(e.state.get(), 0, r.segments);
        }
    } else {
        // The piece length in elements of the input vector: samples for audio, floats for
        // features. With --chunk-frames 100 and 80 bands that is 16000 samples or 8000 floats, so
        // a feature piece never cuts a frame in half.
        const size_t unit =
            a.mel.empty() ? (size_t) a.chunk_frames * PARAKEET_HOP_LENGTH : (size_t) a.chunk_frames * (size_t) n_mels;
        const std::vector<float> & input = a.mel.empty() ? samples : features;
        // Rounded up, for the progress text only: 40000 samples in units of 16000 make 3 pieces,
        // the last of 8000. An empty input counts as one.
        const size_t pieces = std::max<size_t>(1, (input.size() + unit - 1) / unit);
        // The test off == 0 lets an empty input through once, so the engine still gets a call and
        // reports on it. The first failing piece ends the loop, and the segments of earlier pieces
        // are kept.
        for (size_t off = 0; r.rc == PARAKEET_OK && (off < input.size() || off == 0); off += unit) {
            const size_t n = std::min(unit, input.size() - off);
            progress.stage("piece " + std::to_string(off / unit + 1) + " of " + std::to_string(pieces));
            params.n_chunk_frames = a.chunk_frames;
            // Taken before the call, so that collect copies only what this piece adds and not the
            // segments of earlier ones again.
            const int before = parakeet_full_n_segments_from_state(e.state.get());
            if (a.mel.empty()) {
                r.rc = parakeet_chunk(e.ctx.get(), e.state.get(), &params, input.data() + off, (int) n);
            } else {
                r.rc = parakeet_set_mel_with_state(e.ctx.get(), e.state.get(), input.data() + off, (int) (n / n_mels),
                                                   n_mels);
                if (r.rc == PARAKEET_OK) {
                    r.rc = parakeet_chunk(e.ctx.get(), e.state.get(), &params, nullptr, 0);
                }
            }
            // Counts the attempt, failed or not, unless the loop never got to it.
            r.runs++;
            if (r.rc == PARAKEET_OK) {
                collect(e.state.get(), before, r.segments);
            }
            if (input.empty()) {
                break;
            }
        }
    }
    r.run_us = ggml_time_us() - t_start;
    return r;
}

// Writes the dumps asked for; 0 or 3.
int dump(const Args & a, const Engine & e) {
    if (!a.dump_encoder.empty()) {
        const int64_t D = parakeet_model_n_audio_state(e.ctx.get());
        const int64_t T = parakeet_debug_n_enc_frames(e.state.get());
        std::vector<float> enc((size_t) (D * T));
        // Fewer or more frames than T count as a failure, and the file is then not written at all.
        if (parakeet_debug_get_encoder_output(e.state.get(), enc.data(), enc.size()) != T ||
            !write_npy(a.dump_encoder, enc.data(), T, D)) {
            std::fprintf(stderr, "holvarn-transcribe: cannot write '%s'\n", a.dump_encoder.c_str());
            return 3;
        }
    }
    if (!a.dump_mel.empty()) {
        int n_len = 0;
        int n_mel = 0;
        // The pointer belongs to the state and is not freed here; it is used at once.
        const float * mel = parakeet_debug_get_mel(e.state.get(), &n_len, &n_mel);
        if (!write_npy(a.dump_mel, mel, n_len, n_mel)) {
            std::fprintf(stderr, "holvarn-transcribe: cannot write '%s'\n", a.dump_mel.c_str());
            return 3;
        }
    }
    return 0;
}

// The --json fields of a Parakeet run.
void report_parakeet(const Engine & e, const RunResult & r, const std::string & text, json & out) {
    out["text"] = text;
    json segments = json::array();
    for (const Segment & s : r.segments) {
        json tokens = json::array();
        for (const parakeet_token_data & t : s.tokens) {
            // A braced list of pairs that each begin with a string becomes a JSON object.
            tokens.push_back({{"id", t.id},
                              {"piece", parakeet_token_to_str(e.ctx.get(), t.id)},
                              {"duration_idx", t.duration_idx},
                              {"duration", t.duration},
                              {"frame", t.frame},
                              {"p", num(t.p)},
                              {"plog", num(t.plog)},
                              {"t0", t.t0},
                              {"t1", t.t1},
                              {"word_start", t.word_start}});
        }
        segments.push_back({{"t0", s.t0}, {"t1", s.t1}, {"text", s.text}, {"tokens", std::move(tokens)}});
    }
    out["segments"] = std::move(segments);

    const parakeet_debug_timings t = parakeet_debug_get_timings(e.state.get());
    const double mel_ms = t.mel_us / 1000.0;
    const double enc_ms = t.encode_us / 1000.0;
    const double run_ms = r.run_us / 1000.0;
    out["runs"] = r.runs;
    out["n_mel_frames"] = parakeet_n_len_from_state(e.state.get());
    out["n_enc_frames"] = parakeet_debug_n_enc_frames(e.state.get());
    out["timings"] = {{"mel_ms", num(mel_ms)},
                      {"encode_ms", num(enc_ms)},
                      {"decode_ms", num(run_ms - mel_ms - enc_ms)},
                      {"joint_ms", num(t.joint_us / 1000.0)},
                      {"predict_ms", num(t.predict_us / 1000.0)},
                      {"run_ms", num(run_ms)},
                      {"max_rss_kb", max_rss_kb()}};
}

// Load, run, dump and report a Parakeet model; the exit status so far.
int transcribe_parakeet(const Args & a, const std::vector<float> & samples, json & out, std::string & text,
                        Progress & progress) {
    // Local to this function, so the Parakeet model and state are released before main goes on to
    // Whisper, and the two models are not held in memory together.
    Engine e;
    std::vector<float> features;
    if (const int status = load_parakeet(a, e, features); status != 0) {
        return status;
    }
    const RunResult r = run_parakeet(a, e, samples, features, progress);
    int status = 0;
    if (r.rc != PARAKEET_OK) {
        std::fprintf(stderr, "holvarn-transcribe: parakeet_full failed rc=%d\n", r.rc);
        status = 1;
    } else {
        // Dumps follow only a successful run. If one can't be written the status is 3, and main
        // then prints neither text nor JSON.
        status = dump(a, e);
    }
    // Pointers into the strings of r.segments, valid because r doesn't change until the texts are
    // joined.
    std::vector<const char *> texts;
    for (const Segment & s : r.segments) {
        texts.push_back(s.text.c_str());
    }
    text = holvarn::join_segment_texts(texts);
    report_parakeet(e, r, text, out);
    return status;
}

// The audio through whisper.cpp with the host's parameters; the exit status so far.
int transcribe_whisper(const Args & a, const std::vector<float> & samples, json & out, std::string & text,
                       Progress & progress) {
    progress.stage("whisper");
    if (!a.verbose) {
        // Set before the model is loaded, so that the messages of loading go through it as well; a
        // load failure is still reported through problem.
        whisper_log_set(holvarn::discard_log, nullptr);
    }
    whisper_context_params wparams = whisper_context_default_params();
    wparams.use_gpu = true;
    std::string problem;
    whisper_context * wctx = holvarn::load_whisper(a.whisper, wparams, problem);
    if (!wctx) {
        std::fprintf(stderr, "holvarn-transcribe: cannot load the Whisper model '%s': %s\n", a.whisper.c_str(),
                     problem.c_str());
        return 3;
    }
    holvarn::Request req;
    req.id = 0;
    req.samples = (int64_t) samples.size();
    req.language = "en";
    req.engine = "whisper";
    const holvarn::Outcome o = holvarn::run_whisper(wctx, req, samples);
    // Freed before the outcome is examined, so both exits below leave nothing behind.
    whisper_free(wctx);
    if (!o.ok) {
        std::fprintf(stderr, "holvarn-transcribe: whisper failed: %s\n", o.text.c_str());
        return 1;
    }
    out["whisper"] = {{"text", o.text}, {"ms", o.ms}, {"lang", o.lang}};
    // On entry text holds the Parakeet result if there was one. With both engines the plain output
    // becomes two labelled lines, with Whisper alone just its text. The JSON gains only the
    // "whisper" key; "text" stays as report_parakeet set it.
    text = a.parakeet.empty() ? o.text : "parakeet: " + text + "\nwhisper: " + o.text;
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    Args a;
    if (const int rc = parse_args(argc, argv, a); rc != 0) {
        if (rc == 2) {
            std::fputs("run holvarn-transcribe --help for the options\n", stderr);
        }
        // The -1 for help and version becomes a successful exit.
        return rc < 0 ? 0 : rc;
    }
    holvarn::guard_aborts("holvarn-transcribe", "holvarn-transcribe: cannot load the Whisper model\n");
    // Static: the engine keeps the callback's user data beyond this call.
    static bool verbose;
    verbose = a.verbose;

    std::vector<float> samples;
    if (!a.audio.empty()) {
        if (const int status = load_audio(a.audio, samples); status != 0) {
            return status;
        }
    }

    json out = json::object();
    std::string text;
    int status = 0;
    {
        const double seconds = double(samples.size()) / kWavRate;
        // The block ends the progress line before anything is printed: the destructor stops the
        // thread and clears it. A redirected standard error gets no progress at all.
        Progress progress(::isatty(STDERR_FILENO) && seconds > kProgressAfterSeconds, seconds);
        if (!a.parakeet.empty()) {
            parakeet_log_set(log_to_stderr, &verbose);
            status = transcribe_parakeet(a, samples, out, text, progress);
        }
        // Whisper runs only if Parakeet succeeded or wasn't asked for, so a failed first engine
        // decides the exit status.
        if (status == 0 && !a.whisper.empty()) {
            status = transcribe_whisper(a, samples, out, text, progress);
        }
    }

    // Statuses 2 and 3 have already explained themselves on standard error and print no result.
    // Status 1 goes on, so that --json still shows what a failed run produced, while the plain
    // text is printed only on success.
    if (status != 0 && status != 1) {
        return status;
    }
    if (a.json) {
        // An indent of -1 keeps the object on one line. A raw vocabulary piece may hold part of a
        // UTF-8 character, on which dump would throw by default; replace writes U+FFFD instead.
        std::printf("%s\n", out.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else if (status == 0) {
        std::printf("%s\n", text.c_str());
    }
    return status;
}
