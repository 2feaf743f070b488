#include "clock.h"

#include <chrono>
#include <ctime>

namespace holvarn {

double monoMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

double wallMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

ClockPair::ClockPair(std::function<double()> mono, std::function<double()> wall)
        : mono_(std::move(mono)), wall_(std::move(wall)) {
    offset = wall_() - mono_();
    pairedAt = mono_();
}

double ClockPair::epoch(double mono) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mono_() - pairedAt > 30000) {
        offset = wall_() - mono_();
        pairedAt = mono_();
    }
    return mono + offset;
}

}  // namespace holvarn
