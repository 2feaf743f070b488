// Parakeet requests: the engine context loaded at start-up and the state kept across requests.
#pragma once

#include <string>
#include <vector>

#include "common.h"

namespace holvarn {

struct ParakeetService;

// Null when the model cannot be loaded.
ParakeetService * parakeet_load(const std::string & path);
Outcome run_parakeet(ParakeetService * svc, const std::vector<float> & samples);
// Joins segment texts with one space unless the next begins with one or the text so far ends with one;
// absent and empty texts are skipped.
std::string join_segment_texts(const std::vector<const char *> & texts);
// Frees the state and then the context; null is ignored.
void parakeet_unload(ParakeetService * svc);

}  // namespace holvarn
