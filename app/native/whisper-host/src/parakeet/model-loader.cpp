/*
 * Loads a Parakeet model from a caller-supplied byte source into a parakeet_context.
 * parakeet_model_load reads strictly in file order: magic, header, mel filters, window, durations,
 * vocabulary, then tensor records. All bytes pass through one model_reader, whose running count
 * bounds the sizes the file claims. The header fixes the tensor shapes, so tensors are created
 * first, each in the ggml context of a buffer type that make_buft_list offers and
 * weight_buft_supported accepts. Memory is allocated after that, and the records fill it by name.
 * Bad input returns false, while a failed ggml context creation throws.
 */
#include "parakeet-impl.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>
#include <utility>

namespace {

// One checked header value. max is both the upper limit and the standard value:
// parakeet_validate_hparams refuses anything above it and warns about anything below it.
struct hparam_info {
    const char * name;
    int32_t max;
};

// Indexed by the PARAKEET_HPARAM_* keys, so the rows must keep the order of that enum, and
// header_pos in parakeet_model_load must follow the same order. The limits also bound later
// allocations: with n_mels at most 128 and n_fft at most 512, the mel filter bank holds at most
// 128 * 257 = 32896 floats.
const hparam_info HPARAM_INFO[PARAKEET_HPARAM_COUNT] = {
    { "n_vocab", 8192 },
    { "n_audio_ctx", 5000 },
    { "n_audio_state", 1024 },
    { "n_audio_head", 8 },
    { "n_audio_layer", 24 },
    { "n_mels", 128 },
    { "n_fft", 512 },
    { "subsampling_factor", 8 },
    { "n_subsampling_channels", 256 },
    { "n_conv_kernel", 9 },
    { "n_pred_dim", 640 },
    { "n_pred_layers", 2 },
    { "n_tdt_durations", 5 },
    { "n_max_tokens", 10 },
};

// How one weight is called in the file and in ggml, and which operation decides where it may be
// placed.
struct tensor_info {
    // Name in the model file and key in model.tensors. In a per-layer tensor, %d stands for the
    // layer number.
    const char * name;
    // Name set on the ggml tensor, with the same %d rule, or nullptr to set none.
    const char * short_name;
    // Operation probed by weight_buft_supported. For MUL_MAT and GET_ROWS the CPU's extra buffer
    // types are considered; with any other value they are passed over.
    ggml_op op;
};

// Indexed by the parakeet_tensor ids, so rows and enum must stay in step. A row with %d must be
// created with a layer number and a row without it must not, because create_tensor formats the
// names by that rule. Layer 3 turns the first per-layer row into
// encoder.layers.3.norm_feed_forward1.weight.
const tensor_info TENSOR_INFO[PARAKEET_TENSOR_COUNT] = {
    { "encoder.pre_encode.out.weight", "enc_pre_out_w", GGML_OP_MUL_MAT },
    { "encoder.pre_encode.out.bias", "enc_pre_out_b", GGML_OP_ADD },
    { "encoder.pre_encode.conv.0.weight", "enc_pre_conv_0_w", GGML_OP_IM2COL },
    { "encoder.pre_encode.conv.0.bias", "enc_pre_conv_0_b", GGML_OP_ADD },
    { "encoder.pre_encode.conv.2.weight", "enc_pre_conv_2_w", GGML_OP_IM2COL },
    { "encoder.pre_encode.conv.2.bias", "enc_pre_conv_2_b", GGML_OP_ADD },
    { "encoder.pre_encode.conv.3.weight", "enc_pre_conv_3_w", GGML_OP_IM2COL },
    { "encoder.pre_encode.conv.3.bias", "enc_pre_conv_3_b", GGML_OP_ADD },
    { "encoder.pre_encode.conv.5.weight", "enc_pre_conv_5_w", GGML_OP_IM2COL },
    { "encoder.pre_encode.conv.5.bias", "enc_pre_conv_5_b", GGML_OP_ADD },
    { "encoder.pre_encode.conv.6.weight", "enc_pre_conv_6_w", GGML_OP_IM2COL },
    { "encoder.pre_encode.conv.6.bias", "enc_pre_conv_6_b", GGML_OP_ADD },
    { "encoder.layers.%d.norm_feed_forward1.weight", nullptr, GGML_OP_MUL },
    { "encoder.layers.%d.norm_feed_forward1.bias", nullptr, GGML_OP_ADD },
    { "encoder.layers.%d.feed_forward1.linear1.weight", "enc_%d_ff1_linear1_w", GGML_OP_MUL_MAT },
    { "encoder.layers.%d.feed_forward1.linear2.weight", "enc_%d_ff1_linear2_w", GGML_OP_MUL_MAT },
    { "encoder.layers.%d.norm_conv.weight", "enc_%d_norm_conv_w", GGML_OP_MUL },
    { "encoder.layers.%d.norm_conv.bias", "enc_%d_norm_conv_b", GGML_OP_ADD },
    { "encoder.layers.%d.conv.pointwise_conv1.weight", "enc_%d_conv_pw1_w", GGML_OP_IM2COL },
    { "encoder.layers.%d.conv.depthwise_conv.weight", "enc_%d_conv_dw_w", GGML_OP_IM2COL },
    { "encoder.layers.%d.conv.batch_norm.weight", "enc_%d_conv_bn_w", GGML_OP_MUL },
    { "encoder.layers.%d.conv.batch_norm.bias", "enc_%d_conv_bn_b", GGML_OP_ADD },
    { "encoder.layers.%d.conv.batch_norm.running_mean", nullptr, GGML_OP_SUB },
    { "encoder.layers.%d.conv.batch_norm.running_var", "enc_%d_conv_bn_var", GGML_OP_DIV },
    { "encoder.layers.%d.conv.batch_norm.num_batches_tracked", nullptr, GGML_OP_NONE },
    { "encoder.layers.%d.conv.pointwise_conv2.weight", "enc_%d_conv_pw2_w", GGML_OP_IM2COL },
    { "encoder.layers.%d.norm_self_att.weight", nullptr, GGML_OP_MUL },
    { "encoder.layers.%d.norm_self_att.bias", nullptr, GGML_OP_ADD },
    { "encoder.layers.%d.self_attn.pos_bias_u", nullptr, GGML_OP_ADD },
    { "encoder.layers.%d.self_attn.pos_bias_v", nullptr, GGML_OP_ADD },
    { "encoder.layers.%d.self_attn.linear_q.weight", nullptr, GGML_OP_MUL_MAT },
    { "encoder.layers.%d.self_attn.linear_k.weight", nullptr, GGML_OP_MUL_MAT },
    { "encoder.layers.%d.self_attn.linear_v.weight", nullptr, GGML_OP_MUL_MAT },
    { "encoder.layers.%d.self_attn.linear_out.weight", nullptr, GGML_OP_MUL_MAT },
    { "encoder.layers.%d.self_attn.linear_pos.weight", "enc_%d_attn_pos_w", GGML_OP_MUL_MAT },
    { "encoder.layers.%d.norm_feed_forward2.weight", nullptr, GGML_OP_MUL },
    { "encoder.layers.%d.norm_feed_forward2.bias", nullptr, GGML_OP_ADD },
    { "encoder.layers.%d.feed_forward2.linear1.weight", nullptr, GGML_OP_MUL_MAT },
    { "encoder.layers.%d.feed_forward2.linear2.weight", nullptr, GGML_OP_MUL_MAT },
    { "encoder.layers.%d.norm_out.weight", nullptr, GGML_OP_MUL },
    { "encoder.layers.%d.norm_out.bias", nullptr, GGML_OP_ADD },
    { "decoder.prediction.embed.weight", nullptr, GGML_OP_GET_ROWS },
    { "decoder.prediction.dec_rnn.lstm.weight_ih_l%d", "pred_%d_ih_w", GGML_OP_MUL_MAT },
    { "decoder.prediction.dec_rnn.lstm.weight_hh_l%d", "pred_%d_hh_w", GGML_OP_MUL_MAT },
    { "decoder.prediction.dec_rnn.lstm.bias_h_l%d", "pred_%d_b_h", GGML_OP_ADD },
    { "joint.pred.weight", "pred_w", GGML_OP_MUL_MAT },
    { "joint.pred.bias", "pred_b", GGML_OP_ADD },
    { "joint.enc.weight", "enc_w", GGML_OP_MUL_MAT },
    { "joint.enc.bias", "enc_b", GGML_OP_ADD },
    { "joint.joint_net.2.weight", "net_w", GGML_OP_MUL_MAT },
    { "joint.joint_net.2.bias", "net_b", GGML_OP_ADD },
};

// The weight type of a file's ftype (mod 1000); GGML_TYPE_COUNT when ggml has none.
ggml_type parakeet_ftype_to_type(int32_t ftype) {
    switch (ftype) {
        case GGML_FTYPE_ALL_F32:        return GGML_TYPE_F32;
        case GGML_FTYPE_MOSTLY_F16:     return GGML_TYPE_F16;
        case GGML_FTYPE_MOSTLY_BF16:    return GGML_TYPE_BF16;
        case GGML_FTYPE_MOSTLY_Q4_0:    return GGML_TYPE_Q4_0;
        case GGML_FTYPE_MOSTLY_Q4_1:    return GGML_TYPE_Q4_1;
        case GGML_FTYPE_MOSTLY_Q5_0:    return GGML_TYPE_Q5_0;
        case GGML_FTYPE_MOSTLY_Q5_1:    return GGML_TYPE_Q5_1;
        case GGML_FTYPE_MOSTLY_Q8_0:    return GGML_TYPE_Q8_0;
        case GGML_FTYPE_MOSTLY_MXFP4:   return GGML_TYPE_MXFP4;
        case GGML_FTYPE_MOSTLY_Q2_K:    return GGML_TYPE_Q2_K;
        case GGML_FTYPE_MOSTLY_Q3_K:    return GGML_TYPE_Q3_K;
        case GGML_FTYPE_MOSTLY_Q4_K:    return GGML_TYPE_Q4_K;
        case GGML_FTYPE_MOSTLY_Q5_K:    return GGML_TYPE_Q5_K;
        case GGML_FTYPE_MOSTLY_Q6_K:    return GGML_TYPE_Q6_K;
        case GGML_FTYPE_MOSTLY_IQ2_XXS: return GGML_TYPE_IQ2_XXS;
        case GGML_FTYPE_MOSTLY_IQ2_XS:  return GGML_TYPE_IQ2_XS;
        case GGML_FTYPE_MOSTLY_IQ3_XXS: return GGML_TYPE_IQ3_XXS;
        case GGML_FTYPE_MOSTLY_IQ1_S:   return GGML_TYPE_IQ1_S;
        case GGML_FTYPE_MOSTLY_IQ1_M:   return GGML_TYPE_IQ1_M;
        case GGML_FTYPE_MOSTLY_IQ4_NL:  return GGML_TYPE_IQ4_NL;
        case GGML_FTYPE_MOSTLY_IQ4_XS:  return GGML_TYPE_IQ4_XS;
        case GGML_FTYPE_MOSTLY_IQ3_S:   return GGML_TYPE_IQ3_S;
        case GGML_FTYPE_MOSTLY_IQ2_S:   return GGML_TYPE_IQ2_S;
        // Unlisted values end here, as does the negative remainder of a negative ftype.
        // parakeet_model_load refuses the file when it sees GGML_TYPE_COUNT.
        default:                        return GGML_TYPE_COUNT;
    }
}

// Counts what the reader delivers, so that short reads are caught and, when the input's size is
// known, no count or length read from the file can claim more than is left.
struct model_reader {
    // Borrowed from the caller; the reader neither closes nor frees it.
    parakeet_model_loader * loader = nullptr;
    // Length of the whole input, counted from the first byte read, or negative while unknown.
    // read_ahead fills it in when the source ends early.
    int64_t size = -1;
    // Bytes delivered to callers of read. Bytes still waiting in ahead are not counted, so size -
    // consumed includes them.
    int64_t consumed = 0;

