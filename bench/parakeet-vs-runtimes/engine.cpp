// Our engine's side of bench/parakeet-vs-runtimes: loads a model once, and for each audio file (raw
// little-endian float32 samples, 16 kHz mono) runs WARMUP untimed transcriptions and one timed one,
// printing one JSON line per file: front end, encoder, decoding and whole-run seconds, the tokens, the
// peak resident memory of the timed run, and the encoder seconds of the file's first run (for the
// first file, the first run in a fresh process). Before them one line says which CPU features chose the
// kernels, which of ggml's CPU modules runs the rest, and how many of the encoder's weight products run on each kernel (packed, or ggml's).
//
// With --profile it times every node of the timed run's encoder graph instead (ggml's scheduler hands
// each node to the back end on its own) and prints one JSON line per node. With --dump DIR it also
// writes each file's encoder output to DIR/NAME.enc (float32, frame after frame).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "parakeet-cpp.h"
#include "parakeet-debug.h"
#ifdef HOLVARN_GGML_CPU_LOADER
#include "ggml-cpu-loader.h"
#endif

namespace {

const char * kUsage = "usage: bench_parakeet_engine [--profile] [--dump DIR] MODEL THREADS WARMUP AUDIO.f32...\n";

void errors_only(ggml_log_level level, const char * text, void *) {
    if (level == GGML_LOG_LEVEL_ERROR) {
        std::fputs(text, stderr);
    }
}

bool read_samples(const char * path, std::vector<float> & out) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) {
        return false;
    }
    const std::streamoff n = f.tellg();
    if (n < 0 || n % (std::streamoff) sizeof(float) != 0) {
        return false;
    }
    out.resize((size_t) n / sizeof(float));
    f.seekg(0);
    return n == 0 || (bool) f.read(reinterpret_cast<char *>(out.data()), n);
}

// The peak resident memory of a warm run: Linux restarts the high-water mark on "5" in clear_refs.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

long peak_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

struct NodeTimes {
    int64_t t_start_us = 0;
    std::vector<std::string> lines;
};

bool is_weight(const ggml_tensor * t) {
    return t && t->buffer && ggml_backend_buffer_get_usage(t->buffer) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS;
}

std::string shape(const ggml_tensor * t) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "[%lld,%lld,%lld,%lld]", (long long) t->ne[0], (long long) t->ne[1],
                  (long long) t->ne[2], (long long) t->ne[3]);
    return buf;
}

// Asked before and told after each node: every node is its own step, so the time between the two
// calls is that node's (plus the fixed cost of one back-end call, which the report subtracts).
bool time_node(ggml_tensor * t, bool ask, void * user) {
    auto & nt = *static_cast<NodeTimes *>(user);
    if (ask) {
        nt.t_start_us = ggml_time_us();
        return true;
    }
    const int64_t us = ggml_time_us() - nt.t_start_us;
    const ggml_tensor * a = t->src[0];
    const ggml_tensor * b = t->src[1];
    std::string line = "{\"node\":\"" + std::string(t->name) + "\",\"op\":\"" + ggml_op_desc(t) +
                       "\",\"us\":" + std::to_string(us) + ",\"ne\":" + shape(t) + ",\"type\":\"" +
                       ggml_type_name(t->type) + "\"";
    if (a) {
        line += ",\"a_type\":\"" + std::string(ggml_type_name(a->type)) + "\",\"a_ne\":" + shape(a) +
                ",\"a_weight\":" + (is_weight(a) ? "true" : "false") +
                ",\"a_cont\":" + (ggml_is_contiguous(a) ? "true" : "false");
    }
    if (b) {
        line += ",\"b_ne\":" + shape(b) + ",\"b_cont\":" + (ggml_is_contiguous(b) ? "true" : "false");
    }
    nt.lines.push_back(line + "}");
    return true;
}

// The CPU module of ggml that runs the rest of the graph: the one the portable build loaded for this
// CPU, or the one built for the build machine.
std::string ggml_cpu_module() {
#ifdef HOLVARN_GGML_CPU_LOADER
    const char * variant = holvarn_ggml_cpu_variant();
    return variant ? variant : std::string("none: ") + holvarn_ggml_cpu_error();
#else
    return "native";
#endif
}

// {"cpu":"avx2 fma f16c","ggml_cpu":"haswell","kernels":{"avx2 q8_0":217,"ggml q8_0":3}}
void count_kernel(const char * kernel, ggml_type type, void * user) {
    auto & count = *static_cast<std::map<std::string, int> *>(user);
    ++count[kernel ? std::string(kernel) : std::string("ggml ") + ggml_type_name(type)];
}

void print_kernels(const parakeet_context * ctx) {
    std::map<std::string, int> count;
    parakeet_debug_for_each_product(ctx, count_kernel, &count);
    std::string line = "{\"cpu\":\"" + std::string(parakeet_debug_packed_cpu()) + "\",\"ggml_cpu\":\"" +
                       ggml_cpu_module() + "\",\"kernels\":{";
    for (const auto & [name, n] : count) {
        line += (line.back() == '{' ? "\"" : ",\"") + name + "\":" + std::to_string(n);
    }
    std::printf("%s}}\n", line.c_str());
}

}  // namespace

