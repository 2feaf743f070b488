#include "system_status.h"

#include <memory>
#include <semaphore>

#include "text.h"

namespace quillet {

std::optional<std::vector<MicUser>> MicCaptureApps(AudioProcesses & audio) {
    std::optional<std::vector<AudioProcess>> processes = audio.processes();
    if (!processes) {
        return std::nullopt;
    }
    std::vector<MicUser> users;
    for (AudioProcess & p : *processes) {
        if (!p.runningInput) {
            continue;
        }
        MicUser user;
        user.pid = p.pid.value_or(-1);
        if (p.bundleId && p.bundleId->size() < kBundleBufferBytes && holvarn::isValidUtf8(*p.bundleId)) {
            user.bundle = std::move(*p.bundleId);
        }
        users.push_back(std::move(user));
    }
    return users;
}

std::string_view AuthorizationWord(int64_t status) {
    switch (status) {
        case 0: return "not-determined";
        case 1: return "denied";
        case 2: return "authorized";
        case 3: return "provisional";
        default: return "unknown";
    }
}

std::string_view SettingWord(int64_t setting) {
    switch (setting) {
        case 0: return "not-supported";
        case 1: return "disabled";
        case 2: return "enabled";
        default: return "unknown";
    }
}

NotifSettings NotificationStatus(NotificationCenter & center, std::chrono::milliseconds wait) {
    if (!center.available()) {
        return {};
    }
    // Both are shared with the handler, which may run after this function has returned.
    auto record = std::make_shared<NotifSettings>();
    auto answered = std::make_shared<std::counting_semaphore<>>(0);
    center.requestSettings([record, answered](std::optional<NotificationSettings> settings) {
        if (settings) {
            record->authorization = AuthorizationWord(settings->authorizationStatus);
            record->badge = SettingWord(settings->badgeSetting);
            record->alert = SettingWord(settings->alertSetting);
        }
        answered->release();
    });
    const bool inTime = answered->try_acquire_for(wait);
    answered.reset();
    if (!inTime) {
        return {};
    }
    return *record;
}

}  // namespace quillet
