// holvarn-parakeet-quantize: rewrites an f32 or f16 Parakeet model with its matrices in a smaller weight
// type. The engine's own loader reads and checks the input; this file only converts and writes.
#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "files.h"
#include "model-reader.h"
#include "numbers.h"
#include "version.h"

namespace {

const char * const kProg = "holvarn-parakeet-quantize";

enum Status { kOk = 0, kWriteFailed = 1, kBadArguments = 2, kBadInput = 3, kRefused = 4 };

struct OutType {
    const char * name;
    ggml_type type;
    ggml_ftype ftype;
};

const OutType kTypes[] = {
    { "f16",  GGML_TYPE_F16,  GGML_FTYPE_MOSTLY_F16 },
    { "bf16", GGML_TYPE_BF16, GGML_FTYPE_MOSTLY_BF16 },
    { "q8_0", GGML_TYPE_Q8_0, GGML_FTYPE_MOSTLY_Q8_0 },
    { "q5_1", GGML_TYPE_Q5_1, GGML_FTYPE_MOSTLY_Q5_1 },
    { "q5_0", GGML_TYPE_Q5_0, GGML_FTYPE_MOSTLY_Q5_0 },
    { "q4_1", GGML_TYPE_Q4_1, GGML_FTYPE_MOSTLY_Q4_1 },
    { "q4_0", GGML_TYPE_Q4_0, GGML_FTYPE_MOSTLY_Q4_0 },
    { "q6_K", GGML_TYPE_Q6_K, GGML_FTYPE_MOSTLY_Q6_K },
    { "q5_K", GGML_TYPE_Q5_K, GGML_FTYPE_MOSTLY_Q5_K },
    { "q4_K", GGML_TYPE_Q4_K, GGML_FTYPE_MOSTLY_Q4_K },
    { "q3_K", GGML_TYPE_Q3_K, GGML_FTYPE_MOSTLY_Q3_K },
    { "q2_K", GGML_TYPE_Q2_K, GGML_FTYPE_MOSTLY_Q2_K },
};

double bits_per_weight(ggml_type type) {
    return 8.0 * (double) ggml_type_size(type) / (double) ggml_blck_size(type);
}

std::string usage() {
    std::string types;
    for (const OutType & t : kTypes) {
        char line[80];
        std::snprintf(line, sizeof(line), "  %-5s %5.2f bits per weight", t.name, bits_per_weight(t.type));
        types += line;
        if (ggml_blck_size(t.type) > 1) {
            std::snprintf(line, sizeof(line), ", blocks of %d values", (int) ggml_blck_size(t.type));
            types += line;
        }
        types += "\n";
    }
    return std::string(
               "usage: holvarn-parakeet-quantize [options] IN OUT TYPE\n"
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
    int threads = 0;
    bool verbose = false;
};

// Returns 0 to go on, -1 after the help, otherwise the exit status.
int parse_args(int argc, char ** argv, Args & a) {
    enum { kThreads = 256, kVerbose, kVersion };
    static const option kOptions[] = {
        { "threads", required_argument, nullptr, kThreads },
        { "verbose", no_argument, nullptr, kVerbose },
        { "help", no_argument, nullptr, 'h' },
        { "version", no_argument, nullptr, kVersion },
        { nullptr, 0, nullptr, 0 },
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h", kOptions, nullptr)) != -1) {
        switch (c) {
            case 'h':
                std::fputs(usage().c_str(), stdout);
                return -1;
            case kVersion:
                std::fputs(holvarn::versionLine(kProg).c_str(), stdout);
                return -1;
            case kVerbose: a.verbose = true; break;
            case kThreads:
                if (const auto v = holvarn::parseIntOption(optarg, 1)) {
                    a.threads = *v;
                } else {
                    std::fprintf(stderr, "%s: --threads needs a positive integer, got '%s'\n", kProg, optarg);
                    return kBadArguments;
                }
                break;
            case ':':
                std::fprintf(stderr, "%s: %s needs a value\n", kProg, argv[optind - 1]);
                return kBadArguments;
            default:
                std::fprintf(stderr, "%s: unknown option %s\n", kProg, argv[optind - 1]);
                return kBadArguments;
        }
    }
    if (argc - optind != 3) {
        std::fprintf(stderr, "usage: %s [options] IN OUT TYPE (--help for more)\n", kProg);
        return kBadArguments;
    }
    a.in = argv[optind];
    a.out = argv[optind + 1];
    a.type = argv[optind + 2];
    return 0;
}

const OutType * find_type(const std::string & name) {
    for (const OutType & t : kTypes) {
        if (strcasecmp(t.name, name.c_str()) == 0) {
            return &t;
        }
    }
    return nullptr;
}

std::string type_names(const parakeet_hparams * fitting = nullptr) {
    std::string s;
    for (const OutType & t : kTypes) {
        if (!fitting || parakeet_weight_rows_fit(*fitting, t.type)) {
            s += s.empty() ? "" : " ";
            s += t.name;
        }
    }
    return s;
}

// The temporary file beside OUT, removed when a signal stops the process before the rename.
char g_tmp_path[PATH_MAX + 16];
volatile sig_atomic_t g_tmp_live = 0;

void on_signal(int sig) {
    if (g_tmp_live) {
        unlink(g_tmp_path);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// OUT, replaced whole or not at all, with its temporary file known to the signal handler.
struct Output {
    holvarn::AtomicFile file;
    int err = 0;  // errno of the first failure

    bool open(const std::string & out) {
        if (!file.open(out)) {
            err = file.error();
            return false;
        }
        // A path the system took always fits; the check keeps the copy in bounds whatever happens.
        const std::string & tmp = file.tempPath();
        if (tmp.size() >= sizeof(g_tmp_path)) {
            err = ENAMETOOLONG;
            file.discard();
            return false;
        }
        std::memcpy(g_tmp_path, tmp.c_str(), tmp.size() + 1);
        g_tmp_live = 1;
        return true;
    }

    void write(const void * data, size_t n) {
        file.write({static_cast<const char *>(data), n});
        err = file.error();
    }

    void put_i32(int32_t v) { write(&v, sizeof(v)); }

    uint64_t bytes() const { return file.bytesWritten(); }

    bool commit() {
        const bool ok = file.commit();
        err = file.error();
        g_tmp_live = 0;
        return ok;
    }

    void discard() {
        file.discard();
        g_tmp_live = 0;
    }

    const char * error() const { return file.notRegular() ? "it exists and is not a regular file" : std::strerror(err); }
};

// Splits a weight's rows over up to n_threads threads; small weights are not worth a thread.
template <typename F>
void for_row_ranges(int64_t n_rows, int64_t n_per_row, int n_threads, F f) {
    const int64_t min_rows = std::max<int64_t>(1, ((int64_t) 1 << 16) / n_per_row);
    const int n = (int) std::clamp<int64_t>((n_rows + min_rows - 1) / min_rows, 1, n_threads);
    if (n == 1) {
        f(0, n_rows);
        return;
    }
    std::vector<std::thread> workers;
    const int64_t per = (n_rows + n - 1) / n;
    for (int64_t r0 = 0; r0 < n_rows; r0 += per) {
        workers.emplace_back(f, r0, std::min(n_rows, r0 + per));
    }
    for (std::thread & t : workers) {
        t.join();
    }
}

// Set while a progress line on a terminal waits for its end.
bool g_line_open = false;

void end_progress_line() {
    if (g_line_open) {
        std::fputc('\n', stderr);
        g_line_open = false;
    }
}

struct Progress {
    bool tty = false;
    uint64_t total = 0;
    uint64_t done = 0;
    int shown = -1;

    void advance(uint64_t n, int n_tensors_done, int n_tensors) {
        done += n;
        const int pct = total ? (int) (done * 100 / total) : 100;
        const int step = tty ? pct : pct / 10 * 10;
        if (step == shown || (!tty && step == 0)) {
            return;
        }
        shown = step;
        std::fprintf(stderr, tty ? "\r%s: %3d%% (%d/%d tensors)" : "%s: %3d%% (%d/%d tensors)\n", kProg, step,
                     n_tensors_done, n_tensors);
        g_line_open = tty;
        std::fflush(stderr);
    }
};

// Reads the input through the engine's loader and writes each tensor as it arrives.
struct Quantizer {
    const Args & args;
    const OutType & to;
    parakeet_context & ctx;
    Output & out;
    const int n_threads;

    bool begun = false;
    Status status = kOk;
    std::map<std::string, const parakeet_tensor_info *> infos;
    Progress progress;
    int n_done = 0;
    int n_converted = 0;
    uint64_t bytes_in = 0;
    std::vector<float> f32;
    std::vector<uint8_t> converted;

    Quantizer(const Args & a, const OutType & t, parakeet_context & c, Output & o, int threads)
        : args(a), to(t), ctx(c), out(o), n_threads(threads) {}

    bool refuse(Status s, const std::string & message) {
        status = s;
        end_progress_line();
        std::fprintf(stderr, "%s: %s\n", kProg, message.c_str());
        return false;
    }

    int32_t out_ftype() const {
        return (int32_t) to.ftype + (ggml_is_quantized(to.type) ? GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR : 0);
    }

    // Once the header, tables and vocabulary are read: the checks, then the output's sections before the tensors.
    bool begin() {
        begun = true;
        const parakeet_hparams & hp = ctx.model.hparams;
        if (ctx.wtype != GGML_TYPE_F32 && ctx.wtype != GGML_TYPE_F16) {
            return refuse(kRefused, parakeet_string_format("%s has %s weights; only f32 and f16 models can be quantized",
                                                    args.in.c_str(), ggml_type_name(ctx.wtype)));
        }
        if (!parakeet_weight_rows_fit(hp, to.type)) {
            return refuse(kRefused, parakeet_string_format("%s: the rows of this model's matrices are not whole %s blocks "
                                                    "(%d values), so the engine could not load it; types that fit: %s",
                                                    args.in.c_str(), to.name, (int) ggml_blck_size(to.type),
                                                    type_names(&hp).c_str()));
        }
        parakeet_for_each_weight(hp, [&](const parakeet_tensor_info & info, int, const std::string & name) {
            infos[name] = &info;
        });
        for (const auto & kv : ctx.model.tensors) {
            progress.total += ggml_nbytes(kv.second);
        }
        progress.tty = isatty(STDERR_FILENO);

        const uint32_t magic = GGML_FILE_MAGIC;
        out.write(&magic, sizeof(magic));
        for (const parakeet_hparam_info & info : parakeet_hparam_table) {
            out.put_i32(info.field == &parakeet_hparams::ftype ? out_ftype() : hp.*info.field);
        }
        const parakeet_filters & filters = ctx.model.filters;
        out.put_i32(filters.n_mel);
        out.put_i32(filters.n_bins);
        out.write(filters.data.data(), filters.data.size() * sizeof(float));
        out.put_i32((int32_t) ctx.window.size());
        out.write(ctx.window.data(), ctx.window.size() * sizeof(float));
        for (int32_t d : ctx.model.tdt_durations) {
            out.put_i32(d);
        }
        out.put_i32(ctx.vocab.n_vocab);
        for (int32_t i = 0; i < ctx.vocab.n_vocab; ++i) {
            const std::string & piece = parakeet_vocab_piece(ctx.vocab, i);
            out.put_i32((int32_t) piece.size());
            out.write(piece.data(), piece.size());
        }

        std::fprintf(stderr, "%s: %s: %zu tensors, %.1f MB of %s weights -> %s (%d thread%s)\n", kProg,
                     args.in.c_str(), ctx.model.tensors.size(), progress.total / 1e6, ggml_type_name(ctx.wtype),
                     to.name, n_threads, n_threads == 1 ? "" : "s");
        return out.err == 0 || refuse(kWriteFailed, parakeet_string_format("cannot write %s: %s", args.out.c_str(), out.error()));
    }

    // The weight's values in type t: from f16 through f32, quantized row range by row range.
    const void * convert(const ggml_tensor & w, const void * data, ggml_type t, size_t & nbytes) {
        const int64_t n_per_row = w.ne[0];
        const int64_t n_rows = ggml_nelements(&w) / n_per_row;
        const bool from_f16 = w.type == GGML_TYPE_F16;
        if (from_f16) {
            f32.resize((size_t) ggml_nelements(&w));
        }
        const float * src = from_f16 ? f32.data() : static_cast<const float *>(data);
        nbytes = ggml_row_size(t, n_per_row) * (size_t) n_rows;
        if (t != GGML_TYPE_F32) {
            converted.resize(nbytes);
        }
        for_row_ranges(n_rows, n_per_row, n_threads, [&](int64_t r0, int64_t r1) {
            if (from_f16) {
                ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(data) + r0 * n_per_row, f32.data() + r0 * n_per_row,
                                      (r1 - r0) * n_per_row);
            }
            if (t != GGML_TYPE_F32) {
                ggml_quantize_chunk(t, src, converted.data(), r0 * n_per_row, r1 - r0, n_per_row, nullptr);
            }
        });
        return t == GGML_TYPE_F32 ? static_cast<const void *>(src) : converted.data();
    }

    bool tensor(const std::string & name, int32_t n_dims, const ggml_tensor & w, const void * data) {
        if (!begun && !begin()) {
            return false;
        }
        const parakeet_tensor_info & info = *infos.at(name);
        const ggml_type t = parakeet_weight_ggml_type(info.type, to.type, ctx.model.hparams);
        size_t nbytes = ggml_nbytes(&w);
        const void * bytes = t == w.type ? data : convert(w, data, t, nbytes);
        n_converted += t != w.type;

        out.put_i32(n_dims);
        out.put_i32((int32_t) name.size());
        out.put_i32((int32_t) t);
        for (int i = 0; i < n_dims; ++i) {
            out.put_i32((int32_t) w.ne[i]);
        }
        out.write(name.data(), name.size());
        out.write(bytes, nbytes);
        if (out.err != 0) {
            return refuse(kWriteFailed, parakeet_string_format("cannot write %s: %s", args.out.c_str(), out.error()));
        }

        ++n_done;
        bytes_in += ggml_nbytes(&w);
        if (args.verbose) {
            std::fprintf(stderr, "%s: [%4d/%zu] %-52s %6lld x %-6lld %s -> %s\n", kProg, n_done, ctx.model.tensors.size(),
                         name.c_str(), (long long) w.ne[0], (long long) (ggml_nelements(&w) / w.ne[0]),
                         ggml_type_name(w.type), ggml_type_name(t));
        } else {
            progress.advance(ggml_nbytes(&w), n_done, (int) ctx.model.tensors.size());
        }
        return true;
    }
};

bool g_verbose = false;

void log_to_stderr(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR || (g_verbose && level != GGML_LOG_LEVEL_DEBUG)) {
        end_progress_line();
        std::fputs(text, stderr);
    }
}

int run(const Args & a) {
    const OutType * to = find_type(a.type);
    if (!to) {
        std::fprintf(stderr, "%s: unknown TYPE '%s' (one of: %s)\n", kProg, a.type.c_str(), type_names().c_str());
        return kBadArguments;
    }
    // The engine must map the ftype written back to the type, and no importance matrix is at hand.
    if (parakeet_ftype_to_type(to->ftype) != to->type || ggml_quantize_requires_imatrix(to->type)) {
        std::fprintf(stderr, "%s: the engine cannot load %s weights\n", kProg, to->name);
        return kBadArguments;
    }

    g_verbose = a.verbose;
    parakeet_log_set(log_to_stderr, nullptr);
    ggml_time_init();
    const int64_t t_start = ggml_time_us();

    parakeet_file_source src;
    if (!parakeet_file_open(src, a.in.c_str())) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", kProg, a.in.c_str(), std::strerror(errno));
        return kBadInput;
    }
    parakeet_model_loader loader = parakeet_file_loader(src);

    Output out;
    if (!out.open(a.out)) {
        loader.close(loader.context);
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kProg, a.out.c_str(), out.error());
        return kWriteFailed;
    }

