// Loading a model file, step by step: header, its validation, the front-end tables, the vocabulary,
// the weight tensors and their data.
#include "context.h"
#include "model-reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

namespace {

// Reads a model from a sequential source and fills a parakeet_context with it. parakeet_model_load
// drives one reader through the steps, and each step continues at the byte where the one before
// stopped, so the order of the calls is the layout of the file. The hyperparameters must be
// accepted first, because the table sizes, tensor shapes and layer counts that follow are computed
// from them. Weights are first created as descriptions without data, then given memory, then
// matched by name against the records in the file. With a sink, the same checks run but the bytes
// go to the sink and the weights get no memory here.
const char * const LOAD = PARAKEET_LOAD_FUNC;

// Reads the magic and the header integers; present[i] tells which of the table's values the file held.
bool load_header(parakeet_model_reader & r, parakeet_hparams & hparams, bool (&present)[PARAKEET_N_HPARAMS]) {
    uint32_t magic = 0;
    if (!r.read_value(magic) || magic != GGML_FILE_MAGIC) {
        PARAKEET_LOG_ERROR("%s: invalid model data (bad magic)\n", LOAD);
        return false;
    }
    for (size_t i = 0; i < PARAKEET_N_HPARAMS; ++i) {
        present[i] = false;
    }
    // The header is a plain run of values in the order of parakeet_hparam_table, so reordering
    // that table changes which field each value lands in. The first failed read ends the loop and
    // leaves the rest marked absent. That is not an error yet: the callers decide which absent
    // values matter.
    for (size_t i = 0; i < PARAKEET_N_HPARAMS; ++i) {
        if (!r.read_value(hparams.*parakeet_hparam_table[i].field)) {
            break;
        }
        present[i] = true;
    }
    return true;
}

// Two kinds of check: each table row against its own range, then relations between values that the
// encoder's shapes depend on. The ranges come first, so the later tests work on values that are
// already bounded wherever the table gives a maximum.
bool parakeet_validate_hparams(const parakeet_hparams & hp, const bool (&present)[PARAKEET_N_HPARAMS]) {
    for (size_t i = 0; i < PARAKEET_N_HPARAMS; ++i) {
        const parakeet_hparam_info & info = parakeet_hparam_table[i];
        // A maximum of 0 marks a value without a range check. Its absence is not reported here
        // either.
        if (info.max == 0) {
            continue;
        }
        if (!present[i]) {
            PARAKEET_LOG_ERROR("%s: missing Parakeet metadata: %s\n", __func__, info.name);
            return false;
        }
        const int32_t v = hp.*info.field;
        if (v < 1 || v > info.max) {
            PARAKEET_LOG_ERROR(
                "%s: invalid Parakeet metadata: %s = %d, expected > 0 and <= %d\n. Unsafe parameter loaded. ", __func__,
                info.name, v, info.max);
            return false;
        }
        // The maximum doubles as the standard value. A smaller one from 1 upwards still loads,
        // with only this warning.
        if (v != info.max) {
            PARAKEET_LOG_WARN(
                "%s: non-standard Parakeet metadata: %s = %d, expected %d\n. Transcription will be affected. ",
                __func__, info.name, v, info.max);
        }
    }

    // The encoder graph always subsamples by 8 and needs these to build without crashing.
    if (hp.subsampling_factor != 8) {
        PARAKEET_LOG_ERROR("%s: unsupported Parakeet metadata: subsampling_factor = %d, the encoder subsamples by 8\n",
                           __func__, hp.subsampling_factor);
        return false;
    }
    // dim_value divides n_mels by the subsampling factor to get the frequency rows left after
    // subsampling. With 128 bands that is 128 / 8 = 16; a remainder would be dropped and the
    // weight shape would no longer match the features.
    if (hp.n_mels % 8 != 0) {
        PARAKEET_LOG_ERROR("%s: unsupported Parakeet metadata: n_mels = %d, expected a multiple of 8\n", __func__,
                           hp.n_mels);
        return false;
    }
    // An odd kernel has a centre sample, so equal padding on both sides can keep the number of
    // frames: a kernel of 9 takes 4 on each side.
    if (hp.n_conv_kernel % 2 == 0) {
        PARAKEET_LOG_ERROR("%s: unsupported Parakeet metadata: n_conv_kernel = %d, expected an odd kernel size\n",
                           __func__, hp.n_conv_kernel);
        return false;
    }
    // Every head gets n_audio_state / n_audio_head values, and the division has to be exact: 1024
    // values over 8 heads give 128 each.
    if (hp.n_audio_state % 2 != 0 || hp.n_audio_state % hp.n_audio_head != 0) {
        PARAKEET_LOG_ERROR(
            "%s: unsupported Parakeet metadata: n_audio_state = %d, expected an even multiple of n_audio_head = %d\n",
            __func__, hp.n_audio_state, hp.n_audio_head);
        return false;
    }
    return true;
}

void log_hparams(const parakeet_hparams & hp) {
    // One integer carries two facts: the quotient is the quantisation version and the remainder
    // the weight format. With ggml's factor of 1000, 2007 means version 2 and format 7.
    const int32_t qntvr = hp.ftype / GGML_QNT_VERSION_FACTOR;
    PARAKEET_LOG_INFO("%s: %-22s = %s\n", LOAD, "arch", hp.arch == 1 ? "Parakeet TDT" : "unknown");
    for (const parakeet_hparam_info & info : parakeet_hparam_table) {
        // Skipped here because the packed value is printed in its two parts right after n_fft.
        if (info.field == &parakeet_hparams::ftype) {
            continue;
        }
        PARAKEET_LOG_INFO("%s: %-22s = %d\n", LOAD, info.name, hp.*info.field);
        // The values that are not range-checked follow the FFT size.
        if (info.field == &parakeet_hparams::n_fft) {
            PARAKEET_LOG_INFO("%s: %-22s = %f\n", LOAD, "eps", hp.eps);
            PARAKEET_LOG_INFO("%s: %-22s = %d\n", LOAD, "ftype", hp.ftype % GGML_QNT_VERSION_FACTOR);
            PARAKEET_LOG_INFO("%s: %-22s = %d\n", LOAD, "qntvr", qntvr);
        }
    }
}

// The header, checked, stored in the context with its weight type.
bool load_hparams(parakeet_model_reader & r, parakeet_context & wctx) {
    // Works on a local copy, so a header that fails validation leaves the context's
    // hyperparameters untouched. The later failures, on the weight type, happen after the copy has
    // been stored.
    parakeet_hparams hparams;
    bool present[PARAKEET_N_HPARAMS];
    if (!load_header(r, hparams, present) || !parakeet_validate_hparams(hparams, present)) {
        return false;
    }
    // Reading stops at the first gap, so the last value being present proves that the ones before
    // it are too. This catches a header cut off among the values that parakeet_validate_hparams
    // lets pass as unchecked.
    if (!present[PARAKEET_N_HPARAMS - 1]) {
        PARAKEET_LOG_ERROR("%s: model file ends inside the header\n", LOAD);
        return false;
    }

    // These two are not taken from the file's header; they are fixed here and must be set before
    // the struct is copied into the context.
    hparams.eps = 1e-5f;
    hparams.arch = 1;
    wctx.model.hparams = hparams;

    const int32_t ftype_base = hparams.ftype % GGML_QNT_VERSION_FACTOR;
    wctx.wtype = parakeet_ftype_to_type(ftype_base);
    // GGML_TYPE_COUNT is the "no such format" answer of parakeet_ftype_to_type. It has to be
    // refused before parakeet_weight_rows_fit, which asks ggml for the block size of the type.
    if (wctx.wtype == GGML_TYPE_COUNT) {
        PARAKEET_LOG_ERROR("%s: invalid model (bad ftype value %d)\n", LOAD, ftype_base);
        return false;
    }
    log_hparams(hparams);

    if (!parakeet_weight_rows_fit(hparams, wctx.wtype)) {
        PARAKEET_LOG_ERROR("%s: invalid model (ftype %d needs weight rows of a multiple of %d values)\n", LOAD,
                           ftype_base, (int) ggml_blck_size(wctx.wtype));
        return false;
    }
    return true;
}

// The mel filter bank, the analysis window and the duration table.
bool load_frontend_tables(parakeet_model_reader & r, parakeet_context & wctx) {
    const parakeet_hparams & hparams = wctx.model.hparams;

    auto & filters = wctx.model.filters;
    if (!r.read_value(filters.n_mel) || !r.read_value(filters.n_bins)) {
        PARAKEET_LOG_ERROR("%s: model file ends inside the mel filter bank\n", LOAD);
        return false;
    }
    if (filters.n_mel != hparams.n_mels) {
        PARAKEET_LOG_ERROR("%s: mel filter bank has %d bands, expected n_mels = %d\n", LOAD, filters.n_mel,
                           hparams.n_mels);
        return false;
    }
    // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins, for example 257 for 512.
    // A bank with fewer bins is accepted, one with more would refer to bins that do not exist.
    const int max_bins = hparams.n_fft / 2 + 1;
    if (filters.n_bins < 1 || filters.n_bins > max_bins) {
        PARAKEET_LOG_ERROR("%s: mel filter bank has %d bins, expected 1 to %d\n", LOAD, filters.n_bins, max_bins);
        return false;
    }
    // The product is taken in 64 bits. Both factors have been checked by now, so the size asked
    // for is bounded by the hyperparameters and not by two raw integers from the file.
    if (!r.read_floats(filters.data, (int64_t) filters.n_mel * filters.n_bins)) {
        PARAKEET_LOG_ERROR("%s: model file ends inside the mel filter bank\n", LOAD);
        return false;
    }

    int32_t n_window = 0;
    if (!r.read_value(n_window)) {
        PARAKEET_LOG_ERROR("%s: model file ends inside the window function\n", LOAD);
        return false;
    }
    // A length of 0 is accepted and leaves an empty window. The upper limit keeps the window
    // within one transform.
    if (n_window < 0 || n_window > hparams.n_fft) {
        PARAKEET_LOG_ERROR("%s: window function of %d samples does not fit n_fft = %d\n", LOAD, n_window,
                           hparams.n_fft);
        return false;
    }
    if (!r.read_floats(wctx.window, n_window)) {
        PARAKEET_LOG_ERROR("%s: model file ends inside the window function\n", LOAD);
        return false;
    }
    PARAKEET_LOG_INFO("%s: loaded window function with %d samples\n", LOAD, n_window);

    // Read as unsigned so that a value above INT32_MAX shows up as too large in the check below,
    // instead of turning into a negative duration.
    std::vector<uint32_t> raw(hparams.n_tdt_durations);
    if (!r.read_exact(raw.data(), raw.size() * sizeof(uint32_t))) {
        PARAKEET_LOG_ERROR("%s: model file ends inside the tdt durations\n", LOAD);
        return false;
    }
    // Built as one string and logged in one call, so the list stays on one line. It is logged
    // before the values are checked, so a refused table can still be seen in the log.
    std::string line = parakeet_string_format("%s: loaded tdt_durations: [", LOAD);
    for (uint32_t d : raw) {
        line += parakeet_string_format("%u ", d);
    }
    line += "]\n";
    parakeet_log_internal(GGML_LOG_LEVEL_INFO, "%s", line.c_str());

    auto & durations = wctx.model.tdt_durations;
    durations.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] > (uint32_t) INT32_MAX) {
            PARAKEET_LOG_ERROR("%s: tdt duration %zu = %u does not fit a signed 32-bit integer\n", LOAD, i, raw[i]);
            return false;
        }
        durations.push_back((int32_t) raw[i]);
    }
    return true;
}

