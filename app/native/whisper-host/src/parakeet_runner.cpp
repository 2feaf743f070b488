#include "parakeet_runner.h"

namespace holvarn {

// No Parakeet model format can be loaded yet, so the service never holds one.
struct ParakeetService {};

ParakeetService * parakeet_load(const std::string &) { return nullptr; }

Outcome run_parakeet(ParakeetService * svc, const std::vector<float> &) {
    Outcome out;
    if (!svc) out.text = "parakeet not loaded";
    return out;
}

void parakeet_unload(ParakeetService * svc) { delete svc; }

}  // namespace holvarn
