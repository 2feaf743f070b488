#include "x11_key_poster.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/event_source.h"
#include "x11_connection.h"

namespace quillet::x11 {

namespace {

constexpr xcb_keysym_t kKeysymReturn = 0xFF0D;
constexpr xcb_keysym_t kKeysymTab = 0xFF09;

// ANSI virtual key codes of the letters, and the keysym of each.
struct VirtualKey {
    uint16_t code;
    xcb_keysym_t keysym;
};
constexpr VirtualKey kVirtualKeys[] = {
    {0x00, 'a'}, {0x01, 's'}, {0x02, 'd'}, {0x03, 'f'}, {0x04, 'h'}, {0x05, 'g'}, {0x06, 'z'},
    {0x07, 'x'}, {0x08, 'c'}, {0x09, 'v'}, {0x0B, 'b'}, {0x0C, 'q'}, {0x0D, 'w'}, {0x0E, 'e'},
    {0x0F, 'r'}, {0x10, 'y'}, {0x11, 't'}, {0x1F, 'o'}, {0x20, 'u'}, {0x22, 'i'}, {0x23, 'p'},
    {0x25, 'l'}, {0x26, 'j'}, {0x28, 'k'}, {0x2D, 'n'}, {0x2E, 'm'},
};

xcb_keysym_t keysymOfVirtualKey(uint16_t code) {
    for (const VirtualKey& k : kVirtualKeys) {
        if (k.code == code) return k.keysym;
    }
    return 0;
}

// The modifiers an event's flags ask for, as modifier indexes of the X map.
std::vector<int> modifiersOfFlags(uint64_t flags) {
    std::vector<int> mods;
    if (flags & kEventFlagShift) mods.push_back(0);
    if (flags & kEventFlagControl) mods.push_back(2);
    if (flags & kEventFlagAlternate) mods.push_back(3);
    if (flags & kEventFlagCommand) mods.push_back(6);
    return mods;
}

void fakeKey(xcb_connection_t* c, xcb_keycode_t code, bool press) {
    xcb_test_fake_input(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
}

}  // namespace

xcb_keysym_t keysymOfCodepoint(char32_t cp) {
    if (cp == '\n' || cp == '\r') return kKeysymReturn;
    if (cp == '\t') return kKeysymTab;
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
    if (cp < 0x100) return cp;
    return 0x01000000 | cp;
}

bool Keymap::load(const Connection& connection) {
    xcb_connection_t* c = connection.xcb();
    const xcb_setup_t* setup = xcb_get_setup(c);
    min_ = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* km =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, min_, uint8_t(count)), nullptr);
    xcb_get_modifier_mapping_reply_t* mm = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    const bool ok = km && mm;
    if (ok) {
        per_ = km->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(km);
        syms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(km));
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mm);
        for (int m = 0; m < 8; m++) {
            modifierKeys_[m] = 0;
            for (int j = 0; j < mm->keycodes_per_modifier && !modifierKeys_[m]; j++) {
                modifierKeys_[m] = codes[m * mm->keycodes_per_modifier + j];
            }
        }
        if (std::optional<Property> listed = getProperty(connection, connection.root(), connection.atoms().borrowedKeycodes,
                                                         XCB_ATOM_CARDINAL)) {
            for (uint8_t code : listed->bytes) {
                const size_t at = size_t(code - min_) * size_t(per_);
                if (code >= min_ && at < syms_.size() && syms_[at] != 0) borrowed_.emplace(code, syms_[at]);
            }
        }
        std::vector<xcb_keycode_t> spares;
        for (int k = 0; k < count && per_ > 0; k++) {
            const xcb_keycode_t code = xcb_keycode_t(min_ + k);
            const xcb_keysym_t* s = &syms_[size_t(k) * per_];
            auto mine = borrowed_.find(code);
            const bool empty = std::all_of(s, s + per_, [](xcb_keysym_t v) { return v == 0; });
            const bool stillMine = mine != borrowed_.end() && s[0] == mine->second;
            if (!stillMine && mine != borrowed_.end()) borrowed_.erase(mine);
            if (empty || stillMine) spares.push_back(code);
        }
        // Keep the order of use of the spares that are still spares.
        std::vector<xcb_keycode_t> ordered;
        for (xcb_keycode_t code : spares_) {
            if (std::find(spares.begin(), spares.end(), code) != spares.end()) ordered.push_back(code);
        }
        for (xcb_keycode_t code : spares) {
            if (std::find(ordered.begin(), ordered.end(), code) == ordered.end()) ordered.insert(ordered.begin(), code);
        }
        spares_ = std::move(ordered);
    }
    std::free(km);
    std::free(mm);
    return ok;
}