    // Bytes taken from the loader ahead of the caller (see read_ahead), and whether the loader ended.
    std::deque<std::vector<uint8_t>> ahead;
    // Offset of the next unread byte in the front chunk of ahead; back to 0 whenever that chunk is
    // dropped.
    size_t ahead_pos = 0;
    // Once this is set the loader is not called again, and whatever is left to read sits in ahead.
    bool ended = false;

    // Serves the waiting chunks first and asks the loader only for the remainder, so the bytes
    // keep their file order across the switch. A result below n means the input ran out. Such
    // bytes are still consumed, and there is no way to step back.
    size_t read(void * dst, size_t n) {
        auto * out = (uint8_t *) dst;
        size_t got = 0;
        while (got < n && !ahead.empty()) {
            const std::vector<uint8_t> & chunk = ahead.front();
            const size_t k = std::min(n - got, chunk.size() - ahead_pos);
            memcpy(out + got, chunk.data() + ahead_pos, k);
            got += k;
            ahead_pos += k;
            // A used-up chunk is dropped at once. This frees its memory while the weights are
            // being loaded and lets eof treat an empty queue as nothing waiting.
            if (ahead_pos == chunk.size()) {
                ahead.pop_front();
                ahead_pos = 0;
            }
        }
        if (got < n && !ended) {
            // The clamp keeps got within n even if the loader reports more than it was asked for;
            // otherwise consumed would run ahead and the subtraction n - got could wrap.
            got += std::min(loader->read(loader->context, out + got, n - got), n - got);
        }
        consumed += (int64_t) got;
        return got;
    }

    // Waiting chunks count as data, so the end is reported only after they have been read, even
    // when the loader itself ended long before.
    bool eof() {
        return ahead.empty() && (ended || loader->eof(loader->context));
    }

    // For a source of unknown size: takes up to n bytes from the loader into memory, a bounded chunk
    // at a time, so that nothing is allocated for data that never arrives. When the source ends
    // first, its size is known from then on.
    void read_ahead(int64_t n) {
        // Counts the bytes put into ahead by this call. For n = 2500000 the pieces asked for are
        // 12, 1048576, 1048576 and 402836 bytes.
        int64_t fetched = 0;
        // The first piece is a record's three leading integers: a loader that reports every read as
        // complete shows the end of the records only through eof right after them.
        const size_t lead = 3 * sizeof(int32_t);
        const size_t max_chunk = (size_t) 1 << 20;
        // Stops at n bytes or at the end of the source, whichever comes first. With n bytes
        // fetched and no end seen, size stays unknown and later reads continue from the loader
        // after the queue is empty.
        while (fetched < n && !ended) {
            const size_t want = fetched == 0 ? std::min<size_t>(lead, (size_t) n)
                                             : (size_t) std::min<int64_t>(n - fetched, (int64_t) max_chunk);
            std::vector<uint8_t> chunk(want);
            size_t got = std::min(loader->read(loader->context, chunk.data(), want), want);
            // Either sign is enough to mark the end: a short read, or eof reported after a
            // complete one.
            if (got < want || loader->eof(loader->context)) {
                ended = true;
                // A complete first piece with eof right behind it is taken as no data at all, the
                // same rule the record loop applies. Dropping it makes size equal consumed, so the
                // load sees a file without tensors. In later pieces the bytes are kept, since
                // there eof just means that the last piece was full.
                if (fetched == 0 && got == want) {
                    got = 0;
                }
            }
            // A short piece is cut to what arrived, so that read does not hand out the zero bytes
            // behind it.
            chunk.resize(got);
            fetched += (int64_t) got;
            if (got > 0) {
                ahead.push_back(std::move(chunk));
            }
        }
        if (ended) {
            // This relies on ahead being empty on entry, because bytes already waiting would be
            // missing from the sum. The load calls it once, before anything has been queued.
            size = consumed + fetched;
        }
    }

