/*
 * Opens X connections, keeps Xlib from ending the process on errors, and reads window properties.
 * The handlers are installed once per process. A protocol error goes to the innermost trap of the
 * current thread, while a broken connection sets the lost flag of its own Connection. Requests are
 * buffered and their errors arrive later, so a trap has to sync before its answer means anything.
 * Callers therefore send their requests, ask failed(), and only then rely on the data.
 */
#include "x11_connection.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "x11_capture_port.h"

namespace holvarn::x11 {
namespace {

// Head of this thread's chain of traps. Each trap remembers the previous one in outer_, so they
// must end in the reverse order of their creation.
thread_local ErrorTrap * currentTrap = nullptr;

int onXError(::Display *, XErrorEvent * e) {
    // An error outside any trap belongs to a request whose outcome nobody checks; ignore it
    // rather than let Xlib end the process.
    if (currentTrap) {
        currentTrap->record(*e);
    }
    return 0;
}

// Xlib calls this first when a connection breaks and then the exit handler of that display, which
// is where the loss is recorded.
int onIOError(::Display *) {
    return 0;
}

void onIOErrorExit(::Display *, void * data) {
    // Returning from here leaves the connection unusable instead of ending the process.
    static_cast<Connection *>(data)->lost.store(true);
}

void initXlibOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Has to run before other Xlib calls, which is why openConnection starts with this
        // function.
        XInitThreads();
        XSetErrorHandler(onXError);
        XSetIOErrorHandler(onIOError);
    });
}

}  // namespace

Connection::~Connection() {
    // The object still exists during the close, so an I/O error raised by it can still reach lost
    // through the pointer held by the exit handler.
    if (dpy) {
        XCloseDisplay(dpy);
    }
}

// An empty DISPLAY counts the same as one that is not set.
std::string sessionUnavailable() {
    const char * name = std::getenv("DISPLAY");
    return name && *name ? std::string() : "No X display: DISPLAY is not set";
}

std::unique_ptr<Connection> openConnection(std::string & error) {
    initXlibOnce();
    // This also clears what the caller had in error, so it is empty when a connection is returned.
    error = sessionUnavailable();
    if (!error.empty()) {
        return nullptr;
    }
    const char * name = std::getenv("DISPLAY");
    ::Display * dpy = XOpenDisplay(name);
    if (!dpy) {
        error = std::string("Cannot open X display \"") + name + "\"";
        return nullptr;
    }
    auto c = std::make_unique<Connection>();
    c->dpy = dpy;
    // Xlib keeps this raw address. It stays valid because the Connection is on the heap, cannot be
    // copied, and closes dpy before it goes away.
    XSetIOErrorExitHandler(dpy, onIOErrorExit, c.get());
    c->screen = DefaultScreen(dpy);
    c->root = RootWindow(dpy, c->screen);
    c->rootWidth = DisplayWidth(dpy, c->screen);
    c->rootHeight = DisplayHeight(dpy, c->screen);

    // The order must match the fields of Atoms, since the results are assigned by position.
    char * names[] = {
        const_cast<char *>("_NET_CLIENT_LIST_STACKING"),
        const_cast<char *>("_NET_SUPPORTING_WM_CHECK"),
        const_cast<char *>("_NET_WM_NAME"),
        const_cast<char *>("_NET_WM_STATE"),
        const_cast<char *>("_NET_WM_STATE_HIDDEN"),
        const_cast<char *>("_NET_WM_PID"),
        const_cast<char *>("_GTK_APPLICATION_ID"),
        const_cast<char *>("UTF8_STRING"),
    };
    Atom atoms[8] = {};
    // With False the server creates names it does not know yet, so the atoms are usable even if no
    // window manager has ever set them.
    XInternAtoms(dpy, names, 8, False, atoms);
    c->atoms = Atoms{atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7]};
    if (c->lost.load()) {
        error = std::string("Lost the connection to X display \"") + name + "\"";
        return nullptr;
    }
    return c;
}

ErrorTrap::ErrorTrap(Connection & c) : c_(c), outer_(currentTrap) {
    currentTrap = this;
}

