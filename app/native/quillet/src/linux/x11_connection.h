#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillet::x11 {

struct Atoms {
    xcb_atom_t netActiveWindow = XCB_NONE;
    xcb_atom_t netClientList = XCB_NONE;
    xcb_atom_t netClientListStacking = XCB_NONE;
    xcb_atom_t netWmPid = XCB_NONE;
    xcb_atom_t netWmName = XCB_NONE;
    xcb_atom_t gtkApplicationId = XCB_NONE;
    xcb_atom_t wmState = XCB_NONE;
    xcb_atom_t utf8String = XCB_NONE;
    xcb_atom_t borrowedKeycodes = XCB_NONE;
    xcb_atom_t wmProtocols = XCB_NONE;
    xcb_atom_t netWmPing = XCB_NONE;
};

// A connection to the X server named by DISPLAY. XCB hands each request's error to its caller, so
// the process's own Xlib error handling (the shell's) is never touched. Safe to use from several
// threads.
class Connection {
public:
    // Null when there is no server to connect to.
    static std::unique_ptr<Connection> open();
    ~Connection();
    Connection(const Connection &) = delete;
    Connection & operator=(const Connection &) = delete;

    xcb_connection_t * xcb() const { return c_; }
    xcb_window_t root() const { return root_; }
    const Atoms & atoms() const { return atoms_; }
    bool broken() const { return xcb_connection_has_error(c_) != 0; }
    // Reads and drops the events and unchecked-request errors queued on the connection, so that
    // they do not pile up.
    void drainEvents();

private:
    Connection(xcb_connection_t * c, xcb_window_t root);
    xcb_connection_t * c_;
    xcb_window_t root_;
    Atoms atoms_;
};

// The process's shared connection, opened on first use and again after it broke, with its queue
// drained. Null when there is no server.
std::shared_ptr<Connection> sharedConnection();

struct Property {
    xcb_atom_t type = XCB_NONE;
    uint8_t format = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> items32() const;
};
// Reads a whole property (type XCB_GET_PROPERTY_TYPE_ANY for any). nullopt when the window does
// not exist or has no such property.
std::optional<Property> getProperty(const Connection & c, xcb_window_t window, xcb_atom_t property,
                                    xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);
std::optional<uint32_t> getCardinal(const Connection & c, xcb_window_t window, xcb_atom_t property);
// Text of a STRING (Latin-1) or UTF8_STRING property, as UTF-8.
std::optional<std::string> getText(const Connection & c, xcb_window_t window, xcb_atom_t property);
// Waits until the server has handled every request sent so far.
void sync(const Connection & c);

// The modifier bits of an X key and button state, as event flags.
uint64_t flagsOfState(uint16_t state);

}  // namespace quillet::x11
