// The engine's log: messages begin with the emitting function's name and go to the callback set by
// parakeet_log_set.
#pragma once

#include "ggml.h"

#include <exception>
#include <string>

#ifdef __GNUC__
#define PARAKEET_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#define PARAKEET_ATTRIBUTE_FORMAT(...)
#endif

PARAKEET_ATTRIBUTE_FORMAT(2, 3)
void parakeet_log_internal(ggml_log_level level, const char * format, ...);

#define PARAKEET_LOG_ERROR(...) parakeet_log_internal(GGML_LOG_LEVEL_ERROR, __VA_ARGS__)
#define PARAKEET_LOG_WARN(...)  parakeet_log_internal(GGML_LOG_LEVEL_WARN, __VA_ARGS__)
#define PARAKEET_LOG_INFO(...)  parakeet_log_internal(GGML_LOG_LEVEL_INFO, __VA_ARGS__)
#define PARAKEET_LOG_DEBUG(...) parakeet_log_internal(GGML_LOG_LEVEL_DEBUG, __VA_ARGS__)

// Routes ggml's own messages to the engine's callback.
void parakeet_log_route_ggml();

PARAKEET_ATTRIBUTE_FORMAT(1, 2)
std::string parakeet_string_format(const char * fmt, ...);

// The body of an entry point of the C interface: no exception leaves it. One that escapes the body
// (no memory, no thread, an error inside ggml) is logged as func's error and on_error is returned.
template <typename R, typename F>
R parakeet_guard(const char * func, R on_error, F && body) noexcept {
    try {
        return body();
    } catch (const std::exception & e) {
        PARAKEET_LOG_ERROR("%s: %s\n", func, e.what());
    } catch (...) {
        PARAKEET_LOG_ERROR("%s: unknown exception\n", func);
    }
    return on_error;
}
