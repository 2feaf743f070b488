// Request frames as they come down standard input, answered the way holvarn-whisper answers a
// Parakeet request: against a small random model or one without tensor records (the first byte
// chooses). Each model's service, and so its state, lives across inputs as it does across requests.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_bytes.h"
#include "parakeet_runner.h"
#include "protocol.h"

namespace {

holvarn::ParakeetService * g_small = nullptr;
holvarn::ParakeetService * g_empty = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_small = holvarn::parakeet_load(FUZZ_PARAKEET_MODEL);
    g_empty = holvarn::parakeet_load(FUZZ_PARAKEET_EMPTY_MODEL);
    if (!g_small || !g_empty) {
        __builtin_trap();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 1) {
        return 0;
    }
    holvarn::ParakeetService * svc = (data[0] & 1) ? g_empty : g_small;
    FuzzBytes b{data + 1, size - 1, 5, 11};
    fuzz_frames(b, [svc](const std::string &, std::vector<float> & samples, const holvarn::Request & req) {
        if (req.engine != "parakeet") {
            return;
        }
        holvarn::clamp_samples(samples);
        const holvarn::Outcome out = holvarn::run_parakeet(svc, samples);
        if (out.ok ? out.lang != "en" : out.text.rfind("parakeet_", 0) != 0) {
            __builtin_trap();
        }
        const std::string line = holvarn::format_reply(req.id, out.ok, out.text, out.ms, out.lang.c_str(), out.retry);
        if (line.empty() || line.back() != '\n') {
            __builtin_trap();
        }
    });
    return 0;
}
