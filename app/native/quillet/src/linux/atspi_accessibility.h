#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace quillet::atspi {

// Accessibility through AT-SPI2 (libatspi). Trusted when the accessibility registry answers. All
// calls into libatspi hold one lock and dispatch its connection on a main context of our own, so
// the shell's GLib main loop (if it has one) never runs libatspi's handlers on another thread.
class AtspiAccessibility : public AccessibilityPort {
public:
    bool isProcessTrusted() override;
    AXElement createApplication(int32_t processIdentifier) override;
    AXStatus setMessagingTimeout(const AXElement & element, float seconds) override;
    AXStatus copyAttributeValue(const AXElement & element, std::string_view attribute, AXValue & value) override;
    AXStatus setAttributeValue(const AXElement & element, std::string_view attribute, const AXValue & value) override;
    AXStatus isAttributeSettable(const AXElement & element, std::string_view attribute, bool & settable) override;
};

struct AccessibleApplication {
    int32_t processIdentifier = -1;
    std::string name;
    // Whether one of its windows has the active state.
    bool active = false;
};

// The applications on the accessibility bus, in the registry's order; empty without a registry.
std::vector<AccessibleApplication> accessibleApplications();

// "AX" and the role name in upper camel case ("tree table" gives "AXTreeTable").
std::string axRoleOfRoleName(std::string_view roleName);

}  // namespace quillet::atspi
