#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The CPU back end chosen for this machine in the portable build ("haswell", "x64", ...), or NULL
// when none could be loaded (holvarn_ggml_cpu_error says why).
const char * holvarn_ggml_cpu_variant(void);
const char * holvarn_ggml_cpu_error(void);

#ifdef __cplusplus
}
#endif