int main(int argc, char ** argv) {
    int arg = 1;
    bool profile = false;
    std::string dump;
    for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
        if (std::strcmp(argv[arg], "--profile") == 0) {
            profile = true;
        } else if (std::strcmp(argv[arg], "--dump") == 0 && arg + 1 < argc) {
            dump = argv[++arg];
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (argc - arg < 4) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const char * model = argv[arg];
    const int threads = std::atoi(argv[arg + 1]);
    int warmup = std::atoi(argv[arg + 2]);
    if (threads < 1 || warmup < 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The first run of a length builds the encoder's scheduler anew, which would drop the timing callback.
    if (profile) {
        warmup = std::max(warmup, 1);
    }

    parakeet_log_set(errors_only, nullptr);
    parakeet_context_params cparams = parakeet_context_default_params();
    parakeet_context_ptr ctx(parakeet_init_from_file_with_params_no_state(model, cparams));
    if (!ctx) {
        std::fprintf(stderr, "bench_parakeet_engine: cannot load '%s'\n", model);
        return 3;
    }
    parakeet_state_ptr state(parakeet_init_state(ctx.get()));
    if (!state) {
        std::fputs("bench_parakeet_engine: parakeet_init_state failed\n", stderr);
        return 3;
    }
    parakeet_full_params params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    params.n_threads = threads;
    if (!profile) {
        print_kernels(ctx.get());
    }

    int status = 0;
    for (int i = arg + 3; i < argc && status == 0; ++i) {
        std::vector<float> samples;
        if (!read_samples(argv[i], samples)) {
            std::fprintf(stderr, "bench_parakeet_engine: cannot read '%s'\n", argv[i]);
            status = 3;
            break;
        }
        double first_enc_s = -1;  // no untimed run
        for (int w = 0; w < warmup && status == 0; ++w) {
            const int64_t before = parakeet_debug_get_timings(state.get()).encode_us;
            if (parakeet_full_with_state(ctx.get(), state.get(), params, samples.data(), (int) samples.size()) != 0) {
                status = 1;
            }
            if (w == 0) {
                first_enc_s = (parakeet_debug_get_timings(state.get()).encode_us - before) / 1e6;
            }
        }
        NodeTimes nodes;
        if (profile) {
            parakeet_debug_set_encoder_eval_callback(state.get(), time_node, &nodes);
        }
        reset_peak();
        const parakeet_debug_timings before = parakeet_debug_get_timings(state.get());
        const int64_t t0 = ggml_time_us();
        if (status == 0 &&
            parakeet_full_with_state(ctx.get(), state.get(), params, samples.data(), (int) samples.size()) != 0) {
            status = 1;
        }
        const double total_s = (ggml_time_us() - t0) / 1e6;
        if (profile) {
            parakeet_debug_set_encoder_eval_callback(state.get(), nullptr, nullptr);
        }
        if (status != 0) {
            std::fprintf(stderr, "bench_parakeet_engine: the run on '%s' failed\n", argv[i]);
            break;
        }
        if (profile) {
            for (const auto & line : nodes.lines) {
                std::printf("%s\n", line.c_str());
            }
            continue;
        }
        if (!dump.empty()) {
            std::vector<float> enc((size_t) parakeet_debug_n_enc_frames(state.get()) *
                                   (size_t) parakeet_model_n_audio_state(ctx.get()));
            parakeet_debug_get_encoder_output(state.get(), enc.data(), enc.size());
            const std::string name = std::string(argv[i]);
            const std::string out = dump + "/" + name.substr(name.find_last_of('/') + 1) + ".enc";
            std::ofstream f(out, std::ios::binary);
            if (!f.write(reinterpret_cast<const char *>(enc.data()), (std::streamsize)(enc.size() * sizeof(float)))) {
                std::fprintf(stderr, "bench_parakeet_engine: cannot write '%s'\n", out.c_str());
                status = 3;
                break;
            }
        }
        const parakeet_debug_timings after = parakeet_debug_get_timings(state.get());
        const double mel_s = (after.mel_us - before.mel_us) / 1e6;
        const double enc_s = (after.encode_us - before.encode_us) / 1e6;
        std::string tokens;
        for (int s = 0; s < parakeet_full_n_segments_from_state(state.get()); ++s) {
            for (int j = 0; j < parakeet_full_n_tokens_from_state(state.get(), s); ++j) {
                if (!tokens.empty()) {
                    tokens += ',';
                }
                tokens += std::to_string(parakeet_full_get_token_id_from_state(state.get(), s, j));
            }
        }
        std::printf("{\"audio\":\"%s\",\"frontend_s\":%.6f,\"encoder_s\":%.6f,\"decode_s\":%.6f,\"total_s\":%.6f,"
                    "\"enc_frames\":%d,\"tokens\":[%s],\"peak_kb\":%ld,\"first_encoder_s\":%.6f}\n",
                    argv[i], mel_s, enc_s, total_s - mel_s - enc_s, total_s, parakeet_debug_n_enc_frames(state.get()),
                    tokens.c_str(), peak_kb(), first_enc_s);
        std::fflush(stdout);
    }
    return status;
}
