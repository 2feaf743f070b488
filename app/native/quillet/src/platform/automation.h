#pragma once

#include <string_view>

namespace quillet {

enum class AutomationStatus {
    Granted,              // this process may send events to the target
    NotPermitted,         // the user has not allowed it, or refused
    WouldRequireConsent,  // asking would show a prompt
    TargetNotRunning,
    Failed,  // the question could not be asked (no target, no service)
};

class AutomationCheck {
public:
    virtual ~AutomationCheck() = default;
    // Whether this process may automate the application with that bundle identifier. With
    // askUser false it never shows a prompt.
    virtual AutomationStatus determinePermission(std::string_view bundleIdentifier, bool askUser) = 0;
};

}  // namespace quillet
