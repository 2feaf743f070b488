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
    int rate = 0;
    // 16-bit samples at the lowest rate read, twice as many after resampling, and the resampler's tail.
    if (read_wav(bytes, samples, err, rate) && samples.size() > size + 64) {
        __builtin_trap();
    }
    return 0;
}