using buft_list_t = std::vector<std::pair<ggml_backend_dev_t, ggml_backend_buffer_type_t>>;

// Where weights may go, in order of preference: the chosen GPU, the CPU's extra buffer types, the CPU.
buft_list_t make_buft_list(const parakeet_context_params & params) {
    // The order matters: create_tensors takes the first entry that weight_buft_supported accepts
    // for a weight.
    buft_list_t buft_list;

    if (params.use_gpu) {
        int cnt = 0;
        for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            ggml_backend_dev_t dev = ggml_backend_dev_get(i);
            const auto type = ggml_backend_dev_type(dev);
            if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
                // gpu_device counts only GPUs and integrated GPUs, not all devices: with the
                // devices CPU, GPU, GPU, index 1 is the third device. If no device has that index,
                // nothing is added and the weights fall back to the CPU entries.
                if (cnt == params.gpu_device) {
                    ggml_backend_buffer_type_t buft = ggml_backend_dev_buffer_type(dev);
                    if (buft) {
                        buft_list.emplace_back(dev, buft);
                    }
                    break;
                }
                ++cnt;
            }
        }
    }

    ggml_backend_dev_t cpu_dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (cpu_dev) {
        ggml_backend_reg_t cpu_reg = ggml_backend_dev_backend_reg(cpu_dev);
        auto get_extra_bufts_fn = (ggml_backend_dev_get_extra_bufts_t) ggml_backend_reg_get_proc_address(
            cpu_reg, "ggml_backend_dev_get_extra_bufts");
        if (get_extra_bufts_fn) {
            ggml_backend_buffer_type_t * extra_bufts = get_extra_bufts_fn(cpu_dev);
            // The extra buffer types come as an array that ends with a null pointer; the array
            // itself may be null as well.
            while (extra_bufts && *extra_bufts) {
                buft_list.emplace_back(cpu_dev, *extra_bufts);
                ++extra_bufts;
            }
        }
    }

    // Added even when no CPU device was found. weight_buft_supported accepts this pair with a null
    // device too, so the search for a buffer type has an entry to end on.
    buft_list.emplace_back(cpu_dev, ggml_backend_cpu_buffer_type());
    return buft_list;
}

