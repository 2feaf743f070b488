/*
 * Runs submitted tasks in order on one worker thread. Callers push onto a deque under mutex_ and
 * signal wake_; run() pops one task at a time. Closing only sets a flag, so the worker drains the
 * deque before it ends.
 */
#include "serial_queue.h"

namespace holvarn {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    worker_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        if (isCurrent()) {
            worker_.detach();
        } else {
            worker_.join();
        }
    }
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()> & task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    async([&] {
        task();
        // Notifying under the lock keeps sync() from returning and destroying doneCv, which lives
        // on its stack, during the call.
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneCv.notify_one();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
}

void SerialQueue::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
            // Empty after the wait means closing_ is set.
            if (tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Run without mutex_ held, so a task may itself call async().
        task();
    }
}

}  // namespace holvarn