    // All or nothing for the caller: on false, dst may be partly written and the bytes that did
    // arrive are gone. A request for 0 bytes succeeds, which a record with no dimensions relies
    // on.
    bool read_exact(void * dst, size_t n) {
        return read(dst, n) == n;
    }

    // Copies raw bytes into v, so T must be a plain value type and the file must use the byte
    // order of the host.
    template <typename T>
    bool read_value(T & v) {
        return read_exact(&v, sizeof(v));
    }

    bool size_known() const {
        return size >= 0;
    }

    // For an unknown size this returns INT64_MAX, so the length checks pass and a wrong length
    // shows up later as a short read. The lower limit of 0 covers a size hint smaller than what
    // was already read.
    int64_t left() const {
        return size >= 0 ? std::max<int64_t>(size - consumed, 0) : INT64_MAX;
    }

    // Reads n bytes without trusting n for the allocation: the string grows with the data that arrives.
    bool read_string(std::string & out, int64_t n) {
        out.clear();
        if (n < 0 || n > left()) {
            return false;
        }
        char chunk[4096];
        while (n > 0) {
            // A string of 5000 bytes arrives as one piece of 4096 and one of 904.
            const size_t want = (size_t) std::min<int64_t>(n, sizeof(chunk));
            const size_t got = read(chunk, want);
            out.append(chunk, got);
            if (got != want) {
                return false;
            }
            n -= (int64_t) got;
        }
        return true;
    }

    bool read_floats(std::vector<float> & out, int64_t n) {
        out.clear();
        // Dividing what is left, rather than multiplying n by 4, keeps the test free of overflow.
        // With an unknown size this check lets almost any n through, so callers must bound n
        // themselves before the resize, as the filter bank and window code do.
        if (n < 0 || n > left() / (int64_t) sizeof(float)) {
            return false;
        }
        out.resize((size_t) n);
        return read_exact(out.data(), (size_t) n * sizeof(float));
    }
};

// Checks each key for presence and range, in enum order, and stops at the first failure. The
// relations between values come last, because they divide by values that must be known to be at
// least 1. present and values must hold PARAKEET_HPARAM_COUNT entries. A value below the maximum
// is accepted with a warning.
bool parakeet_validate_hparams(const bool * present, const int32_t * values) {
    for (int key = 0; key < PARAKEET_HPARAM_COUNT; ++key) {
        const hparam_info & info = HPARAM_INFO[key];
        if (!present[key]) {
            PARAKEET_LOG_ERROR("%s: missing Parakeet metadata: %s\n", __func__, info.name);
            return false;
        }
        const int32_t v = values[key];
        if (v < 1 || v > info.max) {
            PARAKEET_LOG_ERROR("%s: invalid Parakeet metadata: %s = %d, expected > 0 and <= %d\n. Unsafe parameter loaded. ", __func__, info.name, v, info.max);
            return false;
        }
        if (v != info.max) {
            PARAKEET_LOG_WARN("%s: non-standard Parakeet metadata: %s = %d, expected %d\n. Transcription will be affected. ", __func__, info.name, v, info.max);
        }
    }

    // The encoder graph always subsamples by 8 and needs these to build without crashing.
    const int32_t subsampling = values[PARAKEET_HPARAM_SUBSAMPLING_FACTOR];
    // The weight shapes divide n_mels by the subsampling factor: 128 bands leave 128 / 8 = 16, and
    // a remainder would be lost in that integer division.
    const int32_t n_mels = values[PARAKEET_HPARAM_N_MELS];
    const int32_t n_kernel = values[PARAKEET_HPARAM_N_CONV_KERNEL];
    const int32_t n_state = values[PARAKEET_HPARAM_N_AUDIO_STATE];
    const int32_t n_head = values[PARAKEET_HPARAM_N_AUDIO_HEAD];
    if (subsampling != 8) {
        PARAKEET_LOG_ERROR("%s: unsupported Parakeet metadata: subsampling_factor = %d, the encoder subsamples by 8\n", __func__, subsampling);
        return false;
    }
    if (n_mels % 8 != 0) {
        PARAKEET_LOG_ERROR("%s: unsupported Parakeet metadata: n_mels = %d, expected a multiple of 8\n", __func__, n_mels);
        return false;
    }
    if (n_kernel % 2 == 0) {
        PARAKEET_LOG_ERROR("%s: unsupported Parakeet metadata: n_conv_kernel = %d, expected an odd kernel size\n", __func__, n_kernel);
        return false;
    }
    // Each attention head gets n_state / n_head values, for example 1024 / 8 = 128, and the
    // position bias tensors are created with that row length.
    if (n_state % 2 != 0 || n_state % n_head != 0) {
        PARAKEET_LOG_ERROR("%s: unsupported Parakeet metadata: n_audio_state = %d, expected an even multiple of n_audio_head = %d\n", __func__, n_state, n_head);
        return false;
    }
    return true;
}

using buft_list_t = std::vector<std::pair<ggml_backend_dev_t, ggml_backend_buffer_type_t>>;

// Lists device and buffer type pairs in order of preference: the chosen GPU, then the CPU's extra
// buffer types, then the plain CPU type. create_tensor takes the first pair that accepts a weight,
// so the order here decides the placement.
buft_list_t make_buft_list(const parakeet_context_params & params) {
    buft_list_t buft_list;

    if (params.use_gpu) {
        // Counts GPU and integrated GPU devices only, so gpu_device is an index among those and
        // not among all devices. With devices CPU, GPU, GPU, the value 1 selects the third. If no
        // device has that index, no GPU pair is added and the weights go to the CPU.
        int cnt = 0;
        for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            ggml_backend_dev_t dev = ggml_backend_dev_get(i);
            const auto type = ggml_backend_dev_type(dev);
            if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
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
        // The extra buffer types are an optional feature of the CPU backend, so the function is
        // looked up by name and a null result simply skips them.
        auto get_extra_bufts_fn = (ggml_backend_dev_get_extra_bufts_t) ggml_backend_reg_get_proc_address(cpu_reg, "ggml_backend_dev_get_extra_bufts");
        if (get_extra_bufts_fn) {
            ggml_backend_buffer_type_t * extra_bufts = get_extra_bufts_fn(cpu_dev);
            // The array ends with a null entry.
            while (extra_bufts && *extra_bufts) {
                buft_list.emplace_back(cpu_dev, *extra_bufts);
                ++extra_bufts;
            }
        }
    }

    // Must stay last and unconditional: weight_buft_supported accepts this type for every weight,
    // even when cpu_dev is null, so each tensor finds a place.
    buft_list.emplace_back(cpu_dev, ggml_backend_cpu_buffer_type());
    return buft_list;
}

// Decides whether a weight used by op may live in buft on dev. GPU pairs and the plain CPU type
// are accepted outright. For the remaining types it builds a sample operation, which is never
// computed, and asks the device about it. w must have no buffer yet; its buffer field is borrowed
// during the probe and is null again on return.
bool weight_buft_supported(const parakeet_hparams & hparams, ggml_tensor * w, ggml_op op, ggml_backend_buffer_type_t buft, ggml_backend_dev_t dev) {
    // A null device occurs when no CPU device is registered, and then just the plain CPU type is
    // usable.
    if (dev == nullptr) {
        return buft == ggml_backend_cpu_buffer_type();
    }
    const auto dev_type = ggml_backend_dev_type(dev);
    if (dev_type == GGML_BACKEND_DEVICE_TYPE_GPU || dev_type == GGML_BACKEND_DEVICE_TYPE_IGPU ||
        (dev_type == GGML_BACKEND_DEVICE_TYPE_CPU && buft == ggml_backend_cpu_buffer_type())) {
        return true;
    }
    if (op != GGML_OP_MUL_MAT && op != GGML_OP_GET_ROWS) {
        return false;
    }

    // Room for exactly two tensor headers, the second operand and the result. no_alloc keeps the
    // tensor data itself out of the context.
    ggml_init_params params = {
        /*.mem_size   =*/ 2 * ggml_tensor_overhead(),
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    ggml_context * ctx = ggml_init(params);
    if (!ctx) {
        throw std::runtime_error("failed to create ggml context");
    }

    ggml_tensor * op_tensor = nullptr;
    if (op == GGML_OP_MUL_MAT) {
        // ggml_mul_mat needs both operands to agree in ne[0], so the sample input copies the row
        // length of w and takes n_audio_ctx as a representative number of rows.
        ggml_tensor * b = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, w->ne[0], std::max(hparams.n_audio_ctx, 1), w->ne[2], w->ne[3]);
        op_tensor = ggml_mul_mat(ctx, w, b);
    } else {
        ggml_tensor * indices = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 8);
        op_tensor = ggml_get_rows(ctx, w, indices);
    }

