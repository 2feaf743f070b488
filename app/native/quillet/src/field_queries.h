#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/accessibility.h"
#include "platform/workspace.h"

namespace quillet {

// What has keyboard focus in the frontmost application: "text", "nonText", "noFocus" or "unknown".
std::string_view FocusedField(Workspace & workspace, AccessibilityPort & ax);
// The selection of the frontmost application's focused element; none when it cannot be read.
std::optional<std::string> SelectedText(Workspace & workspace, AccessibilityPort & ax);
// The address shown in the front window of the browser found by bundleId, else by appName; ""
// when there is none. kind "chromium" switches the browser's accessibility on first.
std::string BrowserUrl(Workspace & workspace, AccessibilityPort & ax, std::string_view appName,
                       std::string_view bundleId, std::string_view kind);

// Whether a text field's text may be an address: 1 to 2047 bytes, no space, a full stop.
bool IsAddressLike(std::string_view text);

}  // namespace quillet
