/* A C program on the ggml the engine installs beside it: every C header of its folder, one call. */
#include <ggml.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-opt.h>
#include <gguf.h>

#include <stdio.h>

int main(void) {
    struct ggml_init_params params = {1024 * 1024, NULL, false};
    struct ggml_context * ctx = ggml_init(params);
    struct ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    printf("tensor bytes %zu\n", ggml_nbytes(t));
    ggml_free(ctx);
    return 0;
}
