// Microphone users and the notification status over scripted audio and notification systems.
#include <gtest/gtest.h>

#include <thread>

#include "fakes.h"
#include "system_status.h"

namespace quillet {
namespace {

using fake::FakeAudioProcesses;
using fake::FakeNotificationCenter;

TEST(MicCaptureApps, RecordingProcessesOnly) {
    FakeAudioProcesses audio;
    EXPECT_EQ(MicCaptureApps(audio), std::nullopt) << "no audio system answering";
    audio.list = std::vector<AudioProcess>{};
    ASSERT_TRUE(MicCaptureApps(audio));
    EXPECT_TRUE(MicCaptureApps(audio)->empty());

    const std::string bundle511(511, 'b');
    audio.list = std::vector<AudioProcess>{
        {true, 100, "org.meet"},   {false, 101, "org.idle"}, {true, std::nullopt, "org.nopid"},
        {true, 102, std::nullopt}, {true, 103, bundle511},   {true, 104, bundle511 + "b"},
        {true, 105, "\xC3("},      {true, 106, ""},
    };
    const std::vector<std::pair<int32_t, std::string>> expected = {
        {100, "org.meet"}, {-1, "org.nopid"}, {102, ""}, {103, bundle511}, {104, ""}, {105, ""}, {106, ""},
    };
    const std::optional<std::vector<MicUser>> users = MicCaptureApps(audio);
    ASSERT_TRUE(users);
    std::vector<std::pair<int32_t, std::string>> got;
    for (const MicUser & u : *users) {
        got.emplace_back(u.pid, u.bundle);
    }
    EXPECT_EQ(got, expected);
}

TEST(NotificationStatus, Words) {
    struct Case {
        int64_t value;
        const char * authorization;
        const char * setting;
    };
    const Case cases[] = {
        {0, "not-determined", "not-supported"}, {1, "denied", "disabled"}, {2, "authorized", "enabled"},
        {3, "provisional", "unknown"},          {4, "unknown", "unknown"}, {-1, "unknown", "unknown"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(AuthorizationWord(c.value), c.authorization) << c.value;
        EXPECT_EQ(SettingWord(c.value), c.setting) << c.value;
    }
}

void ExpectSettings(const NotifSettings & s, const char * authorization, const char * badge, const char * alert) {
    EXPECT_EQ(s.authorization, authorization);
    EXPECT_EQ(s.badge, badge);
    EXPECT_EQ(s.alert, alert);
}

TEST(NotificationStatus, AnswersAndTheirAbsence) {
    FakeNotificationCenter center;
    center.answer = NotificationSettings{2, 0, 2};
    ExpectSettings(NotificationStatus(center), "authorized", "not-supported", "enabled");
    center.answer = NotificationSettings{3, 1, 4};
    ExpectSettings(NotificationStatus(center), "provisional", "disabled", "unknown");
    center.answer = std::optional<NotificationSettings>{};
    ExpectSettings(NotificationStatus(center), "unknown", "unknown", "unknown");
    center.present = false;
    center.answer = NotificationSettings{2, 0, 2};
    ExpectSettings(NotificationStatus(center), "unknown", "unknown", "unknown");
}

TEST(NotificationStatus, AnAnswerAfterTheWaitWritesToLiveMemory) {
    FakeNotificationCenter center;
    ExpectSettings(NotificationStatus(center, std::chrono::milliseconds(20)), "unknown", "unknown", "unknown");
    ASSERT_EQ(center.held.size(), 1u);
    // The caller has returned; its record and semaphore live on in the handler alone.
    std::thread late(std::move(center.held.front()), NotificationSettings{2, 0, 2});
    late.join();
    center.held.clear();
    center.answer = NotificationSettings{2, 0, 2};
    ExpectSettings(NotificationStatus(center), "authorized", "not-supported", "enabled");
}

TEST(NotificationStatus, AnAnswerFromAnotherThreadInTime) {
    std::thread answering;
    struct Deferred : NotificationCenter {
        std::thread * thread;
        bool available() override { return true; }
        void requestSettings(NotificationSettingsHandler handler) override {
            *thread = std::thread([h = std::move(handler)] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                h(NotificationSettings{0, 0, 0});
            });
        }
    } deferred;
    deferred.thread = &answering;
    ExpectSettings(NotificationStatus(deferred, std::chrono::seconds(10)), "not-determined", "not-supported",
                   "not-supported");
    answering.join();
}

}  // namespace
}  // namespace quillet
