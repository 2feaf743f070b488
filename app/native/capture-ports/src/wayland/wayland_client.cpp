/*
 * Connects to the Wayland compositor, binds the globals the capture uses and turns events into
 * Output and Toplevel records. Static listener functions receive the Connection or the record
 * itself as user data and write straight into it. Connection::open runs the start-up sequence:
 * collect globals, attach xdg-outputs, then wait for what the bound objects report. Listeners run
 * while the event queue is dispatched, as roundtrip and dispatchFor do, so the lists behind
 * outputs() and toplevels() can change during those calls.
 */
#include "wayland_client.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace holvarn::wayland {
namespace {

// libwayland reports 0 when it has recorded no fatal error; EPIPE then stands in, so that the
// message does not end in a text for success.
std::string connectionError(wl_display * display) {
    int code = wl_display_get_error(display);
    return std::string("The connection to the Wayland compositor failed: ") + std::strerror(code ? code : EPIPE);
}

void registryGlobal(void * data, wl_registry *, uint32_t name, const char * interface, uint32_t version) {
    static_cast<Connection *>(data)->onGlobal(name, interface, version);
}
void registryGlobalRemove(void * data, wl_registry *, uint32_t name) {
    static_cast<Connection *>(data)->onGlobalRemove(name);
}
// libwayland keeps the pointer to a listener table instead of copying it, so the tables here have
// static lifetime. Their entries must stand in the protocol's event order.
const wl_registry_listener kRegistryListener = {registryGlobal, registryGlobalRemove};

void outputGeometry(void * data, wl_output *, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char *,
                    const char *, int32_t) {
    auto * o = static_cast<Output *>(data);
    // xdg-output's logical position, when it comes, is the better one.
    if (!o->xdgOutput) {
        o->logical.x = x, o->logical.y = y;
    }
}
// An output may announce several modes, and the ones not marked current are skipped. The logical
// size is the mode divided by the scale: 3840x2160 at scale 2 gives 1920x1080.
void outputMode(void * data, wl_output *, uint32_t flags, int32_t width, int32_t height, int32_t) {
    auto * o = static_cast<Output *>(data);
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) {
        return;
    }
    o->modeWidth = width;
    o->modeHeight = height;
    if (!o->xdgOutput) {
        o->logical.width = double(width) / std::max(1, o->scale);
        o->logical.height = double(height) / std::max(1, o->scale);
    }
}
void outputDone(void *, wl_output *) {}
// The scale may arrive after the mode, so the division is redone here. A modeWidth of 0 means no
// current mode has come yet; outputMode will then use the scale stored here. A factor below 1 is
// raised to 1, which keeps the divisor positive.
void outputScale(void * data, wl_output *, int32_t factor) {
    auto * o = static_cast<Output *>(data);
    o->scale = std::max(1, factor);
    if (!o->xdgOutput && o->modeWidth > 0) {
        o->logical.width = double(o->modeWidth) / o->scale;
        o->logical.height = double(o->modeHeight) / o->scale;
    }
}
// Both wl_output and xdg-output can report a name; they write the same field, and the later event
// stays.
void outputName(void * data, wl_output *, const char * name) {
    static_cast<Output *>(data)->name = name ? name : "";
}
void outputDescription(void *, wl_output *, const char *) {}
const wl_output_listener kOutputListener = {outputGeometry, outputMode, outputDone,
                                            outputScale,    outputName, outputDescription};

