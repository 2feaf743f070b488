/*
 * Creates and frees contexts and states, and supplies what a run needs from them: schedulers,
 * graph computation, thread pools and tensors that outlive a graph. Every way of loading a model
 * ends in one function that reads the loader into a new context, closes it and then derives the
 * packed weights and front-end tables; the file and buffer variants add only a loader and its
 * size. A state starts with its back ends, CPU last, because its tensors, schedulers and thread
 * pool are all made on them. Functions that build something step by step hold it in an owning
 * handle until the last step, so an early return frees the partial result.
 */
#include "context.h"

#include "encoder.h"
#include "model-reader.h"
#include "prediction-joint.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

namespace {

const double MiB = 1024.0 * 1024.0;

// Takes ownership of ctx: the caller gets a context with its default state or null, never a
// context without one. A null from a failed load passes straight through, so the callers need no
// check of their own.
parakeet_context * parakeet_with_default_state(parakeet_context * ctx) {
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

// Picks the device by its position among GPU and integrated-GPU devices, not in ggml's full list.
// With the devices CPU, GPU, IGPU and gpu_device 1, the GPU gets cnt 0, the IGPU gets cnt 1 and is
// chosen.
ggml_backend_ptr parakeet_backend_init_gpu(const parakeet_context_params & params) {
    ggml_backend_dev_t dev = nullptr;

    if (params.use_gpu && ggml_backend_dev_count() > 0) {
        int cnt = 0;
        for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            ggml_backend_dev_t dev_cur = ggml_backend_dev_get(i);
            const enum ggml_backend_dev_type dev_type = ggml_backend_dev_type(dev_cur);
            const char * dev_name = ggml_backend_dev_name(dev_cur);
            PARAKEET_LOG_INFO("%s: device %zu: %s (type: %d)\n", __func__, i, dev_name, dev_type);
            if (dev_type == GGML_BACKEND_DEVICE_TYPE_GPU || dev_type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
                PARAKEET_LOG_INFO("%s: found GPU device %zu: %s (type: %d, cnt: %d)\n", __func__, i, dev_name, dev_type,
                                  cnt);
                if (cnt == params.gpu_device) {
                    dev = dev_cur;
                    break;
                }
                ++cnt;
            }
        }
    }

    // Reached with use_gpu off, without GPU devices, or with a gpu_device that is negative or too
    // large. Null is no failure here: parakeet_backend_init carries on with the other back ends.
    if (dev == nullptr) {
        PARAKEET_LOG_INFO("%s: no GPU found\n", __func__);
        return nullptr;
    }

    PARAKEET_LOG_INFO("%s: using %s backend\n", __func__, ggml_backend_dev_name(dev));
    ggml_backend_ptr result(ggml_backend_dev_init(dev, nullptr));
    if (!result) {
        PARAKEET_LOG_ERROR("%s: failed to initialize %s backend\n", __func__, ggml_backend_dev_name(dev));
    }
    return result;
}

// GPU (if chosen), accelerators, then the CPU back end last; none at all without a CPU back end.
std::vector<ggml_backend_ptr> parakeet_backend_init(const parakeet_context_params & params) {
    std::vector<ggml_backend_ptr> result;

    // The GPU goes to the front because ggml's scheduler prefers earlier back ends and
    // parakeet_block_alloc puts the lasting tensors on backends[0].
    if (ggml_backend_ptr gpu = parakeet_backend_init_gpu(params)) {
        result.push_back(std::move(gpu));
    }

    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
            PARAKEET_LOG_INFO("%s: using %s backend\n", __func__, ggml_backend_dev_name(dev));
            ggml_backend_ptr backend(ggml_backend_dev_init(dev, nullptr));
            if (!backend) {
                PARAKEET_LOG_ERROR("%s: failed to initialize %s backend\n", __func__, ggml_backend_dev_name(dev));
                // An accelerator that does not start is left out; the remaining back ends can
                // still compute everything.
                continue;
            }
            result.push_back(std::move(backend));
        }
    }

    ggml_backend_ptr cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    if (!cpu) {
        // ggml's scheduler requires a CPU back end at the end of its list. Returning an empty list
        // also releases the GPU and accelerators started above, and tells parakeet_init_state_impl
        // to give up.
        return {};
    }
    result.push_back(std::move(cpu));
    return result;
}

