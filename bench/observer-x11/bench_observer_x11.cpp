// CPU time per frame of the X11 capture backend streaming one window, against plain grabs of the same
// window and a plain copy of the frame, measured in the same run.
//
//     bench_observer_x11 WINDOW_ID [SECONDS] [SERVER_PID]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../observer-wayland/stream_run.h"
#include "x11/x11_capture_port.h"

using namespace holvarn;
using namespace holvarn::bench;

namespace {

// A plain XGetImage of the whole window, as fast as it goes.
double xGetImagePerGrab(unsigned long window, int n, long serverPid, double & serverPerGrab) {
    ::Display * dpy = XOpenDisplay(nullptr);
    // Returns 0 and leaves serverPerGrab as the caller set it; main prints the ratios only for a
    // grab time above 0.
    if (!dpy) {
        return 0;
    }
    XWindowAttributes a;
    XGetWindowAttributes(dpy, window, &a);
    // One grab before the clocks are read keeps first-use costs out of the average.
    if (XImage * warm = XGetImage(dpy, window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap)) {
        XDestroyImage(warm);
    }
    const double c0 = cpuSeconds(), s0 = processCpuSeconds(serverPid);
    unsigned sum = 0;
    for (int i = 0; i < n; ++i) {
        XImage * img = XGetImage(dpy, window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!img) {
            break;
        }
        // Reads a byte of the middle row, so each image's data is used before it is freed.
        sum += static_cast<unsigned char>(img->data[img->bytes_per_line * (img->height / 2)]);
        XDestroyImage(img);
    }
    const double c1 = cpuSeconds(), s1 = processCpuSeconds(serverPid);
    XCloseDisplay(dpy);
    serverPerGrab = (s1 - s0) / n;
    // Gives sum a visible use, so the compiler cannot discard the reads.
    if (sum == 0xFFFFFFFFu) {
        std::puts("");
    }
    return (c1 - c0) / n;
}

// Both arguments must be above zero: bytes is a divisor in the index and n in the average.
double memcpyPerFrame(size_t bytes, int n) {
    // Filling both buffers touches their memory before the clock starts, so first-access page
    // faults are not counted.
    std::vector<uint8_t> src(bytes, 7), dst(bytes, 1);
    const double c0 = cpuSeconds();
    for (int i = 0; i < n; ++i) {
        // Changes one source byte per pass, so the copies differ and cannot be merged into a
        // single one.
        src[size_t(i) % bytes] = uint8_t(i);
        std::memcpy(dst.data(), src.data(), bytes);
    }
    const double c1 = cpuSeconds();
    if (dst[bytes / 3] == 0xAB) {
        std::puts("");
    }
    return (c1 - c0) / n;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WINDOW_ID [SECONDS] [SERVER_PID]\n", argv[0]);
        return 2;
    }
    // Base 0 accepts decimal and 0x-prefixed hexadecimal ids alike: 0x1a is 26.
    const unsigned long id = std::strtoul(argv[1], nullptr, 0);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const long serverPid = argc > 3 ? std::atol(argv[3]) : 0;

    auto port = x11::makeCapturePort();
    auto window = listedWindow(*port, id);
    if (!window) {
        return 1;
    }
    const int W = int(window->frame.width), H = int(window->frame.height);
    std::printf("window %d x %d, %.0f s per stream run\n", W, H, seconds);

    // The two streams run one after the other, so the CPU time of one does not fall into the
    // other's readings.
    StreamRun full = streamWindow(*port, *window, W, H, 30, seconds, serverPid);
    // Half of each side, rounded down, is about a quarter of the pixels: 1600 x 1000 becomes 800 x
    // 500. Its ratio below is still taken against a copy of the full-size frame.
    StreamRun half = streamWindow(*port, *window, W / 2, H / 2, 30, seconds, serverPid);
    double serverPerGrab = 0;
    // As many grabs as the stream had frames, but at least 30, which keeps the divisor above zero
    // and the average steady after a short or failed stream.
    const int n = std::max(30, full.frames);
    const double grab = xGetImagePerGrab(id, n, serverPid, serverPerGrab);
    // Four bytes per pixel, so a 1600 x 1000 window copies 6,400,000 bytes each time.
    const double copy = memcpyPerFrame(size_t(W) * size_t(H) * 4, 1000);

    auto ms = [](double s) { return s * 1000.0; };
    std::printf("stream %dx%d at 30 fps:        %4d frames, %.1f fps, CPU %.3f ms/frame (X server %.3f ms/frame)\n", W,
                H, full.frames, full.fps, ms(full.cpuPerFrame), ms(full.serverCpuPerFrame));
    std::printf("stream %dx%d -> %dx%d at 30 fps: %4d frames, %.1f fps, CPU %.3f ms/frame (X server %.3f ms/frame)\n",
                W, H, W / 2, H / 2, half.frames, half.fps, ms(half.cpuPerFrame), ms(half.serverCpuPerFrame));
    std::printf("baseline plain XGetImage %dx%d: CPU %.3f ms/grab (X server %.3f ms/grab)\n", W, H, ms(grab),
                ms(serverPerGrab));
    std::printf("baseline memcpy of the frame:    CPU %.3f ms/frame\n", ms(copy));
    // Guards the divisions and leaves the ratios out when a baseline or the full-size stream gave
    // nothing.
    if (grab > 0 && copy > 0 && full.frames > 0) {
        std::printf("ratio stream / XGetImage:        %.2f\n", full.cpuPerFrame / grab);
        std::printf("ratio stream / memcpy:           %.2f\n", full.cpuPerFrame / copy);
        std::printf("ratio scaled stream / memcpy:    %.2f\n", half.cpuPerFrame / copy);
    }
    // Only the full-size stream decides the exit code; a scaled stream without frames does not
    // fail the run.
    return full.frames > 0 ? 0 : 1;
}
