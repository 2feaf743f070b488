/*
 * Decodes a WAV file held in memory to mono float samples at 16 kHz. read_wav checks the RIFF/WAVE
 * signature, then hands libsndfile the mem_ callbacks, which share one Memory cursor over the
 * caller's bytes. Rate, channel count and encoding are checked before any sample is decoded, and
 * resample_to_16k runs last, only for files at another rate. Each failure sets err and returns
 * false.
 */
#include "wav.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// libsndfile reading from the bytes in memory.
struct Memory {
    // A reference, not a copy: the vector must outlive this struct, and the struct must outlive
    // the SNDFILE opened on it.
    const std::vector<uint8_t> & bytes;
    sf_count_t pos = 0;
};

sf_count_t mem_length(void * user) {
    return (sf_count_t) static_cast<Memory *>(user)->bytes.size();
}

sf_count_t mem_seek(sf_count_t offset, int whence, void * user) {
    auto * m = static_cast<Memory *>(user);
    const sf_count_t size = (sf_count_t) m->bytes.size();
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : size;
    // Keeps pos within 0..size, which mem_read relies on for its remaining count. With 100 bytes,
    // SEEK_END and offset 10 gives 100, not 110.
    m->pos = std::clamp<sf_count_t>(base + offset, 0, size);
    return m->pos;
}

sf_count_t mem_read(void * dst, sf_count_t count, void * user) {
    auto * m = static_cast<Memory *>(user);
    // A read near the end is cut short: 64 bytes wanted at position 80 of 100 yields 20, and at
    // position 100 yields 0, the end of the file.
    const sf_count_t n = std::clamp<sf_count_t>(count, 0, (sf_count_t) m->bytes.size() - m->pos);
    if (n > 0) {
        std::memcpy(dst, m->bytes.data() + m->pos, (size_t) n);
    }
    m->pos += n;
    return n;
}

sf_count_t mem_write(const void *, sf_count_t, void *) {
    return 0;
}

sf_count_t mem_tell(void * user) {
    return static_cast<Memory *>(user)->pos;
}

// The sample encoding as the refusal names it, and whether it is one we take.
const char * encoding_name(int subtype, bool & accepted) {
    accepted = false;
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return "8-bit integer";
        case SF_FORMAT_PCM_16: accepted = true; return "16-bit integer";
        case SF_FORMAT_PCM_24: accepted = true; return "24-bit integer";
        case SF_FORMAT_PCM_32: accepted = true; return "32-bit integer";
        case SF_FORMAT_FLOAT: accepted = true; return "32-bit float";
        case SF_FORMAT_DOUBLE: return "64-bit float";
        default: return "other encoding";
    }
}

// libsndfile's reasons for the broken files our messages name.
std::string open_error(const char * reason) {
    // Building a std::string from a null pointer is undefined, hence the fallback.
    const std::string r = reason ? reason : "";
    if (r.find("No 'data' chunk") != std::string::npos) {
        return "WAV file has no data chunk";
    }
    if (r.find("Short 'fmt ' chunk") != std::string::npos) {
        return "broken WAV file (short fmt chunk)";
    }
    if (r.find("not recognised") != std::string::npos) {
        return "not a WAV file (no RIFF/WAVE header)";
    }
    return "broken WAV file (" + r + ")";
}

bool resample_to_16k(std::vector<float> & samples, int rate, std::string & err) {
    // A file without samples is a success with empty output.
    if (samples.empty()) {
        return true;
    }
    const double ratio = double(kWavRate) / rate;
    // The estimate is cut to a whole number, so 64 spare frames absorb rounding: 48000 samples at
    // 48000 Hz reserve about 16064.
    std::vector<float> out(size_t(double(samples.size()) * ratio) + 64);
    size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    if (const soxr_error_t e = soxr_oneshot(rate, kWavRate, 1, samples.data(), samples.size(), nullptr, out.data(),
                                            out.size(), &done, &io, &quality, nullptr)) {
        err = std::string("cannot resample to 16000 Hz: ") + e;
        return false;
    }
    // soxr reports the frames it really wrote; without this the spare zeros would stay at the end
    // as silence.
    out.resize(done);
    samples = std::move(out);
    return true;
}

}  // namespace

bool read_wav(const std::vector<uint8_t> & bytes, std::vector<float> & samples, std::string & err, int & rate) {
    // The length test comes first because the second comparison reads up to byte 11.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        err = "not a WAV file (no RIFF/WAVE header)";
        return false;
    }
    Memory mem{bytes};
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    SNDFILE * f = sf_open_virtual(&io, SFM_READ, &info, &mem);
    if (!f) {
        // No handle exists after a failed open, so libsndfile gives the reason through a null one.
        err = open_error(sf_strerror(nullptr));
        return false;
    }

    bool accepted = false;
    const char * encoding = encoding_name(info.format & SF_FORMAT_SUBMASK, accepted);
    if (info.samplerate < kWavMinRate || info.samplerate > kWavMaxRate || info.channels != 1 || !accepted) {
        char buf[300];
        std::snprintf(buf, sizeof buf,
                      "unsupported WAV format: %d Hz, %d channel(s), %s; need 8000 to 384000 Hz mono, 16-, 24- or "
                      "32-bit integer or 32-bit float samples (convert it first, e.g. with sox IN -r 16000 -c 1 -b 16 "
                      "OUT.wav)",
                      info.samplerate, info.channels, encoding);
        err = buf;
        sf_close(f);
        return false;
    }

    // Read to the end rather than trusting the header's frame count.
    samples.clear();
    float block[4096];
    sf_count_t got = 0;
    while ((got = sf_read_float(f, block, 4096)) > 0) {
        // Checked before the block is added, so the sample count stays within an int.
        if (samples.size() + (size_t) got > (size_t) INT_MAX) {
            err = "WAV file too long";
            sf_close(f);
            return false;
        }
        samples.insert(samples.end(), block, block + got);
    }
    sf_close(f);
    // Set before resampling, so the caller learns the file's own rate.
    rate = info.samplerate;
    return rate == kWavRate || resample_to_16k(samples, rate, err);
}
