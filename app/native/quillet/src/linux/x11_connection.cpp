#include "x11_connection.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/event_source.h"
#include "text.h"

namespace quillet::x11 {

namespace {

xcb_atom_t intern(xcb_connection_t * c, const char * name) {
    xcb_intern_atom_reply_t * r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    xcb_atom_t atom = r ? r->atom : XCB_NONE;
    std::free(r);
    return atom;
}

std::string latin1ToUtf8(const std::vector<uint8_t> & bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        if (b < 0x80) {
            out.push_back(char(b));
        } else {
            out.push_back(char(0xC0 | (b >> 6)));
            out.push_back(char(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

}  // namespace

std::unique_ptr<Connection> Connection::open() {
    int screenNumber = 0;
    xcb_connection_t * c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && it.rem; i++) {
        xcb_screen_next(&it);
    }
    if (!it.rem) {
        xcb_disconnect(c);
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(c, it.data->root));
}

Connection::Connection(xcb_connection_t * c, xcb_window_t root) : c_(c), root_(root) {
    atoms_.netActiveWindow = intern(c, "_NET_ACTIVE_WINDOW");
    atoms_.netClientList = intern(c, "_NET_CLIENT_LIST");
    atoms_.netClientListStacking = intern(c, "_NET_CLIENT_LIST_STACKING");
    atoms_.netWmPid = intern(c, "_NET_WM_PID");
    atoms_.netWmName = intern(c, "_NET_WM_NAME");
    atoms_.gtkApplicationId = intern(c, "_GTK_APPLICATION_ID");
    atoms_.wmState = intern(c, "WM_STATE");
    atoms_.utf8String = intern(c, "UTF8_STRING");
    atoms_.borrowedKeycodes = intern(c, "_QUILLET_BORROWED_KEYCODES");
    atoms_.wmProtocols = intern(c, "WM_PROTOCOLS");
    atoms_.netWmPing = intern(c, "_NET_WM_PING");
}

Connection::~Connection() {
    xcb_disconnect(c_);
}

void Connection::drainEvents() {
    while (xcb_generic_event_t * e = xcb_poll_for_event(c_)) {
        std::free(e);
    }
}

std::shared_ptr<Connection> sharedConnection() {
    static std::mutex lock;
    static std::shared_ptr<Connection> * shared = new std::shared_ptr<Connection>();
    std::lock_guard<std::mutex> hold(lock);
    if (!*shared || (*shared)->broken()) {
        *shared = Connection::open();
    }
    if (*shared) {
        (*shared)->drainEvents();
    }
    return *shared;
}

std::vector<uint32_t> Property::items32() const {
    std::vector<uint32_t> items;
    if (format != 32) {
        return items;
    }
    items.resize(bytes.size() / 4);
    // An empty vector's data() may be null, which memcpy must not get even for no bytes.
    if (!items.empty()) {
        std::memcpy(items.data(), bytes.data(), items.size() * 4);
    }
    return items;
}

std::optional<Property> getProperty(const Connection & c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    if (property == XCB_NONE) {
        return std::nullopt;
    }
    Property result;
    uint32_t offset = 0;
    // Long properties come in pieces; 64 Ki 32-bit units per request.
    for (;;) {
        xcb_get_property_cookie_t cookie = xcb_get_property(c.xcb(), 0, window, property, type, offset, 1 << 16);
        xcb_get_property_reply_t * r = xcb_get_property_reply(c.xcb(), cookie, nullptr);
        if (!r) {
            return std::nullopt;
        }
        if (r->type == XCB_NONE) {
            std::free(r);
            return std::nullopt;
        }
        result.type = r->type;
        result.format = r->format;
        const auto * data = static_cast<const uint8_t *>(xcb_get_property_value(r));
        const int length = xcb_get_property_value_length(r);
        result.bytes.insert(result.bytes.end(), data, data + length);
        const uint32_t after = r->bytes_after;
        std::free(r);
        if (after == 0 || length == 0) {
            break;
        }
        offset += uint32_t(length) / 4;
    }
    return result;
}

std::optional<uint32_t> getCardinal(const Connection & c, xcb_window_t window, xcb_atom_t property) {
    std::optional<Property> p = getProperty(c, window, property, XCB_ATOM_CARDINAL);
    if (!p) {
        return std::nullopt;
    }
    std::vector<uint32_t> items = p->items32();
    if (items.empty()) {
        return std::nullopt;
    }
    return items[0];
}

std::optional<std::string> getText(const Connection & c, xcb_window_t window, xcb_atom_t property) {
    std::optional<Property> p = getProperty(c, window, property);
    if (!p || p->format != 8) {
        return std::nullopt;
    }
    std::string text(p->bytes.begin(), p->bytes.end());
    if (p->type == c.atoms().utf8String || holvarn::isValidUtf8(text)) {
        return text;
    }
    return latin1ToUtf8(p->bytes);
}

void sync(const Connection & c) {
    std::free(xcb_get_input_focus_reply(c.xcb(), xcb_get_input_focus(c.xcb()), nullptr));
}

uint64_t flagsOfState(uint16_t state) {
    uint64_t flags = 0;
    if (state & XCB_MOD_MASK_SHIFT) {
        flags |= kEventFlagShift;
    }
    if (state & XCB_MOD_MASK_LOCK) {
        flags |= kEventFlagAlphaShift;
    }
    if (state & XCB_MOD_MASK_CONTROL) {
        flags |= kEventFlagControl;
    }
    if (state & XCB_MOD_MASK_1) {
        flags |= kEventFlagAlternate;
    }
    if (state & XCB_MOD_MASK_2) {
        flags |= kEventFlagNumericPad;
    }
    if (state & XCB_MOD_MASK_4) {
        flags |= kEventFlagCommand;
    }
    return flags;
}

}  // namespace quillet::x11
