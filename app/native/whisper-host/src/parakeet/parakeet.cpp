/*
 * Runs the parts of the speech engine around its networks: logging, opening a model, creating the
 * memory and back ends for a run, executing ggml graphs and reading out results. The init
 * functions for a file, a memory block or a caller's loader end in one sized loader call, which
 * yields a context holding weights and vocabulary. A state made from that context holds what
 * changes during transcription: back ends, schedulers, encoder output, LSTM memory, timings and
 * segments. The plain init functions attach a default state to the context, and the getters
 * without a state argument read it. The log callback is one process-wide setting, shared by every
 * context.
 */
#include "parakeet-impl.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

// Declared ahead of its body because the default member value in parakeet_global already names it.
static void parakeet_log_callback_default(ggml_log_level level, const char * text, void * user_data);

// Process-wide and changed without a lock, so the callback should be set before other threads
// start to log.
struct parakeet_global {
    ggml_log_callback log_callback = parakeet_log_callback_default;
    void * log_callback_user_data = nullptr;
};

static parakeet_global g_state;

static void parakeet_log_callback_default(ggml_log_level level, const char * text, void * user_data) {
    (void) user_data;
    // Debug messages are dropped here and not in parakeet_log_internal, so a callback installed by
    // the caller still receives them.
    if (level == GGML_LOG_LEVEL_DEBUG) {
        return;
    }
    fputs(text, stderr);
    fflush(stderr);
}

// Formats into a stack buffer first and turns to the heap only for long messages. vsnprintf
// returns the length the full text needs without its terminator, so 1023 characters still fit the
// 1024-byte buffer, while 1024 characters take the second path with 1025 bytes.
void parakeet_log_internal(ggml_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    va_list args_copy;
    // The first vsnprintf uses up args, so the copy for a possible second pass must be taken
    // before it. Each return path has to end both lists.
    va_copy(args_copy, args);
    char buffer[1024];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    // A negative result is a formatting error; the message is dropped because the buffer content
    // can't be relied on.
    if (len < 0) {
        va_end(args_copy);
        va_end(args);
        return;
    }
    if (len < (int) sizeof(buffer)) {
        g_state.log_callback(level, buffer, g_state.log_callback_user_data);
    } else {
        std::vector<char> heap(len + 1);
        vsnprintf(heap.data(), heap.size(), format, args_copy);
        g_state.log_callback(level, heap.data(), g_state.log_callback_user_data);
    }
    va_end(args_copy);
    va_end(args);
}

// Hands ggml the callback and user data as they are now, so it has to run again after either
// changes, as parakeet_log_set does.
void parakeet_log_route_ggml() {
    ggml_log_set(g_state.log_callback, g_state.log_callback_user_data);
}

// A null callback restores the default one, so g_state.log_callback can be called without a null
// check.
void parakeet_log_set(ggml_log_callback log_callback, void * user_data) {
    g_state.log_callback = log_callback ? log_callback : parakeet_log_callback_default;
    g_state.log_callback_user_data = user_data;
    parakeet_log_route_ggml();
}

// Works in two passes: the first has no output buffer and just measures, the second writes. An
// empty result or a formatting error gives an empty string.
std::string parakeet_format(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    std::string out;
    if (size > 0) {
        // The extra byte takes the terminator vsnprintf writes; assign then copies size characters
        // and leaves it out.
        std::vector<char> buf(size + 1);
        vsnprintf(buf.data(), buf.size(), fmt, ap2);
        out.assign(buf.data(), size);
    }
    va_end(ap2);
    va_end(ap);
    return out;
}

const char * parakeet_version(void) {
    return "1.9.1";
}

