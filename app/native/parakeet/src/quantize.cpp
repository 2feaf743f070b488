// parakeet_model_quantize: reads a model through the engine's own loader, which checks it, and writes
// each tensor in the requested type as it arrives.
#include "context.h"
#include "model-reader.h"
#include "model-writer.h"
#include "parakeet-log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every message begins with the entry point's name, as the engine's messages do.
const char * const kFunc = "parakeet_model_quantize";

// Splits a weight's rows over up to n_threads threads; small weights are not worth a thread.
template <typename F>
void for_row_ranges(int64_t n_rows, int64_t n_per_row, int n_threads, F f) {
    // A thread gets at least 65536 values: rows of 1024 make 64 rows the minimum, so 1000 rows are
    // worth 16 threads before the cap at n_threads. Rows longer than 65536 would divide to 0,
    // hence the 1. n_threads must be at least 1, or the clamp below has no valid range.
    const int64_t min_rows = std::max<int64_t>(1, ((int64_t) 1 << 16) / n_per_row);
    const int n = (int) std::clamp<int64_t>((n_rows + min_rows - 1) / min_rows, 1, n_threads);
    if (n == 1) {
        // Also the path for zero rows, with an empty range.
        f(0, n_rows);
        return;
    }
    std::vector<std::thread> workers;
    // Rounded up, so the last range may be short and fewer than n threads may start: 10 rows over
    // 4 threads go as 3, 3, 3 and 1, and 5 rows as 2, 2 and 1. Ranges never overlap, so f can
    // write its rows without a lock.
    const int64_t per = (n_rows + n - 1) / n;
    for (int64_t r0 = 0; r0 < n_rows; r0 += per) {
        workers.emplace_back(f, r0, std::min(n_rows, r0 + per));
    }
    for (std::thread & t : workers) {
        t.join();
    }
}

// The types a model can be written in, as the loader maps them back from the ftype.
std::string fitting_type_names(const parakeet_hparams & hp) {
    // Candidates for the message of a refused type; the list is filtered by the same row check
    // that refused it.
    static const ggml_ftype kFtypes[] = {
        GGML_FTYPE_MOSTLY_F16,  GGML_FTYPE_MOSTLY_BF16, GGML_FTYPE_MOSTLY_Q8_0, GGML_FTYPE_MOSTLY_Q5_1,
        GGML_FTYPE_MOSTLY_Q5_0, GGML_FTYPE_MOSTLY_Q4_1, GGML_FTYPE_MOSTLY_Q4_0, GGML_FTYPE_MOSTLY_Q6_K,
        GGML_FTYPE_MOSTLY_Q5_K, GGML_FTYPE_MOSTLY_Q4_K, GGML_FTYPE_MOSTLY_Q3_K, GGML_FTYPE_MOSTLY_Q2_K,
    };
    std::string s;
    for (ggml_ftype f : kFtypes) {
        const ggml_type t = parakeet_ftype_to_type(f);
        if (parakeet_weight_rows_fit(hp, t)) {
            s += s.empty() ? "" : " ";
            s += ggml_type_name(t);
        }
    }
    return s;
}

// One conversion, driven by the loader: each weight that arrives goes through tensor(), and the
// first one triggers begin(). It holds references to the context, the writer and the parameters,
// which must outlive it. status stays OK until this side refuses something, which lets quantize()
// tell its own failures from the loader's.
struct quantizer {
    const char * path_in;
    const char * path_out;
    ggml_type to;
    int32_t ftype;
    parakeet_context & ctx;
    parakeet_model_writer & out;
    const int n_threads;
    const parakeet_model_quantize_params & params;

    bool begun = false;
    int status = PARAKEET_QUANTIZE_OK;
    // Stores addresses, so the entries that parakeet_for_each_weight passes must outlive the
    // visit.
    std::map<std::string, const parakeet_tensor_info *> infos;
    parakeet_quantize_progress progress = {};
    int n_converted = 0;
    // Work buffers kept from tensor to tensor to save allocations; each convert() overwrites the
    // last result.
    std::vector<float> f32;
    std::vector<uint8_t> converted;

