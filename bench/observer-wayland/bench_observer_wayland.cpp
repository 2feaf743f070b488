// CPU time per frame of one capture backend streaming one window at its own size, 30 fps; the run
// script calls it once per backend and scene and compares them. For the portal, WINDOW_ID is the
// PipeWire node of the stream the portal hands out.
//
//     bench_observer_wayland x11|wayland|portal WINDOW_ID [SECONDS] [SERVER_PID]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "stream_run.h"
#include "wayland/wayland_capture_port.h"
#include "x11/x11_capture_port.h"
#ifdef HOLVARN_BENCH_PORTAL
#include "portal/portal_capture_port.h"
#endif

using namespace holvarn;
using namespace holvarn::bench;

namespace {

std::unique_ptr<CapturePort> portOf(const std::string & backend) {
    if (backend == "x11") {
        return x11::makeCapturePort();
    }
    if (backend == "wayland") {
        return wayland::makeCapturePort();
    }
#ifdef HOLVARN_BENCH_PORTAL
    if (backend == "portal") {
        return portal::makeCapturePort(UserPrompts::allowed);
    }
#endif
    return nullptr;
}

}  // namespace

int main(int argc, char ** argv) {
    std::unique_ptr<CapturePort> port = argc >= 3 ? portOf(argv[1]) : nullptr;
    if (!port) {
        std::fprintf(stderr, "usage: %s x11|wayland|portal WINDOW_ID [SECONDS] [SERVER_PID]\n", argv[0]);
        return 2;
    }
    const unsigned long id = std::strtoul(argv[2], nullptr, 0);
    const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
    const long serverPid = argc > 4 ? std::atol(argv[4]) : 0;

    auto window = listedWindow(*port, id);
    if (!window) {
        return 1;
    }
    const int W = int(window->frame.width), H = int(window->frame.height);
    StreamRun run = streamWindow(*port, *window, W, H, 30, seconds, serverPid);
    std::printf("%s %dx%d: %d frames, %.1f fps, CPU %.3f ms/frame, server %.3f ms/frame\n", argv[1], W, H, run.frames,
                run.fps, run.cpuPerFrame * 1000, run.serverCpuPerFrame * 1000);
    return run.frames > 0 ? 0 : 1;
}