    parakeet_context ctx;
    ctx.params = parakeet_context_default_params();
    ctx.params.use_gpu = false;

    // Without --threads, the engine's own default for a run.
    const int threads = a.threads > 0 ? a.threads : parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY).n_threads;
    Quantizer q(a, *to, ctx, out, parakeet_clamp_threads(threads));
    ggml_quantize_init(to->type);

    bool loaded = false;
    try {
        loaded = parakeet_model_load(&loader, ctx, src.size,
                                     [&](const std::string & name, int32_t n_dims, const ggml_tensor & w, const void * data) {
                                         return q.tensor(name, n_dims, w, data);
                                     });
        if (loaded && !q.begun) {
            loaded = q.begin();
        }
    } catch (const std::exception & e) {
        std::fprintf(stderr, "%s: %s\n", kProg, e.what());
        loaded = false;
    }
    loader.close(loader.context);
    ggml_quantize_free();
    end_progress_line();

    if (!loaded) {
        out.discard();
        if (q.status != kOk) {
            return q.status;
        }
        std::fprintf(stderr, "%s: cannot read the model in %s\n", kProg, a.in.c_str());
        return kBadInput;
    }
    if (!out.commit()) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", kProg, a.out.c_str(), out.error());
        return kWriteFailed;
    }
    std::fprintf(stderr, "%s: wrote %s: %.1f MB (%.1f MB of tensors in), %d of %d tensors converted to %s, ftype %d, in %.2f s\n", kProg,
                 a.out.c_str(), out.bytes() / 1e6, q.bytes_in / 1e6, q.n_converted, q.n_done, to->name, q.out_ftype(),
                 (ggml_time_us() - t_start) / 1e6);
    return kOk;
}

} // namespace

int main(int argc, char ** argv) {
    Args a;
    const int rc = parse_args(argc, argv, a);
    if (rc != 0) {
        return rc < 0 ? 0 : rc;
    }
    for (int sig : { SIGINT, SIGTERM, SIGHUP }) {
        std::signal(sig, on_signal);
    }
    // A file size limit then fails the write with its error instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    return run(a);
}
