// The WAV reader on arbitrary bytes: no crash, no read outside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::vector<float> samples;
    std::string err;
    if (read_wav(bytes, samples, err) && samples.size() > size / 2) {
        __builtin_trap();
    }
    return 0;
}