std::optional<Keymap::Key> Keymap::find(xcb_keysym_t keysym) const {
    if (per_ <= 0) return std::nullopt;
    const size_t count = syms_.size() / size_t(per_);
    for (int level = 0; level < std::min(per_, 2); level++) {
        for (size_t k = 0; k < count; k++) {
            if (syms_[k * per_ + level] == keysym) return Key{xcb_keycode_t(min_ + k), level == 1};
        }
    }
    return std::nullopt;
}

void Keymap::touch(xcb_keycode_t code) {
    auto it = std::find(spares_.begin(), spares_.end(), code);
    if (it == spares_.end()) return;
    spares_.erase(it);
    spares_.push_back(code);
}

std::optional<xcb_keycode_t> Keymap::borrow(const Connection& connection, xcb_keysym_t keysym) {
    xcb_connection_t* c = connection.xcb();
    if (spares_.empty() || per_ < 2) return std::nullopt;
    const xcb_keycode_t code = spares_.front();
    touch(code);
    std::vector<xcb_keysym_t> syms(size_t(per_), 0);
    syms[0] = syms[1] = keysym;
    xcb_change_keyboard_mapping(c, 1, code, uint8_t(per_), syms.data());
    std::copy(syms.begin(), syms.end(), syms_.begin() + ptrdiff_t(code - min_) * per_);
    if (!borrowed_.count(code)) {
        xcb_change_property(c, XCB_PROP_MODE_APPEND, connection.root(), connection.atoms().borrowedKeycodes,
                            XCB_ATOM_CARDINAL, 8, 1, &code);
    }
    borrowed_[code] = keysym;
    pendingChanges_[code]++;
    return code;
}

xcb_keycode_t Keymap::modifierKey(int modifier) const { return modifierKeys_[size_t(modifier)]; }

bool Keymap::ownChange(uint8_t first, uint8_t count) {
    auto it = pendingChanges_.find(first);
    if (count != 1 || it == pendingChanges_.end()) return false;
    if (--it->second == 0) pendingChanges_.erase(it);
    return true;
}

uint64_t XTestKeyPoster::shortcutModifier() const { return kEventFlagControl; }

bool XTestKeyPoster::ready(const std::shared_ptr<Connection>& c) {
    if (c != connection_) {
        connection_ = c;
        keymap_ = Keymap();
        loaded_ = false;
    }
    for (const Connection::MappingChange& m : c->takeMappingChanges()) {
        if (!keymap_.ownChange(m.firstKeycode, m.count)) loaded_ = false;
    }
    if (!loaded_) loaded_ = keymap_.load(*c);
    return loaded_;
}

void XTestKeyPoster::tap(xcb_connection_t* c, xcb_keycode_t code, bool shift) {
    const xcb_keycode_t shiftKey = shift ? keymap_.modifierKey(0) : 0;
    if (shiftKey) fakeKey(c, shiftKey, true);
    fakeKey(c, code, true);
    fakeKey(c, code, false);
    if (shiftKey) fakeKey(c, shiftKey, false);
}

bool XTestKeyPoster::post(const KeyEvent& event) {
    std::lock_guard<std::mutex> hold(lock_);
    std::shared_ptr<Connection> c = sharedConnection();
    if (!c || !ready(c)) return false;
    xcb_connection_t* x = c->xcb();
    if (!event.text.empty()) {
        // The characters go with the press; the release stands for nothing of its own here.
        if (!event.down) return true;
        const std::u16string& t = event.text;
        for (size_t i = 0; i < t.size(); i++) {
            char32_t cp = t[i];
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (t[++i] - 0xDC00);
            }
            const xcb_keysym_t keysym = keysymOfCodepoint(cp);
            if (!keysym) continue;
            if (std::optional<Keymap::Key> key = keymap_.find(keysym)) {
                keymap_.touch(key->code);
                tap(x, key->code, key->shift);
            } else if (std::optional<xcb_keycode_t> code = keymap_.borrow(*c, keysym)) {
                tap(x, *code, false);
            }
        }
        xcb_flush(x);
        return true;
    }
    const xcb_keysym_t keysym = keysymOfVirtualKey(event.virtualKey);
    std::optional<Keymap::Key> key = keysym ? keymap_.find(keysym) : std::nullopt;
    if (!key) return false;
    // Each event carries its own modifiers, as its flags say: they are held around this one key.
    std::vector<xcb_keycode_t> held;
    for (int m : modifiersOfFlags(event.flags.value_or(0))) {
        if (xcb_keycode_t code = keymap_.modifierKey(m)) held.push_back(code);
    }
    for (xcb_keycode_t code : held) fakeKey(x, code, true);
    fakeKey(x, key->code, event.down);
    for (auto it = held.rbegin(); it != held.rend(); ++it) fakeKey(x, *it, false);
    xcb_flush(x);
    return true;
}

}  // namespace quillet::x11
