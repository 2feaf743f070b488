#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.h"
#include "platform/notifications.h"

namespace quillet {

// Bundle identifiers are read through a buffer of this many bytes, terminator included; a longer
// one counts as not available.
inline constexpr size_t kBundleBufferBytes = 512;
inline constexpr std::chrono::milliseconds kNotificationWait{400};

struct MicUser {
    int32_t pid = -1;
    std::string bundle;
};

// The processes capturing audio input, in the audio system's order; none when that cannot be
// asked.
std::optional<std::vector<MicUser>> MicCaptureApps(AudioProcesses & audio);

struct NotifSettings {
    std::string authorization = "unknown";
    std::string badge = "unknown";
    std::string alert = "unknown";
};

std::string_view AuthorizationWord(int64_t status);
std::string_view SettingWord(int64_t setting);

// The notification settings as words; all "unknown" without a centre or without an answer within
// wait. A later answer changes only a record shared with its handler.
NotifSettings NotificationStatus(NotificationCenter & center, std::chrono::milliseconds wait = kNotificationWait);

}  // namespace quillet
