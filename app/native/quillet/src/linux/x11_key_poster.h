#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/key_poster.h"

namespace quillet::x11 {

class Connection;

// The keysym that types a character: Latin-1 keysyms for Latin-1, Return and Tab for line breaks
// and tabs, Unicode keysyms for the rest; 0 for other control characters.
xcb_keysym_t keysymOfCodepoint(char32_t cp);

// The keysyms of a text's characters (UTF-16 code units; a surrogate pair is one character), leaving
// out those that type nothing.
std::vector<xcb_keysym_t> keysymsOfText(std::u16string_view units);

// The keysym of a letter's virtual key code; 0 for other codes.
xcb_keysym_t keysymOfVirtualKey(uint16_t code);

// The modifiers an event's flags (kEventFlag* bits) ask for, as modifier indexes of the X map
// (0 Shift, 2 Control, 3 Mod1, 6 Mod4), which XKB keymaps share.
std::vector<int> modifiersOfFlags(uint64_t flags);

// The server's keyboard map as read from it.
struct KeymapData {
    xcb_keycode_t minKeycode = 0;
    int keysymsPerKeycode = 0;
    // keysymsPerKeycode keysyms for each keycode from minKeycode on.
    std::vector<xcb_keysym_t> keysyms;
    // The first keycode bound to each of the 8 modifiers; 0 when none.
    std::vector<xcb_keycode_t> modifierKeys;
    // The root window's list of borrowed keycodes (any process may have written it).
    std::vector<uint8_t> borrowedList;
};

std::optional<KeymapData> readKeymap(const Connection & c);

// Where each keysym is, and spare keycodes (no keysyms at all) that typing may borrow for keysyms
// the map lacks. Borrowed keycodes keep their keysym (a client may translate its key event late)
// and are listed in a property of the root window, so that every process, this one later
// included, can borrow them again.
//
// An application translates a key with the keyboard map as it is when it reads the key, which may
// be long after the key was sent: a borrowed keycode is not given another keysym while the
// application may still have a key of it to read. Typing therefore goes in batches that fit the
// spare keycodes, and before a keycode of the last batch is borrowed again the application must
// have read the keys so far (settled()).
class Keymap {
public:
    struct Key {
        xcb_keycode_t code;
        bool shift;
    };
    struct Borrowed {
        xcb_keycode_t code;
        // The keycode's new keysyms (keysymsPerKeycode of them).
        std::vector<xcb_keysym_t> keysyms;
        // Whether the keycode is new to the root window's list.
        bool newlyListed;
    };
    // False when the data cannot be a keyboard map.
    bool load(const KeymapData & data);
    std::optional<Key> find(xcb_keysym_t keysym) const;
    // Puts keysym on both levels of the least recently used spare keycode that has no key the
    // application may still be about to read; nullopt when there is none.
    std::optional<Borrowed> borrow(xcb_keysym_t keysym);
    bool hasSpares() const { return !spares_.empty(); }
    // The first keycode bound to the modifier (0 Shift, 2 Control, 3 Mod1, 6 Mod4); 0 when none.
    xcb_keycode_t modifierKey(int modifier) const;
    // Whether a mapping change of count keys from first is one that borrow() made.
    bool ownChange(uint8_t first, uint8_t count);
    // A key of code was typed: a borrowed keycode goes to the end of the borrowing order and
    // counts as unread until settled().
    void typed(xcb_keycode_t code);
    // The application has read every key typed so far.
    void settled() { unread_.clear(); }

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
    std::set<xcb_keycode_t> unread_;
};

// What typing does to the server: the X server in the plug-in, a model of one in the fuzz target.
class KeySink {
public:
    virtual ~KeySink() = default;
    virtual void remap(const Keymap::Borrowed & borrowed) = 0;
    // One press and release of code, with a Shift key held around it when shiftKey is not 0.
    virtual void tap(xcb_keycode_t code, xcb_keycode_t shiftKey) = 0;
    // Returns once the application with keyboard focus has read every key sent so far; false when
    // it could not be made sure of.
    virtual bool settle() = 0;
};

// Types text (UTF-16 code units) through keymap onto sink. False when a character could not be
// typed (no spare keycode for it) or the application was not seen to read a batch; typing stops
// at the latter.
bool typeUnits(Keymap & keymap, std::u16string_view text, KeySink & sink);

// Synthetic keys through XTEST, on a connection of the poster's own: it waits for replies and
// events there that other threads must not take.
class XTestKeyPoster : public KeyPoster {
public:
    uint64_t shortcutModifier() const override;
    bool post(const KeyEvent & event) override;

private:
    bool ready();

    std::mutex lock_;
    std::shared_ptr<Connection> connection_;
    Keymap keymap_;
    bool loaded_ = false;
};

}  // namespace quillet::x11
