// What the host's parts share whatever the engine: a request's outcome and small helpers.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace holvarn {

// A request's result: the reply line's values, or the error message in `text`.
struct Outcome {
    bool ok = false;
    std::string text;
    int64_t ms = 0;
    std::string lang;
    bool retry = false;
};

// Monotonic clock, nanoseconds.
inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Compute threads for an engine: n, but no more than the CPUs this process may run on. More threads
// than that share cores, and each graph then waits at every step for the ones that are not running.
inline int engine_threads(int n) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return n;
    }
    return std::clamp(CPU_COUNT(&set), 1, n);
}

// A log callback for whisper.cpp, ggml or the engine that drops every message. A template, so that
// this header needs no ggml: passing discard_log where a callback is expected picks the level type.
template <typename Level>
void discard_log(Level, const char *, void *) {}

}  // namespace holvarn