    quantizer(const char * in, const char * out_path, ggml_type t, int32_t ft, parakeet_context & c,
              parakeet_model_writer & w, int threads, const parakeet_model_quantize_params & p)
            : path_in(in), path_out(out_path), to(t), ftype(ft), ctx(c), out(w), n_threads(threads), params(p) {}

    // Returns false so that a caller can record, log and stop in one return statement.
    bool refuse(int s, const std::string & message) {
        status = s;
        PARAKEET_LOG_ERROR("%s: %s\n", kFunc, message.c_str());
        return false;
    }

    bool write_failed() {
        return refuse(PARAKEET_QUANTIZE_ERR_WRITE,
                      parakeet_string_format("cannot write %s: %s", path_out, out.error()));
    }

    // The callback sees the live struct, so it has to copy what it wants to keep.
    void report() {
        if (params.progress_callback) {
            params.progress_callback(&progress, params.progress_callback_user_data);
        }
    }

    // Once the header, tables and vocabulary are read: the checks, then the sections before the tensors.
    bool begin() {
        begun = true;
        const parakeet_hparams & hp = ctx.model.hparams;
        // convert() reads its source as f16 or else as f32, so a weight of another type would be
        // misread.
        if (ctx.wtype != GGML_TYPE_F32 && ctx.wtype != GGML_TYPE_F16) {
            return refuse(PARAKEET_QUANTIZE_ERR_REFUSED,
                          parakeet_string_format("%s has %s weights; only f32 and f16 models can be quantized", path_in,
                                                 ggml_type_name(ctx.wtype)));
        }
        // Quantized rows are stored in whole blocks: with the 32-value blocks of q8_0 a row of
        // 1024 is 32 blocks, while one of 1000 does not divide.
        if (!parakeet_weight_rows_fit(hp, to)) {
            return refuse(PARAKEET_QUANTIZE_ERR_REFUSED,
                          parakeet_string_format("%s: the rows of this model's matrices are not whole %s blocks "
                                                 "(%d values), so the engine could not load it; types that fit: %s",
                                                 path_in, ggml_type_name(to), (int) ggml_blck_size(to),
                                                 fitting_type_names(hp).c_str()));
        }
        parakeet_for_each_weight(
            hp, [&](const parakeet_tensor_info & info, int, const std::string & name) { infos[name] = &info; });
        progress.n_tensors = (int32_t) ctx.model.tensors.size();
        for (const auto & kv : ctx.model.tensors) {
            // Counted in source bytes, as bytes_done is, so the two meet at the end whatever the
            // output type.
            progress.bytes_total += ggml_nbytes(kv.second);
        }
        out.begin(ctx, ftype);
        PARAKEET_LOG_INFO("%s: %s: %zu tensors, %.1f MB of %s weights -> %s (%d thread%s)\n", kFunc, path_in,
                          ctx.model.tensors.size(), progress.bytes_total / 1e6, ggml_type_name(ctx.wtype),
                          ggml_type_name(to), n_threads, n_threads == 1 ? "" : "s");
        // write_failed() returns false, so a writer error both sets the status and ends the load.
        return out.err == 0 || write_failed();
    }

