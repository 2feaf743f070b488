#include "app_queries.h"

#include "text.h"
#include "app_names.h"
#include "text_util.h"

namespace quillet {

AXElement CreateApplicationElement(AccessibilityPort & ax, int32_t pid) {
    AXElement app = ax.createApplication(pid);
    if (app) {
        ax.setMessagingTimeout(app, kAXApplicationTimeoutSeconds);
    }
    return app;
}

bool CopyElement(AccessibilityPort & ax, const AXElement & from, std::string_view attribute, AXElement & out) {
    AXValue value;
    if (ax.copyAttributeValue(from, attribute, value) != AXStatus::Success) {
        return false;
    }
    auto * element = std::get_if<AXElement>(&value);
    if (!element || !*element) {
        return false;
    }
    out = std::move(*element);
    return true;
}

bool CopyText(AccessibilityPort & ax, const AXElement & from, std::string_view attribute, std::string & out) {
    AXValue value;
    if (ax.copyAttributeValue(from, attribute, value) != AXStatus::Success) {
        return false;
    }
    return AXValueToString(std::move(value), out);
}

std::vector<RunningApplication> RunningAppsNamed(Workspace & workspace, std::string_view name) {
    std::vector<RunningApplication> found;
    if (name.empty()) {
        return found;
    }
    const std::string query = holvarn::lowercased(name);
    for (RunningApplication & app : workspace.runningApplications()) {
        if (app.terminated) {
            continue;
        }
        holvarn::AppNames names;
        if (app.localizedName) {
            names.names.push_back(holvarn::lowercased(*app.localizedName));
        }
        if (app.executablePath) {
            names.names.push_back(holvarn::lowercased(LastPathComponent(*app.executablePath)));
        }
        for (const std::string & other : app.otherNames) {
            names.names.push_back(holvarn::lowercased(other));
        }
        if (app.bundleIdentifier) {
            names.ids.push_back(holvarn::lowercased(*app.bundleIdentifier));
        }
        if (holvarn::appNameMatches(query, names)) {
            found.push_back(std::move(app));
        }
    }
    return found;
}

AXElement AXCopyFrontWindow(AccessibilityPort & ax, const AXElement & app) {
    AXElement window;
    if (CopyElement(ax, app, kAXFocusedWindowAttribute, window)) {
        return window;
    }
    if (CopyElement(ax, app, kAXMainWindowAttribute, window)) {
        return window;
    }
    AXValue windows;
    if (ax.copyAttributeValue(app, kAXWindowsAttribute, windows) != AXStatus::Success) {
        return nullptr;
    }
    auto * list = std::get_if<AXElementArray>(&windows);
    if (!list || list->empty()) {
        return nullptr;
    }
    return (*list)[0];
}

bool AXValueToString(AXValue value, std::string & out) {
    const std::string * text = nullptr;
    if (auto * s = std::get_if<AXString>(&value)) {
        text = &s->bytes;
    }
    if (auto * u = std::get_if<AXURL>(&value)) {
        text = &u->bytes;
    }
    if (!text || text->size() >= kAXTextBufferBytes || !holvarn::isValidUtf8(*text)) {
        return false;
    }
    out = *text;
    return true;
}

bool ActivateApp(Workspace & workspace, std::string_view bundleId) {
    std::vector<RunningApplication> apps = workspace.runningApplicationsWithBundleIdentifier(bundleId);
    if (apps.empty()) {
        return false;
    }
    return workspace.activate(apps.front(), kActivateIgnoringOtherApps);
}

std::string FrontWindowTitle(Workspace & workspace, AccessibilityPort & ax, std::string_view appName) {
    if (!ax.isProcessTrusted()) {
        return "";
    }
    for (const RunningApplication & app : RunningAppsNamed(workspace, appName)) {
        AXElement element = CreateApplicationElement(ax, app.processIdentifier);
        AXElement window = element ? AXCopyFrontWindow(ax, element) : nullptr;
        std::string title;
        if (window) {
            CopyText(ax, window, kAXTitleAttribute, title);
        } else if (!app.windowTitles.empty()) {
            title = app.windowTitles.front();
        }
        if (!title.empty()) {
            return title;
        }
    }
    return "";
}

void AppendWindowTitles(Workspace & workspace, AccessibilityPort & ax, std::string_view name,
                        std::vector<std::string> & titles) {
    for (const RunningApplication & app : RunningAppsNamed(workspace, name)) {
        AXElement element = CreateApplicationElement(ax, app.processIdentifier);
        AXValue windows;
        const bool described =
            element && ax.copyAttributeValue(element, kAXWindowsAttribute, windows) == AXStatus::Success;
        auto * list = described ? std::get_if<AXElementArray>(&windows) : nullptr;
        if (!list || list->empty()) {
            for (const std::string & title : app.windowTitles) {
                if (titles.size() < kWindowTitlesCap) {
                    titles.push_back(title);
                }
            }
            continue;
        }
        for (const AXElement & window : *list) {
            if (titles.size() >= kWindowTitlesCap) {
                break;
            }
            std::string title;
            if (CopyText(ax, window, kAXTitleAttribute, title) && !title.empty()) {
                titles.push_back(std::move(title));
            }
        }
    }
}

bool CanAutomate(AutomationCheck & automation, std::string_view bundleId) {
    return automation.determinePermission(bundleId, false) == AutomationStatus::Granted;
}

std::optional<uint64_t> ViewHandleOfBytes(const uint8_t * bytes, size_t length) {
    if (!bytes || length < 8) {
        return std::nullopt;
    }
    uint64_t handle = 0;
    for (int i = 7; i >= 0; i--) {
        handle = (handle << 8) | bytes[i];
    }
    if (handle == 0) {
        return std::nullopt;
    }
    return handle;
}

}  // namespace quillet
