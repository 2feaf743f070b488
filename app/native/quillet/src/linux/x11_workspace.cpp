#include "x11_workspace.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "process_info.h"

#include <xcb/res.h>

#include "x11_connection.h"

namespace quillet::x11 {

namespace {

std::vector<xcb_window_t> windowList(const Connection & c, xcb_atom_t property) {
    std::optional<Property> p = getProperty(c, c.root(), property, XCB_ATOM_WINDOW);
    std::vector<xcb_window_t> windows;
    if (p) {
        for (uint32_t w : p->items32()) {
            windows.push_back(w);
        }
    }
    return windows;
}

struct WmClass {
    std::string instance;
    std::string className;
};

// WM_CLASS holds two NUL-terminated strings: the instance, then the class.
WmClass wmClassOf(const Connection & c, xcb_window_t window) {
    WmClass result;
    std::optional<std::string> text = getText(c, window, XCB_ATOM_WM_CLASS);
    if (!text) {
        return result;
    }
    const size_t nul = text->find('\0');
    result.instance = text->substr(0, nul);
    if (nul != std::string::npos) {
        const std::string rest = text->substr(nul + 1);
        result.className = rest.substr(0, rest.find('\0'));
    }
    return result;
}

std::optional<std::string> nonEmpty(std::string s) {
    if (s.empty()) {
        return std::nullopt;
    }
    return s;
}

// The window's title: _NET_WM_NAME (UTF-8), else WM_NAME.
std::string titleOf(const Connection & c, xcb_window_t window) {
    std::optional<std::string> title = getText(c, window, c.atoms().netWmName);
    if (!title || title->empty()) {
        title = getText(c, window, XCB_ATOM_WM_NAME);
    }
    return title.value_or("");
}

// The application of a process, described by one of its client windows.
RunningApplication describe(const Connection & c, xcb_window_t window, int32_t pid) {
    RunningApplication app;
    app.processIdentifier = pid;
    const WmClass wmClass = wmClassOf(c, window);
    const std::optional<std::string> comm = processName(pid);
    app.localizedName = wmClass.className.empty() ? comm : wmClass.className;
    for (const std::optional<std::string> & name : {nonEmpty(wmClass.instance), comm}) {
        if (name) {
            app.otherNames.push_back(*name);
        }
    }
    std::optional<std::string> gtkId = getText(c, window, c.atoms().gtkApplicationId);
    app.bundleIdentifier = gtkId && !gtkId->empty() ? gtkId : nonEmpty(wmClass.instance);
    app.executablePath = executableOf(pid);
    app.terminated = processEnded(pid);
    return app;
}

// The process of a local client that sets no _NET_WM_PID (Tk, Motif), as the server knows it.
std::optional<uint32_t> clientPid(const Connection & c, xcb_window_t window) {
    xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_res_query_client_ids_reply_t * reply =
        xcb_res_query_client_ids_reply(c.xcb(), xcb_res_query_client_ids(c.xcb(), 1, &spec), nullptr);
    if (!reply) {
        return std::nullopt;
    }
    std::optional<uint32_t> pid;
    for (xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(reply); it.rem;
         xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && it.data->length == 4) {
            pid = *xcb_res_client_id_value_value(it.data);
        }
    }
    std::free(reply);
    return pid;
}

std::optional<int32_t> pidOf(const Connection & c, xcb_window_t window) {
    std::optional<uint32_t> pid = getCardinal(c, window, c.atoms().netWmPid);
    if (!pid) {
        pid = clientPid(c, window);
    }
    if (!pid || *pid == 0 || *pid > uint32_t(INT32_MAX)) {
        return std::nullopt;
    }
    return int32_t(*pid);
}

std::vector<RunningApplication> applications(const Connection & c) {
    std::vector<RunningApplication> apps;
    for (xcb_window_t w : windowList(c, c.atoms().netClientList)) {
        std::optional<int32_t> pid = pidOf(c, w);
        if (!pid) {
            continue;
        }
        auto known = std::find_if(apps.begin(), apps.end(),
                                  [&](const RunningApplication & a) { return a.processIdentifier == *pid; });
        if (known == apps.end()) {
            apps.push_back(describe(c, w, *pid));
            continue;
        }
        // The application also goes by its other windows' classes (Tk names each toplevel "Toplevel").
        const WmClass more = wmClassOf(c, w);
        for (const std::string & name : {more.instance, more.className}) {
            if (!name.empty() && name != known->localizedName &&
                std::find(known->otherNames.begin(), known->otherNames.end(), name) == known->otherNames.end()) {
                known->otherNames.push_back(name);
            }
        }
    }
    // Stacking order is bottom to top; the titles go topmost first.
    const std::vector<xcb_window_t> stacking = windowList(c, c.atoms().netClientListStacking);
    for (auto w = stacking.rbegin(); w != stacking.rend(); ++w) {
        std::optional<int32_t> pid = pidOf(c, *w);
        if (!pid) {
            continue;
        }
        for (RunningApplication & app : apps) {
            if (app.processIdentifier != *pid) {
                continue;
            }
            std::string title = titleOf(c, *w);
            if (!title.empty()) {
                app.windowTitles.push_back(std::move(title));
            }
        }
    }
    return apps;
}

std::optional<xcb_window_t> ancestorWithHints(const Connection & c, xcb_window_t window) {
    for (xcb_window_t w = window; w != XCB_NONE && w != c.root();) {
        if (getProperty(c, w, XCB_ATOM_WM_HINTS) || getProperty(c, w, c.atoms().wmState)) {
            return w;
        }
        xcb_query_tree_reply_t * tree = xcb_query_tree_reply(c.xcb(), xcb_query_tree(c.xcb(), w), nullptr);
        if (!tree) {
            return std::nullopt;
        }
        w = tree->parent;
        std::free(tree);
    }
    return std::nullopt;
}

// WM_HINTS as nine 32-bit fields; the first two are the flags and the input hint.
constexpr uint32_t kInputHint = 1;
constexpr size_t kHintsFields = 9;

std::vector<uint32_t> hintsOf(const Connection & c, xcb_window_t window) {
    std::vector<uint32_t> hints;
    if (std::optional<Property> p = getProperty(c, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS)) {
        hints = p->items32();
    }
    hints.resize(kHintsFields, 0);
    return hints;
}

}  // namespace

