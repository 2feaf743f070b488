// Request frames and reply lines of holvarn-whisper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frames.h"

namespace holvarn {

constexpr uint32_t kMaxHeaderLength = 4096;
constexpr int64_t kMaxSamples = 640000;

// Integer value of "name": in the header, strtol-style; `def` when the key is absent.
int64_t field_int(std::string_view header, std::string_view name, int64_t def);
// String value of "name":"...", raw bytes up to the next quote; empty when absent or unterminated.
std::string field_str(std::string_view header, std::string_view name);
std::string json_escape(std::string_view text);

// One reply line, newline included. `lang` may be null.
std::string format_reply(int64_t id, bool ok, std::string_view text, int64_t ms, const char * lang, bool retry);
// Writes the line whole to standard output; false when it could not be.
bool reply(int64_t id, bool ok, std::string_view text, int64_t ms, const char * lang, bool retry);

// Float audio lies in [-1, 1]: louder samples are clipped, as a sound card would, and samples that are
// not finite become silence, so that no engine decodes a spectrum of infinities.
void clamp_samples(std::vector<float> & samples);

struct Request {
    int64_t id = -1;
    int64_t samples = 0;
    int64_t audioCtx = 0;
    int64_t detect = 0;
    std::string language;
    std::string engine;
};

enum class FrameStatus {
    ok,
    end,                // input ended (possibly inside a frame): the partial frame is dropped
    bad_header_length,  // `bad_value` holds the length
    bad_sample_count,   // `bad_value` holds the count as read
};

// How much of a frame had arrived when the input ended: nothing at a frame boundary. `expected` is the
// frame's whole length once its header told it (the length bytes alone tell 4 + L), else 0.
struct FrameBytes {
    size_t arrived = 0;
    size_t expected = 0;
};

// Reads one frame. `header` and `samples` are reused across calls to avoid reallocating.
FrameStatus read_frame(ByteSource src, std::string & header, std::vector<float> & samples, Request & req,
                       int64_t & bad_value, FrameBytes * bytes = nullptr);

ByteSource stdin_source();

}  // namespace holvarn
