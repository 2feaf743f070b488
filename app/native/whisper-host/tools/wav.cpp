#include "wav.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

uint16_t u16(const uint8_t * p) { return (uint16_t) (p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t * p) { return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24); }

}  // namespace

bool read_wav(const std::vector<uint8_t> & b, std::vector<float> & samples, std::string & err) {
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        err = "not a WAV file (no RIFF/WAVE header)";
        return false;
    }
    bool have_fmt = false;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const uint8_t * h = b.data() + pos;
        const size_t left = b.size() - pos - 8;
        size_t size = u32(h + 4);
        const uint8_t * body = h + 8;
        if (std::memcmp(h, "fmt ", 4) == 0) {
            if (size < 16 || size > left) {
                err = "broken WAV file (short fmt chunk)";
                return false;
            }
            format = u16(body);
            channels = u16(body + 2);
            rate = u32(body + 4);
            bits = u16(body + 14);
            if (format == 0xFFFE && size >= 26) {
                format = u16(body + 24);  // the sub-format's leading bytes
            }
            have_fmt = true;
        } else if (std::memcmp(h, "data", 4) == 0) {
            if (!have_fmt) {
                err = "broken WAV file (data before fmt)";
                return false;
            }
            const bool pcm16 = format == 1 && bits == 16;
            const bool f32 = format == 3 && bits == 32;
            if (rate != 16000 || channels != 1 || !(pcm16 || f32)) {
                char buf[256];
                std::snprintf(buf, sizeof buf,
                              "unsupported WAV format: %u Hz, %u channel(s), %u-bit %s; need 16000 Hz mono, "
                              "16-bit integer or 32-bit float samples (convert it first, e.g. with "
                              "sox IN -r 16000 -c 1 -b 16 OUT.wav)",
                              rate, channels, bits, format == 1 ? "integer" : format == 3 ? "float" : "other encoding");
                err = buf;
                return false;
            }
            size = std::min(size, left);  // streamed files may leave the size open
            const size_t width = pcm16 ? 2 : 4;
            const size_t n = size / width;
            if (n > (size_t) INT_MAX) {
                err = "WAV file too long";
                return false;
            }
            samples.resize(n);
            for (size_t i = 0; i < n; ++i) {
                const uint8_t * p = body + i * width;
                if (pcm16) {
                    samples[i] = (float) (int16_t) u16(p) / 32768.0f;
                } else {
                    const uint32_t u = u32(p);
                    float v;
                    std::memcpy(&v, &u, sizeof v);
                    samples[i] = std::isfinite(v) ? v : 0.0f;
                }
            }
            return true;
        }
        if (size > left) {
            break;
        }
        pos += 8 + size + (size & 1);
    }
    err = have_fmt ? "WAV file has no data chunk" : "broken WAV file (no fmt chunk)";
    return false;
}

