#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/key_poster.h"

namespace quillet::x11 {

class Connection;

// The keysym that types a character: Latin-1 keysyms for Latin-1, Return and Tab for line breaks
// and tabs, Unicode keysyms for the rest; 0 for other control characters.
xcb_keysym_t keysymOfCodepoint(char32_t cp);

// The server's keyboard map as XTEST needs it: where each keysym is, and spare keycodes (no
// keysyms at all) that typing may borrow for keysyms the map lacks. Borrowed keycodes keep their
// keysym (a client may translate its key event late) and are listed in a property of the root
// window, so that every process, this one later included, can borrow them again.
class Keymap {
public:
    struct Key {
        xcb_keycode_t code;
        bool shift;
    };
    bool load(const Connection& c);
    std::optional<Key> find(xcb_keysym_t keysym) const;
    // Puts keysym on both levels of the least recently borrowed spare keycode; nullopt when the map
    // has no spare keycode.
    std::optional<xcb_keycode_t> borrow(const Connection& c, xcb_keysym_t keysym);
    // The first keycode bound to the modifier (0 Shift, 2 Control, 3 Mod1, 6 Mod4); 0 when none.
    xcb_keycode_t modifierKey(int modifier) const;
    // Whether a mapping change of count keys from first is one that borrow() made.
    bool ownChange(uint8_t first, uint8_t count);
    // A borrowed keycode that typed again goes to the end of the borrowing order.
    void touch(xcb_keycode_t code);

private:
    xcb_keycode_t min_ = 0;
    int per_ = 0;
    std::vector<xcb_keysym_t> syms_;
    std::vector<xcb_keycode_t> modifierKeys_ = std::vector<xcb_keycode_t>(8, 0);
    // Least recently used first.
    std::vector<xcb_keycode_t> spares_;
    // Borrowed keycodes and the keysym each holds.
    std::map<xcb_keycode_t, xcb_keysym_t> borrowed_;
    std::map<xcb_keycode_t, int> pendingChanges_;
};

// Synthetic keys through XTEST on the shared connection.
class XTestKeyPoster : public KeyPoster {
public:
    uint64_t shortcutModifier() const override;
    bool post(const KeyEvent& event) override;

private:
    bool ready(const std::shared_ptr<Connection>& c);
    void tap(xcb_connection_t* c, xcb_keycode_t code, bool shift);

    std::mutex lock_;
    std::shared_ptr<Connection> connection_;
    Keymap keymap_;
    bool loaded_ = false;
};

}  // namespace quillet::x11
