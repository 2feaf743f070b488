#include "process_info.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>

namespace quillet {

std::optional<std::string> processName(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(in, name) || name.empty()) {
        return std::nullopt;
    }
    return name;
}

std::optional<std::string> executableOf(int32_t pid) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf) {
        return std::nullopt;
    }
    return std::string(buf, size_t(n));
}

bool processEnded(int32_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace quillet