// Makes a context that holds tensor descriptions only: no_alloc keeps ggml from reserving room for
// data, so the memory is exactly the overhead of n_tensors entries. One tensor more than that
// would not fit. Failure throws, so callers need no null check.
ggml_context_ptr make_meta_ctx(size_t n_tensors) {
    ggml_init_params params = {
        /*.mem_size   =*/n_tensors * ggml_tensor_overhead(),
        /*.mem_buffer =*/nullptr,
        /*.no_alloc   =*/true,
    };
    ggml_context_ptr ctx(ggml_init(params));
    if (!ctx) {
        throw std::runtime_error("failed to create ggml context");
    }
    return ctx;
}

// Decides whether a weight may live in a buffer type, given the operation that will read it. A GPU
// and the plain CPU buffer are accepted without a question; only the CPU's extra types are probed,
// by building the operation on descriptions and asking the device.
bool weight_buft_supported(const parakeet_hparams & hparams, ggml_tensor * w, ggml_op op,
                           ggml_backend_buffer_type_t buft, ggml_backend_dev_t dev) {
    if (dev == nullptr) {
        return buft == ggml_backend_cpu_buffer_type();
    }
    const auto dev_type = ggml_backend_dev_type(dev);
    if (dev_type == GGML_BACKEND_DEVICE_TYPE_GPU || dev_type == GGML_BACKEND_DEVICE_TYPE_IGPU ||
        (dev_type == GGML_BACKEND_DEVICE_TYPE_CPU && buft == ggml_backend_cpu_buffer_type())) {
        return true;
    }
    // Matrix products and row lookups are the two operations that can be built as a probe below; a
    // weight for any other operation stays out of the extra buffer types.
    if (op != GGML_OP_MUL_MAT && op != GGML_OP_GET_ROWS) {
        return false;
    }

    // Room for exactly two descriptions: the second operand and the result of the operation.
    ggml_context_ptr scratch = make_meta_ctx(2);
    ggml_tensor * op_tensor = nullptr;
    if (op == GGML_OP_MUL_MAT) {
        // ggml_mul_mat requires equal first dimensions, and the outer two are copied so that they
        // match as well. The second dimension only stands for a number of columns and must be at
        // least 1.
        ggml_tensor * b = ggml_new_tensor_4d(scratch.get(), GGML_TYPE_F32, w->ne[0], std::max(hparams.n_audio_ctx, 1),
                                             w->ne[2], w->ne[3]);
        op_tensor = ggml_mul_mat(scratch.get(), w, b);
    } else {
        ggml_tensor * indices = ggml_new_tensor_1d(scratch.get(), GGML_TYPE_I32, 8);
        op_tensor = ggml_get_rows(scratch.get(), w, indices);
    }

    GGML_ASSERT(w->buffer == nullptr);
    // The device judges the operation by the buffer its weight sits in, so the weight is lent a
    // buffer of size 0 for the question. The pointer is cleared again before the probe is freed,
    // otherwise the prototype would keep a dangling buffer and trip the assertion on the next
    // candidate.
    ggml_backend_buffer_ptr probe(ggml_backend_buft_alloc_buffer(buft, 0));
    w->buffer = probe.get();
    const bool supported = probe != nullptr && ggml_backend_dev_supports_op(dev, op_tensor);
    w->buffer = nullptr;
    return supported;
}

