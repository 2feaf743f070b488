#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillet {

// What /proc tells of a process; absent when it does not (the process ended, or is not ours to read).
std::optional<std::string> processName(int32_t pid);
std::optional<std::string> executableOf(int32_t pid);
bool processEnded(int32_t pid);

}  // namespace quillet