    GGML_ASSERT(w->buffer == nullptr);
    // The device judges the operation by the buffer type its weight is in, so w gets a zero-sized
    // buffer of that type for the duration of the question.
    w->buffer = ggml_backend_buft_alloc_buffer(buft, 0);
    const bool supported = w->buffer != nullptr && ggml_backend_dev_supports_op(dev, op_tensor);
    if (w->buffer) {
        ggml_backend_buffer_free(w->buffer);
    }
    // Without this reset w would point to a freed buffer, and the assertion above would fail when
    // the next type in the list is probed for the same weight.
    w->buffer = nullptr;
    ggml_free(ctx);
    return supported;
}

// Product of the record's dimensions, or -1 when it cannot be the element count of any tensor.
int64_t record_elements(const int32_t * ne) {
    int64_t n = 1;
    for (int i = 0; i < 4; ++i) {
        if (ne[i] < 1) {
            return -1;
        }
        if (__builtin_mul_overflow(n, (int64_t) ne[i], &n)) {
            return -1;
        }
    }
    return n;
}

}

// Fills wctx.model, wctx.vocab, wctx.window and the type fields. size_hint is the total input
// length including the magic, or negative if unknown. On false or an exception wctx may be partly
// filled, so it must not be used as a loaded model. wctx.params must be set beforehand, as it
// selects the devices.
bool parakeet_model_load(parakeet_model_loader * loader, parakeet_context & wctx, int64_t size_hint) {
    PARAKEET_LOG_INFO("%s: loading model\n", __func__);

    const int64_t t_start_us = ggml_time_us();
    wctx.t_start_us = t_start_us;

    auto & model = wctx.model;
    auto & vocab = wctx.vocab;

    model_reader r;
    r.loader = loader;
    r.size = size_hint;

    {
        uint32_t magic = 0;
        if (!r.read_value(magic) || magic != GGML_FILE_MAGIC) {
            PARAKEET_LOG_ERROR("%s: invalid model data (bad magic)\n", __func__);
            return false;
        }
    }

    parakeet_hparams hparams;
    {
        // The 15 integers are read one by one and counted, so that a file ending early can be
        // reported by the name of the first missing value. After 8 integers, for example, the
        // message names subsampling_factor, which sits at position 8.
        int32_t header[15] = {};
        int n_read = 0;
        while (n_read < 15 && r.read_value(header[n_read])) {
            ++n_read;
        }

        int32_t * const fields[15] = {
            &hparams.n_vocab, &hparams.n_audio_ctx, &hparams.n_audio_state, &hparams.n_audio_head,
            &hparams.n_audio_layer, &hparams.n_mels, &hparams.ftype, &hparams.n_fft,
            &hparams.subsampling_factor, &hparams.n_subsampling_channels, &hparams.n_conv_kernel,
            &hparams.n_pred_dim, &hparams.n_pred_layers, &hparams.n_tdt_durations, &hparams.n_max_tokens,
        };
        // Header position of each checked key (ftype, at 6, is not checked).
        static const int header_pos[PARAKEET_HPARAM_COUNT] = { 0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14 };

        bool present[PARAKEET_HPARAM_COUNT] = {};
        int32_t values[PARAKEET_HPARAM_COUNT] = {};
        for (int i = 0; i < n_read; ++i) {
            *fields[i] = header[i];
        }
        // From ftype on, keys and positions differ by one: key 6 is n_fft, which stands at
        // position 7.
        for (int key = 0; key < PARAKEET_HPARAM_COUNT; ++key) {
            present[key] = header_pos[key] < n_read;
            values[key] = present[key] ? header[header_pos[key]] : 0;
        }

        if (!parakeet_validate_hparams(present, values)) {
            return false;
        }
        if (n_read < 15) {
            PARAKEET_LOG_ERROR("%s: model file ends inside the header\n", __func__);
            return false;
        }
    }

    hparams.eps = 1e-5f;
    hparams.arch = 1;
    // Copied into the model only after validation, so the shapes below are built from checked
    // values.
    model.hparams = hparams;

    // ftype packs two numbers: 2007 splits into quantization version 2 and base type 7. The
    // version is only logged here; the base type chooses the weight type.
    const int32_t qntvr = hparams.ftype / GGML_QNT_VERSION_FACTOR;
    const int32_t ftype_base = hparams.ftype % GGML_QNT_VERSION_FACTOR;
    wctx.wtype = parakeet_ftype_to_type(ftype_base);
    wctx.itype = GGML_TYPE_F16;
    if (wctx.wtype == GGML_TYPE_COUNT) {
        PARAKEET_LOG_ERROR("%s: invalid model (bad ftype value %d)\n", __func__, ftype_base);
        return false;
    }

    PARAKEET_LOG_INFO("%s: arch                   = %s\n", __func__, hparams.arch == 1 ? "Parakeet TDT" : "unknown");
    PARAKEET_LOG_INFO("%s: n_vocab                = %d\n", __func__, hparams.n_vocab);
    PARAKEET_LOG_INFO("%s: n_audio_ctx            = %d\n", __func__, hparams.n_audio_ctx);
    PARAKEET_LOG_INFO("%s: n_audio_state          = %d\n", __func__, hparams.n_audio_state);
    PARAKEET_LOG_INFO("%s: n_audio_head           = %d\n", __func__, hparams.n_audio_head);
    PARAKEET_LOG_INFO("%s: n_audio_layer          = %d\n", __func__, hparams.n_audio_layer);
    PARAKEET_LOG_INFO("%s: n_mels                 = %d\n", __func__, hparams.n_mels);
    PARAKEET_LOG_INFO("%s: n_fft                  = %d\n", __func__, hparams.n_fft);
    PARAKEET_LOG_INFO("%s: eps                    = %f\n", __func__, hparams.eps);
    PARAKEET_LOG_INFO("%s: ftype                  = %d\n", __func__, ftype_base);
    PARAKEET_LOG_INFO("%s: qntvr                  = %d\n", __func__, qntvr);
    PARAKEET_LOG_INFO("%s: subsampling_factor     = %d\n", __func__, hparams.subsampling_factor);
    PARAKEET_LOG_INFO("%s: n_subsampling_channels = %d\n", __func__, hparams.n_subsampling_channels);
    PARAKEET_LOG_INFO("%s: n_conv_kernel          = %d\n", __func__, hparams.n_conv_kernel);
    PARAKEET_LOG_INFO("%s: n_pred_dim             = %d\n", __func__, hparams.n_pred_dim);
    PARAKEET_LOG_INFO("%s: n_pred_layers          = %d\n", __func__, hparams.n_pred_layers);
    PARAKEET_LOG_INFO("%s: n_tdt_durations        = %d\n", __func__, hparams.n_tdt_durations);
    PARAKEET_LOG_INFO("%s: n_max_tokens           = %d\n", __func__, hparams.n_max_tokens);

    // Short names for the shapes below. With the standard values D = 1024, H = 8, C = 256, M =
    // 128, S = 8, K = 9, P = 640, V = 8192 and T = 5.
    const int D = hparams.n_audio_state;
    const int H = hparams.n_audio_head;
    const int C = hparams.n_subsampling_channels;
    const int M = hparams.n_mels;
    const int S = hparams.subsampling_factor;
    const int K = hparams.n_conv_kernel;
    const int P = hparams.n_pred_dim;
    const int V = hparams.n_vocab;
    const int T = hparams.n_tdt_durations;

    const ggml_type wtype = wctx.wtype;
    const int64_t wblck = ggml_blck_size(wtype);
    // A quantized row must be a whole number of blocks. Tensors with rows of P values fall back to
    // F32 when that fails: blocks of 256 do not divide 640, so those tensors become F32, while
    // blocks of 32 do and keep wtype. The file must have been written by the same rule, since each
    // record's byte size is compared with the tensor's.
    const ggml_type qtype = (wblck >= 2 && P % wblck != 0) ? GGML_TYPE_F32 : wtype;
    // The other quantized tensors have rows of C * (M / S), D or 4 * D values and no fallback, so
    // a misfit ends the load here, before ggml is asked to create such a tensor. The standard
    // sizes are 4096 and 1024.
    if ((C * (M / S)) % wblck != 0 || D % wblck != 0) {
        PARAKEET_LOG_ERROR("%s: invalid model (ftype %d needs weight rows of a multiple of %d values)\n", __func__, ftype_base, (int) wblck);
        return false;
    }

    {
        auto & filters = model.filters;
        if (!r.read_value(filters.n_mel) || !r.read_value(filters.n_bins)) {
            PARAKEET_LOG_ERROR("%s: model file ends inside the mel filter bank\n", __func__);
            return false;
        }
        if (filters.n_mel != hparams.n_mels) {
            PARAKEET_LOG_ERROR("%s: mel filter bank has %d bands, expected n_mels = %d\n", __func__, filters.n_mel, hparams.n_mels);
            return false;
        }
        // A real FFT of n_fft samples has n_fft / 2 + 1 distinct bins, which is 257 for 512.
        const int max_bins = hparams.n_fft / 2 + 1;
        if (filters.n_bins < 1 || filters.n_bins > max_bins) {
            PARAKEET_LOG_ERROR("%s: mel filter bank has %d bins, expected 1 to %d\n", __func__, filters.n_bins, max_bins);
            return false;
        }
        // The 64-bit product is at most 32896 after the two checks above, which is the bound
        // read_floats relies on when the input size is unknown.
        if (!r.read_floats(filters.data, (int64_t) filters.n_mel * filters.n_bins)) {
            PARAKEET_LOG_ERROR("%s: model file ends inside the mel filter bank\n", __func__);
            return false;
        }
    }

    {
        int32_t n_window = 0;
        if (!r.read_value(n_window)) {
            PARAKEET_LOG_ERROR("%s: model file ends inside the window function\n", __func__);
            return false;
        }
        // A length of 0 is accepted and leaves wctx.window empty. The upper limit also bounds the
        // allocation in read_floats.
        if (n_window < 0 || n_window > hparams.n_fft) {
            PARAKEET_LOG_ERROR("%s: window function of %d samples does not fit n_fft = %d\n", __func__, n_window, hparams.n_fft);
            return false;
        }
        if (!r.read_floats(wctx.window, n_window)) {
            PARAKEET_LOG_ERROR("%s: model file ends inside the window function\n", __func__);
            return false;
        }
        PARAKEET_LOG_INFO("%s: loaded window function with %d samples\n", __func__, n_window);
    }

    {
        // n_tdt_durations was limited to 5 by the header check, so this allocation is small
        // whatever the file says.
        std::vector<uint32_t> raw(hparams.n_tdt_durations);
        if (!r.read_exact(raw.data(), raw.size() * sizeof(uint32_t))) {
            PARAKEET_LOG_ERROR("%s: model file ends inside the tdt durations\n", __func__);
            return false;
        }
        // The list is put together first so that it reaches the log as one message.
        std::string line = parakeet_format("%s: loaded tdt_durations: [", __func__);
        for (uint32_t d : raw) {
            line += parakeet_format("%u ", d);
        }
        line += "]\n";
        parakeet_log_internal(GGML_LOG_LEVEL_INFO, "%s", line.c_str());

        // Cleared first so that the list holds just this file's durations even if the model object
        // had some before.
        model.tdt_durations.clear();
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] > (uint32_t) INT32_MAX) {
                PARAKEET_LOG_ERROR("%s: tdt duration %zu = %u does not fit a signed 32-bit integer\n", __func__, i, raw[i]);
                return false;
            }
            model.tdt_durations.push_back((int32_t) raw[i]);
        }
    }

    {
        int32_t n_pieces = 0;
        if (!r.read_value(n_pieces)) {
            PARAKEET_LOG_ERROR("%s: model file ends inside the vocabulary\n", __func__);
            return false;
        }
        // The embedding and the joint output are sized by n_vocab; the blank id is the piece count.
        if (n_pieces != hparams.n_vocab) {
            PARAKEET_LOG_ERROR("%s: vocabulary has %d pieces, expected n_vocab = %d\n", __func__, n_pieces, hparams.n_vocab);
            return false;
        }

        // The maps fill in piece order, so ids are positions in the file. If the same text occurs
        // twice, token_to_id keeps the later id, while id_to_token keeps both entries.
        vocab.n_vocab = hparams.n_vocab;
        vocab.max_token_len = 0;
        std::string piece;
        for (int32_t i = 0; i < n_pieces; ++i) {
            int32_t len = 0;
            if (!r.read_value(len) || len < 0 || !r.read_string(piece, len)) {
                PARAKEET_LOG_ERROR("%s: model file ends inside the vocabulary (piece %d)\n", __func__, i);
                return false;
            }
            if (len == 0) {
                PARAKEET_LOG_WARN("%s: warning: empty-string token in vocab, i = %d\n", __func__, i);
            }
            vocab.token_to_id[piece] = i;
            vocab.id_to_token[i] = piece;
            // Measured in bytes, not characters.
            vocab.max_token_len = std::max(vocab.max_token_len, piece.size());
        }

        // The blank takes the first id after the pieces, 8192 for a standard vocabulary. This is
        // why the embedding and the joint output below have V + 1 entries. Its text goes into
        // id_to_token alone, so looking up "[BLANK]" by text does not yield the blank id.
        vocab.token_blank = n_pieces;
        vocab.id_to_token[n_pieces] = "[BLANK]";

        // Tries spelling a, then b if given. The fallback 0 is also the id of the first piece, so
        // a result of 0 does not prove that the token exists.
        auto find = [&](const char * a, const char * b) -> int32_t {
            auto it = vocab.token_to_id.find(a);
            if (it != vocab.token_to_id.end()) {
                return it->second;
            }
            if (b) {
                it = vocab.token_to_id.find(b);
                if (it != vocab.token_to_id.end()) {
                    return it->second;
                }
            }
            return 0;
        };
        vocab.token_unk = find("<unk>", nullptr);
        vocab.token_bos = find("<s>", "<|startoftranscript|>");
        vocab.token_eos = find("</s>", "<|endoftext|>");

        PARAKEET_LOG_INFO("%s: loaded vocab with %d tokens (blank_id=%d, unk=%d, bos=%d, eos=%d)\n", __func__,
                          n_pieces, vocab.token_blank, vocab.token_unk, vocab.token_bos, vocab.token_eos);
    }

    // Upper bound on the number of weights: 29 per encoder layer, plus the 12 of the pre-encoder,
    // the embedding, 3 for each of at most 2 prediction layers and the 6 of the joint, with a
    // little to spare. Adding a tensor to the model means raising this number, because the
    // contexts below are sized by it.
    const size_t n_tensors = 29 * (size_t) hparams.n_audio_layer + 27;

    // One context per buffer type, because ggml allocates all tensors of a context together from a
    // single type. The map is for lookup during the load; model.ctxs is what keeps the contexts
    // afterwards.
    std::map<ggml_backend_buffer_type_t, ggml_context *> ctx_map;
    auto get_ctx = [&](ggml_backend_buffer_type_t buft) -> ggml_context * {
        auto it = ctx_map.find(buft);
        if (it != ctx_map.end()) {
            return it->second;
        }
        ggml_init_params params = {
            /*.mem_size   =*/ n_tensors * ggml_tensor_overhead(),
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        ggml_context * ctx = ggml_init(params);
        if (!ctx) {
            throw std::runtime_error("failed to create ggml context");
        }
        ctx_map[buft] = ctx;
        model.ctxs.emplace_back(ctx);
        return ctx;
    };

    const buft_list_t buft_list = make_buft_list(wctx.params);

    // Places one weight: picks the first buffer type that accepts meta, copies its type and shape
    // into that type's context and registers the copy under its file name. meta is just a
    // description and gets no data. layer must be given exactly when the TENSOR_INFO row contains
    // %d.
    auto create_tensor = [&](parakeet_tensor id, ggml_tensor * meta, int layer = -1) -> ggml_tensor * {
        const tensor_info & info = TENSOR_INFO[id];
        ggml_backend_buffer_type_t buft = nullptr;
        for (const auto & p : buft_list) {
            if (weight_buft_supported(hparams, meta, info.op, p.second, p.first)) {
                buft = p.second;
                break;
            }
        }
        if (!buft) {
            throw std::runtime_error(parakeet_format("failed to find a compatible buffer type for parakeet tensor %s", info.name));
        }

        ggml_context * ctx = get_ctx(buft);
        ggml_tensor * tensor = ggml_dup_tensor(ctx, meta);

        const std::string name = layer >= 0 ? parakeet_format(info.name, layer) : std::string(info.name);
        if (info.short_name) {
            if (layer >= 0) {
                ggml_format_name(tensor, info.short_name, layer);
            } else {
                ggml_set_name(tensor, info.short_name);
            }
        }
        // This map is what the record loop matches names against and counts, so a tensor created
        // without this entry would make its record unknown.
        model.tensors[name] = tensor;
        return tensor;
    };

    {
        ggml_init_params params = {
            /*.mem_size   =*/ (n_tensors + 8) * ggml_tensor_overhead(),
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        ggml_context * meta = ggml_init(params);
        if (!meta) {
            throw std::runtime_error("failed to create ggml context");
        }

        // Frees the descriptions at the end of this block, also when create_tensor throws. The
        // copies live in other contexts and are unaffected.
        struct meta_guard {
            ggml_context * c;
            ~meta_guard() { ggml_free(c); }
        } guard { meta };

        auto t1 = [&](ggml_type type, int64_t n0) { return ggml_new_tensor_1d(meta, type, n0); };
        auto t2 = [&](ggml_type type, int64_t n0, int64_t n1) { return ggml_new_tensor_2d(meta, type, n0, n1); };
        auto t4 = [&](ggml_type type, int64_t n0, int64_t n1, int64_t n2, int64_t n3) { return ggml_new_tensor_4d(meta, type, n0, n1, n2, n3); };
        const ggml_type F32 = GGML_TYPE_F32;

        // ggml lists the row length first, so this maps 256 channels * 16 remaining bands = 4096
        // inputs to 1024 outputs. The same order holds for all shapes below.
        model.enc_pre_out_w = create_tensor(PARAKEET_TENSOR_ENC_PRE_OUT_W, t2(wtype, C * (M / S), D));
        model.enc_pre_out_b = create_tensor(PARAKEET_TENSOR_ENC_PRE_OUT_B, t1(F32, D));
        // Kernel width and height come first, then input channels, then output channels. The bias
        // of each convolution is 1 x 1 x C x 1, so that it broadcasts over both spatial axes.
        model.enc_pre_conv_0_w = create_tensor(PARAKEET_TENSOR_ENC_PRE_CONV_0_W, t4(F32, 3, 3, 1, C));
        model.enc_pre_conv_0_b = create_tensor(PARAKEET_TENSOR_ENC_PRE_CONV_0_B, t4(F32, 1, 1, C, 1));
        model.enc_pre_conv_2_w = create_tensor(PARAKEET_TENSOR_ENC_PRE_CONV_2_W, t4(F32, 3, 3, 1, C));
        model.enc_pre_conv_2_b = create_tensor(PARAKEET_TENSOR_ENC_PRE_CONV_2_B, t4(F32, 1, 1, C, 1));
        // A 1 x 1 kernel that mixes all C channels, following a convolution whose kernels each see
        // a single channel.
        model.enc_pre_conv_3_w = create_tensor(PARAKEET_TENSOR_ENC_PRE_CONV_3_W, t4(F32, 1, 1, C, C));
        model.enc_pre_conv_3_b = create_tensor(PARAKEET_TENSOR_ENC_PRE_CONV_3_B, t4(F32, 1, 1, C, 1));
        model.enc_pre_conv_5_w = create_tensor(PARAKEET_TENSOR_ENC_PRE_CONV_5_W, t4(F32, 3, 3, 1, C));
        model.enc_pre_conv_5_b = create_tensor(PARAKEET_TENSOR_ENC_PRE_CONV_5_B, t4(F32, 1, 1, C, 1));
        model.enc_pre_conv_6_w = create_tensor(PARAKEET_TENSOR_ENC_PRE_CONV_6_W, t4(F32, 1, 1, C, C));
        model.enc_pre_conv_6_b = create_tensor(PARAKEET_TENSOR_ENC_PRE_CONV_6_B, t4(F32, 1, 1, C, 1));

        model.layers_encoder.resize(hparams.n_audio_layer);
        for (int il = 0; il < hparams.n_audio_layer; ++il) {
            auto & l = model.layers_encoder[il];
            l.norm_ff1_w = create_tensor(PARAKEET_TENSOR_ENC_NORM_FF1_W, t1(F32, D), il);
            l.norm_ff1_b = create_tensor(PARAKEET_TENSOR_ENC_NORM_FF1_B, t1(F32, D), il);
            l.ff1_linear1_w = create_tensor(PARAKEET_TENSOR_ENC_FF1_LINEAR1_W, t2(wtype, D, 4 * D), il);
            l.ff1_linear2_w = create_tensor(PARAKEET_TENSOR_ENC_FF1_LINEAR2_W, t2(wtype, 4 * D, D), il);
            l.norm_conv_w = create_tensor(PARAKEET_TENSOR_ENC_NORM_CONV_W, t1(F32, D), il);
            l.norm_conv_b = create_tensor(PARAKEET_TENSOR_ENC_NORM_CONV_B, t1(F32, D), il);
            l.conv_pw1_w = create_tensor(PARAKEET_TENSOR_ENC_CONV_PW1_W, t2(wtype, D, 2 * D), il);
            // One kernel of K values for each of the D channels.
            l.conv_dw_w = create_tensor(PARAKEET_TENSOR_ENC_CONV_DW_W, t2(F32, K, D), il);
            l.conv_bn_w = create_tensor(PARAKEET_TENSOR_ENC_CONV_BN_W, t1(F32, D), il);
            l.conv_bn_b = create_tensor(PARAKEET_TENSOR_ENC_CONV_BN_B, t1(F32, D), il);
            l.conv_bn_mean = create_tensor(PARAKEET_TENSOR_ENC_CONV_BN_MEAN, t1(F32, D), il);
            l.conv_bn_var = create_tensor(PARAKEET_TENSOR_ENC_CONV_BN_VAR, t1(F32, D), il);
            // Has no operation in TENSOR_INFO, but it still needs a record in the file: the final
            // count includes every entry of model.tensors.
            l.conv_bn_num_batches = create_tensor(PARAKEET_TENSOR_ENC_CONV_BN_NUM_BATCHES, t1(GGML_TYPE_I32, 1), il);
            l.conv_pw2_w = create_tensor(PARAKEET_TENSOR_ENC_CONV_PW2_W, t2(wtype, D, D), il);
            l.norm_attn_w = create_tensor(PARAKEET_TENSOR_ENC_NORM_ATTN_W, t1(F32, D), il);
            l.norm_attn_b = create_tensor(PARAKEET_TENSOR_ENC_NORM_ATTN_B, t1(F32, D), il);
            // One row of D / H values per head, 128 x 8 with the standard sizes. The header check
            // guarantees that the division is exact.
            l.attn_pos_bias_u = create_tensor(PARAKEET_TENSOR_ENC_ATTN_POS_BIAS_U, t2(F32, D / H, H), il);
            l.attn_pos_bias_v = create_tensor(PARAKEET_TENSOR_ENC_ATTN_POS_BIAS_V, t2(F32, D / H, H), il);
            l.attn_q_w = create_tensor(PARAKEET_TENSOR_ENC_ATTN_Q_W, t2(wtype, D, D), il);
            l.attn_k_w = create_tensor(PARAKEET_TENSOR_ENC_ATTN_K_W, t2(wtype, D, D), il);
            l.attn_v_w = create_tensor(PARAKEET_TENSOR_ENC_ATTN_V_W, t2(wtype, D, D), il);
            l.attn_out_w = create_tensor(PARAKEET_TENSOR_ENC_ATTN_OUT_W, t2(wtype, D, D), il);
            l.attn_pos_w = create_tensor(PARAKEET_TENSOR_ENC_ATTN_POS_W, t2(wtype, D, D), il);
            l.norm_ff2_w = create_tensor(PARAKEET_TENSOR_ENC_NORM_FF2_W, t1(F32, D), il);
            l.norm_ff2_b = create_tensor(PARAKEET_TENSOR_ENC_NORM_FF2_B, t1(F32, D), il);
            l.ff2_linear1_w = create_tensor(PARAKEET_TENSOR_ENC_FF2_LINEAR1_W, t2(wtype, D, 4 * D), il);
            l.ff2_linear2_w = create_tensor(PARAKEET_TENSOR_ENC_FF2_LINEAR2_W, t2(wtype, 4 * D, D), il);
            l.norm_out_w = create_tensor(PARAKEET_TENSOR_ENC_NORM_OUT_W, t1(F32, D), il);
            l.norm_out_b = create_tensor(PARAKEET_TENSOR_ENC_NORM_OUT_B, t1(F32, D), il);
        }

        // One row for each piece plus one for the blank id, 8193 in a standard model.
        model.pred_embed_w = create_tensor(PARAKEET_TENSOR_PRED_EMBED_W, t2(qtype, P, V + 1));

        model.layers_pred.resize(hparams.n_pred_layers);
        for (int il = 0; il < hparams.n_pred_layers; ++il) {
            auto & l = model.layers_pred[il];
            // The factor 4 stacks the weights of the LSTM's three gates and its cell candidate in
            // one matrix, 640 x 2560 in a standard model.
            l.weight_ih = create_tensor(PARAKEET_TENSOR_PRED_LSTM_IH_W, t2(qtype, P, 4 * P), il);
            l.weight_hh = create_tensor(PARAKEET_TENSOR_PRED_LSTM_HH_W, t2(qtype, P, 4 * P), il);
            l.bias_h = create_tensor(PARAKEET_TENSOR_PRED_LSTM_B_H, t1(F32, 4 * P), il);
        }

        model.joint_pred_w = create_tensor(PARAKEET_TENSOR_JOINT_PRED_W, t2(qtype, P, P));
        model.joint_pred_b = create_tensor(PARAKEET_TENSOR_JOINT_PRED_B, t1(F32, P));
        model.joint_enc_w = create_tensor(PARAKEET_TENSOR_JOINT_ENC_W, t2(wtype, D, P));
        model.joint_enc_b = create_tensor(PARAKEET_TENSOR_JOINT_ENC_B, t1(F32, P));
        // One output for each piece, one for the blank and one for each duration: 8192 + 1 + 5 =
        // 8198.
        model.joint_net_w = create_tensor(PARAKEET_TENSOR_JOINT_NET_W, t2(qtype, P, V + 1 + T));
        model.joint_net_b = create_tensor(PARAKEET_TENSOR_JOINT_NET_B, t1(F32, V + 1 + T));
    }

    // Counts tensor data alone. The record headers come on top, so a complete file has more than
    // this left, and the sum serves as a lower bound.
    size_t total_bytes = 0;
    for (const auto & kv : model.tensors) {
        total_bytes += ggml_nbytes(kv.second);
    }

    // A source of unknown size must deliver the weights' bytes before they get memory.
    if (!r.size_known()) {
        // Afterwards either the size is known because the source ended, or at least total_bytes
        // are already in memory and allocating as much again is justified.
        r.read_ahead((int64_t) total_bytes);
    }

    // A file known to end here is the empty test model: it needs no weight memory. A file known to
    // be too short for the weights cannot load, and must not make us reserve memory for them.
    const bool empty_model = r.size_known() && r.left() == 0;
    // Passing this test does not prove that the file is complete, because headers and names are
    // not in the sum. The record loop finds the remaining cases through short reads.
    if (!empty_model && r.size_known() && (uint64_t) r.left() < total_bytes) {
        PARAKEET_LOG_ERROR("%s: model file too short: %lld bytes left for %zu bytes of tensor data\n", __func__, (long long) r.left(), total_bytes);
        return false;
    }

    if (!empty_model) {
        for (auto & p : ctx_map) {
            ggml_backend_buffer_type_t buft = p.first;
            ggml_context * ctx = p.second;
            // Gives every tensor of the context its buffer and address. Until this point
            // tensor->buffer is null.
            ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, buft);
            if (!buf) {
                PARAKEET_LOG_ERROR("%s: failed to allocate the %s buffer for the model weights\n", __func__, ggml_backend_buft_name(buft));
                return false;
            }
            // Stored at once, so the buffers obtained so far belong to the model if a later one
            // fails.
            model.buffers.emplace_back(buf);
            PARAKEET_LOG_INFO("%s: %12s total size = %8.2f MB\n", __func__, ggml_backend_buffer_name(buf), ggml_backend_buffer_get_size(buf) / 1e6);
        }
    }

    {
        size_t total_size = 0;
        model.n_loaded = 0;

        std::vector<uint8_t> read_buf;
        std::set<std::string> seen;
        std::string name;

        // A record is three integers (dimension count, name length, type), then the dimensions,
        // the name and the raw data, with nothing in between. Records may come in any order.
        // Everything is checked before the data is read, because there is no skipping a bad
        // record.
        while (true) {
            int32_t lead[3] = {};
            const size_t got = r.read(lead, sizeof(lead));
            // A reader that reports every read as complete only shows the end through eof.
            if ((got == 0 || got == sizeof(lead)) && r.eof()) {
                break;
            }
            if (got != sizeof(lead)) {
                PARAKEET_LOG_ERROR("%s: model file ends inside a tensor record\n", __func__);
                return false;
            }
            const int32_t n_dims = lead[0];
            const int32_t length = lead[1];
            const int32_t ttype = lead[2];

            if (n_dims < 0 || n_dims > 4) {
                PARAKEET_LOG_ERROR("%s: tensor record with %d dimensions in model file (at most 4)\n", __func__, n_dims);
                return false;
            }

            // Dimensions absent from the record count as 1, as in ggml, so a one-dimensional
            // record of 1024 values compares equal to { 1024, 1, 1, 1 }.
            int32_t ne[4] = { 1, 1, 1, 1 };
            if (!r.read_exact(ne, sizeof(int32_t) * n_dims)) {
                PARAKEET_LOG_ERROR("%s: model file ends inside a tensor record\n", __func__);
                return false;
            }
            // A negative length is refused inside read_string, and so is one larger than the rest
            // of a file of known size.
            if (!r.read_string(name, length)) {
                PARAKEET_LOG_ERROR("%s: model file ends inside a tensor name\n", __func__);
                return false;
            }

            auto it = model.tensors.find(name);
            if (it == model.tensors.end()) {
                PARAKEET_LOG_ERROR("%s: unknown tensor '%s' in model file\n", __func__, name.c_str());
                return false;
            }
            ggml_tensor * tensor = it->second;

            const int64_t nelements = record_elements(ne);
            if (nelements != ggml_nelements(tensor)) {
                PARAKEET_LOG_ERROR("%s: tensor '%s' has wrong size in model file\n", __func__, name.c_str());
                PARAKEET_LOG_ERROR("%s: shape: [%d, %d, %d], expected: [%d, %d, %d]\n", __func__,
                                   ne[0], ne[1], ne[2], (int) tensor->ne[0], (int) tensor->ne[1], (int) tensor->ne[2]);
                return false;
            }

            // The element count alone would accept a transposed weight: 1024 x 4096 and 4096 x
            // 1024 hold equally many values.
            if (tensor->ne[0] != ne[0] || tensor->ne[1] != ne[1] || tensor->ne[2] != ne[2] || tensor->ne[3] != ne[3]) {
                PARAKEET_LOG_ERROR("%s: tensor '%s' has wrong shape in model file: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]\n", __func__,
                                   name.c_str(), (int) tensor->ne[0], (int) tensor->ne[1], (int) tensor->ne[2], (int) tensor->ne[3],
                                   ne[0], ne[1], ne[2], ne[3]);
                return false;
            }

            // The type indexes ggml's type table in the next step, so its range must be checked
            // first.
            if (ttype < 0 || ttype >= GGML_TYPE_COUNT) {
                PARAKEET_LOG_ERROR("%s: tensor '%s' has unknown type %d in model file\n", __func__, name.c_str(), ttype);
                return false;
            }
            const size_t bpe = ggml_type_size((ggml_type) ttype);
            // For 1024 values stored as F16 this gives 2048 bytes, so such a record is refused for
            // an F32 tensor, which needs 4096.
            const size_t file_bytes = (size_t) nelements * bpe / (size_t) ggml_blck_size(tensor->type);
            if (file_bytes != ggml_nbytes(tensor)) {
                PARAKEET_LOG_ERROR("%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", __func__,
                                   name.c_str(), ggml_nbytes(tensor), file_bytes);
                return false;
            }

            // A repeated record would count twice and could hide a missing tensor.
            if (!seen.insert(name).second) {
                PARAKEET_LOG_ERROR("%s: tensor '%s' appears twice in model file\n", __func__, name.c_str());
                return false;
            }

            const size_t nbytes = ggml_nbytes(tensor);
            // The empty model skips the allocation, so its tensors have nowhere to put data.
            if (tensor->buffer == nullptr) {
                PARAKEET_LOG_ERROR("%s: no memory for tensor '%s'\n", __func__, name.c_str());
                return false;
            }
            bool ok;
            // Host memory is filled directly. For device memory the data goes through read_buf,
            // which is reused from record to record and grows to the largest such tensor; it is
            // uploaded only once it has arrived completely.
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
                PARAKEET_LOG_ERROR("%s: model file ends inside the data of tensor '%s'\n", __func__, name.c_str());
                return false;
            }

            total_size += nbytes;
            model.n_loaded++;
        }

        PARAKEET_LOG_INFO("%s: model size    = %7.2f MB\n", __func__, total_size / 1e6);

        // A file without any record is accepted on purpose and leaves the tensors without data, so
        // a true result does not by itself mean that weights are present.
        if (model.n_loaded == 0) {
            PARAKEET_LOG_WARN("%s: WARN no tensors loaded from model file - assuming empty model for testing\n", __func__);
        } else if (model.n_loaded != (int) model.tensors.size()) {
            PARAKEET_LOG_ERROR("%s: ERROR not all tensors loaded from model file - expected %zu, got %d\n", __func__, model.tensors.size(), model.n_loaded);
            return false;
        }
    }

    // Marks the buffers as weights, which ggml's scheduler uses to run operations on the backend
    // that holds their weights.
    for (ggml_backend_buffer_t buf : model.buffers) {
        ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    wctx.t_load_us = ggml_time_us() - t_start_us;
    return true;
}
