#include "wayland_event_source.h"

#include <condition_variable>
#include <mutex>

namespace quillet::wayland {

namespace {

class WaitingLoop : public RunLoop {
public:
    void run() override {
        std::unique_lock<std::mutex> hold(lock_);
        stopped_.wait(hold, [this] { return stop_; });
        stop_ = false;
    }
    void stop() override {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
        stopped_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable stopped_;
    bool stop_ = false;
};

class SilentTap : public EventTap {
public:
    void setEnabled(bool) override {}
};

}  // namespace

std::unique_ptr<RunLoop> SilentEventSource::createRunLoop() { return std::make_unique<WaitingLoop>(); }

std::unique_ptr<EventTap> SilentEventSource::createTap(RunLoop&, TapHandler) { return std::make_unique<SilentTap>(); }

}  // namespace quillet::wayland