ErrorTrap::~ErrorTrap() {
    // Errors of requests still in flight must land here, not in an outer trap.
    sync();
    currentTrap = outer_;
}

// The sync matters for requests without a reply, such as XShmAttach, whose error could otherwise
// arrive after the check.
bool ErrorTrap::failed() {
    sync();
    return code_ != Success || c_.lost.load();
}

void ErrorTrap::sync() {
    if (c_.lost.load()) {
        return;
    }
    // After a request with a reply nothing is outstanding, and the round trip can be saved.
    if (XLastKnownRequestProcessed(c_.dpy) + 1 >= XNextRequest(c_.dpy)) {
        // If request 41 was the last one processed and 42 is the next to be sent, 41 + 1 >= 42
        // holds and nothing is open. With 43 next, request 42 is still open and needs the sync.
        return;
    }
    XSync(c_.dpy, False);
}

void ErrorTrap::record(const XErrorEvent & e) {
    // Later errors often follow from the first, so only the first is kept.
    if (code_ != Success) {
        return;
    }
    code_ = e.error_code;
    request_ = e.request_code;
    char buf[256] = {};
    // An error handler must not send requests; this call looks the text up locally.
    XGetErrorText(e.display, e.error_code, buf, sizeof buf);
    text_ = buf;
}

// The lost connection is tested first because it can happen without any X error being recorded.
std::string ErrorTrap::description() const {
    if (c_.lost.load()) {
        return "Lost the connection to the X server";
    }
    if (code_ == Success) {
        return "";
    }
    return "X error " + text_ + " (request " + std::to_string(request_) + ")";
}

std::vector<uint32_t> PropertyData::items32() const {
    std::vector<uint32_t> out;
    if (format != 32) {
        return out;
    }
    out.resize(bytes.size() / 4);
    if (!out.empty()) {
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
    }
    return out;
}

std::optional<PropertyData> getProperty(Connection & c, ::Window w, Atom property) {
    ErrorTrap trap(c);
    PropertyData p;
    long offset = 0;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char * data = nullptr;
        // 64 KiB (in 32-bit units) per round trip; long properties take several.
        int rc = XGetWindowProperty(c.dpy, w, property, offset, 16384, False, AnyPropertyType, &type, &format, &n,
                                    &after, &data);
        if (rc != Success || c.lost.load()) {
            if (data) {
                XFree(data);
            }
            return std::nullopt;
        }
        if (type == None) {
            if (data) {
                XFree(data);
            }
            return std::nullopt;
        }
        // The first piece fixes type and format. If a later piece differs, the property was
        // replaced between round trips, and joining the pieces would mix two values.
        if (offset == 0) {
            p.type = type;
            p.format = format;
        } else if (type != p.type || format != p.format) {
            if (data) {
                XFree(data);
            }
            return std::nullopt;
        }
        if (data && n > 0) {
            if (format == 32) {
                // Xlib hands 32-bit items over as longs.
                const long * items = reinterpret_cast<const long *>(data);
                // Where a long has eight bytes, copying the raw data would leave padding between
                // the items, so each one is narrowed separately.
                for (unsigned long i = 0; i < n; ++i) {
                    uint32_t v = static_cast<uint32_t>(items[i]);
                    const auto * b = reinterpret_cast<const unsigned char *>(&v);
                    p.bytes.insert(p.bytes.end(), b, b + 4);
                }
            } else {
                p.bytes.insert(p.bytes.end(), data, data + n * (format / 8));
            }
        }
        p.count += n;
        if (data) {
            XFree(data);
        }
        // Stopping at n == 0 as well keeps the loop from asking for the same offset again without
        // end.
        if (after == 0 || n == 0) {
            break;
        }
        // Offsets count 32-bit units whatever the format: 65536 items of format 8 are 65536 bytes
        // and advance it by 16384.
        offset += static_cast<long>(n * (format / 8) / 4);
    }
    if (trap.failed()) {
        return std::nullopt;
    }
    return p;
}

}  // namespace holvarn::x11
