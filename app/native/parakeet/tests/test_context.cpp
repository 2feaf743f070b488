// Parameters, logging, the context and the state: creation, queries, timings and release.
#include "support.h"

#include <sched.h>

#include <algorithm>

namespace {

// Pins down what a caller gets from the engine before and after a model is loaded: default values,
// release functions that accept null, the text of version and log messages, and the sizes of a new
// state. The tests that load put a scoped_log in place first, so the messages of loading can be
// searched and shown on failure. CPU affinity outlives a test, so the one that narrows it puts it
// back before it checks the result.
TEST(ParakeetParams, Defaults) {
    const parakeet_context_params c = parakeet_context_default_params();
    EXPECT_TRUE(c.use_gpu);
    EXPECT_EQ(c.gpu_device, 0);

    const parakeet_full_params f = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
    EXPECT_EQ(f.strategy, 0);
    // The CPUs this process may run on, not the machine's.
    EXPECT_EQ(f.n_threads, std::min(4, CPU_COUNT(&cpus)));
    EXPECT_TRUE(f.reset_state);
    EXPECT_EQ(f.n_chunk_frames, 0);
    EXPECT_EQ(f.new_segment_callback, nullptr);
    EXPECT_EQ(f.token_callback, nullptr);
    EXPECT_EQ(f.progress_callback, nullptr);
    EXPECT_EQ(f.encoder_begin_callback, nullptr);
    EXPECT_EQ(f.abort_callback, nullptr);

    // The by_ref forms return a pointer that the caller releases, each with its own free function.
    parakeet_context_params * cr = parakeet_context_default_params_by_ref();
    EXPECT_TRUE(cr->use_gpu);
    parakeet_free_context_params(cr);
    parakeet_full_params * fr = parakeet_full_default_params_by_ref(PARAKEET_SAMPLING_GREEDY);
    EXPECT_TRUE(fr->reset_state);
    parakeet_free_params(fr);

    // With a single CPU allowed the default must drop to min(4, 1) = 1, which shows that the
    // affinity mask is read at the call and not once at the start.
    const cpu_set_t one = first_cpu_of(cpus);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const int pinned = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY).n_threads;
    ASSERT_EQ(sched_setaffinity(0, sizeof(cpus), &cpus), 0);
    EXPECT_EQ(pinned, 1);
}

TEST(ParakeetLifecycle, FreeNullIsIgnored) {
    parakeet_free(nullptr);
    parakeet_free_state(nullptr);
    parakeet_free_params(nullptr);
    parakeet_free_context_params(nullptr);
}

TEST(ParakeetLifecycle, VersionAndSystemInfo) {
    EXPECT_STREQ(parakeet_version(), "1.9.1");
    const std::string info = parakeet_print_system_info();
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(info.rfind("PARAKEET : ", 0), 0u);
    EXPECT_NE(info.find("CPU : "), std::string::npos);
}

TEST(ParakeetLogging, CallbackGetsPrefixedMessagesAndGgmlIsRouted) {
    scoped_log log;
    ggml_log_callback cb = nullptr;
    void * ud = nullptr;
    ggml_log_get(&cb, &ud);
    EXPECT_EQ(cb, &capture_log);
    EXPECT_EQ(ud, &log.cap);

    // The message is 3 + 3000 + 1 = 3004 characters long and must arrive whole in a single
    // callback call, hence one level.
    const std::string long_text(3000, 'x');
    parakeet_log_internal(GGML_LOG_LEVEL_WARN, "%s: %s\n", "f", long_text.c_str());
    EXPECT_EQ(log.cap.text, "f: " + long_text + "\n");
    ASSERT_EQ(log.cap.levels.size(), 1u);
    EXPECT_EQ(log.cap.levels[0], GGML_LOG_LEVEL_WARN);

    parakeet_context * ctx = parakeet_init_from_file_with_params_no_state("/nonexistent/model.bin", cpu_params());
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(log.has("parakeet_init_from_file_with_params_no_state: failed to open '/nonexistent/model.bin'\n"));
}

TEST(ParakeetState, CreateQueryAndFree) {
    scoped_log log;
    parakeet_context * ctx = parakeet_init_from_file_with_params(fixture("good.bin").c_str(), cpu_params());
    ASSERT_NE(ctx, nullptr) << log.cap.text;
    ASSERT_NE(ctx->state, nullptr);
    EXPECT_TRUE(log.has("parakeet_init_state: enc_out state: "));
    EXPECT_TRUE(log.has("parakeet_init_state: lstm state: "));
    EXPECT_TRUE(log.has("parakeet_init_state: pred state: "));
    EXPECT_TRUE(log.has("parakeet_init_state: compute buffer (encode) = "));
    EXPECT_TRUE(log.has("parakeet_init_state: compute buffer (decode) = "));

    const parakeet_state & s = *ctx->state;
    EXPECT_EQ(s.backends.size(), 1u);
    EXPECT_EQ(ggml_backend_dev_type(ggml_backend_get_device(s.backends.back().get())), GGML_BACKEND_DEVICE_TYPE_CPU);
    // The encoder output has 16 values for each of 32 frames: the model's 256 mel frames divided
    // by the subsampling of 8.
    EXPECT_EQ(s.enc_out->ne[0], 16);
    EXPECT_EQ(s.enc_out->ne[1], 32);
    EXPECT_EQ(s.pred_out->ne[0], 8);
    ASSERT_EQ(s.lstm_state.size(), 1u);
    // Filled with ones first, so that zeros after the read prove that the state was cleared and
    // not that the read did nothing.
    std::vector<float> h(8, 1.0f);
    ggml_backend_tensor_get(s.lstm_state[0].h_state, h.data(), 0, h.size() * sizeof(float));
    EXPECT_EQ(h, std::vector<float>(8, 0.0f));
    EXPECT_EQ(s.batch.token.size(), 256u);
    EXPECT_GE(s.logits.capacity(), (size_t) 256 * 40);
    EXPECT_EQ(s.n_mel_frames_sched, 256);

    parakeet_timings * t = parakeet_get_timings(ctx);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->encode_ms, 0.0f);
    // The caller owns the timings record and deletes it.
    delete t;
    parakeet_reset_timings(ctx);
    parakeet_print_timings(ctx);
    EXPECT_TRUE(log.has("parakeet_print_timings:     load time = "));
    EXPECT_FALSE(log.has("fallbacks"));  // greedy TDT decoding has none to count
    EXPECT_TRUE(log.has("parakeet_print_timings:    total time = "));

    // A second state on the same context is released separately from ctx->state, before the
    // context it was made from.
    parakeet_state * extra = parakeet_init_state(ctx);
    ASSERT_NE(extra, nullptr);
    parakeet_free_state(extra);
    parakeet_free(ctx);
}

}  // namespace
