#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "platform/automation.h"
#include "platform/workspace.h"

namespace quillet {

// Accessibility text is read through a buffer of this many bytes, terminator included; longer text
// counts as absent.
inline constexpr size_t kAXTextBufferBytes = 4096;
inline constexpr size_t kWindowTitlesCap = 64;

// The running, not terminated applications whose display name, bundle identifier or executable
// file name equals name, ignoring case; each once, in the workspace's order.
std::vector<RunningApplication> RunningAppsNamed(Workspace & workspace, std::string_view name);
// The focused window, else the main window, else the first listed window; null when none.
AXElement AXCopyFrontWindow(AccessibilityPort & ax, const AXElement & app);
// A string or a URL's text, when it is valid UTF-8 and fits the text buffer; out is replaced only
// on success. The value is released in every case.
bool AXValueToString(AXValue value, std::string & out);
// The application's element with the messaging timeout set before its first message; null when
// there is none.
AXElement CreateApplicationElement(AccessibilityPort & ax, int32_t pid);
// An attribute whose value is an element; false when the copy fails or gives no element.
bool CopyElement(AccessibilityPort & ax, const AXElement & from, std::string_view attribute, AXElement & out);
// An attribute read as text by AXValueToString.
bool CopyText(AccessibilityPort & ax, const AXElement & from, std::string_view attribute, std::string & out);

bool ActivateApp(Workspace & workspace, std::string_view bundleId);
std::string FrontWindowTitle(Workspace & workspace, AccessibilityPort & ax, std::string_view appName);
// Appends the non-empty window titles of the applications named name while titles holds fewer than
// kWindowTitlesCap. The caller tests the accessibility permission once for the whole query.
void AppendWindowTitles(Workspace & workspace, AccessibilityPort & ax, std::string_view name,
                        std::vector<std::string> & titles);
bool CanAutomate(AutomationCheck & automation, std::string_view bundleId);

// The native handle a window handle Buffer holds: its first 8 bytes, little-endian. None when the
// buffer is shorter or the handle is 0.
std::optional<uint64_t> ViewHandleOfBytes(const uint8_t * bytes, size_t length);

}  // namespace quillet
