// Arbitrary bytes through the picture reader of holvarn-screentext: a picture or nothing, never a
// crash, a hang or a read out of bounds.

#include <cstddef>
#include <cstdint>

#include "picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto image = holvarn::decodePicture(data, size)) {
        // Every byte the image claims must be there.
        volatile uint8_t sink = 0;
        if (image->wellFormed())
            sink = sink ^ image->pixels.back();
        else
            __builtin_trap();
    }
    return 0;
}
