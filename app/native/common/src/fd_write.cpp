#include "fd_write.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace holvarn {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

bool readAll(int fd, std::vector<uint8_t> & bytes, size_t limit) {
    uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (size_t(n) > limit - std::min(limit, bytes.size())) {
            errno = EFBIG;
            return false;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
}

}  // namespace holvarn
