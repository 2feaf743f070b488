/*
 * Walks a Whisper model file from its magic number to its last tensor and returns the first
 * problem as text, or an empty string. The header is checked first, since the tensor walk starts
 * where the vocabulary ends, and both share one reader that tracks its position against the file
 * size. Weights are skipped over, not read. Loading does this walk before whisper.cpp opens the
 * file, then raises a flag around the engine's own loading so that an abort there ends the process
 * with the caller's failure line and status 3.
 */
#include "whisper_model_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <unistd.h>

#include <ggml.h>
#include <whisper.h>

namespace holvarn {

namespace {

// The bounds whisper.cpp builds its graphs within; real models sit well inside them.
constexpr int32_t kAudioCtx = 1500;  // 30 s of mel frames after the stride-2 convolution
constexpr int32_t kFftBins = 201;
constexpr int32_t kMinVocab = 51864;  // the special tokens sit at fixed ids below this
constexpr int32_t kMaxVocab = 1 << 18;
constexpr int32_t kMaxState = 1 << 14;
constexpr int32_t kMaxLayers = 1024;
constexpr int32_t kMaxTextCtx = 1 << 14;
constexpr int32_t kMaxMels = 1024;
constexpr int32_t kMaxNameLength = 1024;

// pos never passes size, so size - pos is the number of bytes left and cannot be negative. The
// handle is borrowed; whisper_model_problem closes it.
struct File {
    std::FILE * f;
    int64_t size;
    int64_t pos = 0;