// The text is rebuilt in one static string, so the returned pointer holds good until the next
// call, and two threads must not call this at once.
const char * parakeet_print_system_info(void) {
    static std::string s;

    s = "PARAKEET : ";
    for (size_t i = 0; i < ggml_backend_reg_count(); i++) {
        ggml_backend_reg_t reg = ggml_backend_reg_get(i);
        // The feature list is an optional entry point of a back end, looked up by name; a back end
        // without it is left out of the text.
        auto * get_features_fn = (ggml_backend_get_features_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features");
        if (get_features_fn) {
            ggml_backend_feature * features = get_features_fn(reg);
            s += ggml_backend_reg_name(reg);
            s += " : ";
            // The feature array has no count: an entry with a null name ends it.
            for (; features && features->name; features++) {
                s += features->name;
                s += " = ";
                s += features->value;
                s += " | ";
            }
        }
    }
    return s.c_str();
}

parakeet_context_params parakeet_context_default_params(void) {
    parakeet_context_params result = {};
    result.use_gpu = true;
    result.gpu_device = 0;
    return result;
}

// The copy lives on the heap and belongs to the caller, who returns it through
// parakeet_free_context_params.
parakeet_context_params * parakeet_context_default_params_by_ref(void) {
    return new parakeet_context_params(parakeet_context_default_params());
}

void parakeet_free_context_params(parakeet_context_params * params) {
    delete params;
}

parakeet_full_params parakeet_full_default_params(enum parakeet_sampling_strategy strategy) {
    parakeet_full_params result = {};
    result.strategy = strategy;
    // hardware_concurrency may return 0 when the count is unknown, which the inner max raises to
    // 1. With 2 CPUs the result is 2, with 16 it is 4.
    const unsigned hw = std::thread::hardware_concurrency();
    result.n_threads = (int32_t) std::min(4u, std::max(1u, hw));
    result.reset_state = true;
    result.n_chunk_frames = 0;
    return result;
}

// Heap copy owned by the caller, to be released with parakeet_free_params.
parakeet_full_params * parakeet_full_default_params_by_ref(enum parakeet_sampling_strategy strategy) {
    return new parakeet_full_params(parakeet_full_default_params(strategy));
}

void parakeet_free_params(parakeet_full_params * params) {
    delete params;
}

// Sizes every array alike and zeroes it, discarding earlier content. n_tokens of the batch is the
// number of entries in use, not the capacity, so it starts at 0; a request for 0 or fewer entries
// still gets one.
void parakeet_batch_init(parakeet_batch & batch, int32_t n_tokens) {
    const size_t n = (size_t) std::max(n_tokens, 1);
    batch.n_tokens = 0;
    batch.token.assign(n, 0);
    batch.i_time.assign(n, 0);
    batch.pos.assign(n, 0);
    batch.n_seq_id.assign(n, 0);
    batch.seq_id.assign(n, 0);
    batch.logits.assign(n, 0);
}

// A double, so that dividing a byte count by it keeps the fraction the log lines print.
static const double MiB = 1024.0 * 1024.0;

// Common end of all the init paths. It uses up the loader, which is closed whether loading works
// or not, and returns a context without a state, or null after a failure. The caller owns the
// context and releases it with parakeet_free.
parakeet_context * parakeet_init_with_params_no_state_sized(parakeet_model_loader * loader, parakeet_context_params params, int64_t size_hint) {
    const char * func = "parakeet_init_with_params_no_state";

    ggml_time_init();

    PARAKEET_LOG_INFO("%s: use gpu    = %d\n", func, params.use_gpu);
    PARAKEET_LOG_INFO("%s: gpu_device = %d\n", func, params.gpu_device);
    PARAKEET_LOG_INFO("%s: devices    = %zu\n", func, ggml_backend_dev_count());
    PARAKEET_LOG_INFO("%s: backends   = %zu\n", func, ggml_backend_reg_count());

    parakeet_context * ctx = new parakeet_context;
    ctx->params = params;

    bool ok = false;
    // An exception is turned into a plain failure here, so that the loader is still closed and the
    // half-filled context freed below.
    try {
        ok = parakeet_model_load(loader, *ctx, size_hint);
    } catch (const std::exception & e) {
        PARAKEET_LOG_ERROR("%s: exception during model load: %s\n", func, e.what());
        ok = false;
    } catch (...) {
        PARAKEET_LOG_ERROR("%s: unknown exception during model load\n", func);
        ok = false;
    }

    // Comes before the check of ok so that success and failure both release the source. A caller's
    // own loader therefore needs a valid close function.
    loader->close(loader->context);

    if (!ok) {
        PARAKEET_LOG_ERROR("%s: failed to load model\n", func);
        // The context may be only partly filled; parakeet_free walks whatever ggml contexts and
        // buffers were recorded and accepts the state that is still null.
        parakeet_free(ctx);
        return nullptr;
    }

    // Has to wait for the load, since n_fft is one of the model's hyperparameters.
    ctx->mel_cache.init(ctx->model.hparams.n_fft);
    PARAKEET_LOG_INFO("%s: initialized mel cache with n_fft = %d\n", func, ctx->model.hparams.n_fft);

    return ctx;
}

// A caller's loader has no way to tell its length here, hence -1 for unknown.
parakeet_context * parakeet_init_with_params_no_state(parakeet_model_loader * loader, parakeet_context_params params) {
    return parakeet_init_with_params_no_state_sized(loader, params, -1);
}

namespace {

// Context object for the three file callbacks. It sits on the stack of the init function, which is
// enough because the loader is used and closed before that function returns.
struct file_reader {
    FILE * f = nullptr;
};

size_t file_read(void * ctx, void * output, size_t read_size) {
    auto * r = (file_reader *) ctx;
    return fread(output, 1, read_size, r->f);
}

// feof turns true only after a read has tried to pass the end. Having read exactly the last byte
// is not enough, unlike in buf_eof.
bool file_eof(void * ctx) {
    auto * r = (file_reader *) ctx;
    return feof(r->f) != 0;
}

void file_close(void * ctx) {
    auto * r = (file_reader *) ctx;
    if (r->f) {
        fclose(r->f);
        // Cleared so that a second close does nothing.
        r->f = nullptr;
    }
}

// Cursor over memory the caller owns. Offset counts the bytes already handed out and stays at or
// below size.
struct buf_reader {
    const uint8_t * data;
    size_t size;
    size_t offset;
};

// Gives a short count at the end instead of failing. With size 10 and offset 8, a request for 4
// bytes copies 2, moves offset to 10 and returns 2; the next call returns 0.
size_t buf_read(void * ctx, void * output, size_t read_size) {
    auto * r = (buf_reader *) ctx;
    // The comparison comes first because both values are unsigned and a subtraction below zero
    // would wrap to a huge count.
    const size_t left = r->offset < r->size ? r->size - r->offset : 0;
    const size_t n = std::min(read_size, left);
    // Skipping the empty copy also keeps a null data pointer away from memcpy.
    if (n > 0) {
        memcpy(output, r->data + r->offset, n);
    }
    r->offset += n;
    return n;
}

bool buf_eof(void * ctx) {
    auto * r = (buf_reader *) ctx;
    return r->offset >= r->size;
}

// Nothing to release: the bytes belong to the caller.
void buf_close(void * ctx) {
    (void) ctx;
}

}

parakeet_context * parakeet_init_from_file_with_params_no_state(const char * path_model, parakeet_context_params params) {
    PARAKEET_LOG_INFO("%s: loading model from '%s'\n", __func__, path_model);

    file_reader reader;
    reader.f = fopen(path_model, "rb");
    if (!reader.f) {
        PARAKEET_LOG_ERROR("%s: failed to open '%s'\n", __func__, path_model);
        return nullptr;
    }

    // The size is taken from a regular file alone. For a pipe or a device st_size doesn't tell how
    // many bytes will come, so the hint stays at -1.
    int64_t size_hint = -1;
    struct stat st;
    if (fstat(fileno(reader.f), &st) == 0 && S_ISREG(st.st_mode)) {
        size_hint = (int64_t) st.st_size;
    }

    parakeet_model_loader loader = {};
    loader.context = &reader;
    loader.read = file_read;
    loader.eof = file_eof;
    loader.close = file_close;

    parakeet_context * ctx = parakeet_init_with_params_no_state_sized(&loader, params, size_hint);
    if (ctx) {
        // Recorded just for contexts opened from a path; for the other sources path_model stays
        // empty.
        ctx->path_model = path_model;
    }
    return ctx;
}

parakeet_context * parakeet_init_from_buffer_with_params_no_state(void * buffer, size_t buffer_size, parakeet_context_params params) {
    // A null buffer counts as 0 bytes whatever size was passed, so the reader is at its end from
    // the start.
    buf_reader reader = { (const uint8_t *) buffer, buffer ? buffer_size : 0, 0 };

    parakeet_model_loader loader = {};
    loader.context = &reader;
    loader.read = buf_read;
    loader.eof = buf_eof;
    loader.close = buf_close;

    // The length is known here, so the loader can check counts and lengths against it.
    return parakeet_init_with_params_no_state_sized(&loader, params, (int64_t) reader.size);
}

// Takes over the context it is given: when parakeet_init_state returns null, the context is freed
// too and the caller gets null. A null context passes straight through, which lets the init
// functions below chain their calls without a check between them.
static parakeet_context * parakeet_with_default_state(parakeet_context * ctx) {
    if (!ctx) {
        return nullptr;
    }
    ctx->state = parakeet_init_state(ctx);
    if (!ctx->state) {
        parakeet_free(ctx);
        return nullptr;
    }
    return ctx;
}

parakeet_context * parakeet_init_with_params(parakeet_model_loader * loader, parakeet_context_params params) {
    return parakeet_with_default_state(parakeet_init_with_params_no_state(loader, params));
}

parakeet_context * parakeet_init_from_file_with_params(const char * path_model, parakeet_context_params params) {
    return parakeet_with_default_state(parakeet_init_from_file_with_params_no_state(path_model, params));
}

parakeet_context * parakeet_init_from_buffer_with_params(void * buffer, size_t buffer_size, parakeet_context_params params) {
    return parakeet_with_default_state(parakeet_init_from_buffer_with_params_no_state(buffer, buffer_size, params));
}

// Picks the GPU by its rank among discrete and integrated GPUs, not by its ggml device index. With
// devices CPU, GPU, GPU and gpu_device 1, index 0 is skipped, index 1 raises cnt to 1 and index 2
// is chosen. Null means that no GPU will be used, which the caller accepts.
static ggml_backend_t parakeet_backend_init_gpu(const parakeet_context_params & params) {
    ggml_backend_dev_t dev = nullptr;

    if (params.use_gpu && ggml_backend_dev_count() > 0) {
        int cnt = 0;
        for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            ggml_backend_dev_t dev_cur = ggml_backend_dev_get(i);
            const enum ggml_backend_dev_type dev_type = ggml_backend_dev_type(dev_cur);
            const char * dev_name = ggml_backend_dev_name(dev_cur);
            PARAKEET_LOG_INFO("%s: device %zu: %s (type: %d)\n", __func__, i, dev_name, dev_type);
            if (dev_type == GGML_BACKEND_DEVICE_TYPE_GPU || dev_type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
                PARAKEET_LOG_INFO("%s: found GPU device %zu: %s (type: %d, cnt: %d)\n", __func__, i, dev_name, dev_type, cnt);
                if (cnt == params.gpu_device) {
                    dev = dev_cur;
                    break;
                }
                ++cnt;
            }
        }
    }

    // Also reached when use_gpu is off or gpu_device is higher than the number of GPUs.
    if (dev == nullptr) {
        PARAKEET_LOG_INFO("%s: no GPU found\n", __func__);
        return nullptr;
    }

    PARAKEET_LOG_INFO("%s: using %s backend\n", __func__, ggml_backend_dev_name(dev));
    ggml_backend_t result = ggml_backend_dev_init(dev, nullptr);
    if (!result) {
        PARAKEET_LOG_ERROR("%s: failed to initialize %s backend\n", __func__, ggml_backend_dev_name(dev));
    }
    return result;
}