// One tensor context of count tensors that live across runs.
bool parakeet_block_init(parakeet_tensor_block & block, size_t count) {
    // Room for tensor descriptors only: with no_alloc set, the data comes later from
    // parakeet_block_alloc.
    ggml_init_params params = {
        /*.mem_size   =*/ggml_tensor_overhead() * count,
        /*.mem_buffer =*/nullptr,
        /*.no_alloc   =*/true,
    };
    // Drops the block's earlier buffer and descriptors, so any tensor pointer taken from it is
    // dangling from here on. That is why parakeet_enc_state_init clears enc_out before calling
    // this.
    block = {};
    block.ctx.reset(ggml_init(params));
    return block.ctx != nullptr;
}

// Call it after every tensor of the block has been created: ggml allocates the tensors that exist
// in the context at this moment, and one added later would have no data.
bool parakeet_block_alloc(parakeet_tensor_block & block, const parakeet_state & state) {
    block.buffer.reset(ggml_backend_alloc_ctx_tensors(block.ctx.get(), state.backends[0].get()));
    return block.buffer != nullptr;
}

bool parakeet_lstm_states_init(parakeet_context & ctx, parakeet_state & state) {
    const int n_layers = ctx.model.hparams.n_pred_layers;
    const int n_pred_dim = ctx.model.hparams.n_pred_dim;

    // Two tensors per layer, hidden and cell state: a model with 2 prediction layers needs 4
    // descriptors.
    if (!parakeet_block_init(state.lstm_block, (size_t) (2 * n_layers))) {
        PARAKEET_LOG_ERROR("%s: failed to allocate memory for the lstm states context\n", __func__);
        return false;
    }

    state.lstm_state.resize(n_layers);
    for (int il = 0; il < n_layers; ++il) {
        auto & layer = state.lstm_state[il];
        layer.h_state = ggml_new_tensor_1d(state.lstm_block.ctx.get(), GGML_TYPE_F32, n_pred_dim);
        layer.c_state = ggml_new_tensor_1d(state.lstm_block.ctx.get(), GGML_TYPE_F32, n_pred_dim);
        ggml_format_name(layer.h_state, "lstm_h_%d", il);
        ggml_format_name(layer.c_state, "lstm_c_%d", il);
    }

    if (!parakeet_block_alloc(state.lstm_block, state)) {
        PARAKEET_LOG_ERROR("%s: failed to allocate memory for the lstm states\n", __func__);
        return false;
    }
    // A new buffer has undefined contents, and zero is the state of an empty token history, the
    // same that parakeet_lstm_state_zero restores.
    ggml_backend_buffer_clear(state.lstm_block.buffer.get(), 0);
    return true;
}

bool parakeet_pred_state_init(parakeet_context & ctx, parakeet_state & state) {
    if (!parakeet_block_init(state.pred_block, 1)) {
        PARAKEET_LOG_ERROR("%s: failed to allocate memory for pred tensor context\n", __func__);
        return false;
    }

    // Has a block of its own because a scheduler reuses its compute buffer from graph to graph, so
    // a result left there would not last.
    state.pred_out = ggml_new_tensor_1d(state.pred_block.ctx.get(), GGML_TYPE_F32, ctx.model.hparams.n_pred_dim);
    ggml_set_name(state.pred_out, "pred");

    if (!parakeet_block_alloc(state.pred_block, state)) {
        PARAKEET_LOG_ERROR("%s: failed to allocate memory for pred tensor\n", __func__);
        return false;
    }
    ggml_backend_buffer_clear(state.pred_block.buffer.get(), 0);
    return true;
}

double parakeet_block_meta_mib(const parakeet_tensor_block & block) {
    return ggml_get_mem_size(block.ctx.get()) / MiB;
}

double parakeet_block_data_mib(const parakeet_tensor_block & block) {
    return ggml_backend_buffer_get_size(block.buffer.get()) / MiB;
}

}  // namespace

