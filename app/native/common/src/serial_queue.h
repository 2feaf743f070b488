#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace holvarn {

// A named serial queue: one worker thread runs the submitted tasks one at a time, in order.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs every task already submitted, then stops the worker.
    ~SerialQueue();
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue & operator=(const SerialQueue &) = delete;

    void async(std::function<void()> task);
    // Runs the task on the worker and returns when it has finished. Called from the worker itself it
    // runs the task inline instead of deadlocking.
    void sync(const std::function<void()> & task);

    const std::string & label() const { return label_; }
    bool isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool closing_ = false;
    std::thread worker_;
};

}  // namespace holvarn
