/*
 * Turns the bytes of standard input into requests, and outcomes into JSON reply lines. A frame is
 * a 4-byte length, a header of JSON text and then raw float samples. The header is searched for
 * known keys, not parsed, and its sample count decides how many bytes follow. On the way out, text
 * is escaped so that a reply stays on a single line.
 */
#include "protocol.h"

#include "common.h"
#include "fd_write.h"
#include "numbers.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace holvarn {

namespace {

// Position just past `"name":`, or npos.
size_t find_key(std::string_view header, std::string_view name, bool want_quote) {
    // The colon must follow the key directly, with no space. In {"id":7} the match starts at 1 and
    // is 5 long, so the result is 6, the position of the 7.
    std::string key;
    key.reserve(name.size() + 4);
    key += '"';
    key += name;
    key += "\":";
    // The opening quote is part of the match, so a bare number under this key counts as absent for
    // field_str.
    if (want_quote) {
        key += '"';
    }
    size_t pos = header.find(key);
    return pos == std::string_view::npos ? pos : pos + key.size();
}

}  // namespace

int64_t field_int(std::string_view header, std::string_view name, int64_t def) {
    const size_t p = find_key(header, name, false);
    if (p == std::string_view::npos) {
        return def;
    }
    // The value as strtol reads it.
    return leadingDecimal(header.substr(p));
}

std::string field_str(std::string_view header, std::string_view name) {
    size_t p = find_key(header, name, true);
    if (p == std::string_view::npos) {
        return {};
    }
    size_t q = header.find('"', p);
    if (q == std::string_view::npos) {
        return {};
    }
    return std::string(header.substr(p, q - p));
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    // Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for control characters below
    // 0x20; they pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string format_reply(int64_t id, bool ok, std::string_view text, int64_t ms, const char * lang, bool retry) {
    std::string esc = json_escape(text);
    std::string line;
    if (ok) {
        std::string l = json_escape(lang ? lang : "");
        line.reserve(esc.size() + l.size() + 96);
        line += "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"text\":\"" + esc + "\",\"ms\":" + std::to_string(ms) +
                ",\"lang\":\"" + l + "\"" + (retry ? ",\"retry\":1" : "") + "}\n";
    } else {
        line += "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + esc + "\"}\n";
    }
    return line;
}

bool reply(int64_t id, bool ok, std::string_view text, int64_t ms, const char * lang, bool retry) {
    return writeAll(STDOUT_FILENO, format_reply(id, ok, text, ms, lang, retry));
}

void clamp_samples(std::vector<float> & samples) {
    for (float & s : samples) {
        // The finite test comes first because a NaN compares false with both bounds and clamp
        // would hand it back.
        s = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
    }
}

ByteSource stdin_source() {
    return fdSource(STDIN_FILENO);
}

FrameStatus read_frame(ByteSource src, std::string & header, std::vector<float> & samples, Request & req,
                       int64_t & bad_value, FrameBytes * bytes) {
    FrameBytes local;
    FrameBytes & got = bytes ? *bytes : local;
    got = FrameBytes{};
    uint32_t len = 0;
    const FrameRead outcome = readFrame(src, kMaxHeaderLength, header, len, &got.arrived);
    // Set before the outcome is looked at, so an end inside the header still reports the length
    // expected.
    if (got.arrived >= 4) {
        got.expected = 4 + size_t(len);
    }
    switch (outcome) {
        case FrameRead::ok: break;
        case FrameRead::end: return FrameStatus::end;
        case FrameRead::badLength: bad_value = len; return FrameStatus::bad_header_length;
    }

    req.id = field_int(header, "id", -1);
    req.samples = field_int(header, "samples", 0);
    req.audioCtx = field_int(header, "audioCtx", 0);
    req.detect = field_int(header, "detect", 0);
    req.language = field_str(header, "language");
    // Checked before the resize, which bounds the buffer to 640000 samples or 2560000 bytes. A
    // refused count returns with the audio still unread.
    if (req.samples < 1 || req.samples > kMaxSamples) {
        bad_value = req.samples;
        return FrameStatus::bad_sample_count;
    }
    samples.resize(static_cast<size_t>(req.samples));
    // A 50-byte header with 16000 samples makes 4 + 50 + 64000 = 64054 bytes.
    got.expected += samples.size() * sizeof(float);
    if (!readExact(src, samples.data(), samples.size() * sizeof(float), &got.arrived)) {
        return FrameStatus::end;
    }
    req.engine = field_str(header, "engine");
    return FrameStatus::ok;
}

}  // namespace holvarn
