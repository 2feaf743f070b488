// holvarn-parakeet-quantize: rewrites an f32 or f16 Parakeet model with its matrices in a smaller weight
// type. A command line over parakeet_model_quantize, which reads, checks, converts and writes.
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "numbers.h"
#include "parakeet.h"
#include "version.h"

namespace {

const char * const kProg = "holvarn-parakeet-quantize";

// The exit statuses are parakeet_model_quantize's.
constexpr int kBadArguments = PARAKEET_QUANTIZE_ERR_ARGS;

// `type` serves the sizes shown in the help and `ftype` is what the quantizing is given, so both
// must name the same format in each row.
struct OutType {
    const char * name;
    ggml_type type;
    ggml_ftype ftype;
};

// The order here is the order in the help and in the message for an unknown TYPE.
const OutType kTypes[] = {
    {"f16", GGML_TYPE_F16, GGML_FTYPE_MOSTLY_F16},    {"bf16", GGML_TYPE_BF16, GGML_FTYPE_MOSTLY_BF16},
    {"q8_0", GGML_TYPE_Q8_0, GGML_FTYPE_MOSTLY_Q8_0}, {"q5_1", GGML_TYPE_Q5_1, GGML_FTYPE_MOSTLY_Q5_1},
    {"q5_0", GGML_TYPE_Q5_0, GGML_FTYPE_MOSTLY_Q5_0}, {"q4_1", GGML_TYPE_Q4_1, GGML_FTYPE_MOSTLY_Q4_1},
    {"q4_0", GGML_TYPE_Q4_0, GGML_FTYPE_MOSTLY_Q4_0}, {"q6_K", GGML_TYPE_Q6_K, GGML_FTYPE_MOSTLY_Q6_K},
    {"q5_K", GGML_TYPE_Q5_K, GGML_FTYPE_MOSTLY_Q5_K}, {"q4_K", GGML_TYPE_Q4_K, GGML_FTYPE_MOSTLY_Q4_K},
    {"q3_K", GGML_TYPE_Q3_K, GGML_FTYPE_MOSTLY_Q3_K}, {"q2_K", GGML_TYPE_Q2_K, GGML_FTYPE_MOSTLY_Q2_K},
};

// A type stores its values in blocks, so the size of a block is spread over its values. For q8_0 a
// block of 32 values takes 34 bytes, which gives 8 * 34 / 32 = 8.5 bits.
double bits_per_weight(ggml_type type) {
    return 8.0 * (double) ggml_type_size(type) / (double) ggml_blck_size(type);
}

std::string usage() {
    std::string types;
    for (const OutType & t : kTypes) {
        char line[80];
        std::snprintf(line, sizeof(line), "  %-5s %5.2f bits per weight", t.name, bits_per_weight(t.type));
        types += line;
        // f16 and bf16 have blocks of one value, so the note is left out for them.
        if (ggml_blck_size(t.type) > 1) {
            std::snprintf(line, sizeof(line), ", blocks of %d values", (int) ggml_blck_size(t.type));
            types += line;
        }
        types += "\n";
    }
    return std::string("usage: holvarn-parakeet-quantize [options] IN OUT TYPE\n"
                       "\n"
                       "Writes the Parakeet model IN, whose weights are f32 or f16, to OUT with its matrices (the\n"
                       "weights of the matrix products, of the pointwise convolutions and the prediction network's\n"
                       "embedding) in weight type TYPE, and OUT's ftype set to TYPE. Norms, biases, batch norm, the\n"
                       "other convolution kernels, the mel filter bank and the window stay f32. The prediction and\n"
                       "joint networks' matrices stay f32 when n_pred_dim is not a multiple of TYPE's block size, as\n"
                       "the engine expects; a model whose encoder rows (n_audio_state and the pre-encode's output\n"
                       "width) are not whole blocks of TYPE is refused, since the engine cannot load it.\n"
                       "\n"
                       "OUT is written to a temporary file beside it and renamed when complete, so a failure leaves\n"
                       "OUT as it was. IN and OUT may be the same file. Progress goes to standard error.\n"
                       "\n"
                       "TYPE:\n") +
           types +
           "\n"
           "options:\n"
           "  --threads N   threads for quantizing (default: the engine's for a run)\n"
           "  --verbose     one line per tensor, and the engine's warnings and messages\n"
           "  -h, --help    this text\n"
           "  --version     the program's version\n"
           "\n"
           "exit status: 0 written; 1 OUT could not be written; 2 bad arguments (an unknown TYPE among\n"
           "them); 3 IN cannot be read or is not a valid model; 4 IN cannot be quantized to TYPE (its\n"
           "weights are not f32 or f16, or its rows are not whole blocks of TYPE)\n";
}

struct Args {
    std::string in;
    std::string out;
    std::string type;
    // 0 means that the option was not given. `--threads` itself accepts nothing below 1.
    int threads = 0;
    bool verbose = false;
};

// Returns 0 to go on, -1 after the help, otherwise the exit status.
int parse_args(int argc, char ** argv, Args & a) {
    // Codes from 256 up cannot collide with a character such as 'h', ':' or '?', which getopt_long
    // also returns.
    enum { kThreads = 256, kVerbose, kVersion };
    static const option kOptions[] = {
        {"threads", required_argument, nullptr, kThreads},
        {"verbose", no_argument, nullptr, kVerbose},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages in favour of the ones below. The colon that starts the short
    // options makes a missing value return ':' instead of '?', so it gets a message of its own.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
        switch (c) {
            // Help and version end the parsing at once, so they work without IN, OUT and TYPE.
            case 'h': std::fputs(usage().c_str(), stdout); return -1;
            case kVersion: std::fputs(holvarn::versionLine(kProg).c_str(), stdout); return -1;
            case kVerbose: a.verbose = true; break;
            case kThreads:
                if (const auto v = holvarn::parseIntOption(optarg, 1)) {
                    a.threads = *v;
                } else {
                    std::fprintf(stderr, "%s: --threads needs a positive integer, got '%s'\n", kProg, optarg);
                    return kBadArguments;
                }
                break;
            case ':': std::fprintf(stderr, "%s: %s needs a value\n", kProg, argv[optind - 1]); return kBadArguments;
            default: std::fprintf(stderr, "%s: unknown option %s\n", kProg, argv[optind - 1]); return kBadArguments;
        }
    }
    // getopt_long moves the operands behind the options, so options may also follow them and the
    // count still holds.
    if (argc - optind != 3) {
        std::fprintf(stderr, "usage: %s [options] IN OUT TYPE (--help for more)\n", kProg);
        return kBadArguments;
    }
    a.in = argv[optind];
    a.out = argv[optind + 1];
    a.type = argv[optind + 2];
    return 0;
}

// Upper and lower case are treated alike, so Q5_k finds q5_K. The result points into the static
// table and needs no freeing; null means an unknown name.
const OutType * find_type(const std::string & name) {
    for (const OutType & t : kTypes) {
        if (strcasecmp(t.name, name.c_str()) == 0) {
            return &t;
        }
    }
    return nullptr;
}

std::string type_names() {
    std::string s;
    for (const OutType & t : kTypes) {
        s += s.empty() ? "" : " ";
        s += t.name;
    }
    return s;
}

// The temporary file beside OUT, removed when a signal stops the process before the rename.
char g_tmp_path[PATH_MAX + 16];
// Tells the signal handler that `g_tmp_path` holds a complete path. Its type is one that a handler
// may read while the main code writes it.
volatile sig_atomic_t g_tmp_live = 0;

// Uses only calls allowed in a signal handler, hence the path kept in a plain array. Restoring the
// default action and raising the signal again makes the process end by that signal, so its parent
// sees the real cause.
void on_signal(int sig) {
    if (g_tmp_live) {
        unlink(g_tmp_path);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Set while a progress line on a terminal waits for its end.
bool g_line_open = false;

// Has to run before anything else is written to standard error, or the text would be appended to
// the open percentage line.
void end_progress_line() {
    if (g_line_open) {
        std::fputc('\n', stderr);
        g_line_open = false;
    }
}

struct Progress {
    bool verbose = false;
    bool tty = false;
    // No percentage equals -1, so the first step on a terminal is shown even when it is 0.
    int shown = -1;

    void advance(const parakeet_quantize_progress & p) {
        // A total of zero bytes counts as finished, which also avoids a division by zero.
        const int pct = p.bytes_total ? (int) (p.bytes_done * 100 / p.bytes_total) : 100;
        // Off a terminal the steps are tens, so 47 becomes 40 and a log gets at most ten different
        // lines. A step already shown is skipped, as is 0 off a terminal.
        const int step = tty ? pct : pct / 10 * 10;
        if (step == shown || (!tty && step == 0)) {
            return;
        }
        shown = step;
        // On a terminal the carriage return overwrites the previous percentage and no newline
        // follows, so the line is marked as open.
        std::fprintf(stderr, tty ? "\r%s: %3d%% (%d/%d tensors)" : "%s: %3d%% (%d/%d tensors)\n", kProg, step,
                     p.n_tensors_done, p.n_tensors);
        g_line_open = tty;
        std::fflush(stderr);
    }
};

// Serves two kinds of call. Without a tensor name it announces the temporary file, or with a null
// path withdraws it; with a name it reports a tensor.
void on_progress(const parakeet_quantize_progress * p, void * user) {
    auto & progress = *static_cast<Progress *>(user);
    if (!p->name) {
        // A path the system took always fits; the check keeps the copy in bounds whatever happens.
        const size_t n = p->tmp_path ? std::strlen(p->tmp_path) : 0;
        // Cleared before the copy and set after it, so a signal arriving in between never makes
        // the handler unlink a half-written path.
        g_tmp_live = 0;
        if (p->tmp_path && n < sizeof(g_tmp_path)) {
            std::memcpy(g_tmp_path, p->tmp_path, n + 1);
            g_tmp_live = 1;
        }
        return;
    }
    if (progress.verbose) {
        std::fprintf(stderr, "%s: [%4d/%d] %-52s %6lld x %-6lld %s -> %s\n", kProg, p->n_tensors_done, p->n_tensors,
                     p->name, (long long) p->n_per_row, (long long) p->n_rows, ggml_type_name(p->type_in),
                     ggml_type_name(p->type_out));
    } else {
        progress.advance(*p);
    }
}

bool g_verbose = false;

// The quantizing's own messages appear under the program's name; the engine's other messages are its
// errors and, with --verbose, its warnings and information.
void log_to_stderr(ggml_log_level level, const char * text, void *) {
    static const char kOwn[] = "parakeet_model_quantize: ";
    // The length leaves out the terminating zero, so only the prefix is compared. The same length
    // then skips it in the output, where the program's name takes its place.
    const bool own = std::strncmp(text, kOwn, sizeof(kOwn) - 1) == 0;
    // Own messages are shown at every level but debug, so its warnings appear even without
    // `--verbose`.
    if (own && level != GGML_LOG_LEVEL_DEBUG) {
        end_progress_line();
        std::fprintf(stderr, "%s: %s", kProg, text + sizeof(kOwn) - 1);
    } else if (level == GGML_LOG_LEVEL_ERROR || (g_verbose && level != GGML_LOG_LEVEL_DEBUG)) {
        end_progress_line();
        std::fputs(text, stderr);
    }
}

int run(const Args & a) {
    // An unknown TYPE is refused here, before any file is touched.
    const OutType * to = find_type(a.type);
    if (!to) {
        std::fprintf(stderr, "%s: unknown TYPE '%s' (one of: %s)\n", kProg, a.type.c_str(), type_names().c_str());
        return kBadArguments;
    }
    // Set before the log callback is installed, since the callback reads it.
    g_verbose = a.verbose;
    parakeet_log_set(log_to_stderr, nullptr);

    Progress progress;
    progress.verbose = a.verbose;
    progress.tty = isatty(STDERR_FILENO);
    parakeet_model_quantize_params params = parakeet_model_quantize_default_params();
    params.ftype = to->ftype;
    // Without --threads, the engine's own default for a run.
    params.nthread = a.threads;
    params.progress_callback = on_progress;
    // The callback reaches this local through a bare pointer, so it has to live until the
    // quantizing returns.
    params.progress_callback_user_data = &progress;
    const int status = parakeet_model_quantize(a.in.c_str(), a.out.c_str(), &params);
    // The last percentage leaves its line open; closing it keeps the shell prompt off that line.
    end_progress_line();
    return status;
}

}  // namespace

int main(int argc, char ** argv) {
    Args a;
    const int rc = parse_args(argc, argv, a);
    if (rc != 0) {
        // The -1 after help or version becomes exit status 0.
        return rc < 0 ? 0 : rc;
    }
    // Installed before the run, so the handlers are in place before a temporary file can exist.
    // Until one is announced they just let the signal end the process.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(sig, on_signal);
    }
    // A file size limit then fails the write with its error instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    return run(a);
}
