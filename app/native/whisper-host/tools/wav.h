// WAV input of holvarn-transcribe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int kWavRate = 16000;
constexpr int kWavMinRate = 8000;
constexpr int kWavMaxRate = 384000;

// Reads mono WAV (16-, 24- or 32-bit integer or 32-bit float samples, plain or WAVE_FORMAT_EXTENSIBLE)
// from the file's bytes, as 16 kHz floats in [-1, 1); on failure `err` says why. Other rates from
// 8 to 384 kHz are resampled (libsoxr, high quality) and `rate` tells the file's own. A data chunk whose
// size runs past the end of the file yields the samples present.
bool read_wav(const std::vector<uint8_t> & bytes, std::vector<float> & samples, std::string & err, int & rate);
