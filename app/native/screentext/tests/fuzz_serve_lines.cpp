// Arbitrary service input through holvarn-screentext's line reader, handed over in chunks of
// arbitrary sizes: the same lines as splitting the whole input at once, over-long lines and lines with
// a NUL byte refused, a line's kept bytes bounded, and nothing read past a sink that says stop.

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "screentext.h"

using namespace holvarn;

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

bool same(const ServiceLine & a, const ServiceLine & b) {
    return a.path == b.path && a.refused == b.refused;
}

std::vector<ServiceLine> oracle(std::string_view input) {
    std::vector<ServiceLine> lines;
    while (!input.empty()) {
        const size_t lf = input.find('\n');
        std::string raw(input.substr(0, lf));
        input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
        const bool overlong = raw.size() > kMaxServiceLine;
        if (overlong) {
            raw.resize(kMaxServiceLine + 1);
        } else if (!raw.empty() && raw.back() == '\r') {
            raw.pop_back();
        }
        if (raw.empty()) {
            continue;
        }
        const bool refused = overlong || raw.size() >= PATH_MAX || raw.find('\0') != std::string::npos;
        lines.push_back({raw, refused});
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first two bytes choose the chunk sizes and the line after which the sink says stop.
    uint32_t seed = data[0] | 1u;
    const size_t stopAfter = data[1];
    const std::string_view input(reinterpret_cast<const char *>(data + 2), size - 2);
    const std::vector<ServiceLine> want = oracle(input);

    std::vector<ServiceLine> got;
    const auto sink = [&](const ServiceLine & line) {
        check(line.path.size() <= kMaxServiceLine + 1);
        got.push_back(line);
        return got.size() != stopAfter;
    };
    ServiceLineReader reader;
    std::string_view rest = input;
    bool going = true;
    while (going && !rest.empty()) {
        seed = seed * 1103515245u + 12345u;
        const size_t n = std::min(rest.size(), size_t(1 + (seed >> 16) % 5000));
        going = reader.feed(rest.substr(0, n), sink);
        rest.remove_prefix(n);
    }
    if (going) {
        going = reader.finish(sink);
    }

    const bool stopped = stopAfter != 0 && stopAfter <= want.size();
    check(going == !stopped);
    check(got.size() == (stopped ? stopAfter : want.size()));
    for (size_t i = 0; i < got.size(); ++i) {
        check(same(got[i], want[i]));
    }
    return 0;
}