// Turns a symbolic dimension of the weight table into a number. Products are widened to 64 bits
// before multiplying. For example, a vocabulary of 8192 with 5 durations gives 8192 + 1 + 5 = 8198
// for PARAKEET_DIM_V_1_T.
int64_t dim_value(parakeet_dim d, const parakeet_hparams & hp) {
    switch (d) {
        case PARAKEET_DIM_1: return 1;
        case PARAKEET_DIM_3: return 3;
        case PARAKEET_DIM_D: return hp.n_audio_state;
        case PARAKEET_DIM_2D: return 2 * (int64_t) hp.n_audio_state;
        case PARAKEET_DIM_4D: return 4 * (int64_t) hp.n_audio_state;
        case PARAKEET_DIM_D_OVER_H: return hp.n_audio_state / hp.n_audio_head;
        case PARAKEET_DIM_H: return hp.n_audio_head;
        case PARAKEET_DIM_C: return hp.n_subsampling_channels;
        case PARAKEET_DIM_C_M_OVER_S: return (int64_t) hp.n_subsampling_channels * (hp.n_mels / hp.subsampling_factor);
        case PARAKEET_DIM_K: return hp.n_conv_kernel;
        case PARAKEET_DIM_P: return hp.n_pred_dim;
        case PARAKEET_DIM_4P: return 4 * (int64_t) hp.n_pred_dim;
        case PARAKEET_DIM_V_1: return (int64_t) hp.n_vocab + 1;
        case PARAKEET_DIM_V_1_T: return (int64_t) hp.n_vocab + 1 + hp.n_tdt_durations;
    }
    return 1;
}

