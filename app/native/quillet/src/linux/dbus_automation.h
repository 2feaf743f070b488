#pragma once

#include <dbus/dbus.h>

#include <mutex>

#include "platform/automation.h"

namespace quillet::dbus {

// An application may be automated when its bundle identifier is a name owned on the session bus.
// Nothing is ever asked of the user.
class BusNameAutomation : public AutomationCheck {
public:
    ~BusNameAutomation() override;
    AutomationStatus determinePermission(std::string_view bundleIdentifier, bool askUser) override;

private:
    std::mutex lock_;
    DBusConnection * bus_ = nullptr;
};

}  // namespace quillet::dbus
