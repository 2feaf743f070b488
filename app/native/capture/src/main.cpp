// holvarn-capture: one JPEG screenshot of an application's window.

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "capture_tool.h"
#include "fd_write.h"
#include "version.h"

using namespace holvarn;

int main(int argc, char ** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const CaptureArgs args = parseCaptureArgs(std::vector<std::string>(argv, argv + argc));
    if (args.help || args.version) {
        return writeAll(STDOUT_FILENO, args.help ? std::string(kCaptureHelp) : versionLine("holvarn-capture")) ? 0 : 1;
    }
    // One shot: the portal may restore an earlier choice but never asks for a new one.
    auto port = makePlatformCapturePort(UserPrompts::never);
    // An answer that never reached its reader (standard output closed or full) is no success.
    bool outputLost = false;
    const int status = runCapture(args, *port,
                                  {[&outputLost](std::string_view s) {
                                       if (!writeAll(STDOUT_FILENO, s)) {
                                           outputLost = true;
                                       }
                                   },
                                   [](std::string_view s) { writeAll(STDERR_FILENO, s); }});
    if (outputLost) {
        writeAll(STDERR_FILENO, "error: cannot write to standard output\n");
        return 1;
    }
    return status;
}