// 0 for a weight of the model, 1 for one of every encoder layer, 2 for one of every prediction layer.
int scope(const parakeet_tensor_info & info) {
    return info.encoder_slot ? 1 : info.prediction_slot ? 2 : 0;
}

// Number of tensors one table row stands for: a single one for a model weight, otherwise one per
// layer of its stack.
int layer_count(const parakeet_tensor_info & info, const parakeet_hparams & hp) {
    const int counts[3] = {1, hp.n_audio_layer, hp.n_pred_layers};
    return counts[scope(info)];
}

// Returns a reference to the pointer member, so the caller can assign through it. The layer
// vectors must already have their full size; layer is ignored for a weight of the model itself.
ggml_tensor *& tensor_slot(parakeet_model & model, const parakeet_tensor_info & info, int layer) {
    switch (scope(info)) {
        case 1: return model.layers_encoder[layer].*info.encoder_slot;
        case 2: return model.layers_pred[layer].*info.prediction_slot;
        default: return model.*info.model_slot;
    }
}

using buft_ctx_map = std::map<ggml_backend_buffer_type_t, ggml_context *>;

// Creates every weight of the table in the buffer type that suits its operation, without memory yet;
// returns the context of each buffer type used.
buft_ctx_map create_tensors(parakeet_context & wctx) {
    auto & model = wctx.model;
    const auto & hparams = model.hparams;
    // Sized before the walk, because tensor_slot indexes these vectors without growing them.
    model.layers_encoder.resize(hparams.n_audio_layer);
    model.layers_pred.resize(hparams.n_pred_layers);

    size_t n_tensors = 0;
    for (const parakeet_tensor_info & info : parakeet_tables::tensors) {
        n_tensors += (size_t) layer_count(info, hparams);
    }

    buft_ctx_map ctx_map;
    auto get_ctx = [&](ggml_backend_buffer_type_t buft) -> ggml_context * {
        auto it = ctx_map.find(buft);
        if (it != ctx_map.end()) {
            return it->second;
        }
        // Every context has room for all the tensors, since it is not known beforehand how many
        // will end up in one buffer type. The model owns the contexts; the map holds plain
        // pointers into them.
        model.ctxs.push_back(make_meta_ctx(n_tensors));
        ctx_map[buft] = model.ctxs.back().get();
        return model.ctxs.back().get();
    };

    const buft_list_t buft_list = make_buft_list(wctx.params);
    // Holds the prototypes used to choose a buffer type. It is freed when this function returns,
    // so only the duplicates made in the model's own contexts may be kept.
    ggml_context_ptr meta = make_meta_ctx(n_tensors + 8);

    auto create = [&](const parakeet_tensor_info & info, int layer, const std::string & name) {
        int64_t ne[4];
        for (int i = 0; i < 4; ++i) {
            ne[i] = dim_value(info.shape[i], hparams);
        }
        ggml_tensor * proto =
            ggml_new_tensor(meta.get(), parakeet_weight_ggml_type(info.type, wctx.wtype, hparams), 4, ne);

        ggml_backend_buffer_type_t buft = nullptr;
        // The first match wins. As a GPU entry is accepted for every weight, a GPU at the head of
        // the list receives them all.
        for (const auto & p : buft_list) {
            if (weight_buft_supported(hparams, proto, info.op, p.second, p.first)) {
                buft = p.second;
                break;
            }
        }
        if (!buft) {
            throw std::runtime_error(
                parakeet_string_format("failed to find a compatible buffer type for parakeet tensor %s", info.name));
        }

        // Copies type and shape, not the name, which is why the name is set separately.
        ggml_tensor * tensor = ggml_dup_tensor(get_ctx(buft), proto);
        if (info.short_name) {
            if (layer >= 0) {
                // A layer of -1 marks a weight that exists once; otherwise the short name is a
                // format that takes the layer number.
                ggml_format_name(tensor, info.short_name, layer);
            } else {
                ggml_set_name(tensor, info.short_name);
            }
        }
        // Keyed by the full name, because load_tensor_data looks up the file's records by it.
        model.tensors[name] = tensor;
        tensor_slot(model, info, layer) = tensor;
        if (info.packed) {
            model.products[tensor] = {tensor, &info, false, {}};
        }
    };

    parakeet_for_each_weight(hparams, create);
    return ctx_map;
}

// Product of the record's dimensions, or -1 when it cannot be the element count of any tensor.
int64_t record_elements(const int32_t * ne) {
    int64_t n = 1;
    for (int i = 0; i < 4; ++i) {
        if (ne[i] < 1) {
            return -1;
        }
        // Four 32-bit factors can exceed 64 bits: with dimensions of 2^30 the second product is
        // 2^60 and the third overflows. The -1 matches no tensor's element count, so the caller's
        // comparison rejects the record.
        if (__builtin_mul_overflow(n, (int64_t) ne[i], &n)) {
            return -1;
        }
    }
    return n;
}