// size_hint is the length of the source in bytes, or -1 when the caller cannot tell. The loader is
// closed on failure too, so callers must not close it again.
parakeet_context * parakeet_init_with_params_no_state_sized(parakeet_model_loader * loader,
                                                            parakeet_context_params params, int64_t size_hint) {
    // Spelled out because __func__ inside the lambda would be "operator()", while messages begin
    // with the name of the public function.
    const char * func = "parakeet_init_with_params_no_state";

    // The loader is closed once, whatever happens.
    bool closed = false;
    auto close_loader = [&]() {
        if (!closed) {
            closed = true;
            loader->close(loader->context);
        }
    };
    parakeet_context * result = parakeet_guard(func, (parakeet_context *) nullptr, [&]() -> parakeet_context * {
        ggml_time_init();

        PARAKEET_LOG_INFO("%s: use gpu    = %d\n", func, params.use_gpu);
        PARAKEET_LOG_INFO("%s: gpu_device = %d\n", func, params.gpu_device);
        PARAKEET_LOG_INFO("%s: devices    = %zu\n", func, ggml_backend_dev_count());
        PARAKEET_LOG_INFO("%s: backends   = %zu\n", func, ggml_backend_reg_count());

        // Freed through parakeet_free on any early return or exception; release() at the end hands
        // it to the caller.
        std::unique_ptr<parakeet_context, decltype(&parakeet_free)> ctx(new parakeet_context, parakeet_free);
        ctx->params = params;

        bool ok = false;
        // Caught here and not left to the guard, so that a throwing load takes the same path as
        // one that returns false: the loader is closed and the failure logged below.
        try {
            ok = parakeet_model_load(loader, *ctx, size_hint);
        } catch (const std::exception & e) {
            PARAKEET_LOG_ERROR("%s: exception during model load: %s\n", func, e.what());
            ok = false;
        } catch (...) {
            PARAKEET_LOG_ERROR("%s: unknown exception during model load\n", func);
            ok = false;
        }

        // The source is no longer needed once the load has returned, so it is closed before the
        // packing work starts.
        close_loader();

        if (!ok) {
            PARAKEET_LOG_ERROR("%s: failed to load model\n", func);
            return nullptr;
        }

        // These steps read the weights, n_fft and filters that the load filled in, so they must
        // stay behind the check of ok.
        parakeet_pack_encoder_weights(ctx->model);
        ctx->mel_cache.init(ctx->model.hparams.n_fft);
        ctx->mel_cache.set_bands(ctx->model.filters);
        PARAKEET_LOG_INFO("%s: initialized mel cache with n_fft = %d\n", func, ctx->model.hparams.n_fft);

        return ctx.release();
    });
    // Does nothing after a normal pass; it closes the loader when the guarded block was left
    // before reaching its own call, for example because the context could not be allocated.
    close_loader();
    return result;
}

parakeet_context * parakeet_init_with_params_no_state(parakeet_model_loader * loader, parakeet_context_params params) {
    return parakeet_init_with_params_no_state_sized(loader, params, -1);
}

parakeet_context * parakeet_init_from_file_with_params_no_state(const char * path_model,
                                                                parakeet_context_params params) {
    return parakeet_guard(__func__, (parakeet_context *) nullptr, [&]() -> parakeet_context * {
        const char * func = "parakeet_init_from_file_with_params_no_state";
        PARAKEET_LOG_INFO("%s: loading model from '%s'\n", func, path_model);

        // src must stay alive until the load is over: the loader is made from it and is both read
        // and closed inside the call below.
        parakeet_file_source src;
        if (!parakeet_file_open(src, path_model)) {
            PARAKEET_LOG_ERROR("%s: failed to open '%s'\n", func, path_model);
            return nullptr;
        }
        parakeet_model_loader loader = parakeet_file_loader(src);

        // Held in a handle so that the context is freed if storing the path throws.
        std::unique_ptr<parakeet_context, decltype(&parakeet_free)> ctx(
            parakeet_init_with_params_no_state_sized(&loader, params, src.size), parakeet_free);
        if (ctx) {
            ctx->path_model = path_model;
        }
        return ctx.release();
    });
}

parakeet_context * parakeet_init_from_buffer_with_params_no_state(void * buffer, size_t buffer_size,
                                                                  parakeet_context_params params) {
    parakeet_buffer_source src;
    src.data = (const uint8_t *) buffer;
    // A null buffer counts as an empty source whatever buffer_size says, so nothing is read
    // through the null pointer.
    src.size = buffer ? buffer_size : 0;
    parakeet_model_loader loader = parakeet_buffer_loader(src);

    return parakeet_init_with_params_no_state_sized(&loader, params, (int64_t) src.size);
}