void xdgPosition(void * data, zxdg_output_v1 *, int32_t x, int32_t y) {
    auto * o = static_cast<Output *>(data);
    o->logical.x = x;
    o->logical.y = y;
}
void xdgSize(void * data, zxdg_output_v1 *, int32_t width, int32_t height) {
    auto * o = static_cast<Output *>(data);
    o->logical.width = width;
    o->logical.height = height;
}
void xdgDone(void *, zxdg_output_v1 *) {}
void xdgName(void * data, zxdg_output_v1 *, const char * name) {
    static_cast<Output *>(data)->name = name ? name : "";
}
void xdgDescription(void *, zxdg_output_v1 *, const char *) {}
const zxdg_output_v1_listener kXdgOutputListener = {xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

void toplevelTitle(void * data, zwlr_foreign_toplevel_handle_v1 *, const char * title) {
    static_cast<Toplevel *>(data)->title = title ? title : "";
}
void toplevelAppId(void * data, zwlr_foreign_toplevel_handle_v1 *, const char * appId) {
    static_cast<Toplevel *>(data)->appId = appId ? appId : "";
}
// Appends without duplicates, so the front entry is the output entered earliest among those the
// window is still on. listWindows relies on that front entry for windows without a sway view.
void toplevelOutputEnter(void * data, zwlr_foreign_toplevel_handle_v1 *, wl_output * output) {
    auto & outs = static_cast<Toplevel *>(data)->outputs;
    if (std::find(outs.begin(), outs.end(), output) == outs.end()) {
        outs.push_back(output);
    }
}
void toplevelOutputLeave(void * data, zwlr_foreign_toplevel_handle_v1 *, wl_output * output) {
    auto & outs = static_cast<Toplevel *>(data)->outputs;
    outs.erase(std::remove(outs.begin(), outs.end(), output), outs.end());
}
void toplevelState(void * data, zwlr_foreign_toplevel_handle_v1 *, wl_array * state) {
    auto * t = static_cast<Toplevel *>(data);
    // The event carries the complete set of states, so a state missing from the array is off.
    // Without this reset a restored window would stay marked as minimised.
    t->activated = t->minimized = t->maximized = t->fullscreen = false;
    const size_t n = state ? state->size / sizeof(uint32_t) : 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t s;
        // The array is raw bytes; copying each value out avoids reading it through a cast pointer.
        std::memcpy(&s, static_cast<const char *>(state->data) + i * sizeof s, sizeof s);
        if (s == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) {
            t->activated = true;
        }
        if (s == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MINIMIZED) {
            t->minimized = true;
        }
        if (s == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_MAXIMIZED) {
            t->maximized = true;
        }
        if (s == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_FULLSCREEN) {
            t->fullscreen = true;
        }
    }
}
void toplevelDone(void *, zwlr_foreign_toplevel_handle_v1 *) {}
// The record itself stays in the list, only its proxy goes. Clearing the handle keeps the
// destructor from destroying that proxy a second time.
void toplevelClosed(void * data, zwlr_foreign_toplevel_handle_v1 * handle) {
    auto * t = static_cast<Toplevel *>(data);
    t->closed = true;
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
    t->handle = nullptr;
}
void toplevelParent(void *, zwlr_foreign_toplevel_handle_v1 *, zwlr_foreign_toplevel_handle_v1 *) {}
const zwlr_foreign_toplevel_handle_v1_listener kToplevelListener = {
    toplevelTitle, toplevelAppId, toplevelOutputEnter, toplevelOutputLeave,
    toplevelState, toplevelDone,  toplevelClosed,      toplevelParent};

void managerToplevel(void * data, zwlr_foreign_toplevel_manager_v1 *, zwlr_foreign_toplevel_handle_v1 * handle) {
    static_cast<Connection *>(data)->onToplevel(handle);
}
void managerFinished(void * data, zwlr_foreign_toplevel_manager_v1 *) {
    static_cast<Connection *>(data)->onManagerFinished();
}
const zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {managerToplevel, managerFinished};

}  // namespace

