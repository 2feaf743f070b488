#include "poll_run_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace quillet {

std::unique_ptr<PollRunLoop> PollRunLoop::make() {
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return nullptr;
    }
    return std::unique_ptr<PollRunLoop>(new PollRunLoop(wake));
}

PollRunLoop::~PollRunLoop() {
    close(wake_);
}

void PollRunLoop::stop() {
    stopped_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void PollRunLoop::run() {
    std::vector<pollfd> fds;
    while (!stopped_.load(std::memory_order_acquire)) {
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        if (waiter) {
            waiter->fill(fds);
        }
        if (poll(fds.data(), nfds_t(fds.size()), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            (void) !read(wake_, &count, sizeof count);
        }
        if (waiter) {
            waiter->dispatch(fds, 1);
        }
    }
}

}  // namespace quillet
