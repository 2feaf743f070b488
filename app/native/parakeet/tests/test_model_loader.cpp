// Model files through every reader: what loads, what is refused and with which message.
#include "support.h"

#include <cstring>
#include <functional>

namespace {

// Feeds the fixtures to the loader as a file, as a buffer and through a caller's own reader, and
// checks the loaded context or the logged reason for refusal. The same bytes should give the same
// outcome by each route, so several tests loop over the routes. failure_cases pairs broken files
// with expected text, and load_stream supplies a reader that cannot tell its size. A scoped_log
// must exist before the load, as its messages are what tells one failure from another once the
// context is null.
TEST(ParakeetLoader, GoodModelFromFileAndBuffer) {
    std::vector<uint8_t> data = read_file(fixture("good.bin"));
    for (int from_buffer = 0; from_buffer < 2; ++from_buffer) {
        scoped_log log;
        parakeet_context * ctx = from_buffer ? load_buffer(data) : load_file("good.bin");
        ASSERT_NE(ctx, nullptr) << log.cap.text;
        const parakeet_hparams & hp = ctx->model.hparams;
        EXPECT_EQ(parakeet_model_n_vocab(ctx), 40);
        EXPECT_EQ(parakeet_model_n_audio_ctx(ctx), 256);
        EXPECT_EQ(parakeet_model_n_audio_state(ctx), 16);
        EXPECT_EQ(parakeet_model_n_audio_head(ctx), 2);
        EXPECT_EQ(parakeet_model_n_audio_layer(ctx), 2);
        EXPECT_EQ(parakeet_model_n_mels(ctx), 16);
        EXPECT_EQ(parakeet_model_ftype(ctx), 0);
        EXPECT_EQ(parakeet_n_audio_ctx(ctx), 256);
        EXPECT_EQ(parakeet_n_vocab(ctx), 40);
        EXPECT_FLOAT_EQ(hp.eps, 1e-5f);
        EXPECT_EQ(hp.arch, 1);
        EXPECT_EQ(ctx->wtype, GGML_TYPE_F32);
        // The total is 19 fixed tensors, 29 for each of 2 encoder layers and 3 for the single
        // prediction layer: 19 + 58 + 3 = 80. The map must hold just as many, so no tensor in it
        // was left without data.
        EXPECT_EQ(ctx->model.n_loaded, 19 + 29 * 2 + 3 * 1);
        EXPECT_EQ(ctx->model.tensors.size(), (size_t) ctx->model.n_loaded);
        EXPECT_EQ(ctx->window.size(), 400u);
        EXPECT_EQ(ctx->model.filters.n_mel, 16);
        // A transform of 512 points on real input has 512 / 2 + 1 = 257 bins.
        EXPECT_EQ(ctx->model.filters.n_bins, 257);
        EXPECT_EQ(ctx->model.tdt_durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(ctx->mel_cache.n_fft, 512);
        EXPECT_EQ(ctx->path_model.empty(), (bool) from_buffer);
        EXPECT_GT(ctx->t_load_us, 0);

        EXPECT_TRUE(log.has("parakeet_model_load: loading model\n"));
        EXPECT_TRUE(log.has("parakeet_model_load: arch                   = Parakeet TDT\n"));
        EXPECT_TRUE(log.has("parakeet_model_load: n_max_tokens           = 10\n"));
        EXPECT_TRUE(log.has("parakeet_model_load: loaded window function with 400 samples\n"));
        EXPECT_TRUE(log.has("parakeet_model_load: loaded tdt_durations: [0 1 2 3 4 ]\n"));
        EXPECT_TRUE(log.has("parakeet_model_load: loaded vocab with 40 tokens (blank_id=40, unk=0, bos=0, eos=0)\n"));
        EXPECT_TRUE(log.has("parakeet_init_with_params_no_state: initialized mel cache with n_fft = 512\n"));

        // The map is keyed by the name in the file, while ggml carries a short name of its own;
        // both lead to the same tensor as the layer's field.
        ggml_tensor * t = ctx->model.tensors.at("encoder.layers.1.feed_forward1.linear1.weight");
        EXPECT_EQ(t, ctx->model.layers_encoder[1].ff1_linear1_w);
        EXPECT_STREQ(ggml_get_name(t), "enc_1_ff1_linear1_w");
        EXPECT_STREQ(ggml_get_name(ctx->model.tensors.at("decoder.prediction.dec_rnn.lstm.weight_ih_l0")),
                     "pred_0_ih_w");
        EXPECT_STREQ(ggml_get_name(ctx->model.joint_net_w), "net_w");
        // One row of the bias per attention head: a state of 16 values over 2 heads gives 8 by 2.
        EXPECT_EQ(ctx->model.layers_encoder[0].attn_pos_bias_u->ne[0], 8);
        EXPECT_EQ(ctx->model.layers_encoder[0].attn_pos_bias_u->ne[1], 2);

        // Data lands in the tensors unchanged; without a GPU the f32 weights sit in the CPU buffer.
        const std::vector<uint8_t> bias = read_file(fixture("good_joint_net_bias.f32"));
        ASSERT_EQ(bias.size(), ggml_nbytes(ctx->model.joint_net_b));
        EXPECT_EQ(memcmp(bias.data(), ctx->model.joint_net_b->data, bias.size()), 0);
        for (const auto & kv : ctx->model.tensors) {
            EXPECT_EQ(ggml_backend_buffer_get_type(kv.second->buffer), ggml_backend_cpu_buffer_type()) << kv.first;
        }

        // This context was made without a state, and without one there are no timings to return.
        EXPECT_EQ(parakeet_get_timings(ctx), nullptr);
        parakeet_free(ctx);
    }
}

TEST(ParakeetLoader, WeightTypes) {
    // wtype is expected of the context and of joint_enc_w, qtype of weights whose rows may be too
    // short for the blocks of a quantized format.
    struct ftype_case {
        const char * file;
        int ftype;
        ggml_type wtype;
        ggml_type qtype;
    };
    const ftype_case cases[] = {
        {"f16.bin", 1, GGML_TYPE_F16, GGML_TYPE_F16},
        {"ftype1001.bin", 1001, GGML_TYPE_F16, GGML_TYPE_F16},
        // q8_0 blocks of 32 do not divide n_pred_dim 8: the prediction weights stay f32.
        {"q8.bin", 7, GGML_TYPE_Q8_0, GGML_TYPE_F32},
    };
    for (const auto & c : cases) {
        scoped_log log;
        parakeet_context * ctx = load_file(c.file);
        ASSERT_NE(ctx, nullptr) << c.file << log.cap.text;
        EXPECT_EQ(parakeet_model_ftype(ctx), c.ftype);
        EXPECT_EQ(ctx->wtype, c.wtype);
        EXPECT_EQ(ctx->model.joint_enc_w->type, c.wtype);
        EXPECT_EQ(ctx->model.joint_net_w->type, c.qtype);
        EXPECT_EQ(ctx->model.pred_embed_w->type, c.qtype);
        EXPECT_EQ(ctx->model.joint_net_b->type, GGML_TYPE_F32);
        // The file's number packs two values: 1001 is 1 * 1000 + 1, logged as qntvr 1 and ftype 1,
        // while parakeet_model_ftype still returns 1001.
        if (c.ftype == 1001) {
            EXPECT_TRUE(log.has("parakeet_model_load: ftype                  = 1\n"));
            EXPECT_TRUE(log.has("parakeet_model_load: qntvr                  = 1\n"));
        }
        parakeet_free(ctx);
    }
}

TEST(ParakeetLoader, SpecialIds) {
    // In each case blank equals n_vocab, one past the last piece. It has no piece in the
    // vocabulary, so its text is the fixed "[BLANK]".
    struct ids_case {
        const char * file;
        int n_vocab, blank, unk, bos, eos;
    };
    const ids_case cases[] = {
        {"vocab1024.bin", 1024, 1024, 0, 0, 0},
        {"vocab_nounk.bin", 40, 40, 0, 5, 6},
        {"vocab_both.bin", 40, 40, 0, 7, 8},
    };
    for (const auto & c : cases) {
        scoped_log log;
        parakeet_context * ctx = load_file(c.file);
        ASSERT_NE(ctx, nullptr) << c.file << log.cap.text;
        EXPECT_EQ(parakeet_n_vocab(ctx), c.n_vocab);
        EXPECT_EQ(parakeet_token_blank(ctx), c.blank);
        EXPECT_EQ(parakeet_token_unk(ctx), c.unk);
        EXPECT_EQ(parakeet_token_bos(ctx), c.bos);
        EXPECT_EQ(ctx->vocab.token_eos, c.eos);
        EXPECT_STREQ(parakeet_token_to_str(ctx, c.blank), "[BLANK]");
        parakeet_free(ctx);
    }
}

TEST(ParakeetLoader, OddButUsableFilesWarnAndLoad) {
    struct warn_case {
        const char * file;
        const char * warning;
        // What must still hold after the warning; it is called on the loaded context before that
        // is freed.
        std::function<void(parakeet_context *)> check;
    };
    const warn_case cases[] = {
        {"nonstd_vocab.bin",
         "parakeet_validate_hparams: non-standard Parakeet metadata: n_vocab = 1025, expected 8192\n. Transcription "
         "will be affected. ",
         [](parakeet_context * ctx) { EXPECT_EQ(parakeet_token_blank(ctx), 1025); }},
        {"vocab_empty_piece.bin", "parakeet_model_load: warning: empty-string token in vocab, i = 3\n",
         [](parakeet_context * ctx) { EXPECT_STREQ(parakeet_token_to_str(ctx, 3), ""); }},
    };
    for (const auto & c : cases) {
        // The expectations inside check do not name the file, so the trace adds it to their
        // failures.
        SCOPED_TRACE(c.file);
        scoped_log log;
        parakeet_context * ctx = load_file(c.file);
        ASSERT_NE(ctx, nullptr) << log.cap.text;
        EXPECT_TRUE(log.has(c.warning));
        c.check(ctx);
        parakeet_free(ctx);
    }
}

TEST(ParakeetLoader, FilesWithoutTensorRecordsLoadEmpty) {
    for (const char * name : {"no_tensors.bin", "max_no_tensors.bin"}) {
        std::vector<uint8_t> data = read_file(fixture(name));
        for (int from_buffer = 0; from_buffer < 2; ++from_buffer) {
            scoped_log log;
            parakeet_context * ctx = from_buffer ? load_buffer(data) : load_file(name);
            ASSERT_NE(ctx, nullptr) << name << log.cap.text;
            EXPECT_TRUE(log.has(
                "parakeet_model_load: WARN no tensors loaded from model file - assuming empty model for testing\n"));
            EXPECT_EQ(ctx->model.n_loaded, 0);
            // Known to hold no data, the file gets no weight memory.
            EXPECT_TRUE(ctx->model.buffers.empty());
            EXPECT_EQ(ctx->model.joint_net_b->data, nullptr);
            parakeet_free(ctx);
        }
    }
}

// 721 fits the sum used for good.bin with 24 encoder layers and 2 prediction layers: 19 + 29 * 24
// + 3 * 2 = 721.
TEST(ParakeetLoader, StandardTensorCount) {
    scoped_log log;
    parakeet_context * ctx = load_file("std_count.bin");
    ASSERT_NE(ctx, nullptr) << log.cap.text;
    EXPECT_EQ(ctx->model.n_loaded, 721);
    parakeet_free(ctx);
}

// message is searched for inside the whole log, so an entry may give just the start of a text:
// those that end in "bytes left for " leave the rest open.
struct failure_case {
    std::string file;
    std::string message;
};

// Builds the list in two parts: files broken in one particular way, then three files for each
// hyper-parameter. Some cases sit right on the edge of a rule: a window of 513 samples against
// n_fft = 512, or a duration of 2147483648, one more than a signed 32-bit integer holds. The texts
// are matched literally, so a change of wording in the loader must be made here too.
std::vector<failure_case> failure_cases() {
    std::vector<failure_case> cases = {
        {"bad_magic.bin", "parakeet_model_load: invalid model data (bad magic)\n"},
        {"bad_ftype.bin", "parakeet_model_load: invalid model (bad ftype value 5)\n"},
        {"bad_ftype1004.bin", "parakeet_model_load: invalid model (bad ftype value 4)\n"},
        {"bad_ftype_negative.bin", "parakeet_model_load: invalid model (bad ftype value -3)\n"},
        {"unknown_tensor.bin", "parakeet_model_load: unknown tensor 'encoder.bogus.weight' in model file\n"},
        {"wrong_size.bin", "parakeet_model_load: tensor 'joint.pred.bias' has wrong size in model file\n"
                           "parakeet_model_load: shape: [9, 1, 1], expected: [8, 1, 1]\n"},
        {"wrong_shape.bin", "parakeet_model_load: tensor 'joint.enc.weight' has wrong shape in model file: got [16, 8, "
                            "1, 1], expected [8, 16, 1, 1]\n"},
        {"wrong_type.bin",
         "parakeet_model_load: tensor 'joint.enc.weight' has wrong size in model file: got 256, expected 512\n"},
        {"unknown_type.bin", "parakeet_model_load: tensor 'joint.enc.weight' has unknown type 77 in model file\n"},
        {"missing_tensor.bin",
         "parakeet_model_load: ERROR not all tensors loaded from model file - expected 721, got 720\n"},
        {"duplicate_tensor.bin", "parakeet_model_load: tensor 'joint.enc.bias' appears twice in model file\n"},
        {"dims5.bin", "parakeet_model_load: tensor record with 5 dimensions in model file (at most 4)\n"},
        {"truncated_data.bin",
         "parakeet_model_load: model file ends inside the data of tensor 'joint.joint_net.2.bias'\n"},
        {"truncated_header.bin", "parakeet_validate_hparams: missing Parakeet metadata: n_fft\n"},
        {"truncated_filters.bin", "parakeet_model_load: model file ends inside the mel filter bank\n"},
        {"truncated_window.bin", "parakeet_model_load: model file ends inside the window function\n"},
        {"truncated_durations.bin", "parakeet_model_load: model file ends inside the tdt durations\n"},
        {"truncated_vocab.bin", "parakeet_model_load: model file ends inside the vocabulary (piece 2)\n"},
        {"truncated_record.bin", "parakeet_model_load: model file too short: 6 bytes left for "},
        {"truncated_name.bin", "parakeet_model_load: model file too short: 25 bytes left for "},
        {"subsampling4.bin", "parakeet_validate_hparams: unsupported Parakeet metadata: subsampling_factor = 4, the "
                             "encoder subsamples by 8\n"},
        {"mels12.bin",
         "parakeet_validate_hparams: unsupported Parakeet metadata: n_mels = 12, expected a multiple of 8\n"},
        {"kernel4.bin",
         "parakeet_validate_hparams: unsupported Parakeet metadata: n_conv_kernel = 4, expected an odd kernel size\n"},
        {"state_odd.bin", "parakeet_validate_hparams: unsupported Parakeet metadata: n_audio_state = 15, expected an "
                          "even multiple of n_audio_head = 5\n"},
        {"state_heads.bin", "parakeet_validate_hparams: unsupported Parakeet metadata: n_audio_state = 18, expected an "
                            "even multiple of n_audio_head = 4\n"},
        {"filters_nmel.bin", "parakeet_model_load: mel filter bank has 8 bands, expected n_mels = 16\n"},
        {"filters_bins.bin", "parakeet_model_load: mel filter bank has 300 bins, expected 1 to 257\n"},
        {"window_long.bin", "parakeet_model_load: window function of 513 samples does not fit n_fft = 512\n"},
        {"duration_big.bin", "parakeet_model_load: tdt duration 3 = 2147483648 does not fit a signed 32-bit integer\n"},
        {"vocab_count.bin", "parakeet_model_load: vocabulary has 39 pieces, expected n_vocab = 40\n"},
        {"q8_rows.bin", "parakeet_model_load: invalid model (ftype 7 needs weight rows of a multiple of 32 values)\n"},
        {"hostile_name.bin", "parakeet_model_load: model file too short: 19 bytes left for "},
        {"hostile_piece.bin", "parakeet_model_load: model file ends inside the vocabulary (piece 0)\n"},
    };

    struct key_case {
        const char * name;
        int max;
    };
    const key_case keys[] = {
        {"n_vocab", 8192},      {"n_audio_ctx", 5000},     {"n_audio_state", 1024},
        {"n_audio_head", 8},    {"n_audio_layer", 24},     {"n_mels", 128},
        {"n_fft", 512},         {"subsampling_factor", 8}, {"n_subsampling_channels", 256},
        {"n_conv_kernel", 9},   {"n_pred_dim", 640},       {"n_pred_layers", 2},
        {"n_tdt_durations", 5}, {"n_max_tokens", 10},
    };
    // Each key yields a file without it, one with 0 and one with max + 1. For n_mels the last is
    // large_n_mels.bin with 129, refused with "expected > 0 and <= 128". The 14 keys make 42
    // cases.
    for (const auto & k : keys) {
        const std::string name = k.name;
        cases.push_back(
            {"missing_" + name + ".bin", "parakeet_validate_hparams: missing Parakeet metadata: " + name + "\n"});
        cases.push_back({"zero_" + name + ".bin", "parakeet_validate_hparams: invalid Parakeet metadata: " + name +
                                                      " = 0, expected > 0 and <= " + std::to_string(k.max) +
                                                      "\n. Unsafe parameter loaded. "});
        cases.push_back({"large_" + name + ".bin", "parakeet_validate_hparams: invalid Parakeet metadata: " + name +
                                                       " = " + std::to_string(k.max + 1) + ", expected > 0 and <= " +
                                                       std::to_string(k.max) + "\n. Unsafe parameter loaded. "});
    }
    return cases;
}

// A caller's own reader over a buffer: it does not tell the loader how much it holds. With
// full_reads it behaves like a reader over a C++ stream that reports every read as complete and
// only says it is at the end once a read has run past it.

struct stream_reader {
    // Borrowed from the caller, so the vector must outlive the load.
    const std::vector<uint8_t> * data;
    bool full_reads = false;
    size_t offset = 0;
    // Set by the first read that asks for more than is left; a read that ends exactly at the last
    // byte does not set it.
    bool ran_out = false;
    bool closed = false;
};

// Loads data through three callbacks and reports in closed whether the loader called close. The
// reader is a static object shared by the calls, so two loads must not overlap.
parakeet_context * load_stream(std::vector<uint8_t> & data, bool * closed, bool full_reads = false) {
    static stream_reader r;
    // Assigning a new value puts offset, ran_out and closed back to their defaults, so nothing
    // carries over from the load before.
    r = stream_reader{&data, full_reads};
    parakeet_model_loader loader = {};
    loader.context = &r;
    loader.read = [](void * ctx, void * out, size_t n) -> size_t {
        auto * s = (stream_reader *) ctx;
        // k never goes past the end: with 10 bytes left and n = 16, 10 are copied and ran_out is
        // set. The return value is then 10, or 16 with full_reads, where the last 6 bytes of out
        // stay as they were.
        const size_t k = std::min(n, s->data->size() - s->offset);
        memcpy(out, s->data->data() + s->offset, k);
        s->offset += k;
        if (k < n) {
            s->ran_out = true;
        }
        return s->full_reads ? n : k;
    };
    loader.eof = [](void * ctx) {
        auto * s = (stream_reader *) ctx;
        return s->full_reads ? s->ran_out : s->offset >= s->data->size();
    };
    loader.close = [](void * ctx) { ((stream_reader *) ctx)->closed = true; };
    parakeet_context * ctx = parakeet_init_with_params_no_state(&loader, cpu_params());
    *closed = r.closed;
    return ctx;
}

TEST(ParakeetLoader, BrokenFilesFailWithTheirMessage) {
    const char * modes[] = {" (file)", " (buffer)", " (stream)"};
    for (const auto & c : failure_cases()) {
        std::vector<uint8_t> data = read_file(fixture(c.file));
        // read_file returns an empty vector for a file it cannot open, so this tells a missing
        // fixture apart from a model that is refused.
        ASSERT_FALSE(data.empty()) << c.file;
        for (int mode = 0; mode < 3; ++mode) {
            scoped_log log;
            // Starts as true because only load_stream writes it; in the other two modes the check
            // below passes by itself.
            bool closed = true;
            parakeet_context * ctx = mode == 0   ? load_file(c.file)
                                     : mode == 1 ? load_buffer(data)
                                                 : load_stream(data, &closed);
            EXPECT_EQ(ctx, nullptr) << c.file << modes[mode];
            parakeet_free(ctx);
            EXPECT_TRUE(closed) << c.file;
            // A reader of unknown size fails as the file does.
            EXPECT_TRUE(log.has(c.message)) << c.file << modes[mode] << "\n" << log.cap.text;
            EXPECT_TRUE(log.has("parakeet_init_with_params_no_state: failed to load model\n")) << c.file;
        }
    }
}

TEST(ParakeetLoader, CallerReaderLoadsAndIsClosed) {
    std::vector<uint8_t> data = read_file(fixture("good.bin"));
    // With full_reads the loader cannot learn the end from a short count, so a complete model must
    // load under both kinds of answer.
    for (bool full_reads : {false, true}) {
        scoped_log log;
        bool closed = false;
        parakeet_context * ctx = load_stream(data, &closed, full_reads);
        ASSERT_NE(ctx, nullptr) << full_reads << "\n" << log.cap.text;
        // closed was copied when the init function returned, so the reader must be closed by then
        // and not when the context is freed.
        EXPECT_TRUE(closed);
        EXPECT_EQ(ctx->model.n_loaded, 80);
        parakeet_free(ctx);
    }
}

// With the largest hyper-parameters the weights take 2.45 GB: a source that does not tell its size
// must deliver them before any memory is taken for them.

TEST(ParakeetLoader, ShortFileIsRefusedBeforeWeightMemory) {
    std::vector<uint8_t> data = read_file(fixture("max_short.bin"));
    for (int mode = 0; mode < 3; ++mode) {
        scoped_log log;
        bool closed = false;
        // The three modes are a buffer, a stream with true counts and a stream that claims full
        // reads. With the first two the loader can state that 80 bytes are left; with the third it
        // cannot, so only the start of the message is checked.
        EXPECT_EQ(mode == 0 ? load_buffer(data) : load_stream(data, &closed, mode == 2), nullptr);
        // A reader that reports every read as complete can only be taken at its word, chunk by chunk.
        EXPECT_TRUE(log.has(mode == 2 ? "parakeet_model_load: model file too short: "
                                      : "parakeet_model_load: model file too short: 80 bytes left for "))
            << mode << log.cap.text;
    }
}

// The reader tells no size, so the absence of records shows only when the loader meets the end of
// the data. With full_reads that takes a read past the end, which must not be mistaken for a
// broken record.
TEST(ParakeetLoader, StreamsWithoutTensorRecordsLoadEmpty) {
    for (const char * name : {"no_tensors.bin", "max_no_tensors.bin"}) {
        std::vector<uint8_t> data = read_file(fixture(name));
        for (bool full_reads : {false, true}) {
            scoped_log log;
            bool closed = false;
            parakeet_context * ctx = load_stream(data, &closed, full_reads);
            ASSERT_NE(ctx, nullptr) << name << full_reads << log.cap.text;
            EXPECT_TRUE(log.has(
                "parakeet_model_load: WARN no tensors loaded from model file - assuming empty model for testing\n"));
            EXPECT_TRUE(ctx->model.buffers.empty()) << name << full_reads;
            parakeet_free(ctx);
        }
    }
}

// Cuts the model at 0, 97, 194 and so on, below the full size. As 97 = 4 * 24 + 1, successive cuts
// shift by one byte against a 4-byte step, so they can fall inside a value as well as between two.
// One log serves the whole loop, since only the null result is checked.
TEST(ParakeetLoader, EveryPrefixOfAModelFailsCleanly) {
    std::vector<uint8_t> data = read_file(fixture("good.bin"));
    scoped_log log;
    for (size_t n = 0; n < data.size(); n += 97) {
        parakeet_context * ctx = parakeet_init_from_buffer_with_params_no_state(data.data(), n, cpu_params());
        EXPECT_EQ(ctx, nullptr) << n;
        parakeet_free(ctx);
    }
}

}  // namespace