parakeet_context * parakeet_init_with_params(parakeet_model_loader * loader, parakeet_context_params params) {
    return parakeet_with_default_state(parakeet_init_with_params_no_state(loader, params));
}

parakeet_context * parakeet_init_from_file_with_params(const char * path_model, parakeet_context_params params) {
    return parakeet_with_default_state(parakeet_init_from_file_with_params_no_state(path_model, params));
}

parakeet_context * parakeet_init_from_buffer_with_params(void * buffer, size_t buffer_size,
                                                         parakeet_context_params params) {
    return parakeet_with_default_state(parakeet_init_from_buffer_with_params_no_state(buffer, buffer_size, params));
}

void parakeet_free(parakeet_context * ctx) {
    if (!ctx) {
        return;
    }
    // The default state goes first, since a state must not outlive its context. It may be null,
    // after a _no_state creation or when creating the state failed. States made by the caller are
    // not known here and must already be freed.
    parakeet_free_state(ctx->state);
    delete ctx;
}

void parakeet_batch_init(parakeet_batch & batch, int32_t n_tokens) {
    batch.n_tokens = 0;
    // Keeps at least one slot, so a batch made for 0 tokens still has room for one. n_tokens
    // counts the slots in use and starts at 0.
    batch.token.assign((size_t) std::max(n_tokens, 1), 0);
}

// The pointers are borrowed from state.backends and keep its order, which is the scheduler's order
// of preference.
std::vector<ggml_backend_t> parakeet_encode_backends(const parakeet_state & state) {
    std::vector<ggml_backend_t> list;
    for (const auto & b : state.backends) {
        list.push_back(b.get());
    }
    return list;
}

// Same list with the CPU entry at the end swapped for the decoder's own: {GPU, CPU} becomes {GPU,
// backend_decode}. Thread settings made on one CPU back end therefore do not touch the other,
// while GPU and accelerators are shared.
std::vector<ggml_backend_t> parakeet_decode_backends(const parakeet_state & state) {
    std::vector<ggml_backend_t> list = parakeet_encode_backends(state);
    if (state.backend_decode && !list.empty() && ggml_backend_is_cpu(list.back())) {
        list.back() = state.backend_decode.get();
    }
    return list;
}

// Creates the scheduler and reserves its compute buffer by measuring the graph from get_graph.
// Pass the largest graph expected, so that smaller ones later fit without a new allocation. On
// failure the scheduler is null, which the other functions here test for.
bool parakeet_sched_graph_init(parakeet_sched & allocr, std::vector<ggml_backend_t> list,
                               const std::function<ggml_cgraph *()> & get_graph) {
    allocr.sched.reset(
        ggml_backend_sched_new(list.data(), nullptr, (int) list.size(), PARAKEET_MAX_NODES, false, true));
    if (!allocr.sched) {
        PARAKEET_LOG_ERROR("%s: failed to create scheduler\n", __func__);
        return false;
    }

    // Must be sized before get_graph runs, because graphs are built in this memory through
    // parakeet_graph_ctx. It holds the descriptors of PARAKEET_MAX_NODES tensors and a graph of as
    // many nodes, without gradients.
    allocr.meta.resize(ggml_tensor_overhead() * PARAKEET_MAX_NODES +
                       ggml_graph_overhead_custom(PARAKEET_MAX_NODES, false));

    ggml_cgraph * gf = get_graph();
    if (!gf || !ggml_backend_sched_reserve(allocr.sched.get(), gf)) {
        PARAKEET_LOG_ERROR("%s: failed to allocate the compute buffer\n", __func__);
        allocr.sched.reset();
        return false;
    }

    // Forgets the assignments made for the measured graph but keeps the reserved buffer for the
    // graphs to come.
    ggml_backend_sched_reset(allocr.sched.get());
    return true;
}

size_t parakeet_sched_size(const parakeet_sched & allocr) {
    size_t size = 0;
    ggml_backend_sched_t sched = allocr.sched.get();
    if (!sched) {
        return size;
    }
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
        size += ggml_backend_sched_get_buffer_size(sched, ggml_backend_sched_get_backend(sched, i));
    }
    return size;
}

