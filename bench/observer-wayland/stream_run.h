/*
 * Runs a window's stream for a set time and divides the CPU time spent by the frames delivered.
 * listedWindow finds the window, then streamWindow starts the stream through waitFor, which turns
 * a completion callback into a blocking call. Frames reach Counter through a serial queue, while
 * the measuring thread polls its atomics and takes readings before and after a sleep.
 */
#pragma once

// Timing one capture stream, for the capture benchmarks: CPU time of this process and of the
// display server per delivered frame.

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture_port.h"
#include "serial_queue.h"

namespace holvarn::bench {

// Sums the CPU time of all threads in the process, so work on capture threads counts and sleeping
// does not.
inline double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

inline double wallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// utime + stime of another process, in seconds; 0 when it cannot be read.
inline double processCpuSeconds(long pid) {
    if (pid <= 0) {
        { return 0; }
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or ')', so splitting
    // starts after the last one.
    auto close = all.rfind(')');
    if (close == std::string::npos) {
        { return 0; }
    }
    std::vector<std::string> fields;
    size_t i = close + 2;
    while (i < all.size()) {
        size_t j = all.find(' ', i);
        if (j == std::string::npos) {
            { j = all.size(); }
        }
        fields.push_back(all.substr(i, j - i));
        i = j + 1;
    }
    if (fields.size() < 13) {
        { return 0; }
    }
    // The list starts at the third field of the stat line, the state, so utime (field 14) is at
    // index 11 and stime at 12. Both are in clock ticks: 250 + 50 at 100 ticks per second is 3.0
    // s.
    return double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

class Counter : public StreamOutput, public StreamDelegate {
public:
    void didOutputSampleBuffer(const SampleBuffer & s, StreamOutputType) override {
        if (s.pixelBuffer && s.pixelBuffer->base) {
            // Reads one byte from the middle of the buffer, so that each counted frame has been
            // touched; samples without pixels are not counted.
            checksum += s.pixelBuffer->base.get()[s.pixelBuffer->size / 2];
            frames.fetch_add(1);
        }
    }
    void didStopWithError(Stream &, const CaptureError & e) override {
        std::fprintf(stderr, "stream ended: %s\n", e.localizedDescription.c_str());
        failed = true;
    }
    std::atomic<int> frames{0};
    // Lets streamWindow stop waiting for a first frame when the stream ends early.
    std::atomic<bool> failed{false};
    unsigned checksum = 0;
};

// The zeros are also what streamWindow returns when the stream cannot be set up or started.
struct StreamRun {
    int frames = 0;
    double cpuPerFrame = 0;
    double serverCpuPerFrame = 0;
    double fps = 0;
};

inline bool waitFor(const std::function<void(Completion)> & op) {
    // 0 is pending, 1 succeeded, 2 failed.
    std::atomic<int> state{0};
    op([&](std::optional<CaptureError> e) {
        if (e) {
            { std::fprintf(stderr, "%s\n", e->localizedDescription.c_str()); }
        }
        state = e ? 2 : 1;
    });
    // Polls up to 1000 times for 10 ms, about 10 s. Running out of time returns false like an
    // error, but prints nothing.
    for (int i = 0; i < 1000 && state == 0; ++i) {
        { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
    }
    return state == 1;
}

inline StreamRun streamWindow(CapturePort & port, const holvarn::Window & w, int pxW, int pxH, double fps,
                              double seconds, long serverPid) {
    // The queue and the counter are declared before the stream, so they are destroyed after this
    // function's hold on it is released.
    SerialQueue frames("observer.frames");
    Counter counter;
    StreamConfiguration config;
    config.width = pxW;
    config.height = pxH;
    config.minimumFrameInterval = 1.0 / fps;
    auto stream = port.makeStream(port.makeFilter(w), config, counter);
    StreamRun run;
    // addStreamOutput returns an optional error, so a filled result means failure.
    if (!stream || stream->addStreamOutput(counter, StreamOutputType::screen, frames)) {
        { return run; }
    }
    if (!waitFor([&](Completion c) { stream->startCapture(std::move(c)); })) {
        { return run; }
    }
    // Measure from the first frame on, so that connecting is not counted.
    while (counter.frames.load() == 0 && !counter.failed) {
        { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
    }
    // Counts are differences: 1 frame before and 151 after 5 s make 150 frames at 30 fps.
    const int f0 = counter.frames.load();
    const double c0 = cpuSeconds(), s0 = processCpuSeconds(serverPid), t0 = wallSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int f1 = counter.frames.load();
    const double c1 = cpuSeconds(), s1 = processCpuSeconds(serverPid), t1 = wallSeconds();
    // Stopped after the second readings, so the shutdown is not measured, and its outcome cannot
    // change the result.
    waitFor([&](Completion c) { stream->stopCapture(std::move(c)); });
    run.frames = f1 - f0;
    // With no frames the averages stay 0 instead of dividing by zero.
    if (run.frames > 0) {
        run.cpuPerFrame = (c1 - c0) / run.frames;
        run.serverCpuPerFrame = (s1 - s0) / run.frames;
        run.fps = run.frames / (t1 - t0);
    }
    return run;
}

// The window of that id in the port's listing; absent, with the reason on standard error, when the
// listing fails or lacks it.
inline std::optional<holvarn::Window> listedWindow(CapturePort & port, unsigned long id) {
    auto content = port.shareableContent();
    if (!content.content) {
        std::fprintf(stderr, "listing failed: %s\n", content.error->localizedDescription.c_str());
        return std::nullopt;
    }
    for (const auto & w : content.content->windows) {
        {
            if (w.windowID == id) {
                { return w; }
            }
        }
    }
    std::fprintf(stderr, "window %lu not listed\n", id);
    return std::nullopt;
}

}  // namespace holvarn::bench