// Gives the weights their memory, unless the file is known to hold none of their data or a sink takes it.
bool alloc_tensors(parakeet_model_reader & r, parakeet_context & wctx, const buft_ctx_map & ctx_map, bool to_sink) {
    auto & model = wctx.model;
    size_t total_bytes = 0;
    for (const auto & kv : model.tensors) {
        total_bytes += ggml_nbytes(kv.second);
    }

    // A source of unknown size must deliver the weights' bytes before they get memory.
    if (!r.size_known() && !to_sink) {
        r.read_ahead((int64_t) total_bytes);
    }

    // A file known to end here is the empty test model: it needs no weight memory. A file known to
    // be too short for the weights cannot load, and must not make us reserve memory for them.
    if (r.size_known() && r.left() == 0) {
        return true;
    }
    // Compares with the tensor data alone, leaving out the record headers, so passing is necessary
    // but not sufficient. A file that is short by less is caught by the reads in load_tensor_data.
    if (r.size_known() && (uint64_t) r.left() < total_bytes) {
        PARAKEET_LOG_ERROR("%s: model file too short: %lld bytes left for %zu bytes of tensor data\n", LOAD,
                           (long long) r.left(), total_bytes);
        return false;
    }
    if (to_sink) {
        return true;
    }

    // A context exists only if a tensor was put in it, so none of these allocations is for an
    // empty set. The model keeps the buffers.
    for (const auto & [buft, ctx] : ctx_map) {
        ggml_backend_buffer_ptr buf(ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft));
        if (!buf) {
            PARAKEET_LOG_ERROR("%s: failed to allocate the %s buffer for the model weights\n", LOAD,
                               ggml_backend_buft_name(buft));
            return false;
        }
        PARAKEET_LOG_INFO("%s: %12s total size = %8.2f MB\n", LOAD, ggml_backend_buffer_name(buf.get()),
                          ggml_backend_buffer_get_size(buf.get()) / 1e6);
        model.buffers.push_back(std::move(buf));
    }
    return true;
}

