// Whisper requests: parameters, the retry decision and the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include "protocol.h"

struct whisper_context;
struct whisper_full_params;

namespace holvarn {

struct RetryInputs {
    const std::vector<int32_t> & ids;  // token ids of all segments, in order
    const std::vector<float> & probs;  // their probabilities
    float first_no_speech_prob;
    int max_tokens;
    float logprob_thold;
    float no_speech_thold;
    float entropy_thold;
};

bool should_retry(const RetryInputs & in);

// The first pass's parameters; `armed` tells whether its result may be retried.
whisper_full_params make_whisper_params(const Request & req, int64_t n_samples, bool & armed);

// Shorter audio makes whisper.cpp's front end read past the sample buffer (it reflects the
// 200 samples after the first one), so such audio is padded with zeros to this length.
constexpr int kWhisperMinSamples = 400;

Outcome run_whisper(whisper_context * ctx, const Request & req, const std::vector<float> & samples);

}  // namespace holvarn
