// Arbitrary bytes through the picture reader of holvarn-screentext: a picture or nothing, never a
// crash, a hang or a read out of bounds.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "picture.h"

// libpng reports every broken picture on standard error; at fuzzing speed that is gigabytes of log.
// Closing the target's standard error leaves libFuzzer's and the sanitizers' reports on their own copy.
extern "C" int LLVMFuzzerInitialize(int * argc, char *** argv) {
    static std::vector<char *> args(*argv, *argv + *argc);
    static char quiet[] = "-close_fd_mask=2";
    args.insert(args.begin() + 1, quiet);
    args.push_back(nullptr);
    *argc = int(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    using namespace holvarn;
    if (auto image = decodePicture(data, size)) {
        // Every byte the picture claims must be there, and no more pixels than the bound.
        if (!image->wellFormed() || int64_t(image->width) * image->height > kMaxImagePixels) {
            __builtin_trap();
        }
        volatile uint8_t last = image->pixels.back();
        (void) last;
    }
    return 0;
}
