// WAV input of holvarn-transcribe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads 16 kHz mono WAV (16-, 24- or 32-bit integer or 32-bit float samples, plain or
// WAVE_FORMAT_EXTENSIBLE) from the file's bytes, as floats in [-1, 1); on failure `err` says why. A
// data chunk whose size runs past the end of the file yields the samples present.
bool read_wav(const std::vector<uint8_t> & bytes, std::vector<float> & samples, std::string & err);
