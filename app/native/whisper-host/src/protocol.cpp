#include "protocol.h"

#include "common.h"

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
    std::string key;
    key.reserve(name.size() + 4);
    key += '"';
    key += name;
    key += "\":";
    if (want_quote) key += '"';
    size_t pos = header.find(key);
    return pos == std::string_view::npos ? pos : pos + key.size();
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int64_t field_int(std::string_view header, std::string_view name, int64_t def) {
    size_t p = find_key(header, name, false);
    if (p == std::string_view::npos) return def;
    // strtol's rules by hand: the header is not NUL-terminated.
    while (p < header.size() && is_space(header[p])) ++p;
    bool neg = false;
    if (p < header.size() && (header[p] == '+' || header[p] == '-')) {
        neg = header[p] == '-';
        ++p;
    }
    // Accumulate as a negative number so that INT64_MIN is reachable.
    int64_t v = 0;
    bool saturated = false;
    for (; p < header.size() && header[p] >= '0' && header[p] <= '9'; ++p) {
        if (saturated) continue;
        int d = header[p] - '0';
        if (v < (INT64_MIN + d) / 10) {
            saturated = true;
            continue;
        }
        v = v * 10 - d;
    }
    if (saturated) return neg ? INT64_MIN : INT64_MAX;
    if (neg) return v;
    return v == INT64_MIN ? INT64_MAX : -v;
}

std::string field_str(std::string_view header, std::string_view name) {
    size_t p = find_key(header, name, true);
    if (p == std::string_view::npos) return {};
    size_t q = header.find('"', p);
    if (q == std::string_view::npos) return {};
    return std::string(header.substr(p, q - p));
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (unsigned char c : text) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"':  out += "\\\""; break;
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
        line += "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"text\":\"" + esc + "\",\"ms\":" +
                std::to_string(ms) + ",\"lang\":\"" + l + "\"" + (retry ? ",\"retry\":1" : "") + "}\n";
    } else {
        line += "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + esc + "\"}\n";
    }
    return line;
}

bool reply(int64_t id, bool ok, std::string_view text, int64_t ms, const char * lang, bool retry) {
    std::string line = format_reply(id, ok, text, ms, lang, retry);
    const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    return std::fflush(stdout) == 0 && written;
}

void clamp_samples(std::vector<float> & samples) {
    for (float & s : samples) {
        s = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
    }
}

namespace {

// False when the input ended before `n` bytes arrived; `arrived` counts the bytes that did.
bool read_exact(ByteSource src, void * dst, size_t n, size_t & arrived) {
    auto * p = static_cast<char *>(dst);
    while (n > 0) {
        size_t got = src.read(src.ctx, p, n);
        if (got == 0) return false;
        p += got;
        n -= got;
        arrived += got;
    }
    return true;
}

size_t read_stdin(void *, void * dst, size_t n) {
    for (;;) {
        ssize_t r = ::read(STDIN_FILENO, dst, n);
        if (r >= 0) return static_cast<size_t>(r);
        if (errno != EINTR) return 0;  // a broken input stream ends the service like its end
    }
}

}  // namespace

ByteSource stdin_source() { return ByteSource{read_stdin, nullptr}; }

FrameStatus read_frame(ByteSource src, std::string & header, std::vector<float> & samples,
                       Request & req, int64_t & bad_value, FrameBytes * bytes) {
    FrameBytes local;
    FrameBytes & got = bytes ? *bytes : local;
    got = FrameBytes{};
    unsigned char len_bytes[4];
    if (!read_exact(src, len_bytes, 4, got.arrived)) return FrameStatus::end;
    const uint32_t len = read_le_u32(len_bytes);
    if (len < 1 || len > kMaxHeaderLength) {
        bad_value = len;
        return FrameStatus::bad_header_length;
    }
    header.resize(len);
    got.expected = 4 + size_t(len);
    if (!read_exact(src, header.data(), len, got.arrived)) return FrameStatus::end;

    req.id = field_int(header, "id", -1);
    req.samples = field_int(header, "samples", 0);
    req.audioCtx = field_int(header, "audioCtx", 0);
    req.detect = field_int(header, "detect", 0);
    req.language = field_str(header, "language");
    if (req.samples < 1 || req.samples > kMaxSamples) {
        bad_value = req.samples;
        return FrameStatus::bad_sample_count;
    }
    samples.resize(static_cast<size_t>(req.samples));
    got.expected += samples.size() * sizeof(float);
    if (!read_exact(src, samples.data(), samples.size() * sizeof(float), got.arrived)) return FrameStatus::end;
    req.engine = field_str(header, "engine");
    return FrameStatus::ok;
}

}  // namespace holvarn