    bool read(void * dst, size_t n) {
        if (n > (uint64_t) (size - pos) || std::fread(dst, 1, n, f) != n) {
            return false;
        }
        pos += (int64_t) n;
        return true;
    }
    bool read_i32(int32_t & v) { return read(&v, sizeof v); }
    bool skip(int64_t n) {
        // Seeking beyond the end of a file succeeds, so the bound has to be tested here.
        if (n < 0 || n > size - pos || fseeko(f, (off_t) n, SEEK_CUR) != 0) {
            return false;
        }
        pos += n;
        return true;
    }
};

std::string ends_early(const char * what) {
    return std::string("the file ends inside ") + what;
}

// The ftypes whisper.cpp writes (and ggml can map to a weight type).
bool known_ftype(int32_t ftype) {
    return (ftype >= 0 && ftype <= 3) || (ftype >= 7 && ftype <= 14);
}

std::string check_header(File & file) {
    uint32_t magic = 0;
    if (!file.read(&magic, sizeof magic) || magic != GGML_FILE_MAGIC) {
        return "not a ggml model file (no ggml magic at its start)";
    }
    // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
    // n_text_head, n_text_layer, n_mels, ftype
    int32_t h[11];
    for (int32_t & v : h) {
        if (!file.read_i32(v)) {
            return ends_early("the header");
        }
    }
    const auto [n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
                n_text_layer, n_mels, ftype_word] = h;
    // A Parakeet model has the same magic; its header goes on with n_mels, ftype, n_fft and a
    // subsampling factor of 8 where Whisper's has n_text_ctx, n_text_state, n_text_head and n_text_layer.
    if (n_text_state != n_audio_state && (n_text_state == 0 || n_text_state == 1) && n_text_layer == 8) {
        return "a Parakeet model, not a Whisper model (give it with --parakeet)";
    }
    char buf[160];
    auto bad = [&](const char * name, int32_t v, const char * want) {
        std::snprintf(buf, sizeof buf, "not a Whisper model: %s is %d, %s", name, v, want);
        return std::string(buf);
    };
    if (n_vocab < kMinVocab || n_vocab > kMaxVocab) {
        return bad("n_vocab", n_vocab, "expected 51864 or more");
    }
    if (n_audio_ctx != kAudioCtx) {
        return bad("n_audio_ctx", n_audio_ctx, "expected 1500");
    }
    if (n_audio_state < 1 || n_audio_state > kMaxState) {
        return bad("n_audio_state", n_audio_state, "out of range");
    }
    if (n_text_state != n_audio_state) {
        return bad("n_text_state", n_text_state, "expected n_audio_state");
    }
    // The head count is tested for 1 or more first, since a modulo by 0 is undefined. A width of
    // 384 with 6 heads gives 64 values a head.
    if (n_audio_head < 1 || n_audio_state % n_audio_head != 0) {
        return bad("n_audio_head", n_audio_head, "expected a divisor of n_audio_state");
    }
    if (n_text_head < 1 || n_text_state % n_text_head != 0) {
        return bad("n_text_head", n_text_head, "expected a divisor of n_text_state");
    }
    if (n_audio_layer < 1 || n_audio_layer > kMaxLayers) {
        return bad("n_audio_layer", n_audio_layer, "out of range");
    }
    if (n_text_layer < 1 || n_text_layer > kMaxLayers) {
        return bad("n_text_layer", n_text_layer, "out of range");
    }
    if (n_text_ctx < 1 || n_text_ctx > kMaxTextCtx) {
        return bad("n_text_ctx", n_text_ctx, "out of range");
    }
    if (n_mels < 1 || n_mels > kMaxMels) {
        return bad("n_mels", n_mels, "out of range");
    }
    // The word holds the quantization version times 1000 plus the ftype: 2007 means version 2,
    // ftype 7.
    const int32_t ftype = ftype_word % GGML_QNT_VERSION_FACTOR;
    // A word of -1000 would leave a remainder of 0, a known ftype, hence the separate test of the
    // sign.
    if (ftype_word < 0 || !known_ftype(ftype)) {
        return bad("ftype", ftype_word, "not a weight type whisper.cpp loads");
    }
    const ggml_type wtype = ggml_ftype_to_ggml_type((ggml_ftype) ftype);
    // Quantized weights are stored in blocks within a row: with blocks of 32 values, a width of
    // 384 makes 12. Unquantized types have blocks of one value and pass at any width.
    if (n_audio_state % ggml_blck_size(wtype) != 0) {
        return bad("n_audio_state", n_audio_state, "not a whole number of blocks of the weight type");
    }

    int32_t filter_mels = 0;
    int32_t filter_bins = 0;
    if (!file.read_i32(filter_mels) || !file.read_i32(filter_bins)) {
        return ends_early("the mel filters");
    }
    if (filter_mels != n_mels) {
        return bad("the mel filters' band count", filter_mels, "expected n_mels");
    }
    if (filter_bins != kFftBins) {
        return bad("the mel filters' bin count", filter_bins, "expected 201");
    }
    // For 80 bands this is 80 * 201 * 4 = 64320 bytes.
    if (!file.skip((int64_t) filter_mels * filter_bins * (int64_t) sizeof(float))) {
        return ends_early("the mel filters");
    }

    int32_t words = 0;
    if (!file.read_i32(words)) {
        return ends_early("the vocabulary");
    }
    // The count is not compared with n_vocab; it only has to lie in range.
    if (words < 0 || words > kMaxVocab) {
        return bad("the vocabulary's length", words, "out of range");
    }
    for (int32_t i = 0; i < words; ++i) {
        uint32_t len = 0;
        if (!file.read(&len, sizeof len) || !file.skip(len)) {
            return ends_early("the vocabulary");
        }
    }
    return {};
}

std::string check_tensors(File & file) {
    int records = 0;
    char buf[200];
    // Records run to the end of the file with no count before them, so the walk succeeds only if
    // the file ends exactly between two records.
    while (file.pos < file.size) {
        int32_t n_dims = 0, length = 0, ttype = 0;
        if (!file.read_i32(n_dims) || !file.read_i32(length) || !file.read_i32(ttype)) {
            return ends_early("a tensor record");
        }
        // These tests guard what follows: n_dims indexes ne, length sizes the name, and a type
        // that ggml gives no size has no block size to divide by.
        if (n_dims < 1 || n_dims > 4 || length < 1 || length > kMaxNameLength || ttype < 0 ||
            ttype >= GGML_TYPE_COUNT || ggml_type_size((ggml_type) ttype) == 0) {
            std::snprintf(buf, sizeof buf,
                          "tensor record %d is broken (%d dimensions, a name of %d bytes, type %d) at byte %lld",
                          records, n_dims, length, ttype, (long long) (file.pos - 12));
            return buf;
        }
        int64_t ne[4] = {1, 1, 1, 1};
        for (int d = 0; d < n_dims; ++d) {
            int32_t v = 0;
            if (!file.read_i32(v)) {
                return ends_early("a tensor record");
            }
            // With each dimension at least 1 the product below never shrinks, which lets the size
            // loop stop as soon as it exceeds the file.
            if (v < 1) {
                std::snprintf(buf, sizeof buf, "tensor record %d has a dimension of %d", records, v);
                return buf;
            }
            ne[d] = v;
        }
        std::string name((size_t) length, '\0');
        if (!file.read(name.data(), name.size())) {
            return ends_early("a tensor record");
        }
        const ggml_type type = (ggml_type) ttype;
        if (ne[0] % ggml_blck_size(type) != 0) {
            std::snprintf(buf, sizeof buf, "tensor '%.64s' has rows of %lld values, not whole blocks of its type",
                          name.c_str(), (long long) ne[0]);
            return buf;
        }
        // At most 2^31 values in each of four dimensions: the product of the row size and the rest
        // is checked against the file before it can overflow.
        const int64_t row = (int64_t) ggml_row_size(type, ne[0]);
        // An F16 tensor of 384 by 51864 has rows of 768 bytes and 768 * 51864 = 39831552 bytes in
        // all.
        int64_t bytes = row;
        for (int d = 1; d < 4 && bytes <= file.size; ++d) {
            bytes *= ne[d];
        }
        if (bytes > file.size - file.pos) {
            std::snprintf(buf, sizeof buf, "the file ends inside the data of tensor '%.64s'", name.c_str());
            return buf;
        }
        file.skip(bytes);
        ++records;
    }
    if (records == 0) {
        return "it holds no weights (the file ends after the vocabulary)";
    }
    return {};
}

}  // namespace

std::string whisper_model_problem(const std::string & path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    // Tested before opening, because on Linux fopen can open a folder for reading and the failure
    // would come only at the first read.
    if (S_ISDIR(st.st_mode)) {
        return "a folder, not a model file";
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        return std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    File file{f.get(), (int64_t) st.st_size};
    if (std::string problem = check_header(file); !problem.empty()) {
        return problem;
    }
    return check_tensors(file);
}

namespace {

const char * g_program = "";
const char * g_load_failure_line = "";
bool g_loading = false;

void say(const std::string & text) {
    size_t done = 0;
    // write may take only part of the text, so the rest is offered again; an error ends the
    // attempt quietly. Nothing is buffered, which matters because _exit flushes no streams.
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            break;
        }
        done += (size_t) n;
    }
}

void report_abort(const char * message) {
    say(std::string(g_program) + ": stopped: " + message + "\n");
    // Outside loading this function returns, and ggml then aborts the process itself.
    if (g_loading) {
        say(g_load_failure_line);
        _exit(3);
    }
}

void report_terminate() {
    std::string why = "uncaught exception";
    // Rethrowing gives access to the exception's text; one not derived from std::exception keeps
    // the plain wording.
    if (const std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception & ex) {
            why += std::string(": ") + ex.what();
        } catch (...) {
        }
    }
    report_abort(why.c_str());
    // Reached only outside loading, as report_abort exits otherwise. A terminate handler must not
    // return.
    std::abort();
}

}  // namespace

void guard_aborts(const char * program, const char * load_failure_line) {
    // Only the pointers are kept, so both strings must live as long as the process.
    g_program = program;
    g_load_failure_line = load_failure_line;
    ggml_set_abort_callback(report_abort);
    std::set_terminate(report_terminate);
}

whisper_context * load_whisper(const std::string & path, const whisper_context_params & params, std::string & problem) {
    problem = whisper_model_problem(path);
    if (!problem.empty()) {
        return nullptr;
    }
    // Raised just for the engine call and cleared after success, null or a caught std::exception,
    // so that a later abort during a run is not reported as a failed load.
    g_loading = true;
    whisper_context * ctx = nullptr;
    try {
        ctx = whisper_init_from_file_with_params(path.c_str(), params);
        if (!ctx) {
            problem = "whisper.cpp could not load it";
        }
    } catch (const std::exception & ex) {
        problem = std::string("whisper.cpp could not load it: ") + ex.what();
    }
    g_loading = false;
    return ctx;
}

}  // namespace holvarn