// Reads the tensor records up to the end of the file into the weights they name.
bool load_tensor_data(parakeet_model_reader & r, parakeet_context & wctx, const parakeet_tensor_sink & sink) {
    auto & model = wctx.model;
    size_t total_size = 0;
    model.n_loaded = 0;

    std::vector<uint8_t> read_buf;
    std::set<std::string> seen;
    std::string name;

    while (true) {
        int32_t lead[3] = {};
        // Three outcomes: nothing read at the end of the file is the regular end, a full lead goes
        // on to the record, and a partial one means a truncated file. Nothing read without eof
        // also counts as truncated.
        const size_t got = r.read(lead, sizeof(lead));
        // A reader that reports every read as complete only shows the end through eof.
        if ((got == 0 || got == sizeof(lead)) && r.eof()) {
            break;
        }
        if (got != sizeof(lead)) {
            PARAKEET_LOG_ERROR("%s: model file ends inside a tensor record\n", LOAD);
            return false;
        }
        const int32_t n_dims = lead[0];
        const int32_t length = lead[1];
        const int32_t ttype = lead[2];

        // Bounds the read into ne, which has four places. Dimensions the record leaves out stay 1,
        // so a record of 640 by 8 is compared as 640 x 8 x 1 x 1.
        if (n_dims < 0 || n_dims > 4) {
            PARAKEET_LOG_ERROR("%s: tensor record with %d dimensions in model file (at most 4)\n", LOAD, n_dims);
            return false;
        }

        int32_t ne[4] = {1, 1, 1, 1};
        if (!r.read_exact(ne, sizeof(int32_t) * n_dims)) {
            PARAKEET_LOG_ERROR("%s: model file ends inside a tensor record\n", LOAD);
            return false;
        }
        if (!r.read_string(name, length)) {
            PARAKEET_LOG_ERROR("%s: model file ends inside a tensor name\n", LOAD);
            return false;
        }

        // Records are found by name, so they may come in any order.
        auto it = model.tensors.find(name);
        if (it == model.tensors.end()) {
            PARAKEET_LOG_ERROR("%s: unknown tensor '%s' in model file\n", LOAD, name.c_str());
            return false;
        }
        ggml_tensor * tensor = it->second;

        const int64_t nelements = record_elements(ne);
        if (nelements != ggml_nelements(tensor)) {
            PARAKEET_LOG_ERROR("%s: tensor '%s' has wrong size in model file\n", LOAD, name.c_str());
            PARAKEET_LOG_ERROR("%s: shape: [%d, %d, %d], expected: [%d, %d, %d]\n", LOAD, ne[0], ne[1], ne[2],
                               (int) tensor->ne[0], (int) tensor->ne[1], (int) tensor->ne[2]);
            return false;
        }

        // An equal element count is not enough: 512 x 1024 and 1024 x 512 have the same number of
        // values but a different layout.
        if (tensor->ne[0] != ne[0] || tensor->ne[1] != ne[1] || tensor->ne[2] != ne[2] || tensor->ne[3] != ne[3]) {
            PARAKEET_LOG_ERROR(
                "%s: tensor '%s' has wrong shape in model file: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]\n",
                LOAD, name.c_str(), (int) tensor->ne[0], (int) tensor->ne[1], (int) tensor->ne[2], (int) tensor->ne[3],
                ne[0], ne[1], ne[2], ne[3]);
            return false;
        }

        // The value is about to select an entry in ggml's type table, so it must be in range
        // first.
        if (ttype < 0 || ttype >= GGML_TYPE_COUNT) {
            PARAKEET_LOG_ERROR("%s: tensor '%s' has unknown type %d in model file\n", LOAD, name.c_str(), ttype);
            return false;
        }
        const size_t bpe = ggml_type_size((ggml_type) ttype);
        const size_t file_bytes = (size_t) nelements * bpe / (size_t) ggml_blck_size(tensor->type);
        if (file_bytes != ggml_nbytes(tensor)) {
            PARAKEET_LOG_ERROR("%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", LOAD,
                               name.c_str(), ggml_nbytes(tensor), file_bytes);
            return false;
        }

        // A repeated record would count twice and could hide a missing tensor.
        if (!seen.insert(name).second) {
            PARAKEET_LOG_ERROR("%s: tensor '%s' appears twice in model file\n", LOAD, name.c_str());
            return false;
        }

        const size_t nbytes = ggml_nbytes(tensor);
        if (sink) {
            // The buffer is reused for the next record, so the data handed to the sink is only
            // good during the call. A sink that returns false ends the load.
            read_buf.resize(nbytes);
            if (!r.read_exact(read_buf.data(), nbytes)) {
                PARAKEET_LOG_ERROR("%s: model file ends inside the data of tensor '%s'\n", LOAD, name.c_str());
                return false;
            }
            if (!sink(name, n_dims, *tensor, read_buf.data())) {
                return false;
            }
            total_size += nbytes;
            model.n_loaded++;
            continue;
        }
        if (tensor->buffer == nullptr) {
            PARAKEET_LOG_ERROR("%s: no memory for tensor '%s'\n", LOAD, name.c_str());
            return false;
        }
        bool ok;
        // Memory the CPU can address is filled directly from the file, without a second copy.
        // Other buffers are filled through read_buf and ggml_backend_tensor_set.
        if (ggml_backend_buffer_is_host(tensor->buffer)) {
            ok = r.read_exact(tensor->data, nbytes);
        } else {
            read_buf.resize(nbytes);
            ok = r.read_exact(read_buf.data(), nbytes);
            if (ok) {
                ggml_backend_tensor_set(tensor, read_buf.data(), 0, nbytes);
            }
        }
        if (!ok) {
            PARAKEET_LOG_ERROR("%s: model file ends inside the data of tensor '%s'\n", LOAD, name.c_str());
            return false;
        }

        total_size += nbytes;
        model.n_loaded++;
    }

    PARAKEET_LOG_INFO("%s: model size    = %7.2f MB\n", LOAD, total_size / 1e6);

    // No records at all is accepted as the empty model. Beyond that every weight must be there:
    // names are known and not repeated, so an equal count means a complete set.
    if (model.n_loaded == 0) {
        PARAKEET_LOG_WARN("%s: WARN no tensors loaded from model file - assuming empty model for testing\n", LOAD);
    } else if (model.n_loaded != (int) model.tensors.size()) {
        PARAKEET_LOG_ERROR("%s: ERROR not all tensors loaded from model file - expected %zu, got %d\n", LOAD,
                           model.tensors.size(), model.n_loaded);
        return false;
    }
    return true;
}

}  // namespace

