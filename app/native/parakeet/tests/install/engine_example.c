/* A C program on the installed engine: loads a model, transcribes a second of a tone, prints what it got;
   with --info, prints the engine's version and system information only.
   usage: engine_example MODEL | --info */
#include <parakeet.h>
#include <parakeet-debug.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

/* Loads a model on the CPU, runs one transcription and prints the results to stdout, while this
   callback passes only error messages on to stderr. The callback is set before either branch of
   main, so the messages of loading are filtered too. The queries after the run read what the
   context holds, which is why parakeet_free comes last. */
static void quiet(enum ggml_log_level level, const char * text, void * user_data) {
    (void) user_data;
    if (level == GGML_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: engine_example MODEL | --info\n");
        return 2;
    }
    parakeet_log_set(quiet, NULL);
    if (strcmp(argv[1], "--info") == 0) {
        printf("version %s\n", parakeet_version());
        printf("system %s\n", parakeet_print_system_info());
        return 0;
    }

    struct parakeet_context_params cparams = parakeet_context_default_params();
    cparams.use_gpu = false;
    struct parakeet_context * ctx = parakeet_init_from_file_with_params(argv[1], cparams);
    if (!ctx) {
        fprintf(stderr, "engine_example: cannot load %s\n", argv[1]);
        return 1;
    }

    static float samples[PARAKEET_SAMPLE_RATE];
    for (int i = 0; i < PARAKEET_SAMPLE_RATE; ++i) {
        /* Sample i has the phase 2 pi * 440 * i / rate, so the buffer holds 440 full periods of
           amplitude 0.3. */
        samples[i] = 0.3f * sinf(6.2831853f * 440.0f * (float) i / PARAKEET_SAMPLE_RATE);
    }
    struct parakeet_full_params params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    params.n_threads = 2;
    const int rc = parakeet_full(ctx, params, samples, PARAKEET_SAMPLE_RATE);
    /* The results are printed for a failed run too; rc alone decides the exit code. */
    printf("version %s\n", parakeet_version());
    printf("rc %d\n", rc);
    printf("mel frames %d\n", parakeet_n_len(ctx));
    printf("segments %d\n", parakeet_full_n_segments(ctx));
    for (int i = 0; i < parakeet_full_n_segments(ctx); ++i) {
        printf("text %s\n", parakeet_full_get_segment_text(ctx, i));
    }
    parakeet_free(ctx);
    return rc == PARAKEET_OK ? 0 : 1;
}
