// sway's get_tree reply (the compositor's JSON) into the views the wlroots backend pairs windows with.

#include <cstddef>
#include <cstdint>
#include <string>

#include "wayland/sway_ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    auto views = holvarn::wayland::parseSwayTree(std::string(reinterpret_cast<const char *>(data), size));
    if (views) {
        for (const auto & v : *views) {
            if (v.title.size() > size) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