bool parakeet_model_load(parakeet_model_loader * loader, parakeet_context & wctx, int64_t size_hint,
                         const parakeet_tensor_sink & sink) {
    PARAKEET_LOG_INFO("%s: loading model\n", __func__);

    const int64_t t_start_us = ggml_time_us();
    wctx.t_start_us = t_start_us;

    parakeet_model_reader r;
    r.loader = loader;
    r.size = size_hint;

    if (!load_hparams(r, wctx) || !load_frontend_tables(r, wctx) ||
        !parakeet_vocab_load(r, wctx.model.hparams.n_vocab, wctx.vocab)) {
        return false;
    }
    // Weight creation reports failure by throwing std::runtime_error, not by returning false, so a
    // caller has to expect both.
    const buft_ctx_map ctx_map = create_tensors(wctx);
    if (!alloc_tensors(r, wctx, ctx_map, (bool) sink) || !load_tensor_data(r, wctx, sink)) {
        return false;
    }

    // Marks the buffers as weights, which ggml's scheduler uses to prefer running an operation on
    // the backend that holds its weight.
    for (const ggml_backend_buffer_ptr & buf : wctx.model.buffers) {
        ggml_backend_buffer_set_usage(buf.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    // A duration, unlike t_start_us, which is a point in time. It is set only when the load
    // succeeds.
    wctx.t_load_us = ggml_time_us() - t_start_us;
    return true;
}

ggml_type parakeet_ftype_to_type(int32_t ftype) {
    switch (ftype) {
        case GGML_FTYPE_ALL_F32: return GGML_TYPE_F32;
        case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
        case GGML_FTYPE_MOSTLY_BF16: return GGML_TYPE_BF16;
        case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
        case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
        case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
        case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
        case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
        case GGML_FTYPE_MOSTLY_MXFP4: return GGML_TYPE_MXFP4;
        case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
        case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
        case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
        case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
        case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
        case GGML_FTYPE_MOSTLY_IQ2_XXS: return GGML_TYPE_IQ2_XXS;
        case GGML_FTYPE_MOSTLY_IQ2_XS: return GGML_TYPE_IQ2_XS;
        case GGML_FTYPE_MOSTLY_IQ3_XXS: return GGML_TYPE_IQ3_XXS;
        case GGML_FTYPE_MOSTLY_IQ1_S: return GGML_TYPE_IQ1_S;
        case GGML_FTYPE_MOSTLY_IQ1_M: return GGML_TYPE_IQ1_M;
        case GGML_FTYPE_MOSTLY_IQ4_NL: return GGML_TYPE_IQ4_NL;
        case GGML_FTYPE_MOSTLY_IQ4_XS: return GGML_TYPE_IQ4_XS;
        case GGML_FTYPE_MOSTLY_IQ3_S: return GGML_TYPE_IQ3_S;
        case GGML_FTYPE_MOSTLY_IQ2_S: return GGML_TYPE_IQ2_S;
        default: return GGML_TYPE_COUNT;
    }
}

// Chooses the stored type of one weight. The q kind takes the file's format only if n_pred_dim
// fills whole blocks: 640 is a multiple of 32, so a format with blocks of 32 is kept, but 640 %
// 256 = 128, so one with blocks of 256 falls back to F32.
ggml_type parakeet_weight_ggml_type(parakeet_weight_type type, ggml_type wtype, const parakeet_hparams & hp) {
    switch (type) {
        case parakeet_weight_type::w: return wtype;
        case parakeet_weight_type::f32: return GGML_TYPE_F32;
        case parakeet_weight_type::i32: return GGML_TYPE_I32;
        case parakeet_weight_type::q: break;
    }
    const int64_t blck = ggml_blck_size(wtype);
    return blck >= 2 && hp.n_pred_dim % blck != 0 ? GGML_TYPE_F32 : wtype;
}

// Quantised rows consist of whole blocks, so the first dimension must be a multiple of the block
// size. Only the w kind is tested, because it has no fallback: q changes to F32 by itself, and the
// fixed types have blocks of one value.
bool parakeet_weight_rows_fit(const parakeet_hparams & hp, ggml_type wtype) {
    const int64_t blck = ggml_blck_size(wtype);
    for (const parakeet_tensor_info & info : parakeet_tables::tensors) {
        if (info.type == parakeet_weight_type::w && dim_value(info.shape[0], hp) % blck != 0) {
            return false;
        }
    }
    return true;
}

// A run of per-layer rows is walked layer by layer.
void parakeet_for_each_weight(const parakeet_hparams & hp,
                              const std::function<void(const parakeet_tensor_info &, int, const std::string &)> & f) {
    const auto & table = parakeet_tables::tensors;
    const size_t n_rows = std::size(table);
    for (size_t i = 0; i < n_rows;) {
        // Extends the run over neighbouring rows of the same scope. Two encoder rows A and B with
        // two layers are visited as A0, B0, A1, B1, not A0, A1, B0, B1.
        size_t end = i + 1;
        while (end < n_rows && scope(table[end]) == scope(table[i])) {
            ++end;
        }
        const bool per_layer = scope(table[i]) != 0;
        // The rows of a run share a scope and therefore a layer count, so the first row's count
        // holds for all of them. A run of model weights makes one pass, with layer passed on as
        // -1.
        for (int layer = 0; layer < layer_count(table[i], hp); ++layer) {
            for (size_t k = i; k < end; ++k) {
                f(table[k], per_layer ? layer : -1,
                  per_layer ? parakeet_string_format(table[k].name, layer) : std::string(table[k].name));
            }
        }
        i = end;
    }
}