// Builds the list in order of preference: the chosen GPU if there is one, then accelerators, then
// the CPU. The order matters twice: ggml's scheduler favours earlier entries and requires the CPU
// at the end, and the state's own tensors are placed on the first entry. The caller has to free
// the back ends.
static std::vector<ggml_backend_t> parakeet_backend_init(const parakeet_context_params & params) {
    std::vector<ggml_backend_t> result;

    ggml_backend_t backend_gpu = parakeet_backend_init_gpu(params);
    if (backend_gpu) {
        result.push_back(backend_gpu);
    }

    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
            PARAKEET_LOG_INFO("%s: using %s backend\n", __func__, ggml_backend_dev_name(dev));
            ggml_backend_t backend = ggml_backend_dev_init(dev, nullptr);
            if (!backend) {
                PARAKEET_LOG_ERROR("%s: failed to initialize %s backend\n", __func__, ggml_backend_dev_name(dev));
                // An accelerator that won't start is optional and gets skipped, while a missing
                // CPU back end below is fatal.
                continue;
            }
            result.push_back(backend);
        }
    }

    ggml_backend_t backend_cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (backend_cpu == nullptr) {
        // These back ends haven't reached a state yet, so no one else could free them once the
        // exception leaves.
        for (ggml_backend_t b : result) {
            ggml_backend_free(b);
        }
        throw std::runtime_error("failed to initialize CPU backend");
    }
    result.push_back(backend_cpu);

    return result;
}

