#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/key_poster.h"

namespace quillet::wayland {

// A keymap in XKB's text form with one key for each keysym, in order, from keycode 9 on, and the
// Shift, Control, Alt and Super keys after them. The modifier masks of a virtual keyboard's state
// index the same modifiers as the X map (1 << modifier index).
std::string keymapOfKeysyms(const std::vector<uint32_t> & keysyms);

// The most keysyms one keymap of keymapOfKeysyms may hold: keycodes go up to 255 and four are the
// modifiers'.
inline constexpr size_t kKeymapCapacity = 255 - 9 + 1 - 4;

class VirtualKeyboard;

// Whether the session's compositor offers the virtual-keyboard protocol (wlroots compositors do).
bool virtualKeyboardOffered();

// Synthetic keys through the virtual-keyboard protocol of wlroots compositors, on a connection of
// the poster's own. Each text gets a keymap made for its characters; the compositor hands the
// focused client the keymap before the keys, in order, so no key is read with another's keymap.
class VirtualKeyPoster : public KeyPoster {
public:
    VirtualKeyPoster();
    ~VirtualKeyPoster() override;
    uint64_t shortcutModifier() const override;
    bool post(const KeyEvent & event) override;

private:
    std::mutex lock_;
    std::unique_ptr<VirtualKeyboard> keyboard_;
};

}  // namespace quillet::wayland
