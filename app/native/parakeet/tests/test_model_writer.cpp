// The engine's model writer against tools/parakeet_format.py, which writes the models for training
// and the tests: the same header rows, and the same bytes for the same model.
#include "support.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Both lists keep their order, so a row that is added, dropped, renamed, moved or given another
// limit fails the comparison.
TEST(ParakeetModelWriter, HeaderRowsAreThePythonWritersRows) {
    std::ifstream in(fixture("hparams.txt"));
    std::vector<std::pair<std::string, int32_t>> python;
    std::string name;
    int32_t limit = 0;
    // Reading stops at the first pair that does not parse, or at once if the file did not open;
    // the short list then differs from the engine's table.
    while (in >> name >> limit) {
        python.emplace_back(name, limit);
    }
    std::vector<std::pair<std::string, int32_t>> engine;
    for (const parakeet_hparam_info & info : parakeet_hparam_table) {
        engine.emplace_back(info.name, info.max);
    }
    EXPECT_EQ(engine, python);
}

// Each case reads one fixture, writes it in the given type and compares whole files, so header,
// tensor order and padding count as much as the weights.
TEST(ParakeetModelWriter, WritesThePythonWritersBytes) {
    // (input, weight type written, the Python writer's file of that model in that type)
    const struct {
        const char * in;
        ggml_ftype ftype;
        const char * want;
    } cases[] = {
        {"good.bin", GGML_FTYPE_ALL_F32, "good.bin"},
        {"good.bin", GGML_FTYPE_MOSTLY_F16, "f16.bin"},
        {"good.bin", GGML_FTYPE_MOSTLY_BF16, "bf16.bin"},
        {"f16.bin", GGML_FTYPE_MOSTLY_F16, "f16.bin"},
        {"q8_src.bin", GGML_FTYPE_MOSTLY_Q8_0, "q8_versioned.bin"},
    };
    // The process id keeps test processes that run at the same time off each other's file. All
    // cases share this one path, so every write has to replace the previous case's contents
    // completely.
    const std::string out = testing::TempDir() + "parakeet-writer-" + std::to_string(getpid()) + ".bin";
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.in) + " -> " + c.want);
        scoped_log log;
        parakeet_model_quantize_params params = parakeet_model_quantize_default_params();
        params.ftype = c.ftype;
        params.nthread = 2;
        // A failed write ends the test here, since the comparison below could otherwise read the
        // file an earlier case left.
        ASSERT_EQ(parakeet_model_quantize(fixture(c.in).c_str(), out.c_str(), &params), PARAKEET_QUANTIZE_OK)
            << log.cap.text;
        EXPECT_EQ(read_file(out), read_file(fixture(c.want)));
    }
    std::remove(out.c_str());
}

TEST(ParakeetModelWriter, RefusalsLeaveNoFile) {
    // (input, weight type, status)
    const struct {
        const char * in;
        ggml_ftype ftype;
        int status;
    } cases[] = {
        {"good.bin", GGML_FTYPE_MOSTLY_IQ2_XXS, PARAKEET_QUANTIZE_ERR_ARGS},
        {"good.bin", GGML_FTYPE_UNKNOWN, PARAKEET_QUANTIZE_ERR_ARGS},
        {"no-such-model.bin", GGML_FTYPE_MOSTLY_F16, PARAKEET_QUANTIZE_ERR_INPUT},
        {"truncated_data.bin", GGML_FTYPE_MOSTLY_F16, PARAKEET_QUANTIZE_ERR_INPUT},
        {"q8.bin", GGML_FTYPE_MOSTLY_F16, PARAKEET_QUANTIZE_ERR_REFUSED},
        {"good.bin", GGML_FTYPE_MOSTLY_Q4_K, PARAKEET_QUANTIZE_ERR_REFUSED},
    };
    // The name differs from the one in the test above, so a file left by that test cannot be taken
    // for one written here.
    const std::string out = testing::TempDir() + "parakeet-writer-refused-" + std::to_string(getpid()) + ".bin";
    for (const auto & c : cases) {
        SCOPED_TRACE(c.in);
        scoped_log log;
        parakeet_model_quantize_params params = parakeet_model_quantize_default_params();
        params.ftype = c.ftype;
        EXPECT_EQ(parakeet_model_quantize(fixture(c.in).c_str(), out.c_str(), &params), c.status);
        EXPECT_TRUE(log.has("parakeet_model_quantize: ")) << log.cap.text;
        // access returns 0 when the path exists, so this holds both when the output was never
        // created and when it was removed after the refusal.
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
    scoped_log log;
    // The input path and the params are both null here, so the status alone does not tell which of
    // them was refused.
    EXPECT_EQ(parakeet_model_quantize(nullptr, out.c_str(), nullptr), PARAKEET_QUANTIZE_ERR_ARGS);
}

}  // namespace
