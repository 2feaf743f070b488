// CPU time per frame of one capture backend streaming one window at its own size, 30 fps; the run
// script calls it once per backend and scene and compares them.
//
//     bench_observer_wayland x11|wayland WINDOW_ID [SECONDS] [SERVER_PID]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "stream_run.h"
#include "wayland/wayland_capture_port.h"
#include "x11/x11_capture_port.h"

using namespace holvarn;
using namespace holvarn::bench;

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "x11") != 0 && std::strcmp(argv[1], "wayland") != 0)) {
        std::fprintf(stderr, "usage: %s x11|wayland WINDOW_ID [SECONDS] [SERVER_PID]\n", argv[0]);
        return 2;
    }
    const bool x11 = std::strcmp(argv[1], "x11") == 0;
    const unsigned long id = std::strtoul(argv[2], nullptr, 0);
    const double seconds = argc > 3 ? std::atof(argv[3]) : 5.0;
    const long serverPid = argc > 4 ? std::atol(argv[4]) : 0;

    std::unique_ptr<CapturePort> port = x11 ? x11::makeCapturePort() : wayland::makeCapturePort();
    auto window = listedWindow(*port, id);
    if (!window) return 1;
    const int W = int(window->frame.width), H = int(window->frame.height);
    StreamRun run = streamWindow(*port, *window, W, H, 30, seconds, serverPid);
    std::printf("%s %dx%d: %d frames, %.1f fps, CPU %.3f ms/frame, server %.3f ms/frame\n", argv[1], W, H,
                run.frames, run.fps, run.cpuPerFrame * 1000, run.serverCpuPerFrame * 1000);
    return run.frames > 0 ? 0 : 1;
}
