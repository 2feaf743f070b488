#include "x11_key_poster.h"

#include <xcb/xtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/event_source.h"
#include "x11_connection.h"

namespace quillet::x11 {

namespace {

constexpr xcb_keysym_t kKeysymReturn = 0xFF0D;
// How long the application with keyboard focus may take to answer a ping between two batches.
constexpr auto kSettleTimeout = std::chrono::seconds(2);
constexpr xcb_keysym_t kKeysymTab = 0xFF09;

// ANSI virtual key codes of the letters, and the keysym of each.
struct VirtualKey {
    uint16_t code;
    xcb_keysym_t keysym;
};
constexpr VirtualKey kVirtualKeys[] = {
    {0x00, 'a'}, {0x01, 's'}, {0x02, 'd'}, {0x03, 'f'}, {0x04, 'h'}, {0x05, 'g'}, {0x06, 'z'}, {0x07, 'x'}, {0x08, 'c'},
    {0x09, 'v'}, {0x0B, 'b'}, {0x0C, 'q'}, {0x0D, 'w'}, {0x0E, 'e'}, {0x0F, 'r'}, {0x10, 'y'}, {0x11, 't'}, {0x1F, 'o'},
    {0x20, 'u'}, {0x22, 'i'}, {0x23, 'p'}, {0x25, 'l'}, {0x26, 'j'}, {0x28, 'k'}, {0x2D, 'n'}, {0x2E, 'm'},
};

void fakeKey(xcb_connection_t * c, xcb_keycode_t code, bool press) {
    xcb_test_fake_input(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

}  // namespace

xcb_keysym_t keysymOfVirtualKey(uint16_t code) {
    for (const VirtualKey & k : kVirtualKeys) {
        if (k.code == code) {
            return k.keysym;
        }
    }
    return 0;
}

std::vector<int> modifiersOfFlags(uint64_t flags) {
    std::vector<int> mods;
    if (flags & kEventFlagShift) {
        mods.push_back(0);
    }
    if (flags & kEventFlagControl) {
        mods.push_back(2);
    }
    if (flags & kEventFlagAlternate) {
        mods.push_back(3);
    }
    if (flags & kEventFlagCommand) {
        mods.push_back(6);
    }
    return mods;
}

xcb_keysym_t keysymOfCodepoint(char32_t cp) {
    if (cp == '\n' || cp == '\r') {
        return kKeysymReturn;
    }
    if (cp == '\t') {
        return kKeysymTab;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
        return 0;
    }
    if (cp < 0x100) {
        return cp;
    }
    return 0x01000000 | cp;
}

std::vector<xcb_keysym_t> keysymsOfText(std::u16string_view units) {
    std::vector<xcb_keysym_t> keysyms;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        if (const xcb_keysym_t keysym = keysymOfCodepoint(cp)) {
            keysyms.push_back(keysym);
        }
    }
    return keysyms;
}

std::optional<KeymapData> readKeymap(const Connection & connection) {
    xcb_connection_t * c = connection.xcb();
    const xcb_setup_t * setup = xcb_get_setup(c);
    KeymapData data;
    data.minKeycode = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t * km =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, data.minKeycode, uint8_t(count)), nullptr);
    xcb_get_modifier_mapping_reply_t * mm = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    const bool ok = km && mm;
    if (ok) {
        data.keysymsPerKeycode = km->keysyms_per_keycode;
        const xcb_keysym_t * syms = xcb_get_keyboard_mapping_keysyms(km);
        data.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(km));
        const xcb_keycode_t * codes = xcb_get_modifier_mapping_keycodes(mm);
        const int listed = xcb_get_modifier_mapping_keycodes_length(mm);
        data.modifierKeys.assign(8, 0);
        for (int m = 0; m < 8; m++) {
            for (int j = 0; j < mm->keycodes_per_modifier && !data.modifierKeys[size_t(m)]; j++) {
                const int at = m * mm->keycodes_per_modifier + j;
                if (at < listed) {
                    data.modifierKeys[size_t(m)] = codes[at];
                }
            }
        }
        if (std::optional<Property> p =
                getProperty(connection, connection.root(), connection.atoms().borrowedKeycodes, XCB_ATOM_CARDINAL)) {
            data.borrowedList = std::move(p->bytes);
        }
    }
    std::free(km);
    std::free(mm);
    if (!ok) {
        return std::nullopt;
    }
    return data;
}