// The context borrows meta as its memory, so freeing it leaves the graph's descriptors readable.
// The next context on the same scheduler starts again at the beginning of meta and overwrites the
// previous graph.
ggml_context_ptr parakeet_graph_ctx(parakeet_sched & sched) {
    ggml_init_params params = {
        /*.mem_size   =*/sched.meta.size(),
        /*.mem_buffer =*/sched.meta.data(),
        /*.no_alloc   =*/true,
    };
    return ggml_context_ptr(ggml_init(params));
}

bool parakeet_graph_compute(ggml_backend_sched_t sched, ggml_cgraph * graph, int n_threads, bool sched_reset) {
    for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;

        // Looked up by name because the setter is an optional entry of each back end's registry;
        // one without it is skipped. The count given here replaces any set earlier on that back
        // end, including the single thread that parakeet_init_state_impl gives the decoder.
        auto * fn_set_n_threads =
            reg ? (ggml_backend_set_n_threads_t) ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads")
                : nullptr;
        if (fn_set_n_threads) {
            fn_set_n_threads(backend, n_threads);
        }
    }

    const bool ok = ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS;

    // A failed computation resets the scheduler in any case, so the next graph starts afresh.
    // After a success with sched_reset off the graph stays allocated; the caller must then reset
    // before it schedules a different graph.
    if (!ok || sched_reset) {
        ggml_backend_sched_reset(sched);
    }
    return ok;
}

// With 16 hardware threads and a process bound to 4 CPUs, a request for 8 gives 4 and a request
// for 0 gives 1.
int parakeet_clamp_threads(int n_threads) {
    int n_max = (int) std::thread::hardware_concurrency();
#ifdef __linux__
    // The affinity mask replaces the hardware count when it can be read, since threads beyond the
    // allowed CPUs would only compete with each other.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        n_max = CPU_COUNT(&set);
    }
#endif
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound; the
    // upper one is ggml's own limit.
    n_max = std::clamp(n_max, 1, GGML_MAX_N_THREADS);
    return std::clamp(n_threads, 1, n_max);
}

void parakeet_state_reset_scheds(parakeet_state & state) {
    for (parakeet_sched * s : {&state.sched_encode, &state.sched_decode}) {
        if (s->sched) {
            ggml_backend_sched_reset(s->sched.get());
        }
    }
}

