// The input monitor's rules that a real desktop cannot produce on demand.
#include <gtest/gtest.h>

#include "fakes.h"
#include "input_monitor.h"

namespace quillet {
namespace {

using fake::CallbackMaker;
using fake::FakeEventSource;

const InputEvent kPress{kEventTypeOtherMouseDown, 3, 0};

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override { MonitorResume(); }
    void TearDown() override { MonitorStop(); }
    FakeEventSource source;
    CallbackMaker callbacks;
    const int owner = 0;
};

TEST_F(MonitorTest, TapDisabledNoticesEnableTheTapAgain) {
    ASSERT_TRUE(MonitorStart(source, callbacks.maker(), &owner));
    MonitorConfigure(GestureOptions{3, false, false, false});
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
    MonitorStop();
    EXPECT_EQ(source.enableCalls().back(), false);
}

TEST_F(MonitorTest, NoTapMeansFalseThenTheReplacePath) {
    for (bool noLoop : {false, true}) {
        SCOPED_TRACE(noLoop ? "no run loop" : "no tap");
        source.failTap = !noLoop;
        source.failLoop = noLoop;
        CallbackMaker made;
        EXPECT_FALSE(MonitorStart(source, made.maker(), &owner));
        // The finished thread stays until stop: a second start replaces the callback and says true.
        EXPECT_TRUE(MonitorStart(source, made.maker(), &owner));
        ASSERT_EQ(made.made.size(), 2u);
        EXPECT_EQ(made.made[0]->releases, 1);
        EXPECT_EQ(made.made[1]->releases, 0);
        MonitorStop();
        EXPECT_EQ(made.made[1]->releases, 1);
        // After stop a new tap can be tried again.
        source.failTap = false;
        source.failLoop = false;
        EXPECT_TRUE(MonitorStart(source, made.maker(), &owner));
        MonitorStop();
    }
}

TEST_F(MonitorTest, StopRightAfterAStartWhoseTapCameLateDoesNotHang) {
    source.tapDelayMs = 400;
    // start waits 200 ms at most; the tap is not there yet.
    EXPECT_FALSE(MonitorStart(source, callbacks.maker(), &owner));
    MonitorStop();
    EXPECT_EQ(callbacks.made.at(0)->releases, 1);
}

TEST_F(MonitorTest, AFailedCallbackStillStartsTheTap) {
    callbacks.fail = true;
    EXPECT_TRUE(MonitorStart(source, callbacks.maker(), &owner));
    MonitorConfigure(GestureOptions{3, false, false, false});
    source.post(kPress);
    source.drain();
    MonitorStop();
}

TEST_F(MonitorTest, ShutdownOfTheOwnerEndsTheThreadWithoutReleasing) {
    const int other = 0;
    ASSERT_TRUE(MonitorStart(source, callbacks.maker(), &owner));
    MonitorShutdown(&other);
    EXPECT_TRUE(source.post(kPress)) << "another environment's end leaves the monitor running";
    source.drain();
    MonitorShutdown(&owner);
    EXPECT_FALSE(source.post(kPress));
    // The environment's teardown finalises the function itself.
    EXPECT_EQ(callbacks.made.at(0)->releases, 0);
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
