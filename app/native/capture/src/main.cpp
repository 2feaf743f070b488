// holvarn-capture: one JPEG screenshot of an application's window.

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "capture_tool.h"
#include "fd_write.h"

using namespace holvarn;

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const CaptureArgs args = parseCaptureArgs(std::vector<std::string>(argv, argv + argc));
    // One shot: the portal may restore an earlier choice but never asks for a new one.
    auto port = makePlatformCapturePort(UserPrompts::never);
    return runCapture(args, *port,
                      {[](std::string_view s) { writeAll(STDOUT_FILENO, s); },
                       [](std::string_view s) { writeAll(STDERR_FILENO, s); }});
}