    // The weight's values in type t: from f16 through f32, quantized row range by row range.
    const void * convert(const ggml_tensor & w, const void * data, ggml_type t, size_t & nbytes) {
        const int64_t n_per_row = w.ne[0];
        // Higher dimensions are folded into rows: a 9 x 1 x 1024 kernel counts as 1024 rows of 9.
        const int64_t n_rows = ggml_nelements(&w) / n_per_row;
        const bool from_f16 = w.type == GGML_TYPE_F16;
        if (from_f16) {
            f32.resize((size_t) ggml_nelements(&w));
        }
        // Taken after the resize, which may move the buffer. An f32 source is read in place.
        const float * src = from_f16 ? f32.data() : static_cast<const float *>(data);
        nbytes = ggml_row_size(t, n_per_row) * (size_t) n_rows;
        if (t != GGML_TYPE_F32) {
            converted.resize(nbytes);
        }
        for_row_ranges(n_rows, n_per_row, n_threads, [&](int64_t r0, int64_t r1) {
            // Each worker widens its own rows just before it quantizes them, so no range waits for
            // another.
            if (from_f16) {
                ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(data) + r0 * n_per_row,
                                      f32.data() + r0 * n_per_row, (r1 - r0) * n_per_row);
            }
            if (t != GGML_TYPE_F32) {
                // Takes the whole buffers and a start counted in values, not bytes, and finds the
                // output position itself. Null means no importance matrix, which is why quantize()
                // refuses types that require one.
                ggml_quantize_chunk(t, src, converted.data(), r0 * n_per_row, r1 - r0, n_per_row, nullptr);
            }
        });
        // The pointer refers to a work buffer or to data, so it must be written out before the
        // next tensor arrives.
        return t == GGML_TYPE_F32 ? static_cast<const void *>(src) : converted.data();
    }

    bool tensor(const std::string & name, int32_t n_dims, const ggml_tensor & w, const void * data) {
        if (!begun && !begin()) {
            return false;
        }
        // An unknown name throws; quantize() catches that and, with status still OK, reports an
        // input error.
        const parakeet_tensor_info & info = *infos.at(name);
        // The type is chosen per tensor from its table entry, so t need not equal the requested
        // type. A weight already in t is written from the loader's bytes as it is.
        const ggml_type t = parakeet_weight_ggml_type(info.type, to, ctx.model.hparams);
        size_t nbytes = ggml_nbytes(&w);
        const void * bytes = t == w.type ? data : convert(w, data, t, nbytes);
        n_converted += t != w.type;

        out.tensor(name, n_dims, t, w.ne, bytes, nbytes);
        if (out.err != 0) {
            return write_failed();
        }

        // Updated only after the write has succeeded, so the callback counts finished tensors.
        ++progress.n_tensors_done;
        progress.bytes_done += ggml_nbytes(&w);
        progress.name = name.c_str();
        progress.n_per_row = w.ne[0];
        progress.n_rows = ggml_nelements(&w) / w.ne[0];
        progress.type_in = w.type;
        progress.type_out = t;
        report();
        // The name is borrowed from the loader's string, so it is dropped once the callback has
        // returned.
        progress.name = nullptr;
        return true;
    }
};

