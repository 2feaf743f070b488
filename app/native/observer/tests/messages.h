/*
 * Helpers shared between a test and the threads of the code it runs: a locked log of emitted
 * messages and a clock the test moves by hand.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "json_util.h"

namespace holvarn {

// Collects what the code under test emits, from any thread.
class Messages {
public:
    void add(const Json & m) {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.push_back(m);
    }
    std::vector<Json> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return all_;
    }
    std::vector<Json> events(const std::string & name) {
        std::vector<Json> out;
        // all() hands back a copy and has released the lock by now, so the filter works on a fixed
        // list. Holding mutex_ here as well would deadlock, as std::mutex is not recursive.
        for (const auto & m : all()) {
            if (m.contains("ev") && m["ev"] == name) {
                out.push_back(m);
            }
        }
        return out;
    }
    std::vector<Json> replies() {
        std::vector<Json> out;
        for (const auto & m : all()) {
            // Having an "id" makes a message a reply; its value is not checked.
            if (m.contains("id")) {
                out.push_back(m);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Json> all_;
};

// A settable clock shared with the code's threads.
class ManualClock {
public:
    explicit ManualClock(double start = 0) : now_(start) {}
    double operator()() const { return now_.load(); }
    void set(double v) { now_.store(v); }

private:
    std::atomic<double> now_;
};

}  // namespace holvarn