// Creates a scheduler and lets it size its compute buffers on the graph from get_graph, without
// running that graph. The graph should therefore be the largest one expected. An earlier scheduler
// in allocr is overwritten, so it has to be released with parakeet_sched_free first.
bool parakeet_sched_graph_init(parakeet_sched & allocr, std::vector<ggml_backend_t> backends, std::function<ggml_cgraph *()> && get_graph) {
    auto & sched = allocr.sched;
    auto & meta = allocr.meta;

    // The null argument selects each back end's default buffer type; the two flags turn pipeline
    // parallelism off and operation offload on.
    sched = ggml_backend_sched_new(backends.data(), nullptr, (int) backends.size(), PARAKEET_MAX_NODES, false, true);
    if (!sched) {
        PARAKEET_LOG_ERROR("%s: failed to create scheduler\n", __func__);
        return false;
    }

    // Room for the descriptors of PARAKEET_MAX_NODES tensors plus a graph of that many nodes. It
    // is sized before get_graph runs, so that a builder can place its graph there.
    meta.resize(ggml_tensor_overhead() * PARAKEET_MAX_NODES + ggml_graph_overhead_custom(PARAKEET_MAX_NODES, false));

    ggml_cgraph * gf = get_graph();
    if (!gf || !ggml_backend_sched_reserve(sched, gf)) {
        PARAKEET_LOG_ERROR("%s: failed to allocate the compute buffer\n", __func__);
        ggml_backend_sched_free(sched);
        sched = nullptr;
        return false;
    }

    // Drops the assignments made for the measuring graph but keeps the reserved buffers, leaving
    // the scheduler ready for the first real graph.
    ggml_backend_sched_reset(sched);
    return true;
}

// Clearing the pointer makes a repeated call harmless and marks allocr as free for
// parakeet_sched_graph_init.
void parakeet_sched_free(parakeet_sched & allocr) {
    if (allocr.sched) {
        ggml_backend_sched_free(allocr.sched);
        allocr.sched = nullptr;
    }
}

// Adds up the compute buffers of all back ends in the scheduler; without a scheduler the sum is 0.
size_t parakeet_sched_size(const parakeet_sched & allocr) {
    size_t size = 0;
    if (!allocr.sched) {
        return size;
    }
    for (int i = 0; i < ggml_backend_sched_get_n_backends(allocr.sched); ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(allocr.sched, i);
        size += ggml_backend_sched_get_buffer_size(allocr.sched, backend);
    }
    return size;
}

// Sets the thread count on the back ends that have such a setting, then runs the graph to its end.
// Any status but success gives false, an aborted run included.
bool ggml_graph_compute_helper(ggml_backend_sched_t sched, ggml_cgraph * graph, int n_threads, bool sched_reset) {
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;

        // Looked up by name through the registry, because not every back end has threads to set;
        // one without a device, registry or this function is passed over.
        auto * fn_set_n_threads = reg ? (ggml_backend_set_n_threads_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr;
        if (fn_set_n_threads) {
            fn_set_n_threads(backend, n_threads);
        }
    }

    const bool ok = ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS;

    // After a failure the scheduler is reset whatever the caller asked for, so the next graph
    // starts clean. With sched_reset false, a successful run keeps its allocation.
    if (!ok || sched_reset) {
        ggml_backend_sched_reset(sched);
    }
    return ok;
}

// On Linux the limit comes from the CPU affinity mask, which can be far below the machine's total.
// On a 64-CPU machine with the process pinned to 4, a request for 16 gives 4, and a request for 0
// gives 1.
int parakeet_clamp_threads(int n_threads) {
    int n_max = (int) std::thread::hardware_concurrency();
#ifdef __linux__
    cpu_set_t set;
    // Process id 0 stands for the calling thread. If the call fails, the hardware count is kept.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        n_max = CPU_COUNT(&set);
    }
