// Feeds arbitrary bytes to the frame reader as if they came down standard input.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_bytes.h"
#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    FuzzBytes b{data, size, 7, 13};
    fuzz_frames(b, [](const std::string & header, const std::vector<float> &, const holvarn::Request & req) {
        std::string line =
            holvarn::format_reply(req.id, true, header, req.audioCtx, req.language.c_str(), req.detect != 0);
        if (line.empty() || line.back() != '\n') {
            __builtin_trap();
        }
    });
    // The fields are read from any header, also one that fails the sample-count check.
    std::string text(reinterpret_cast<const char *>(data), size);
    (void) holvarn::field_int(text, "samples", 0);
    (void) holvarn::field_str(text, "engine");
    (void) holvarn::json_escape(text);
    return 0;
}
