/*
 * Lists the top-level windows and the monitors of an X server, and works out each window's frame,
 * title, owner and visibility. listWindows takes its order from the window manager's stacking
 * list, or from the root's children if that cannot be used, and passes each id to describeWindow.
 * A window can vanish between two requests, so the lookups run under error traps and a window that
 * cannot be queried is left out. A missing title or owner only leaves that field empty. Windows
 * and monitors both use root coordinates and can be compared directly.
 */
#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <fstream>

#include "text.h"

namespace holvarn::x11 {
namespace {

// A window manager counts only while its check window exists and points to itself: a stacking
// list left behind by a manager that died is stale.
bool windowManagerRuns(Connection & c) {
    auto check = getProperty(c, c.root, c.atoms.netSupportingWmCheck);
    if (!check || check->type != XA_WINDOW) {
        return false;
    }
    auto ids = check->items32();
    if (ids.empty() || ids[0] == 0) {
        return false;
    }
    auto self = getProperty(c, ids[0], c.atoms.netSupportingWmCheck);
    if (!self) {
        return false;
    }
    auto selfIds = self->items32();
    // If the root names window 0x400001, the same property on that window must also hold 0x400001.
    // An id that now belongs to some other window fails this test.
    return !selfIds.empty() && selfIds[0] == ids[0];
}

std::vector<::Window> clientsTopmostFirst(Connection & c) {
    std::vector<::Window> out;
    if (windowManagerRuns(c)) {
        if (auto list = getProperty(c, c.root, c.atoms.netClientListStacking)) {
            if (list->type == XA_WINDOW) {
                // The property lists them bottom to top.
                for (uint32_t id : list->items32()) {
                    out.push_back(id);
                }
                std::reverse(out.begin(), out.end());
                // Returned even if empty: a running manager's list is final and does not fall
                // through to the root's children.
                return out;
            }
        }
    }
    // Without a manager, programs' top-level windows are direct children of the root, so those
    // stand in for the list.
    ErrorTrap trap(c);
    ::Window rootRet = 0, parent = 0;
    ::Window * children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(c.dpy, c.root, &rootRet, &parent, &children, &n) || trap.failed()) {
        if (children) {
            XFree(children);
        }
        return out;
    }
    // XQueryTree also lists bottom to top, so counting down gives the topmost first. For n = 3
    // this visits 2, 1, 0; for n = 0 the body does not run.
    for (unsigned int i = n; i-- > 0;) {
        XWindowAttributes a;
        // A trap keeps its first error until it ends, so each child gets its own; otherwise one
        // vanished window would make the later ones fail too.
        ErrorTrap inner(c);
        if (!XGetWindowAttributes(c.dpy, children[i], &a) || inner.failed()) {
            continue;
        }
        // Input-only windows have no contents, and asking for their image raises BadMatch.
        if (a.map_state == IsUnmapped || a.c_class == InputOnly) {
            continue;
        }
        out.push_back(children[i]);
    }
    if (children) {
        XFree(children);
    }
    return out;
}

// Prefers the UTF-8 name and falls back to WM_NAME, whose type tells how to decode it. An absent
// result means no title could be read, which differs from an empty title.
std::optional<std::string> readTitle(Connection & c, ::Window w) {
    if (auto p = getProperty(c, w, c.atoms.netWmName)) {
        if (p->type == c.atoms.utf8String && p->format == 8) {
            return validUtf8(std::string(p->bytes.begin(), p->bytes.end()));
        }
    }
    auto p = getProperty(c, w, XA_WM_NAME);
    if (!p || p->format != 8) {
        return std::nullopt;
    }
    std::string raw(p->bytes.begin(), p->bytes.end());
    if (p->type == XA_STRING) {
        return validUtf8(latin1ToUtf8(raw));
    }
    if (p->type == c.atoms.utf8String) {
        return validUtf8(raw);
    }
    // COMPOUND_TEXT and other encodings: let Xlib convert.
    XTextProperty tp;
    // tp borrows the buffer of raw, which must stay alive and unchanged until the conversion is
    // done.
    tp.value = reinterpret_cast<unsigned char *>(raw.data());
    tp.encoding = p->type;
    tp.format = 8;
    tp.nitems = raw.size();
    char ** list = nullptr;
    int count = 0;
    std::optional<std::string> title;
    ErrorTrap trap(c);
    // A positive result counts characters that could not be converted and still comes with a
    // usable list; only negative results are errors.
    if (Xutf8TextPropertyToTextList(c.dpy, &tp, &list, &count) >= Success && list) {
        std::string joined;
        for (int i = 0; i < count; ++i) {
            joined += list[i] ? list[i] : "";
        }
        title = validUtf8(joined);
        XFreeStringList(list);
    }
    return title;
}

std::string trimmedLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

// Either WM_CLASS or a process id is enough to report an owner; with neither there is none, even
// if the window has a GTK application id.
std::optional<RunningApplication> readOwner(Connection & c, ::Window w) {
    std::optional<std::string> instance, klass;
    if (auto p = getProperty(c, w, XA_WM_CLASS); p && p->format == 8 && p->type == XA_STRING) {
        // Two NUL-terminated strings: instance, then class.
        std::string raw(p->bytes.begin(), p->bytes.end());
        // For "editor", NUL, "TextEditor", NUL, the first NUL is at 6, giving instance "editor"
        // and class "TextEditor". Without a NUL the whole text becomes the instance and the class
        // is empty.
        size_t nul = raw.find('\0');
        instance = validUtf8(latin1ToUtf8(raw.substr(0, nul)));
        std::string rest = nul == std::string::npos ? "" : raw.substr(nul + 1);
        klass = validUtf8(latin1ToUtf8(rest.substr(0, rest.find('\0'))));
    }
    std::optional<uint32_t> pid;
    if (auto p = getProperty(c, w, c.atoms.netWmPid); p && p->type == XA_CARDINAL) {
        auto v = p->items32();
        if (!v.empty() && v[0] > 0) {
            pid = v[0];
        }
    }
    if (!instance && !pid) {
        return std::nullopt;
    }

    RunningApplication owner;
    std::string processName;
    if (pid) {
        // Linux cuts this name to 15 characters, so long program names come out shortened. If the
        // process has ended, the name stays empty.
        std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
        std::string name;
        if (comm && std::getline(comm, name)) {
            processName = validUtf8(trimmedLine(name));
        }
    }
    // An empty class counts as none and gives way to the process name. The instance and the
    // process name are kept as further names, and may be equal.
    owner.applicationName = klass && !klass->empty() ? *klass : processName;
    for (const std::string & name : {instance.value_or(""), processName}) {
        if (!name.empty()) {
            owner.otherNames.push_back(name);
        }
    }
    // The instance name stands in when there is no application id. If only the process id is
    // known, the field keeps its default.
    if (auto p = getProperty(c, w, c.atoms.gtkApplicationId);
        p && p->format == 8 && p->type == c.atoms.utf8String && !p->bytes.empty()) {
        owner.bundleIdentifier = validUtf8(std::string(p->bytes.begin(), p->bytes.end()));
    } else if (instance) {
        owner.bundleIdentifier = *instance;
    }
    return owner;
}

bool isHidden(Connection & c, ::Window w) {
    auto p = getProperty(c, w, c.atoms.netWmState);
    if (!p || p->type != XA_ATOM) {
        return false;
    }
    for (uint32_t a : p->items32()) {
        if (a == c.atoms.netWmStateHidden) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<holvarn::Window> describeWindow(Connection & c, ::Window w) {
    XWindowAttributes a;
    int rx = 0, ry = 0;
    {
        ErrorTrap trap(c);
        if (!XGetWindowAttributes(c.dpy, w, &a) || trap.failed()) {
            return std::nullopt;
        }
        ::Window child = 0;
        // a.x and a.y are relative to the parent, often a frame drawn by the manager. A window at
        // 4, 30 inside a frame at 100, 200 has to be reported at 104, 230.
        if (!XTranslateCoordinates(c.dpy, w, c.root, 0, 0, &rx, &ry, &child) || trap.failed()) {
            return std::nullopt;
        }
    }
    holvarn::Window info;
    info.windowID = static_cast<uint32_t>(w);
    info.frame = Rect{double(rx), double(ry), double(a.width), double(a.height)};
    info.title = readTitle(c, w);
    // A manager may leave a minimized window mapped and only mark it hidden, so the map state
    // alone is not enough.
    info.isOnScreen = a.map_state == IsViewable && !isHidden(c, w);
    info.owningApplication = readOwner(c, w);
    return info;
}

std::vector<holvarn::Window> listWindows(Connection & c) {
    std::vector<holvarn::Window> out;
    for (::Window w : clientsTopmostFirst(c)) {
        if (auto info = describeWindow(c, w)) {
            out.push_back(std::move(*info));
        }
    }
    return out;
}

std::vector<MonitorInfo> listMonitors(Connection & c) {
    std::vector<MonitorInfo> out;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    ErrorTrap trap(c);
    // XRRGetMonitors needs RandR 1.5: version 1.4 fails this test, 1.5 and 2.0 pass. Older servers
    // get the single monitor below.
    if (XRRQueryExtension(c.dpy, &eventBase, &errorBase) && XRRQueryVersion(c.dpy, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int n = 0;
        XRRMonitorInfo * m = XRRGetMonitors(c.dpy, c.root, True, &n);
        if (m) {
            for (int i = 0; i < n; ++i) {
                out.push_back(MonitorInfo{Rect{double(m[i].x), double(m[i].y), double(m[i].width), double(m[i].height)},
                                          m[i].primary != 0});
            }
            XRRFreeMonitors(m);
        }
    }
    // After an error the list may be incomplete, so it is dropped in favour of the fallback.
    if (trap.failed()) {
        out.clear();
    }
    // The result therefore has at least one entry, even on a lost connection; callers that must
    // know the difference check lost themselves.
    if (out.empty()) {
        out.push_back(MonitorInfo{Rect{0, 0, double(c.rootWidth), double(c.rootHeight)}, true});
    }
    // The partition is stable, so the rest keep the server's order: A, B, C with B primary becomes
    // B, A, C.
    std::stable_partition(out.begin(), out.end(), [](const MonitorInfo & m) { return m.primary; });
    return out;
}

}  // namespace holvarn::x11