bool Keymap::load(const KeymapData & data) {
    const int per = data.keysymsPerKeycode;
    if (per <= 0 || data.keysyms.size() % size_t(per) != 0 || data.modifierKeys.size() != 8) {
        return false;
    }
    min_ = data.minKeycode;
    per_ = per;
    syms_ = data.keysyms;
    modifierKeys_ = data.modifierKeys;
    const size_t count = std::min(syms_.size() / size_t(per_), size_t(256) - min_);
    const auto rowOf = [&](xcb_keycode_t code) { return &syms_[size_t(code - min_) * size_t(per_)]; };
    const auto inMap = [&](unsigned code) { return code >= min_ && code - min_ < count; };
    for (xcb_keycode_t & code : modifierKeys_) {
        if (!inMap(code)) {
            code = 0;
        }
    }
    // A listed keycode is still borrowed only while it holds what borrow() puts there: after a
    // keyboard reset the list may name real keys.
    const auto asBorrowed = [&](xcb_keycode_t code) {
        const xcb_keysym_t * s = rowOf(code);
        return per_ >= 2 && s[0] != 0 && s[1] == s[0] &&
               std::all_of(s + 2, s + per_, [](xcb_keysym_t v) { return v == 0; });
    };
    for (uint8_t code : data.borrowedList) {
        if (inMap(code) && asBorrowed(code)) {
            borrowed_.emplace(code, rowOf(code)[0]);
        }
    }
    std::vector<xcb_keycode_t> spares;
    for (size_t k = 0; k < count; k++) {
        const auto code = xcb_keycode_t(min_ + k);
        const xcb_keysym_t * s = rowOf(code);
        auto mine = borrowed_.find(code);
        const bool empty = std::all_of(s, s + per_, [](xcb_keysym_t v) { return v == 0; });
        const bool stillMine = mine != borrowed_.end() && s[0] == mine->second && asBorrowed(code);
        if (!stillMine && mine != borrowed_.end()) {
            borrowed_.erase(mine);
        }
        if (empty || stillMine) {
            spares.push_back(code);
        }
    }
    for (auto it = borrowed_.begin(); it != borrowed_.end();) {
        it = inMap(it->first) ? std::next(it) : borrowed_.erase(it);
    }
    // Keep the order of use of the spares that are still spares.
    std::vector<xcb_keycode_t> ordered;
    for (xcb_keycode_t code : spares_) {
        if (std::find(spares.begin(), spares.end(), code) != spares.end()) {
            ordered.push_back(code);
        }
    }
    for (xcb_keycode_t code : spares) {
        if (std::find(ordered.begin(), ordered.end(), code) == ordered.end()) {
            ordered.insert(ordered.begin(), code);
        }
    }
    spares_ = std::move(ordered);
    std::erase_if(unread_, [&](xcb_keycode_t code) { return !inMap(code); });
    return true;
}

std::optional<Keymap::Key> Keymap::find(xcb_keysym_t keysym) const {
    if (per_ <= 0 || keysym == 0) {
        return std::nullopt;
    }
    const size_t count = syms_.size() / size_t(per_);
    // A keysym on the second level needs a Shift key to reach it.
    const int levels = std::min(per_, modifierKeys_[0] ? 2 : 1);
    for (int level = 0; level < levels; level++) {
        for (size_t k = 0; k < count; k++) {
            if (syms_[k * size_t(per_) + size_t(level)] == keysym) {
                return Key{xcb_keycode_t(min_ + k), level == 1};
            }
        }
    }
    return std::nullopt;
}

void Keymap::typed(xcb_keycode_t code) {
    auto it = std::find(spares_.begin(), spares_.end(), code);
    if (it == spares_.end()) {
        return;
    }
    spares_.erase(it);
    spares_.push_back(code);
    unread_.insert(code);
}

std::optional<Keymap::Borrowed> Keymap::borrow(xcb_keysym_t keysym) {
    if (per_ < 2 || keysym == 0) {
        return std::nullopt;
    }
    auto free = std::find_if(spares_.begin(), spares_.end(), [&](xcb_keycode_t code) { return !unread_.count(code); });
    if (free == spares_.end()) {
        return std::nullopt;
    }
    const xcb_keycode_t code = *free;
    Borrowed b{code, std::vector<xcb_keysym_t>(size_t(per_), 0), !borrowed_.count(code)};
    b.keysyms[0] = b.keysyms[1] = keysym;
    std::copy(b.keysyms.begin(), b.keysyms.end(), syms_.begin() + ptrdiff_t(code - min_) * per_);
    borrowed_[code] = keysym;
    pendingChanges_[code]++;
    return b;
}

