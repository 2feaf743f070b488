#pragma once

#include <functional>
#include <mutex>

namespace holvarn {

// CLOCK_MONOTONIC in milliseconds: the clock frame presentation times are stamped with.
double monoMs();
// Milliseconds since 1970.
double wallMs();

// Converts monotonic milliseconds to milliseconds since 1970, re-measuring the offset between the
// two clocks when it is more than 30 s old.
class ClockPair {
public:
    explicit ClockPair(std::function<double()> mono = monoMs, std::function<double()> wall = wallMs);
    double epoch(double mono);

private:
    std::function<double()> mono_, wall_;
    std::mutex mutex_;  // keeps offset and pairedAt from one measurement together
    double offset = 0;
    double pairedAt = 0;
};

}  // namespace holvarn
