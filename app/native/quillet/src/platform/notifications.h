#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace quillet {

// The notification settings of this process, in the platform's numbers: authorization 0 not
// determined, 1 denied, 2 authorized, 3 provisional; badge and alert 0 not supported, 1 disabled,
// 2 enabled.
struct NotificationSettings {
    int64_t authorizationStatus = 0;
    int64_t badgeSetting = 0;
    int64_t alertSetting = 0;
};

// Called once, on a thread of the notification system, with the settings or with none.
using NotificationSettingsHandler = std::function<void(std::optional<NotificationSettings>)>;

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    // Whether this process has a notification centre to ask.
    virtual bool available() = 0;
    // Asks for the settings without waiting for the answer; the handler may run at any time later,
    // also after the caller stopped waiting for it.
    virtual void requestSettings(NotificationSettingsHandler handler) = 0;
};

}  // namespace quillet