xcb_keycode_t Keymap::modifierKey(int modifier) const {
    return modifierKeys_[size_t(modifier)];
}

bool Keymap::ownChange(uint8_t first, uint8_t count) {
    auto it = pendingChanges_.find(first);
    if (count != 1 || it == pendingChanges_.end()) {
        return false;
    }
    if (--it->second == 0) {
        pendingChanges_.erase(it);
    }
    return true;
}

bool typeUnits(Keymap & keymap, std::u16string_view t, KeySink & sink) {
    bool typedAll = true;
    for (size_t i = 0; i < t.size(); i++) {
        char32_t cp = t[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (t[++i] - 0xDC00);
        }
        const xcb_keysym_t keysym = keysymOfCodepoint(cp);
        if (!keysym) {
            continue;
        }
        if (std::optional<Keymap::Key> key = keymap.find(keysym)) {
            sink.tap(key->code, key->shift ? keymap.modifierKey(0) : 0);
            keymap.typed(key->code);
            continue;
        }
        std::optional<Keymap::Borrowed> borrowed = keymap.borrow(keysym);
        if (!borrowed && keymap.hasSpares()) {
            // Every spare keycode holds a key of this batch that may not have been read yet.
            if (!sink.settle()) {
                return false;
            }
            keymap.settled();
            borrowed = keymap.borrow(keysym);
        }
        if (!borrowed) {
            typedAll = false;
            continue;
        }
        sink.remap(*borrowed);
        sink.tap(borrowed->code, 0);
        keymap.typed(borrowed->code);
    }
    return typedAll;
}

namespace {

// Typing on the X server: XTEST keys, core keyboard mapping changes, and a ping of the focused
// window's client between batches.
class ServerSink : public KeySink {
public:
    ServerSink(Connection & c, Keymap & keymap) : c_(c), keymap_(keymap) {}

    void remap(const Keymap::Borrowed & b) override {
        xcb_connection_t * x = c_.xcb();
        xcb_change_keyboard_mapping(x, 1, b.code, uint8_t(b.keysyms.size()), b.keysyms.data());
        if (b.newlyListed) {
            xcb_change_property(x, XCB_PROP_MODE_APPEND, c_.root(), c_.atoms().borrowedKeycodes, XCB_ATOM_CARDINAL, 8,
                                1, &b.code);
        }
    }

    void tap(xcb_keycode_t code, xcb_keycode_t shiftKey) override {
        xcb_connection_t * x = c_.xcb();
        if (shiftKey) {
            fakeKey(x, shiftKey, true);
        }
        fakeKey(x, code, true);
        fakeKey(x, code, false);
        if (shiftKey) {
            fakeKey(x, shiftKey, false);
        }
    }

    // The round trip makes the server deliver the keys (and the mapping notices before them); the
    // application's answer to a ping sent after them says it has read them. A client that does not
    // take pings has only the round trip.
    bool settle() override {
        sync(c_);
        if (c_.broken()) {
            return false;
        }
        const xcb_window_t target = pingTarget();
        if (!target) {
            return true;
        }
        xcb_connection_t * x = c_.xcb();
        const uint32_t listen = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(x, c_.root(), XCB_CW_EVENT_MASK, &listen);
        xcb_client_message_event_t ping{};
        ping.response_type = XCB_CLIENT_MESSAGE;
        ping.format = 32;
        ping.window = target;
        ping.type = c_.atoms().wmProtocols;
        ping.data.data32[0] = c_.atoms().netWmPing;
        ping.data.data32[1] = ++stamp_;
        ping.data.data32[2] = target;
        xcb_send_event(x, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&ping));
        xcb_flush(x);
        const bool answered = awaitPong(target);
        const uint32_t none = 0;
        xcb_change_window_attributes(x, c_.root(), XCB_CW_EVENT_MASK, &none);
        xcb_flush(x);
        return answered;
    }

    // Keyboard mapping changes not made by this keymap: the keymap must be read again.
    bool foreignChange = false;

