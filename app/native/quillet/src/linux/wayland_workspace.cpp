#include "wayland_workspace.h"

#include <algorithm>

#include "atspi_accessibility.h"
#include "process_info.h"
#include "sway_ipc.h"
#include "wayland_client.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace quillet::wayland {

namespace {

namespace hw = holvarn::wayland;

struct Window {
    const hw::Toplevel * toplevel;
    int32_t pid;  // -1 when unknown
};

// The open windows, oldest first, each with the pid of sway's view of it.
std::vector<Window> windowsOf(const hw::Connection & c) {
    std::string error;
    std::optional<std::vector<hw::SwayView>> views = hw::swayViews(error);
    const std::vector<long> paired = views ? hw::pairViews(c.toplevels(), *views) : std::vector<long>();
    std::vector<Window> windows;
    for (size_t t = 0; t < c.toplevels().size(); ++t) {
        if (c.toplevels()[t]->closed) {
            continue;
        }
        Window w{c.toplevels()[t].get(), -1};
        if (views && paired[t] >= 0 && (*views)[size_t(paired[t])].pid > 0) {
            w.pid = (*views)[size_t(paired[t])].pid;
        }
        windows.push_back(w);
    }
    return windows;
}

std::optional<std::string> nonEmpty(std::string s) {
    if (s.empty()) {
        return std::nullopt;
    }
    return s;
}

void describeProcess(RunningApplication & app, int32_t pid) {
    app.processIdentifier = pid;
    if (!app.localizedName) {
        app.localizedName = processName(pid);
    }
    app.executablePath = executableOf(pid);
    app.terminated = processEnded(pid);
}

RunningApplication describe(const Window & w) {
    RunningApplication app;
    app.bundleIdentifier = nonEmpty(w.toplevel->appId);
    if (w.pid > 0) {
        describeProcess(app, w.pid);
    }
    if (!app.localizedName) {
        app.localizedName = app.bundleIdentifier;
    }
    return app;
}

RunningApplication describe(const atspi::AccessibleApplication & a) {
    RunningApplication app;
    app.localizedName = nonEmpty(a.name);
    describeProcess(app, a.processIdentifier);
    return app;
}

// One application per process; windows without a known process, one per app id.
bool sameApplication(const RunningApplication & a, const Window & w) {
    if (w.pid > 0) {
        return a.processIdentifier == w.pid;
    }
    return a.processIdentifier < 0 && a.bundleIdentifier.value_or("") == w.toplevel->appId;
}

std::vector<RunningApplication> applications(const std::vector<Window> & windows) {
    std::vector<RunningApplication> apps;
    for (const Window & w : windows) {
        const bool known = std::any_of(apps.begin(), apps.end(), [&](const auto & a) { return sameApplication(a, w); });
        if (!known) {
            apps.push_back(describe(w));
        }
    }
    return apps;
}

std::unique_ptr<hw::Connection> toplevelConnection() {
    std::string error;
    std::unique_ptr<hw::Connection> c = hw::Connection::open(error);
    if (!c || !c->hasToplevels()) {
        return nullptr;
    }
    return c;
}

}  // namespace

std::vector<RunningApplication> AccessibleWorkspace::runningApplications() {
    std::vector<RunningApplication> apps;
    for (const atspi::AccessibleApplication & a : atspi::accessibleApplications()) {
        const bool known = std::any_of(apps.begin(), apps.end(),
                                       [&](const auto & app) { return app.processIdentifier == a.processIdentifier; });
        if (!known) {
            apps.push_back(describe(a));
        }
    }
    return apps;
}

std::optional<RunningApplication> AccessibleWorkspace::frontmostApplication() {
    for (const atspi::AccessibleApplication & a : atspi::accessibleApplications()) {
        if (a.active) {
            return describe(a);
        }
    }
    return std::nullopt;
}

std::vector<RunningApplication> ToplevelWorkspace::runningApplications() {
    std::unique_ptr<hw::Connection> c = toplevelConnection();
    if (!c) {
        return fallback_.runningApplications();
    }
    return applications(windowsOf(*c));
}

std::optional<RunningApplication> ToplevelWorkspace::frontmostApplication() {
    std::unique_ptr<hw::Connection> c = toplevelConnection();
    if (!c) {
        return fallback_.frontmostApplication();
    }
    const std::vector<Window> windows = windowsOf(*c);
    for (const Window & w : windows) {
        if (!w.toplevel->activated) {
            continue;
        }
        for (RunningApplication & app : applications(windows)) {
            if (sameApplication(app, w)) {
                return std::move(app);
            }
        }
    }
    return std::nullopt;
}

std::vector<RunningApplication>
ToplevelWorkspace::runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) {
    std::vector<RunningApplication> found;
    for (RunningApplication & app : runningApplications()) {
        if (!app.terminated && app.bundleIdentifier && *app.bundleIdentifier == bundleIdentifier) {
            found.push_back(std::move(app));
        }
    }
    return found;
}

bool ToplevelWorkspace::activate(const RunningApplication & app, uint32_t options) {
    std::unique_ptr<hw::Connection> c = toplevelConnection();
    if (!c) {
        return fallback_.activate(app, options);
    }
    if (!c->seat()) {
        return false;
    }
    // The newest of the application's windows stands for it.
    const hw::Toplevel * target = nullptr;
    for (const Window & w : windowsOf(*c)) {
        const bool ours = app.processIdentifier > 0
                              ? w.pid == app.processIdentifier
                              : app.bundleIdentifier && *app.bundleIdentifier == w.toplevel->appId;
        if (ours && w.toplevel->handle) {
            target = w.toplevel;
        }
    }
    if (!target) {
        return false;
    }
    zwlr_foreign_toplevel_handle_v1_activate(target->handle, c->seat());
    std::string error;
    return c->roundtrip(error);
}

}  // namespace quillet::wayland