// Any failed step returns null, and the destructor then releases whatever had been created up to
// that point.
std::unique_ptr<Connection> Connection::open(std::string & error) {
    std::unique_ptr<Connection> c(new Connection());
    c->display_ = wl_display_connect(nullptr);
    if (!c->display_) {
        const char * name = std::getenv("WAYLAND_DISPLAY");
        // With WAYLAND_DISPLAY unset or empty the message names wayland-0, the socket libwayland
        // tries by default.
        error = std::string("Cannot connect to the Wayland compositor ") + (name && *name ? name : "wayland-0") + ": " +
                std::strerror(errno ? errno : ENOENT);
        return nullptr;
    }
    c->registry_ = wl_display_get_registry(c->display_);
    // The listener keeps this raw pointer. The Connection lives on the heap and cannot be copied,
    // so its address stays the same when the unique_ptr is returned.
    wl_registry_add_listener(c->registry_, &kRegistryListener, c.get());
    // The globals, then what binding them brought (outputs' modes, xdg-outputs, the window list).
    if (!c->roundtrip(error)) {
        return nullptr;
    }
    // The order of globals is not fixed. Outputs announced before the xdg-output manager get their
    // xdg-output here; those announced after it already got one in onGlobal.
    if (c->xdgOutputManager_) {
        for (auto & o : c->outputs_) {
            c->addXdgOutput(*o);
        }
    }
    // The bind requests are made while the first round trip is dispatching, so events from the
    // bound objects can only come in with later ones.
    if (!c->roundtrip(error) || !c->roundtrip(error)) {
        return nullptr;
    }
    return c;
}

// Destroying a proxy needs the display it belongs to, so the disconnect comes last. Objects go
// before the managers they came from. A null display means the connect failed and nothing else was
// created.
Connection::~Connection() {
    if (!display_) {
        return;
    }
    for (auto & t : toplevels_) {
        if (t->handle) {
            zwlr_foreign_toplevel_handle_v1_destroy(t->handle);
        }
    }
    if (toplevelManager_) {
        zwlr_foreign_toplevel_manager_v1_destroy(toplevelManager_);
    }
    for (auto & o : outputs_) {
        if (o->xdgOutput) {
            zxdg_output_v1_destroy(o->xdgOutput);
        }
        if (o->proxy) {
            wl_output_destroy(o->proxy);
        }
    }
    if (xdgOutputManager_) {
        zxdg_output_manager_v1_destroy(xdgOutputManager_);
    }
    if (screencopy_) {
        zwlr_screencopy_manager_v1_destroy(screencopy_);
    }
    if (shm_) {
        wl_shm_destroy(shm_);
    }
    if (seat_) {
        wl_seat_destroy(seat_);
    }
    if (registry_) {
        wl_registry_destroy(registry_);
    }
    wl_display_disconnect(display_);
}

// Listeners run inside this call, so windows and outputs may be added, changed or removed before
// it returns.
bool Connection::roundtrip(std::string & error) {
    int r = wl_display_roundtrip(display_);
    if (r < 0) {
        error = connectionError(display_);
        return false;
    }
    return true;
}

// Follows libwayland's prepare, poll, read, dispatch sequence. A timeout, or a poll interrupted by
// a signal, is not a failure: the call returns true with nothing new read.
bool Connection::dispatchFor(int timeoutMs, std::string & error) {
    bool ok = true;
    // Preparing a read fails as long as undispatched events are queued, so these are handled first
    // until the queue is empty.
    while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) {
            ok = false;
        }
        if (!ok) {
            break;
        }
    }
    if (ok) {
        // Requests still in the local buffer must go out before the wait, or the compositor could
        // not answer them.
        wl_display_flush(display_);
        pollfd p{wl_display_get_fd(display_), POLLIN, 0};
        // A negative timeout would make poll wait without limit, so it becomes 0.
        int n = poll(&p, 1, std::max(0, timeoutMs));
        if (n > 0) {
            if (wl_display_read_events(display_) < 0) {
                ok = false;
            }
        } else {
            // A prepared read must end in either a read or a cancel; leaving it open would block
            // other readers of this display.
            wl_display_cancel_read(display_);
        }
        // Reading only puts events on the queue; this runs their listeners.
        if (ok && wl_display_dispatch_pending(display_) < 0) {
            ok = false;
        }
    }
    if (!ok) {
        error = connectionError(display_);
    }
    return ok;
}

