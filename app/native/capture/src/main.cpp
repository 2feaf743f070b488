// holvarn-capture: one JPEG screenshot of an application's window.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "capture_tool.h"

using namespace holvarn;

namespace {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes.remove_prefix(size_t(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const CaptureArgs args = parseCaptureArgs(std::vector<std::string>(argv, argv + argc));
    auto port = makePlatformCapturePort();
    return runCapture(args, *port,
                      {[](std::string_view s) { writeAll(STDOUT_FILENO, s); },
                       [](std::string_view s) { writeAll(STDERR_FILENO, s); }});
}
