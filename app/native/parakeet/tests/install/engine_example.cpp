// A C++ program on the installed engine: holds the context and a state through parakeet-cpp.h,
// transcribes a second of silence, then writes the model with f16 weights and loads that.
// usage: engine_example_cpp MODEL OUT
#include <parakeet-cpp.h>

#include <cstdio>
#include <vector>

int main(int argc, char ** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: engine_example_cpp MODEL OUT\n");
        return 2;
    }
    parakeet_context_params cparams = parakeet_context_default_params();
    cparams.use_gpu = false;
    parakeet_context_ptr ctx(parakeet_init_from_file_with_params_no_state(argv[1], cparams));
    if (!ctx) {
        return 1;
    }
    parakeet_state_ptr state(parakeet_init_state(ctx.get()));
    const std::vector<float> samples(PARAKEET_SAMPLE_RATE, 0.0f);
    const int rc =
        parakeet_full_with_state(ctx.get(), state.get(), parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY),
                                 samples.data(), (int) samples.size());
    std::printf("rc %d\n", rc);

    parakeet_model_quantize_params qparams = parakeet_model_quantize_default_params();
    qparams.ftype = GGML_FTYPE_MOSTLY_F16;
    std::printf("quantize %d\n", parakeet_model_quantize(argv[1], argv[2], &qparams));
    parakeet_context_ptr f16(parakeet_init_from_file_with_params_no_state(argv[2], cparams));
    std::printf("ftype %d\n", f16 ? parakeet_model_ftype(f16.get()) : -1);
    return 0;
}
