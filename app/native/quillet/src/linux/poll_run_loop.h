#pragma once

#include <poll.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/event_source.h"

namespace quillet {

// What a tap on a PollRunLoop waits for, on the loop's thread.
class PollWaiter {
public:
    virtual ~PollWaiter() = default;
    // Appends the descriptors to wait on (and may handle what is already read).
    virtual void fill(std::vector<pollfd> & fds) = 0;
    // Handles what poll found on the descriptors fill() appended, from fds[first] on.
    virtual void dispatch(const std::vector<pollfd> & fds, size_t first) = 0;
};

// A run loop that waits in poll() for its waiter's descriptors and for stop(), which may come from
// any thread.
class PollRunLoop : public RunLoop {
public:
    // Null when no wake-up descriptor can be made.
    static std::unique_ptr<PollRunLoop> make();
    ~PollRunLoop() override;
    void run() override;
    void stop() override;

    // Set and cleared by the tap on the loop's thread.
    PollWaiter * waiter = nullptr;

private:
    explicit PollRunLoop(int wake) : wake_(wake) {}

    int wake_;
    std::atomic<bool> stopped_{false};
};

}  // namespace quillet
