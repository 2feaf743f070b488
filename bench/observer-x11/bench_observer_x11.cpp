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

#include "serial_queue.h"
#include "x11/x11_capture_port.h"

using namespace holvarn;

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// utime + stime of another process, in seconds; 0 when it cannot be read.
double processCpuSeconds(long pid) {
    if (pid <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t i = close + 2;
    while (i < all.size()) {
        size_t j = all.find(' ', i);
        if (j == std::string::npos) j = all.size();
        fields.push_back(all.substr(i, j - i));
        i = j + 1;
    }
    if (fields.size() < 13) return 0;
    return double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

class Counter : public StreamOutput, public StreamDelegate {
public:
    void didOutputSampleBuffer(const SampleBuffer& s, StreamOutputType) override {
        if (s.pixelBuffer && s.pixelBuffer->base) {
            checksum += s.pixelBuffer->base.get()[s.pixelBuffer->size / 2];
            frames.fetch_add(1);
        }
    }
    void didStopWithError(Stream&, const CaptureError& e) override {
        std::fprintf(stderr, "stream ended: %s\n", e.localizedDescription.c_str());
        failed = true;
    }
    std::atomic<int> frames{0};
    std::atomic<bool> failed{false};
    unsigned checksum = 0;
};

struct StreamRun {
    int frames = 0;
    double cpuPerFrame = 0;
    double serverCpuPerFrame = 0;
    double fps = 0;
};

bool waitFor(const std::function<void(Completion)>& op) {
    std::atomic<int> state{0};
    op([&](std::optional<CaptureError> e) {
        if (e) std::fprintf(stderr, "%s\n", e->localizedDescription.c_str());
        state = e ? 2 : 1;
    });
    for (int i = 0; i < 1000 && state == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return state == 1;
}

StreamRun streamWindow(CapturePort& port, const holvarn::Window& w, int pxW, int pxH, double fps,
                       double seconds, long serverPid) {
    SerialQueue frames("observer.frames");
    Counter counter;
    StreamConfiguration config;
    config.width = pxW;
    config.height = pxH;
    config.minimumFrameInterval = 1.0 / fps;
    auto stream = port.makeStream(port.makeFilter(w), config, counter);
    StreamRun run;
    if (!stream || stream->addStreamOutput(counter, StreamOutputType::screen, frames)) return run;
    if (!waitFor([&](Completion c) { stream->startCapture(std::move(c)); })) return run;
    // Measure from the first frame on, so that connecting is not counted.
    while (counter.frames.load() == 0 && !counter.failed)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int f0 = counter.frames.load();
    const double c0 = cpuSeconds(), s0 = processCpuSeconds(serverPid), t0 = wallSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int f1 = counter.frames.load();
    const double c1 = cpuSeconds(), s1 = processCpuSeconds(serverPid), t1 = wallSeconds();
    waitFor([&](Completion c) { stream->stopCapture(std::move(c)); });
    run.frames = f1 - f0;
    if (run.frames > 0) {
        run.cpuPerFrame = (c1 - c0) / run.frames;
        run.serverCpuPerFrame = (s1 - s0) / run.frames;
        run.fps = run.frames / (t1 - t0);
    }
    return run;
}

// A plain XGetImage of the whole window, as fast as it goes.
double xGetImagePerGrab(unsigned long window, int n, long serverPid, double& serverPerGrab) {
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 0;
    XWindowAttributes a;
    XGetWindowAttributes(dpy, window, &a);
    if (XImage* warm = XGetImage(dpy, window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap))
        XDestroyImage(warm);
    const double c0 = cpuSeconds(), s0 = processCpuSeconds(serverPid);
    unsigned sum = 0;
    for (int i = 0; i < n; ++i) {
        XImage* img = XGetImage(dpy, window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
        if (!img) break;
        sum += static_cast<unsigned char>(img->data[img->bytes_per_line * (img->height / 2)]);
        XDestroyImage(img);
    }
    const double c1 = cpuSeconds(), s1 = processCpuSeconds(serverPid);
    XCloseDisplay(dpy);
    serverPerGrab = (s1 - s0) / n;
    if (sum == 0xFFFFFFFFu) std::puts("");
    return (c1 - c0) / n;
}

double memcpyPerFrame(size_t bytes, int n) {
    std::vector<uint8_t> src(bytes, 7), dst(bytes, 1);
    const double c0 = cpuSeconds();
    for (int i = 0; i < n; ++i) {
        src[size_t(i) % bytes] = uint8_t(i);
        std::memcpy(dst.data(), src.data(), bytes);
    }
    const double c1 = cpuSeconds();
    if (dst[bytes / 3] == 0xAB) std::puts("");
    return (c1 - c0) / n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WINDOW_ID [SECONDS] [SERVER_PID]\n", argv[0]);
        return 2;
    }
    const unsigned long id = std::strtoul(argv[1], nullptr, 0);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const long serverPid = argc > 3 ? std::atol(argv[3]) : 0;

    auto port = x11::makeCapturePort();
    auto content = port->shareableContent();
    if (!content.content) {
        std::fprintf(stderr, "listing failed: %s\n", content.error->localizedDescription.c_str());
        return 1;
    }
    const holvarn::Window* window = nullptr;
    for (const auto& w : content.content->windows)
        if (w.windowID == id) window = &w;
    if (!window) {
        std::fprintf(stderr, "window %lu not listed\n", id);
        return 1;
    }
    const int W = int(window->frame.width), H = int(window->frame.height);
    std::printf("window %d x %d, %.0f s per stream run\n", W, H, seconds);

    StreamRun full = streamWindow(*port, *window, W, H, 30, seconds, serverPid);
    StreamRun half = streamWindow(*port, *window, W / 2, H / 2, 30, seconds, serverPid);
    double serverPerGrab = 0;
    const int n = std::max(30, full.frames);
    const double grab = xGetImagePerGrab(id, n, serverPid, serverPerGrab);
    const double copy = memcpyPerFrame(size_t(W) * size_t(H) * 4, 1000);

    auto ms = [](double s) { return s * 1000.0; };
    std::printf(
        "stream %dx%d at 30 fps:        %4d frames, %.1f fps, CPU %.3f ms/frame (X server %.3f ms/frame)\n",
        W, H, full.frames, full.fps, ms(full.cpuPerFrame), ms(full.serverCpuPerFrame));
    std::printf(
        "stream %dx%d -> %dx%d at 30 fps: %4d frames, %.1f fps, CPU %.3f ms/frame (X server %.3f ms/frame)\n",
        W, H, W / 2, H / 2, half.frames, half.fps, ms(half.cpuPerFrame), ms(half.serverCpuPerFrame));
    std::printf("baseline plain XGetImage %dx%d: CPU %.3f ms/grab (X server %.3f ms/grab)\n", W, H, ms(grab),
                ms(serverPerGrab));
    std::printf("baseline memcpy of the frame:    CPU %.3f ms/frame\n", ms(copy));
    if (grab > 0 && copy > 0 && full.frames > 0) {
        std::printf("ratio stream / XGetImage:        %.2f\n", full.cpuPerFrame / grab);
        std::printf("ratio stream / memcpy:           %.2f\n", full.cpuPerFrame / copy);
        std::printf("ratio scaled stream / memcpy:    %.2f\n", half.cpuPerFrame / copy);
    }
    return full.frames > 0 ? 0 : 1;
}
