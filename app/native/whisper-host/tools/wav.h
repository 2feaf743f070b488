// WAV input of holvarn-transcribe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads 16 kHz mono WAV with 16-bit integer or 32-bit float samples from the file's bytes; on failure
// `err` says why. A data chunk whose size runs past the end of the file yields the samples present.
bool read_wav(const std::vector<uint8_t> & bytes, std::vector<float> & samples, std::string & err);