#endif
    // Lifts an unknown count of 0 to 1, which also keeps the lower bound of the next clamp from
    // passing its upper one.
    n_max = std::clamp(n_max, 1, GGML_MAX_N_THREADS);
    return std::clamp(n_threads, 1, n_max);
}

void parakeet_unset_scratch_weights(parakeet_context & ctx) {
    // Recorded buffers mean that the weights have memory of their own, and clearing the pointers
    // would lose their data.
    if (!ctx.model.buffers.empty()) {
        return;
    }
    for (auto & kv : ctx.model.tensors) {
        // Both fields have to go: ggml's allocator takes a tensor with a data pointer as already
        // placed and would not give it new memory.
        kv.second->buffer = nullptr;
        kv.second->data = nullptr;
    }
}

// Takes references so that the caller's pointers are nulled. It can thus be called on a pair that
// is empty, half built or already freed.
static void parakeet_free_tensor_block(ggml_context *& ctx, ggml_backend_buffer_t & buffer) {
    if (buffer) {
        ggml_backend_buffer_free(buffer);
        buffer = nullptr;
    }
    if (ctx) {
        ggml_free(ctx);
        ctx = nullptr;
    }
}

// The old tensor is released first, so its content is lost and any graph that points to it must be
// built anew. On failure the context, buffer and tensor are all null again.
bool parakeet_enc_state_init(parakeet_context & ctx, parakeet_state & state, int64_t n_enc_frames) {
    parakeet_free_tensor_block(state.enc_out_ctx, state.enc_out_buffer);
    state.enc_out = nullptr;

    // Space for exactly one tensor descriptor. With no_alloc set, the values live in the back end
    // buffer allocated below and not in this context.
    ggml_init_params params = {
        /*.mem_size   =*/ ggml_tensor_overhead(),
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    state.enc_out_ctx = ggml_init(params);
    if (!state.enc_out_ctx) {
        PARAKEET_LOG_ERROR("%s: failed to allocate memory for enc_out tensor context\n", __func__);
        return false;
    }

    // At least one column, so that a count of 0 still gives a tensor that can be allocated.
    state.enc_out = ggml_new_tensor_2d(state.enc_out_ctx, GGML_TYPE_F32, ctx.model.hparams.n_audio_state, std::max<int64_t>(n_enc_frames, 1));
    ggml_set_name(state.enc_out, "enc_out");

    state.enc_out_buffer = ggml_backend_alloc_ctx_tensors(state.enc_out_ctx, state.backends[0]);
    if (!state.enc_out_buffer) {
        PARAKEET_LOG_ERROR("%s: failed to allocate memory for enc_out tensor\n", __func__);
        parakeet_free_tensor_block(state.enc_out_ctx, state.enc_out_buffer);
        state.enc_out = nullptr;
        return false;
    }
    return true;
}

// Makes one hidden and one cell vector per prediction layer, all in a single buffer, so that they
// can be cleared together. On failure the partly built members stay in the state, and
// parakeet_init_state frees them through parakeet_free_state.
static bool parakeet_lstm_states_init(parakeet_context & ctx, parakeet_state & state) {
    const int n_layers = ctx.model.hparams.n_pred_layers;
    const int n_pred_dim = ctx.model.hparams.n_pred_dim;

    // Two descriptors per layer: 2 layers need room for 4. A tensor added to the loop below must
    // be counted here too.
    ggml_init_params params = {
        /*.mem_size   =*/ ggml_tensor_overhead() * (size_t) (2 * n_layers),
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    state.lstm_ctx = ggml_init(params);
    if (!state.lstm_ctx) {
        PARAKEET_LOG_ERROR("%s: failed to allocate memory for the lstm states context\n", __func__);
        return false;
    }

    state.lstm_state.resize(n_layers);
    for (int il = 0; il < n_layers; ++il) {
        auto & layer = state.lstm_state[il];
        layer.h_state = ggml_new_tensor_1d(state.lstm_ctx, GGML_TYPE_F32, n_pred_dim);
        layer.c_state = ggml_new_tensor_1d(state.lstm_ctx, GGML_TYPE_F32, n_pred_dim);
        ggml_format_name(layer.h_state, "lstm_h_%d", il);
        ggml_format_name(layer.c_state, "lstm_c_%d", il);
    }

    state.lstm_buffer = ggml_backend_alloc_ctx_tensors(state.lstm_ctx, state.backends[0]);
    if (!state.lstm_buffer) {
        PARAKEET_LOG_ERROR("%s: failed to allocate memory for the lstm states\n", __func__);
        return false;
    }
    // A new buffer has no defined content, and the LSTM must start from zeros.
    ggml_backend_buffer_clear(state.lstm_buffer, 0);
    return true;
}

// Clears the hidden and cell vectors of all layers at once, giving the same starting point as a
// new state. The tensors stay in place, so graphs that point to them remain usable.
void parakeet_lstm_state_zero(parakeet_state & state) {
    if (state.lstm_buffer) {
        ggml_backend_buffer_clear(state.lstm_buffer, 0);
    }
}

// Same pattern as the LSTM memory: one vector in its own buffer, zeroed, with cleanup after a
// failure left to parakeet_free_state.
static bool parakeet_pred_state_init(parakeet_context & ctx, parakeet_state & state) {
    ggml_init_params params = {
        /*.mem_size   =*/ ggml_tensor_overhead(),
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    state.pred_ctx = ggml_init(params);
    if (!state.pred_ctx) {
        PARAKEET_LOG_ERROR("%s: failed to allocate memory for pred tensor context\n", __func__);
        return false;
    }

    state.pred_out = ggml_new_tensor_1d(state.pred_ctx, GGML_TYPE_F32, ctx.model.hparams.n_pred_dim);
    ggml_set_name(state.pred_out, "pred");

    state.pred_buffer = ggml_backend_alloc_ctx_tensors(state.pred_ctx, state.backends[0]);
    if (!state.pred_buffer) {
        PARAKEET_LOG_ERROR("%s: failed to allocate memory for pred tensor\n", __func__);
        return false;
    }
    ggml_backend_buffer_clear(state.pred_buffer, 0);
    return true;
}

// Builds a state step by step; after a failed step it frees what exists and returns null. A
// missing CPU back end is the exception: that error is thrown on to the caller. The weights stay
// with the context, so the context must outlive the state's use.
parakeet_state * parakeet_init_state(parakeet_context * ctx) {
    // Makes ggml's messages reach the current callback even if parakeet_log_set was never called.
    parakeet_log_route_ggml();

    parakeet_state * state = new parakeet_state;

    try {
        state->backends = parakeet_backend_init(ctx->params);
    } catch (...) {
        // Nothing but the bare object exists at this point, so a plain delete is enough.
        delete state;
        throw;
    }

    const auto & hparams = ctx->model.hparams;
    const int n_audio_ctx = hparams.n_audio_ctx;

    // Reserves capacity only; the size stays 0. The factors are widened first so that the product
    // isn't computed in 32 bits.
    state->logits.reserve((size_t) n_audio_ctx * (size_t) std::max(ctx->vocab.n_vocab, 0));
    parakeet_batch_init(state->batch, n_audio_ctx);

    // Division rounded up, so that a last partial group still gets a frame: with factor 8, 3000
    // mel frames give 375 and 3001 give 376.
    const int64_t n_enc_frames = (n_audio_ctx + hparams.subsampling_factor - 1) / hparams.subsampling_factor;
    if (!parakeet_enc_state_init(*ctx, *state, n_enc_frames)) {
        PARAKEET_LOG_ERROR("%s: parakeet_enc_state_init() failed\n", __func__);
        parakeet_free_state(state);
        return nullptr;
    }
    PARAKEET_LOG_INFO("%s: enc_out state: %7.2f MB (meta) + %7.2f MB (data)\n", __func__,
                      ggml_get_mem_size(state->enc_out_ctx) / MiB, ggml_backend_buffer_get_size(state->enc_out_buffer) / MiB);

    // Set before the scheduler is made, because the graph built inside that call depends on it.
    state->n_mel_frames_graph = n_audio_ctx;
    if (!parakeet_sched_graph_init(state->sched_encode, state->backends,
                                   [&]() { return parakeet_build_graph_encode(*ctx, *state); })) {
        PARAKEET_LOG_ERROR("%s: failed to init encode allocator\n", __func__);
        parakeet_free_state(state);
        return nullptr;
    }
    // Written after success alone, so that it keeps describing a scheduler that exists.
    state->n_mel_frames_sched = n_audio_ctx;

    if (!parakeet_lstm_states_init(*ctx, *state)) {
        PARAKEET_LOG_ERROR("%s: parakeet_lstm_states_init () failed\n", __func__);
        parakeet_free_state(state);
        return nullptr;
    }
    PARAKEET_LOG_INFO("%s: lstm state: %7.2f MB (meta) + %7.2f MB (data)\n", __func__,
                      ggml_get_mem_size(state->lstm_ctx) / MiB, ggml_backend_buffer_get_size(state->lstm_buffer) / MiB);

    if (!parakeet_pred_state_init(*ctx, *state)) {
        PARAKEET_LOG_ERROR("%s: parakeet_pred_state_init() failed\n", __func__);
        parakeet_free_state(state);
        return nullptr;
    }
    PARAKEET_LOG_INFO("%s: pred state: %7.2f MB (meta) + %7.2f MB (data)\n", __func__,
                      ggml_get_mem_size(state->pred_ctx) / MiB, ggml_backend_buffer_get_size(state->pred_buffer) / MiB);

    PARAKEET_LOG_INFO("%s: compute buffer (encode) = %7.2f MB\n", __func__, parakeet_sched_size(state->sched_encode) / MiB);

    // The batch pretends to be full while the measuring graph is built, so the decode buffers are
    // sized for that many tokens. The count returns to 0 right after, before the result is
    // checked, because no tokens are really queued.
    state->batch.n_tokens = n_audio_ctx;
    const bool decode_ok = parakeet_sched_graph_init(state->sched_decode, state->backends,
                                                     [&]() { return parakeet_build_graph_prediction(*ctx, *state, state->batch, false); });
    state->batch.n_tokens = 0;
    if (!decode_ok) {
        PARAKEET_LOG_ERROR("%s: failed to init decoder allocator\n", __func__);
        parakeet_free_state(state);
        return nullptr;
    }
    PARAKEET_LOG_INFO("%s: compute buffer (decode) = %7.2f MB\n", __func__, parakeet_sched_size(state->sched_decode) / MiB);

    return state;
}

// Accepts null and a state whose setup stopped halfway. Schedulers and buffers go first and the
// back ends last, since the former were created on the latter.
void parakeet_free_state(parakeet_state * state) {
    if (!state) {
        return;
    }
    parakeet_sched_free(state->sched_encode);
    parakeet_sched_free(state->sched_decode);
    parakeet_free_tensor_block(state->enc_out_ctx, state->enc_out_buffer);
    parakeet_free_tensor_block(state->pred_ctx, state->pred_buffer);
    parakeet_free_tensor_block(state->lstm_ctx, state->lstm_buffer);
    for (ggml_backend_t backend : state->backends) {
        ggml_backend_free(backend);
    }
    delete state;
}

// Frees the weights and the default state along with the context. Further states made with
// parakeet_init_state aren't recorded in the context, so their owner has to free them.
void parakeet_free(parakeet_context * ctx) {
    if (!ctx) {
        return;
    }
    for (ggml_context * c : ctx->model.ctxs) {
        ggml_free(c);
    }
    for (ggml_backend_buffer_t b : ctx->model.buffers) {
        ggml_backend_buffer_free(b);
    }
    parakeet_free_state(ctx->state);
    delete ctx;
}

// Gives average milliseconds per run, not totals: 250000 microseconds over 5 encoder runs become
// 50. The result is null when there is no default state.
parakeet_timings * parakeet_get_timings(parakeet_context * ctx) {
    if (!ctx || !ctx->state) {
        return nullptr;
    }
    const parakeet_state & s = *ctx->state;
    parakeet_timings * t = new parakeet_timings;
    t->sample_ms = 1e-3f * s.t_sample_us / std::max(1, s.n_sample);
    t->encode_ms = 1e-3f * s.t_encode_us / std::max(1, s.n_encode);
    t->decode_ms = 1e-3f * s.t_decode_us / std::max(1, s.n_decode);
    return t;
}

// Reports on the default state; without one, just the load and total times are printed. The total
// counts from t_start_us, which parakeet_reset_timings moves to the present.
void parakeet_print_timings(parakeet_context * ctx) {
    const int64_t t_end_us = ggml_time_us();

    PARAKEET_LOG_INFO("\n");
    PARAKEET_LOG_INFO("%s:     load time = %8.2f ms\n", __func__, ctx->t_load_us / 1000.0f);
    if (ctx->state) {
        const parakeet_state & s = *ctx->state;
        // Counts are raised to 1 to avoid dividing by zero, so a stage that hasn't run is shown
        // with 1 run and 0 ms.
        const int32_t n_sample = std::max(1, s.n_sample);
        const int32_t n_encode = std::max(1, s.n_encode);
        const int32_t n_decode = std::max(1, s.n_decode);
        const int32_t n_predict = std::max(1, s.n_predict);

        PARAKEET_LOG_INFO("%s:     fallbacks = %3d p / %3d h\n", __func__, s.n_fail_p, s.n_fail_h);
        PARAKEET_LOG_INFO("%s:      mel time = %8.2f ms\n", __func__, s.t_mel_us / 1000.0f);
        PARAKEET_LOG_INFO("%s:   sample time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__, 1e-3f * s.t_sample_us, n_sample, 1e-3f * s.t_sample_us / n_sample);
        PARAKEET_LOG_INFO("%s:   encode time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__, 1e-3f * s.t_encode_us, n_encode, 1e-3f * s.t_encode_us / n_encode);
        PARAKEET_LOG_INFO("%s:   decode time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__, 1e-3f * s.t_decode_us, n_decode, 1e-3f * s.t_decode_us / n_decode);
        PARAKEET_LOG_INFO("%s:  predict time = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__, 1e-3f * s.t_predict_us, n_predict, 1e-3f * s.t_predict_us / n_predict);
        // Build, alloc and compute time are parts of the prediction step and are divided by the
        // same run count as the line above.
        PARAKEET_LOG_INFO("%s:     - build   = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__, 1e-3f * s.t_predict_build_us, n_predict, 1e-3f * s.t_predict_build_us / n_predict);
        PARAKEET_LOG_INFO("%s:     - alloc   = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__, 1e-3f * s.t_predict_alloc_us, n_predict, 1e-3f * s.t_predict_alloc_us / n_predict);
        PARAKEET_LOG_INFO("%s:     - compute = %8.2f ms / %5d runs ( %8.2f ms per run)\n", __func__, 1e-3f * s.t_predict_compute_us, n_predict, 1e-3f * s.t_predict_compute_us / n_predict);
    }
    PARAKEET_LOG_INFO("%s:    total time = %8.2f ms\n", __func__, (t_end_us - ctx->t_start_us) / 1000.0f);
}

// Restarts the total time as well as the counters of the default state. The load time is kept,
// since resetting doesn't load the model again.
void parakeet_reset_timings(parakeet_context * ctx) {
    ctx->t_start_us = ggml_time_us();
    if (ctx->state) {
        parakeet_state & s = *ctx->state;
        s.t_sample_us = s.t_encode_us = s.t_decode_us = 0;
        s.t_predict_us = s.t_predict_build_us = s.t_predict_alloc_us = s.t_predict_compute_us = 0;
        s.t_mel_us = 0;
        s.n_sample = s.n_encode = s.n_decode = s.n_predict = 0;
    }
}

// This group reads the hyperparameters, which are available without a state.
int parakeet_model_n_vocab(parakeet_context * ctx) { return ctx->model.hparams.n_vocab; }
int parakeet_model_n_audio_ctx(parakeet_context * ctx) { return ctx->model.hparams.n_audio_ctx; }
int parakeet_model_n_audio_state(parakeet_context * ctx) { return ctx->model.hparams.n_audio_state; }
int parakeet_model_n_audio_head(parakeet_context * ctx) { return ctx->model.hparams.n_audio_head; }
int parakeet_model_n_audio_layer(parakeet_context * ctx) { return ctx->model.hparams.n_audio_layer; }
int parakeet_model_n_mels(parakeet_context * ctx) { return ctx->model.hparams.n_mels; }
int parakeet_model_ftype(parakeet_context * ctx) { return ctx->model.hparams.ftype; }

// Takes the count from the vocabulary, a separate field from the hyperparameter that
// parakeet_model_n_vocab returns.
int parakeet_n_vocab(parakeet_context * ctx) { return ctx->vocab.n_vocab; }
int parakeet_n_audio_ctx(parakeet_context * ctx) { return ctx->model.hparams.n_audio_ctx; }
int parakeet_n_len_from_state(parakeet_state * state) { return state->mel.n_len_org; }
// Reads the default state without a check, so it can't be used on a context from a no_state init
// function that was given no state.
int parakeet_n_len(parakeet_context * ctx) { return ctx->state->mel.n_len_org; }

// Points into the state's own vector, so the pointer goes stale once that vector grows or the
// state is freed.
float * parakeet_get_logits(parakeet_context * ctx) { return ctx->state->logits.data(); }
float * parakeet_get_logits_from_state(parakeet_state * state) { return state->logits.data(); }

// The result getters come in pairs: the one with a state reads that state, the other passes on the
// context's default state, which must exist.
int parakeet_full_n_segments_from_state(parakeet_state * state) { return (int) state->result_all.size(); }
int parakeet_full_n_segments(parakeet_context * ctx) { return parakeet_full_n_segments_from_state(ctx->state); }

// Indices aren't checked here or in the getters below: i_segment must lie between 0 and the
// segment count minus 1, and i_token must be below the token count of that segment.
int64_t parakeet_full_get_segment_t0_from_state(parakeet_state * state, int i_segment) { return state->result_all[i_segment].t0; }
int64_t parakeet_full_get_segment_t0(parakeet_context * ctx, int i_segment) { return parakeet_full_get_segment_t0_from_state(ctx->state, i_segment); }
int64_t parakeet_full_get_segment_t1_from_state(parakeet_state * state, int i_segment) { return state->result_all[i_segment].t1; }
int64_t parakeet_full_get_segment_t1(parakeet_context * ctx, int i_segment) { return parakeet_full_get_segment_t1_from_state(ctx->state, i_segment); }

// The text is not copied: the pointer is good until the segment list changes or the state is
// freed.
const char * parakeet_full_get_segment_text_from_state(parakeet_state * state, int i_segment) { return state->result_all[i_segment].text.c_str(); }
const char * parakeet_full_get_segment_text(parakeet_context * ctx, int i_segment) { return parakeet_full_get_segment_text_from_state(ctx->state, i_segment); }

int parakeet_full_n_tokens_from_state(parakeet_state * state, int i_segment) { return (int) state->result_all[i_segment].tokens.size(); }
int parakeet_full_n_tokens(parakeet_context * ctx, int i_segment) { return parakeet_full_n_tokens_from_state(ctx->state, i_segment); }

// Returns the token data by value, so it remains usable after the results are replaced.
parakeet_token_data parakeet_full_get_token_data_from_state(parakeet_state * state, int i_segment, int i_token) { return state->result_all[i_segment].tokens[i_token]; }
parakeet_token_data parakeet_full_get_token_data(parakeet_context * ctx, int i_segment, int i_token) { return parakeet_full_get_token_data_from_state(ctx->state, i_segment, i_token); }

parakeet_token parakeet_full_get_token_id_from_state(parakeet_state * state, int i_segment, int i_token) { return state->result_all[i_segment].tokens[i_token].id; }
parakeet_token parakeet_full_get_token_id(parakeet_context * ctx, int i_segment, int i_token) { return parakeet_full_get_token_id_from_state(ctx->state, i_segment, i_token); }

float parakeet_full_get_token_p_from_state(parakeet_state * state, int i_segment, int i_token) { return state->result_all[i_segment].tokens[i_token].p; }
float parakeet_full_get_token_p(parakeet_context * ctx, int i_segment, int i_token) { return parakeet_full_get_token_p_from_state(ctx->state, i_segment, i_token); }

// Needs the context as well as the state, because a token stores just its id and the text comes
// from the vocabulary. An id without a piece gives an empty string, not null.
const char * parakeet_full_get_token_text_from_state(parakeet_context * ctx, parakeet_state * state, int i_segment, int i_token) {
    return parakeet_vocab_piece(ctx->vocab, state->result_all[i_segment].tokens[i_token].id).c_str();
}

const char * parakeet_full_get_token_text(parakeet_context * ctx, int i_segment, int i_token) {
    return parakeet_full_get_token_text_from_state(ctx, ctx->state, i_segment, i_token);
}