// Runs work(0) to work(n - 1), for n of at least 1, and returns when all are done. Index 0 runs on
// the calling thread, so n = 4 starts three threads.
void parakeet_parallel(int n, const std::function<void(int)> & work) {
    // One slot per index: each call writes only its own, so no lock is needed, and an exception
    // never leaves a thread, which would end the process.
    std::vector<std::exception_ptr> errors((size_t) std::max(n, 0));
    auto run = [&](int i) {
        try {
            work(i);
        } catch (...) {
            errors[(size_t) i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::vector<int> here;
    for (int i = 1; i < n; ++i) {
        // An index whose thread cannot be started is kept for the calling thread, and if even
        // noting it fails it runs at once. No index is lost when threads or memory run out; the
        // work only takes longer.
        try {
            threads.emplace_back(run, i);
        } catch (...) {
            try {
                here.push_back(i);
            } catch (...) {
                run(i);
            }
        }
    }
    run(0);
    for (int i : here) {
        run(i);
    }
    // All threads are joined before anything is rethrown: they use locals of this function, and
    // destroying a joinable thread terminates the process.
    for (auto & t : threads) {
        t.join();
    }
    // Only the failure with the lowest index is reported; later ones are dropped.
    for (const auto & e : errors) {
        if (e) {
            std::rethrow_exception(e);
        }
    }
}

// Assumes that n threads and k others share n cores evenly, so each runs n / (n + k) of the time.
// Solved for k, that is n x missed / (n - missed). Four threads that each ran 0.8 missed 0.8 in
// total: 4 x 0.8 / 3.2 = 1 core.
int parakeet_shared_cores(const std::vector<double> & ran) {
    const double n = (double) ran.size();
    double missed = 0.0;
    for (double r : ran) {
        missed += 1.0 - std::clamp(r, 0.0, 1.0);
    }
    // With almost no running time the quotient grows without bound, so all cores count as wanted
    // elsewhere. Two threads at 0.2 ran 0.4 in total and give 2. An empty list also ends here,
    // with 0, before any division.
    if (n - missed < 0.5) {
        return (int) ran.size();
    }
    const double k = n * missed / (n - missed);
    // The estimate can exceed the threads measured: four at 0.4 give 4 x 2.4 / 1.6 = 6, which is
    // cut to 4.
    return std::clamp((int) std::lround(k), 0, (int) ran.size());
}

// Every graph of a run is small next to the cost of starting and joining its threads, so the threads
// stay with the state; a run that asks for another count gets a pool of that size.
void parakeet_state_use_threads(parakeet_state & state, int n_threads) {
    // Clamped before the comparison, so that two requests above the limit share one pool instead
    // of rebuilding it.
    n_threads = parakeet_clamp_threads(n_threads);
    if (state.threadpool && state.n_threadpool_threads == n_threads) {
        return;
    }
    if (state.backends.empty() || !ggml_backend_is_cpu(state.backends.back().get())) {
        return;
    }
    ggml_backend_t cpu = state.backends.back().get();
    // The back end must let go of the old pool before it is freed, or it would keep a dangling
    // pointer.
    ggml_backend_cpu_set_threadpool(cpu, nullptr);
    state.threadpool.reset();
    state.n_threadpool_threads = 0;

    // Asleep until the first graph wakes it. Between graphs the workers sleep at once instead of
    // polling: the next graph is a whole run away, and polling takes the core from other programs.
    ggml_threadpool_params tpp = ggml_threadpool_params_default(n_threads);
    tpp.paused = true;
    tpp.poll = 0;
    state.threadpool.reset(ggml_threadpool_new(&tpp));
    // If no pool could be made, the back end stays without one and ggml starts threads for each
    // graph. The count stays 0, and the next call tries again.
    if (state.threadpool) {
        state.n_threadpool_threads = n_threads;
        ggml_backend_cpu_set_threadpool(cpu, state.threadpool.get());
    }
}

// Puts the workers to sleep however the scope is left, by return or by exception. Nothing has to
// wake them: ggml resumes a paused pool when it is given a graph.
parakeet_threads_scope::~parakeet_threads_scope() {
    if (state.threadpool) {
        ggml_threadpool_pause(state.threadpool.get());
    }
}

// Applies only to a model without buffers of its own; weights that live in model buffers must keep
// their pointers. ggml's allocators take a tensor with data as already placed, so clearing both
// fields makes the next graph place it anew.
void parakeet_unset_scratch_weights(parakeet_context & ctx) {
    if (!ctx.model.buffers.empty()) {
        return;
    }
    for (auto & kv : ctx.model.tensors) {
        kv.second->buffer = nullptr;
        kv.second->data = nullptr;
    }
}

bool parakeet_enc_state_init(parakeet_context & ctx, parakeet_state & state, int64_t n_enc_frames) {
    // enc_out is set again only once its storage exists, so a non-null enc_out always has data
    // behind it, also after a failed call.
    state.enc_out = nullptr;
    if (!parakeet_block_init(state.enc_out_block, 1)) {
        PARAKEET_LOG_ERROR("%s: failed to allocate memory for enc_out tensor context\n", __func__);
        return false;
    }

    // A count of 0 still gets one frame, which avoids a tensor without elements.
    ggml_tensor * enc_out = ggml_new_tensor_2d(state.enc_out_block.ctx.get(), GGML_TYPE_F32,
                                               ctx.model.hparams.n_audio_state, std::max<int64_t>(n_enc_frames, 1));
    ggml_set_name(enc_out, "enc_out");

    if (!parakeet_block_alloc(state.enc_out_block, state)) {
        PARAKEET_LOG_ERROR("%s: failed to allocate memory for enc_out tensor\n", __func__);
        state.enc_out_block = {};
        return false;
    }
    state.enc_out = enc_out;
    return true;
}

// Clears hidden and cell states of all layers at once, since they share one buffer. Does nothing
// before that buffer is allocated.
void parakeet_lstm_state_zero(parakeet_state & state) {
    if (state.lstm_block.buffer) {
        ggml_backend_buffer_clear(state.lstm_block.buffer.get(), 0);
    }
}

namespace {

parakeet_state * parakeet_init_state_impl(parakeet_context * ctx) {
    const char * func = "parakeet_init_state";
    parakeet_log_route_ggml();

    std::unique_ptr<parakeet_state> state(new parakeet_state);
    state->backends = parakeet_backend_init(ctx->params);
    // Tried only when the other back ends started, so the single check below covers both failures.
    if (!state->backends.empty()) {
        state->backend_decode.reset(ggml_backend_cpu_init());
    }
    if (!state->backend_decode) {
        PARAKEET_LOG_ERROR("%s: failed to initialize CPU backend\n", func);
        return nullptr;
    }
    ggml_backend_cpu_set_n_threads(state->backend_decode.get(), 1);
    // Makes the pool for the default thread count now, so a run with default parameters finds it
    // ready.
    parakeet_state_use_threads(*state, parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY).n_threads);

    const auto & hparams = ctx->model.hparams;
    const int n_audio_ctx = hparams.n_audio_ctx;

    // Reserves capacity only; the vector stays empty. A negative n_vocab would turn into a huge
    // size in the cast, hence the max.
    state->logits.reserve((size_t) n_audio_ctx * (size_t) std::max(ctx->vocab.n_vocab, 0));
    parakeet_batch_init(state->batch, n_audio_ctx);

    if (!parakeet_enc_state_init(*ctx, *state, parakeet_encoder_frames(n_audio_ctx))) {
        PARAKEET_LOG_ERROR("%s: parakeet_enc_state_init() failed\n", func);
        return nullptr;
    }
    PARAKEET_LOG_INFO("%s: enc_out state: %7.2f MB (meta) + %7.2f MB (data)\n", func,
                      parakeet_block_meta_mib(state->enc_out_block), parakeet_block_data_mib(state->enc_out_block));

    if (!parakeet_ensure_encode_sched(*ctx, *state, n_audio_ctx)) {
        PARAKEET_LOG_ERROR("%s: failed to init encode allocator\n", func);
        return nullptr;
    }

    // The LSTM tensors and pred_out come before the decoder's scheduler, whose prediction graph is
    // built from this state.
    if (!parakeet_lstm_states_init(*ctx, *state)) {
        PARAKEET_LOG_ERROR("%s: parakeet_lstm_states_init () failed\n", func);
        return nullptr;
    }
    PARAKEET_LOG_INFO("%s: lstm state: %7.2f MB (meta) + %7.2f MB (data)\n", func,
                      parakeet_block_meta_mib(state->lstm_block), parakeet_block_data_mib(state->lstm_block));

    if (!parakeet_pred_state_init(*ctx, *state)) {
        PARAKEET_LOG_ERROR("%s: parakeet_pred_state_init() failed\n", func);
        return nullptr;
    }
    PARAKEET_LOG_INFO("%s: pred state: %7.2f MB (meta) + %7.2f MB (data)\n", func,
                      parakeet_block_meta_mib(state->pred_block), parakeet_block_data_mib(state->pred_block));

    PARAKEET_LOG_INFO("%s: compute buffer (encode) = %7.2f MB\n", func, parakeet_sched_size(state->sched_encode) / MiB);

    // Set only for the measurement: the graph is built as for a batch of n_audio_ctx tokens, the
    // capacity given above. The count goes back to 0 before the result is checked, so the batch
    // ends up empty either way.
    state->batch.n_tokens = n_audio_ctx;
    const bool decode_ok = parakeet_sched_graph_init(state->sched_decode, parakeet_decode_backends(*state), [&]() {
        return parakeet_build_graph_prediction(*ctx, *state, state->batch);
    });
    state->batch.n_tokens = 0;
    if (!decode_ok) {
        PARAKEET_LOG_ERROR("%s: failed to init decoder allocator\n", func);
        return nullptr;
    }
    PARAKEET_LOG_INFO("%s: compute buffer (decode) = %7.2f MB\n", func, parakeet_sched_size(state->sched_decode) / MiB);

    return state.release();
}

}  // namespace

parakeet_state * parakeet_init_state(parakeet_context * ctx) {
    return parakeet_guard(__func__, (parakeet_state *) nullptr, [=]() { return parakeet_init_state_impl(ctx); });
}

// delete accepts null, which lets parakeet_free pass on the state of a context that has none.
void parakeet_free_state(parakeet_state * state) {
    delete state;
}
