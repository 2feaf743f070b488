#pragma once

#include <memory>

#include "platform/notifications.h"

namespace quillet::dbus {

// The notification settings on a desktop with a session bus: a notification server owning
// org.freedesktop.Notifications shows what the shell sends (authorized, alerts enabled; there are
// no badges); without one nothing has been decided. Questions go to the server from a thread of
// its own, one at a time: those asked while one is on its way all get the answer of the next.
class BusNotificationCenter : public NotificationCenter {
public:
    BusNotificationCenter();
    ~BusNotificationCenter() override;
    bool available() override;
    void requestSettings(NotificationSettingsHandler handler) override;

    struct Queue;

private:
    std::shared_ptr<Queue> queue_;
};

}  // namespace quillet::dbus
