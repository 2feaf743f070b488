// A whole decimal integer argument of at least lo, for the tools' options.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>

inline bool parse_int(const char * s, int lo, int & out) {
    errno = 0;
    char * end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > INT_MAX) {
        return false;
    }
    out = (int) v;
    return true;
}