// Binds at the lower of the announced version and the highest one used here, since asking for more
// than was announced is a protocol error. An output announced at version 3 is bound at 3, one at
// version 5 at 4. For the single globals the first announcement wins and further ones are ignored;
// outputs are all kept.
void Connection::onGlobal(uint32_t name, const char * interface, uint32_t version) {
    const std::string iface = interface;
    if (iface == wl_shm_interface.name && !shm_) {
        shm_ = static_cast<wl_shm *>(wl_registry_bind(registry_, name, &wl_shm_interface, 1));
    } else if (iface == wl_seat_interface.name && !seat_) {
        seat_ = static_cast<wl_seat *>(wl_registry_bind(registry_, name, &wl_seat_interface, 1));
    } else if (iface == wl_output_interface.name) {
        auto o = std::make_unique<Output>();
        o->globalName = name;
        o->proxy = static_cast<wl_output *>(
            wl_registry_bind(registry_, name, &wl_output_interface, std::min<uint32_t>(version, 4)));
        // The Output is on the heap, so the pointer given to the listener stays valid when the
        // unique_ptr moves into the vector.
        wl_output_add_listener(o->proxy, &kOutputListener, o.get());
        if (xdgOutputManager_) {
            addXdgOutput(*o);
        }
        outputs_.push_back(std::move(o));
    } else if (iface == zxdg_output_manager_v1_interface.name && !xdgOutputManager_) {
        xdgOutputManager_ = static_cast<zxdg_output_manager_v1 *>(
            wl_registry_bind(registry_, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 3)));
    } else if (iface == zwlr_screencopy_manager_v1_interface.name && !screencopy_) {
        // Kept because callers need the bound version to know which screencopy requests and events
        // they can count on.
        screencopyVersion_ = std::min<uint32_t>(version, 3);
        screencopy_ = static_cast<zwlr_screencopy_manager_v1 *>(
            wl_registry_bind(registry_, name, &zwlr_screencopy_manager_v1_interface, screencopyVersion_));
    } else if (iface == zwlr_foreign_toplevel_manager_v1_interface.name && !toplevelManager_) {
        toplevelManager_ = static_cast<zwlr_foreign_toplevel_manager_v1 *>(wl_registry_bind(
            registry_, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min<uint32_t>(version, 3)));
        zwlr_foreign_toplevel_manager_v1_add_listener(toplevelManager_, &kManagerListener, this);
    }
}

// Names of globals other than outputs match nothing and have no effect. Unlike a closed window, a
// removed Output is freed, so pointers taken from outputs() must not be kept across a dispatch.
void Connection::onGlobalRemove(uint32_t name) {
    for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
        if ((*it)->globalName != name) {
            continue;
        }
        if ((*it)->xdgOutput) {
            zxdg_output_v1_destroy((*it)->xdgOutput);
        }
        wl_output_destroy((*it)->proxy);
        // Windows refer to outputs by raw proxy. A leftover entry would dangle and could match a
        // later output allocated at the same address.
        for (auto & t : toplevels_) {
            auto & outs = t->outputs;
            outs.erase(std::remove(outs.begin(), outs.end(), (*it)->proxy), outs.end());
        }
        outputs_.erase(it);
        return;
    }
}

// Safe to call twice for one output. Once xdgOutput is set, the wl_output handlers stop writing
// the logical rectangle; the values they left remain until the xdg-output events replace them.
void Connection::addXdgOutput(Output & output) {
    if (output.xdgOutput) {
        return;
    }
    output.xdgOutput = zxdg_output_manager_v1_get_xdg_output(xdgOutputManager_, output.proxy);
    zxdg_output_v1_add_listener(output.xdgOutput, &kXdgOutputListener, &output);
}

void Connection::onToplevel(zwlr_foreign_toplevel_handle_v1 * handle) {
    auto t = std::make_unique<Toplevel>();
    t->handle = handle;
    t->order = nextOrder_++;
    // Attached before control returns to the dispatcher, so that the title, app id and state that
    // follow the announcement are not lost.
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kToplevelListener, t.get());
    toplevels_.push_back(std::move(t));
}

// hasToplevels() is false from here on, while windows already listed keep their records and
// handles.
void Connection::onManagerFinished() {
    zwlr_foreign_toplevel_manager_v1_destroy(toplevelManager_);
    toplevelManager_ = nullptr;
}

}  // namespace holvarn::wayland