// Runs in a fixed order: check the type, open input and output, load with q.tensor as the sink,
// then commit the output or discard it. No failure after the output is opened skips the closing of
// the loader.
int quantize(const char * path_in, const char * path_out, const parakeet_model_quantize_params & params) {
    const ggml_type to = parakeet_ftype_to_type(params.ftype);
    // The loader must map the ftype written back to the type, and no importance matrix is at hand.
    if (to == GGML_TYPE_COUNT || ggml_quantize_requires_imatrix(to)) {
        PARAKEET_LOG_ERROR("%s: the engine cannot load %s weights\n", kFunc,
                           to == GGML_TYPE_COUNT ? "such" : ggml_type_name(to));
        return PARAKEET_QUANTIZE_ERR_ARGS;
    }
    ggml_time_init();
    const int64_t t_start = ggml_time_us();

    parakeet_file_source src;
    if (!parakeet_file_open(src, path_in)) {
        PARAKEET_LOG_ERROR("%s: cannot open %s: %s\n", kFunc, path_in, std::strerror(errno));
        return PARAKEET_QUANTIZE_ERR_INPUT;
    }
    parakeet_model_loader loader = parakeet_file_loader(src);

    parakeet_model_writer out;
    if (!out.open(path_out)) {
        // This early return comes before the shared clean-up below, so it closes the loader
        // itself.
        loader.close(loader.context);
        PARAKEET_LOG_ERROR("%s: cannot write %s: %s\n", kFunc, path_out, out.error());
        return PARAKEET_QUANTIZE_ERR_WRITE;
    }

    parakeet_context ctx;
    ctx.params = parakeet_context_default_params();
    ctx.params.use_gpu = false;

    // Zero or a negative count takes the engine's default.
    const int threads =
        params.nthread > 0 ? params.nthread : parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY).n_threads;
    // A quantized ftype also carries ggml's quantization version in its upper digits: type 7 with
    // version 2 and factor 1000 becomes 2007. f16 and bf16 are written bare.
    const int32_t ftype =
        (int32_t) params.ftype + (ggml_is_quantized(to) ? GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR : 0);
    quantizer q(path_in, path_out, to, ftype, ctx, out, parakeet_clamp_threads(threads), params);
    q.progress.tmp_path = out.temp_path().c_str();
    // A first report with all counts at zero tells the callback the temporary path before any work
    // is done.
    q.report();
    ggml_quantize_init(to);

    bool loaded = false;
    // Exceptions are turned into a failed load so that the loader is closed, ggml's tables are
    // freed and the output is discarded below.
    try {
        loaded = parakeet_model_load(&loader, ctx, src.size,
                                     [&](const std::string & name, int32_t n_dims, const ggml_tensor & w,
                                         const void * data) { return q.tensor(name, n_dims, w, data); });
        // If the loader delivered no tensor, begin() has not run yet; this still makes the checks
        // and writes the opening sections.
        if (loaded && !q.begun) {
            loaded = q.begin();
        }
    } catch (const std::exception & e) {
        PARAKEET_LOG_ERROR("%s: %s\n", kFunc, e.what());
        loaded = false;
    }
    loader.close(loader.context);
    ggml_quantize_free();

    int status = PARAKEET_QUANTIZE_OK;
    if (!loaded) {
        out.discard();
        // A refusal or a write error has already been logged with its own status. If the status is
        // still OK, the loader stopped or something threw, and that counts as bad input.
        status = q.status;
        if (status == PARAKEET_QUANTIZE_OK) {
            PARAKEET_LOG_ERROR("%s: cannot read the model in %s\n", kFunc, path_in);
            status = PARAKEET_QUANTIZE_ERR_INPUT;
        }
    } else if (!out.commit()) {
        PARAKEET_LOG_ERROR("%s: cannot write %s: %s\n", kFunc, path_out, out.error());
        status = PARAKEET_QUANTIZE_ERR_WRITE;
    }
    // The temporary file has been committed or discarded by now, so the last report carries no
    // path for it.
    q.progress.tmp_path = nullptr;
    q.report();
    if (status == PARAKEET_QUANTIZE_OK) {
        PARAKEET_LOG_INFO("%s: wrote %s: %.1f MB (%.1f MB of tensors in), %d of %d tensors converted to %s, ftype %d, "
                          "in %.2f s\n",
                          kFunc, path_out, out.bytes() / 1e6, q.progress.bytes_done / 1e6, q.n_converted,
                          q.progress.n_tensors_done, ggml_type_name(to), ftype, (ggml_time_us() - t_start) / 1e6);
    }
    return status;
}

}  // namespace

parakeet_model_quantize_params parakeet_model_quantize_default_params(void) {
    parakeet_model_quantize_params p = {};
    // Zero leaves the choice to quantize().
    p.nthread = 0;
    p.ftype = GGML_FTYPE_MOSTLY_Q8_0;
    return p;
}

int parakeet_model_quantize(const char * fname_inp, const char * fname_out,
                            const parakeet_model_quantize_params * params) {
    // Null parameters mean the defaults, that is q8_0.
    const parakeet_model_quantize_params p = params ? *params : parakeet_model_quantize_default_params();
    if (!fname_inp || !fname_out) {
        PARAKEET_LOG_ERROR("%s: no input or no output path\n", __func__);
        return PARAKEET_QUANTIZE_ERR_ARGS;
    }
    // Catches what the inner try in quantize() does not cover, such as a failed allocation while
    // the files are opened, since a C caller cannot handle an exception.
    try {
        return quantize(fname_inp, fname_out, p);
    } catch (const std::exception & e) {
        PARAKEET_LOG_ERROR("%s: %s\n", __func__, e.what());
        return PARAKEET_QUANTIZE_ERR_WRITE;
    }
}