    void note(const xcb_generic_event_t * e) {
        if ((e->response_type & 0x7F) != XCB_MAPPING_NOTIFY) {
            return;
        }
        auto * m = reinterpret_cast<const xcb_mapping_notify_event_t *>(e);
        if (m->request == XCB_MAPPING_KEYBOARD && !keymap_.ownChange(m->first_keycode, m->count)) {
            foreignChange = true;
        }
    }

private:
    // The nearest of the focus window and its ancestors that takes _NET_WM_PING; 0 when none.
    xcb_window_t pingTarget() {
        xcb_connection_t * x = c_.xcb();
        xcb_get_input_focus_reply_t * f = xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr);
        xcb_window_t w = f ? f->focus : XCB_NONE;
        std::free(f);
        // None and PointerRoot name no client.
        for (int depth = 0; w > 1 && w != c_.root() && depth < 64; depth++) {
            if (std::optional<Property> p = getProperty(c_, w, c_.atoms().wmProtocols, XCB_ATOM_ATOM)) {
                for (uint32_t atom : p->items32()) {
                    if (atom == c_.atoms().netWmPing) {
                        return w;
                    }
                }
            }
            xcb_query_tree_reply_t * t = xcb_query_tree_reply(x, xcb_query_tree(x, w), nullptr);
            w = t ? t->parent : XCB_NONE;
            std::free(t);
        }
        return XCB_NONE;
    }

    bool awaitPong(xcb_window_t target) {
        xcb_connection_t * x = c_.xcb();
        const auto deadline = std::chrono::steady_clock::now() + kSettleTimeout;
        for (;;) {
            while (xcb_generic_event_t * e = xcb_poll_for_event(x)) {
                const bool pong = isPong(e, target);
                note(e);
                std::free(e);
                if (pong) {
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || c_.broken()) {
                return false;
            }
            pollfd fd{xcb_get_file_descriptor(x), POLLIN, 0};
            poll(&fd, 1, int(left.count()) + 1);
        }
    }

    bool isPong(const xcb_generic_event_t * e, xcb_window_t target) const {
        if ((e->response_type & 0x7F) != XCB_CLIENT_MESSAGE) {
            return false;
        }
        auto * m = reinterpret_cast<const xcb_client_message_event_t *>(e);
        return m->type == c_.atoms().wmProtocols && m->format == 32 && m->data.data32[0] == c_.atoms().netWmPing &&
               m->data.data32[1] == stamp_ && m->data.data32[2] == target;
    }

    Connection & c_;
    Keymap & keymap_;
    inline static uint32_t stamp_ = 0;
};

}  // namespace

uint64_t XTestKeyPoster::shortcutModifier() const {
    return kEventFlagControl;
}

bool XTestKeyPoster::ready() {
    if (!connection_ || connection_->broken()) {
        connection_ = Connection::open();
        keymap_ = Keymap();
        loaded_ = false;
        if (!connection_) {
            return false;
        }
    }
    ServerSink events(*connection_, keymap_);
    while (xcb_generic_event_t * e = xcb_poll_for_event(connection_->xcb())) {
        events.note(e);
        std::free(e);
    }
    if (events.foreignChange) {
        loaded_ = false;
    }
    if (!loaded_) {
        std::optional<KeymapData> data = readKeymap(*connection_);
        loaded_ = data && keymap_.load(*data);
    }
    return loaded_;
}

bool XTestKeyPoster::post(const KeyEvent & event) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!ready()) {
        return false;
    }
    xcb_connection_t * x = connection_->xcb();
    if (!event.text.empty()) {
        // The characters go with the press; the release stands for nothing of its own here.
        if (!event.down) {
            return true;
        }
        ServerSink sink(*connection_, keymap_);
        const bool typed = typeUnits(keymap_, event.text, sink);
        if (sink.foreignChange) {
            loaded_ = false;
        }
        xcb_flush(x);
        return typed && !connection_->broken();
    }
    const xcb_keysym_t keysym = keysymOfVirtualKey(event.virtualKey);
    std::optional<Keymap::Key> key = keysym ? keymap_.find(keysym) : std::nullopt;
    if (!key) {
        return false;
    }
    // Each event carries its own modifiers, as its flags say: they are held around this one key.
    std::vector<xcb_keycode_t> held;
    for (int m : modifiersOfFlags(event.flags.value_or(0))) {
        if (xcb_keycode_t code = keymap_.modifierKey(m)) {
            held.push_back(code);
        }
    }
    for (xcb_keycode_t code : held) {
        fakeKey(x, code, true);
    }
    fakeKey(x, key->code, event.down);
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
        fakeKey(x, *it, false);
    }
    xcb_flush(x);
    return true;
}

}  // namespace quillet::x11
