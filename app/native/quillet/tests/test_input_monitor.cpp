// The input monitor's rules that a real desktop cannot produce on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes.h"
#include "input_monitor.h"

namespace quillet {
namespace {

using fake::CallbackMaker;
using fake::FakeEventSource;

const InputEvent kPress{kEventTypeOtherMouseDown, 3, 0};

class MonitorTest : public ::testing::Test {
protected:
    void TearDown() override {
        MonitorStop(client);
        MonitorStop(other);
    }
    FakeEventSource source;
    CallbackMaker callbacks;
    MonitorClient client;
    MonitorClient other;
};

TEST_F(MonitorTest, TapDisabledNoticesEnableTheTapAgain) {
    ASSERT_TRUE(MonitorStart(client, source, callbacks.maker()));
    MonitorConfigure(client, GestureOptions{3, false, false, false});
    for (uint32_t notice : {kEventTypeTapDisabledByTimeout, kEventTypeTapDisabledByUserInput}) {
        ASSERT_TRUE(source.post({notice, 3, 0}));
    }
    source.drain();
    EXPECT_EQ(source.enableCalls(), (std::vector<bool>{true, true, true}));
    // A notice is never a gesture, whatever it carries.
    EXPECT_EQ(callbacks.made.at(0)->calls, 0);
    source.post(kPress);
    source.drain();
    EXPECT_EQ(callbacks.made.at(0)->calls, 1);
    MonitorStop(client);
    EXPECT_EQ(source.enableCalls().back(), false);
}

TEST_F(MonitorTest, NoTapMeansFalseThenTheReplacePath) {
    for (bool noLoop : {false, true}) {
        SCOPED_TRACE(noLoop ? "no run loop" : "no tap");
        source.failTap = !noLoop;
        source.failLoop = noLoop;
        CallbackMaker made;
        EXPECT_FALSE(MonitorStart(client, source, made.maker()));
        // The finished thread stays until stop: a second start replaces the callback and says true.
        EXPECT_TRUE(MonitorStart(client, source, made.maker()));
        ASSERT_EQ(made.made.size(), 2u);
        EXPECT_EQ(made.made[0]->releases, 1);
        EXPECT_EQ(made.made[1]->releases, 0);
        MonitorStop(client);
        EXPECT_EQ(made.made[1]->releases, 1);
        // After stop a new tap can be tried again.
        source.failTap = false;
        source.failLoop = false;
        EXPECT_TRUE(MonitorStart(client, source, made.maker()));
        MonitorStop(client);
    }
}

TEST_F(MonitorTest, StopRightAfterAStartWhoseTapCameLateDoesNotHang) {
    source.tapHeld = true;
    // start waits 200 ms at most; the tap is not there yet.
    EXPECT_FALSE(MonitorStart(client, source, callbacks.maker()));
    // The tap comes while stop waits for the tap thread.
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        source.tapHeld = false;
    });
    MonitorStop(client);
    late.join();
    EXPECT_EQ(callbacks.made.at(0)->releases, 1);
}

TEST_F(MonitorTest, AFailedCallbackStillStartsTheTap) {
    callbacks.fail = true;
    EXPECT_TRUE(MonitorStart(client, source, callbacks.maker()));
    MonitorConfigure(client, GestureOptions{3, false, false, false});
    source.post(kPress);
    source.drain();
    MonitorStop(client);
}

TEST_F(MonitorTest, ShutdownOfTheOwnerEndsTheThreadWithoutReleasing) {
    ASSERT_TRUE(MonitorStart(client, source, callbacks.maker()));
    MonitorShutdown(other);
    EXPECT_TRUE(source.post(kPress)) << "another environment's end leaves the monitor running";
    source.drain();
    MonitorShutdown(client);
    EXPECT_FALSE(source.post(kPress));
    // The environment's teardown finalises the function itself.
    EXPECT_EQ(callbacks.made.at(0)->releases, 0);
    // The monitor has no owner any more.
    EXPECT_TRUE(MonitorStart(other, source, callbacks.maker()));
}

// Each environment (worker thread) has its own client; the first to start owns the monitor.
TEST_F(MonitorTest, AnotherClientIsRefusedAndItsCallsLeaveTheOwnersGesture) {
    ASSERT_TRUE(MonitorStart(client, source, callbacks.maker()));
    MonitorConfigure(client, GestureOptions{3, false, false, false});
    CallbackMaker refused;
    EXPECT_FALSE(MonitorStart(other, source, refused.maker()));
    EXPECT_TRUE(refused.made.empty()) << "a refused start makes no callback";
    MonitorConfigure(other, GestureOptions{4, true, false, false});
    MonitorPause(other);
    MonitorStop(other);
    MonitorShutdown(other);
    ASSERT_TRUE(source.post(kPress));
    source.drain();
    EXPECT_EQ(callbacks.made.at(0)->calls, 1);
    // The owner's own wishes still count; after its stop the other client starts with its own.
    MonitorPause(client);
    source.post(kPress);
    source.drain();
    EXPECT_EQ(callbacks.made.at(0)->calls, 1);
    MonitorStop(client);
    MonitorResume(other);
    MonitorConfigure(other, GestureOptions{3, false, false, true});
    ASSERT_TRUE(MonitorStart(other, source, refused.maker()));
    source.post(kPress);
    source.post({kEventTypeOtherMouseDown, 3, kEventFlagShift});
    source.drain();
    EXPECT_EQ(refused.made.at(0)->calls, 1);
    EXPECT_EQ(callbacks.made.at(0)->releases, 1);
}

TEST_F(MonitorTest, HeldModifiersCountShiftControlOptionCommandOnly) {
    const std::pair<uint64_t, bool> cases[] = {
        {0, false},
        {kEventFlagAlphaShift, false},
        {kEventFlagNumericPad | kEventFlagAlphaShift, false},
        {kEventFlagShift, true},
        {kEventFlagControl, true},
        {kEventFlagAlternate, true},
        {kEventFlagCommand, true},
    };
    for (auto [flags, held] : cases) {
        source.flags = flags;
        EXPECT_EQ(MonitorHeldModifiers(source), held) << std::hex << flags;
    }
}

}  // namespace
}  // namespace quillet