std::vector<RunningApplication> EwmhWorkspace::runningApplications() {
    std::shared_ptr<Connection> c = sharedConnection();
    if (!c) {
        return {};
    }
    return applications(*c);
}

std::optional<RunningApplication> EwmhWorkspace::frontmostApplication() {
    std::shared_ptr<Connection> c = sharedConnection();
    if (!c) {
        return std::nullopt;
    }
    std::vector<xcb_window_t> active = windowList(*c, c->atoms().netActiveWindow);
    if (active.empty() || active[0] == XCB_NONE) {
        return std::nullopt;
    }
    std::optional<int32_t> pid = pidOf(*c, active[0]);
    if (!pid) {
        return std::nullopt;
    }
    for (RunningApplication & app : applications(*c)) {
        if (app.processIdentifier == *pid) {
            return std::move(app);
        }
    }
    return describe(*c, active[0], *pid);
}

std::vector<RunningApplication>
EwmhWorkspace::runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) {
    std::vector<RunningApplication> found;
    for (RunningApplication & app : runningApplications()) {
        if (!app.terminated && app.bundleIdentifier && *app.bundleIdentifier == bundleIdentifier) {
            found.push_back(std::move(app));
        }
    }
    return found;
}

bool EwmhWorkspace::activate(const RunningApplication & app, uint32_t) {
    std::shared_ptr<Connection> c = sharedConnection();
    if (!c) {
        return false;
    }
    // Stacking order is bottom to top: the application's last window is its topmost.
    xcb_window_t top = XCB_NONE;
    for (xcb_window_t w : windowList(*c, c->atoms().netClientListStacking)) {
        if (pidOf(*c, w) == app.processIdentifier) {
            top = w;
        }
    }
    if (top == XCB_NONE) {
        return false;
    }
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = top;
    message.type = c->atoms().netActiveWindow;
    message.data.data32[0] = 2;  // source indication: a pager, which the window manager obeys
    message.data.data32[1] = XCB_CURRENT_TIME;
    message.data.data32[2] = XCB_NONE;
    xcb_generic_error_t * error = xcb_request_check(
        c->xcb(), xcb_send_event_checked(c->xcb(), 0, c->root(),
                                         XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                         reinterpret_cast<const char *>(&message)));
    std::free(error);
    return error == nullptr;
}

std::optional<uint64_t> X11ShellWindows::windowOfView(uint64_t viewHandle) {
    std::shared_ptr<Connection> c = sharedConnection();
    if (!c || viewHandle == 0 || viewHandle > UINT32_MAX) {
        return std::nullopt;
    }
    return ancestorWithHints(*c, xcb_window_t(viewHandle));
}

bool X11ShellWindows::preventsActivation(uint64_t window) {
    std::shared_ptr<Connection> c = sharedConnection();
    if (!c) {
        return false;
    }
    std::vector<uint32_t> hints = hintsOf(*c, xcb_window_t(window));
    return (hints[0] & kInputHint) && hints[1] == 0;
}

void X11ShellWindows::setPreventsActivation(uint64_t window, bool prevents) {
    std::shared_ptr<Connection> c = sharedConnection();
    if (!c) {
        return;
    }
    std::vector<uint32_t> hints = hintsOf(*c, xcb_window_t(window));
    hints[0] |= kInputHint;
    hints[1] = prevents ? 0 : 1;
    xcb_change_property(c->xcb(), XCB_PROP_MODE_REPLACE, xcb_window_t(window), XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32,
                        uint32_t(hints.size()), hints.data());
    xcb_flush(c->xcb());
}

}  // namespace quillet::x11
