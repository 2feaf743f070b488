#include "field_queries.h"

#include <deque>
#include <utility>
#include <vector>

#include "app_queries.h"
#include "text.h"

namespace quillet {

namespace {

constexpr std::string_view kTextRoles[] = {kAXTextFieldRole, kAXTextAreaRole, kAXComboBoxRole, kAXSearchFieldRole,
                                           kAXSecureTextFieldRole};

// The address search examines this many elements at most, and queues children only of elements at
// this depth or less (the front window is depth 0).
constexpr size_t kAddressSearchLimit = 900;
constexpr int kAddressSearchMaxParentDepth = 13;
constexpr size_t kAddressMaxBytes = 2047;

bool IsTextRole(std::string_view role) {
    for (std::string_view r : kTextRoles) {
        if (r == role) {
            return true;
        }
    }
    return false;
}

// The frontmost application's element, when it has a positive process id.
AXElement FrontApplicationElement(Workspace & workspace, AccessibilityPort & ax) {
    std::optional<RunningApplication> front = workspace.frontmostApplication();
    if (!front || front->processIdentifier <= 0) {
        return nullptr;
    }
    return CreateApplicationElement(ax, front->processIdentifier);
}

}  // namespace

std::string_view FocusedField(Workspace & workspace, AccessibilityPort & ax) {
    AXElement app = FrontApplicationElement(workspace, ax);
    if (!app) {
        return "unknown";
    }
    AXElement focused;
    if (!CopyElement(ax, app, kAXFocusedUIElementAttribute, focused)) {
        return "noFocus";
    }
    bool settable = false;
    if (ax.isAttributeSettable(focused, kAXValueAttribute, settable) == AXStatus::Success && settable) {
        return "text";
    }
    std::string role;
    if (!CopyText(ax, focused, kAXRoleAttribute, role)) {
        return "unknown";
    }
    return IsTextRole(role) ? "text" : "nonText";
}

std::optional<std::string> SelectedText(Workspace & workspace, AccessibilityPort & ax) {
    if (!ax.isProcessTrusted()) {
        return std::nullopt;
    }
    AXElement app = FrontApplicationElement(workspace, ax);
    if (!app) {
        return std::nullopt;
    }
    AXElement focused;
    if (!CopyElement(ax, app, kAXFocusedUIElementAttribute, focused)) {
        return std::nullopt;
    }
    ax.setMessagingTimeout(focused, kAXApplicationTimeoutSeconds);
    AXValue value;
    if (ax.copyAttributeValue(focused, kAXSelectedTextAttribute, value) != AXStatus::Success) {
        return std::nullopt;
    }
    auto * text = std::get_if<AXString>(&value);
    if (!text) {
        return std::nullopt;
    }
    return holvarn::isValidUtf8(text->bytes) ? std::move(text->bytes) : std::string();
}

bool IsAddressLike(std::string_view text) {
    return !text.empty() && text.size() <= kAddressMaxBytes && text.find(' ') == std::string_view::npos &&
           text.find('.') != std::string_view::npos;
}

std::string BrowserUrl(Workspace & workspace, AccessibilityPort & ax, std::string_view appName,
                       std::string_view bundleId, std::string_view kind) {
    if (!ax.isProcessTrusted()) {
        return "";
    }
    std::optional<RunningApplication> browser;
    if (!bundleId.empty()) {
        std::vector<RunningApplication> apps = workspace.runningApplicationsWithBundleIdentifier(bundleId);
        if (!apps.empty()) {
            browser = std::move(apps.front());
        }
    }
    if (!browser) {
        std::vector<RunningApplication> apps = RunningAppsNamed(workspace, appName);
        if (!apps.empty()) {
            browser = std::move(apps.front());
        }
    }
    if (!browser) {
        return "";
    }
    AXElement app = CreateApplicationElement(ax, browser->processIdentifier);
    if (!app) {
        return "";
    }
    if (kind == "chromium") {
        ax.setAttributeValue(app, kAXManualAccessibilityAttribute, AXValue(true));
    }
    AXElement window = AXCopyFrontWindow(ax, app);
    if (!window) {
        return "";
    }

    std::deque<std::pair<AXElement, int>> queue;
    queue.emplace_back(window, 0);
    std::string address;
    std::string fallback;
    for (size_t taken = 0; address.empty() && !queue.empty() && taken < kAddressSearchLimit; taken++) {
        auto [element, depth] = std::move(queue.front());
        queue.pop_front();
        std::string role;
        CopyText(ax, element, kAXRoleAttribute, role);
        if (role == kAXWebAreaRole) {
            CopyText(ax, element, kAXURLAttribute, address);
            continue;
        }
        if (fallback.empty() && role == kAXTextFieldRole) {
            std::string text;
            if (CopyText(ax, element, kAXValueAttribute, text) && IsAddressLike(text)) {
                fallback = std::move(text);
            }
        }
        if (depth > kAddressSearchMaxParentDepth) {
            continue;
        }
        AXValue children;
        if (ax.copyAttributeValue(element, kAXChildrenAttribute, children) != AXStatus::Success) {
            continue;
        }
        if (auto * list = std::get_if<AXElementArray>(&children)) {
            for (AXElement & child : *list) {
                queue.emplace_back(std::move(child), depth + 1);
            }
        }
    }
    return address.empty() ? fallback : address;
}

}  // namespace quillet
