// start, configure, pause, resume and stop on the JavaScript thread while presses arrive on the tap
// thread: no call may reach a released callback. Meant for the ThreadSanitizer build.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "fakes.h"
#include "input_monitor.h"
#include "x11_event_source.h"

namespace quillet {
namespace {

using fake::CallbackMaker;

// Restarts, replacements and reconfigurations while pump() keeps presses coming, for the given rounds
// or, with a client that must share the monitor, until it has owned it for that many starts (whoever
// holds the lock first may keep winning it while the other churns; once one is done the other owns it).
void churn(EventSource & source, CallbackMaker & callbacks, int rounds, size_t untilMade = 0) {
    MonitorClient client;
    for (int i = 0; i < rounds || (callbacks.made.size() < untilMade && i < 100000); i++) {
        MonitorStart(client, source, callbacks.maker());
        MonitorConfigure(client, GestureOptions{3, false, false, false});
        if (i % 3 == 0) {
            MonitorPause(client);
        }
        MonitorStart(client, source, callbacks.maker());
        MonitorResume(client);
        MonitorConfigure(client, GestureOptions{3, i % 2 == 0, false, false});
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
        if (i % 4 == 0) {
            MonitorConfigure(client, std::nullopt);
        }
        MonitorStop(client);
    }
}

void expectNoCallAfterRelease(const CallbackMaker & callbacks) {
    for (const auto & c : callbacks.made) {
        EXPECT_EQ(c->callsAfterRelease, 0);
        EXPECT_EQ(c->releases, 1);
    }
}

TEST(MonitorStress, FakePresses) {
    fake::FakeEventSource source;
    CallbackMaker callbacks;
    std::atomic<bool> running{true};
    std::thread pump([&] {
        for (uint64_t n = 0; running; n++) {
            const uint32_t type = n % 50 == 0 ? kEventTypeTapDisabledByTimeout : kEventTypeOtherMouseDown;
            source.post(InputEvent{type, 3, 0});
            if (n % 8 == 0) {
                std::this_thread::yield();
            }
        }
    });
    churn(source, callbacks, 400);
    running = false;
    pump.join();
    expectNoCallAfterRelease(callbacks);
    int calls = 0;
    for (const auto & c : callbacks.made) {
        calls += c->calls;
    }
    EXPECT_GT(calls, 0);
}

// Two environments' JavaScript threads, each with its own client and callbacks, churning at once:
// at most one owns the monitor at a time.
TEST(MonitorStress, TwoClientsAtOnce) {
    fake::FakeEventSource source;
    CallbackMaker first, second;
    std::atomic<bool> running{true};
    std::thread pump([&] {
        while (running) {
            source.post(InputEvent{kEventTypeOtherMouseDown, 3, 0});
            std::this_thread::yield();
        }
    });
    std::thread other([&] { churn(source, second, 300, 100); });
    churn(source, first, 300, 100);
    other.join();
    running = false;
    pump.join();
    expectNoCallAfterRelease(first);
    expectNoCallAfterRelease(second);
    EXPECT_FALSE(first.made.empty());
    EXPECT_FALSE(second.made.empty());
}

TEST(MonitorStress, RecordAndXtestPresses) {
    xcb_connection_t * c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        GTEST_SKIP() << "no X server";
    }
    x11::RecordEventSource source;
    CallbackMaker callbacks;
    std::atomic<bool> running{true};
    std::thread pump([&] {
        while (running) {
            // X button 8 is the monitor's button 3.
            xcb_test_fake_input(c, XCB_BUTTON_PRESS, 8, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 8, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_flush(c);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    churn(source, callbacks, 60);
    running = false;
    pump.join();
    xcb_disconnect(c);
    expectNoCallAfterRelease(callbacks);
    int calls = 0;
    for (const auto & cb : callbacks.made) {
        calls += cb->calls;
    }
    EXPECT_GT(calls, 0) << "no press reached the monitor";
}

}  // namespace
}  // namespace quillet
