// The engine's log: messages begin with the emitting function's name and go to the callback set by
// parakeet_log_set.
#pragma once

#include "ggml.h"

#include <string>

#ifdef __GNUC__
#define PARAKEET_ATTRIBUTE_FORMAT(...) __attribute__((format(printf, __VA_ARGS__)))
#else
#define PARAKEET_ATTRIBUTE_FORMAT(...)
#endif

PARAKEET_ATTRIBUTE_FORMAT(2, 3)
void parakeet_log_internal(ggml_log_level level, const char * format, ...);

#define PARAKEET_LOG_ERROR(...) parakeet_log_internal(GGML_LOG_LEVEL_ERROR, __VA_ARGS__)
#define PARAKEET_LOG_WARN(...)  parakeet_log_internal(GGML_LOG_LEVEL_WARN , __VA_ARGS__)
#define PARAKEET_LOG_INFO(...)  parakeet_log_internal(GGML_LOG_LEVEL_INFO , __VA_ARGS__)
#define PARAKEET_LOG_DEBUG(...) parakeet_log_internal(GGML_LOG_LEVEL_DEBUG, __VA_ARGS__)

// Routes ggml's own messages to the engine's callback.
void parakeet_log_route_ggml();

PARAKEET_ATTRIBUTE_FORMAT(1, 2)
std::string parakeet_string_format(const char * fmt, ...);
