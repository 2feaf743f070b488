#include "wayland_key_poster.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <wayland-client.h>

#include "platform/event_source.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "x11_key_poster.h"

namespace quillet::wayland {

namespace {

constexpr uint32_t kFirstKeycode = 9;
// XKB keycodes are evdev codes plus 8.
constexpr uint32_t kEvdevOffset = 8;
constexpr uint32_t kKeyPressed = 1, kKeyReleased = 0;

struct ModifierKey {
    const char * name;
    const char * keysym;
    const char * modifier;
    int index;
};
constexpr ModifierKey kModifierKeys[] = {
    {"SHFT", "Shift_L", "Shift", 0},
    {"CTRL", "Control_L", "Control", 2},
    {"ALT", "Alt_L", "Mod1", 3},
    {"SUPR", "Super_L", "Mod4", 6},
};

uint32_t nowMs() {
    return uint32_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

std::string keymapOfKeysyms(const std::vector<uint32_t> & keysyms) {
    const size_t n = std::min(keysyms.size(), kKeymapCapacity);
    std::string keycodes = "xkb_keycodes \"quillet\" {\n  minimum = 8;\n  maximum = 255;\n";
    std::string symbols = "xkb_symbols \"quillet\" {\n";
    char line[96];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "  <K%zu> = %zu;\n", i, kFirstKeycode + i);
        keycodes += line;
        std::snprintf(line, sizeof line, "  key <K%zu> { [ 0x%x ] };\n", i, unsigned(keysyms[i]));
        symbols += line;
    }
    size_t code = kFirstKeycode + n;
    for (const ModifierKey & m : kModifierKeys) {
        std::snprintf(line, sizeof line, "  <%s> = %zu;\n", m.name, code++);
        keycodes += line;
        std::snprintf(line, sizeof line, "  key <%s> { [ %s ] };\n  modifier_map %s { <%s> };\n", m.name, m.keysym,
                      m.modifier, m.name);
        symbols += line;
    }
    return "xkb_keymap {\n" + keycodes + "};\n" +
           "xkb_types \"quillet\" {\n  type \"ONE_LEVEL\" {\n    modifiers = none;\n    level_name[Level1] = \"Any\";\n"
           "  };\n};\n"
           "xkb_compatibility \"quillet\" {\n};\n" +
           symbols + "};\n};\n";
}

class VirtualKeyboard {
public:
    // Without `create`, only whether the compositor offers virtual keyboards: none joins the seat.
    static std::unique_ptr<VirtualKeyboard> open(bool create = true) {
        std::unique_ptr<VirtualKeyboard> k(new VirtualKeyboard());
        k->display_ = wl_display_connect(nullptr);
        if (!k->display_) {
            return nullptr;
        }
        k->registry_ = wl_display_get_registry(k->display_);
        static const wl_registry_listener listener = {
            [](void * data, wl_registry * registry, uint32_t name, const char * interface, uint32_t) {
                auto * self = static_cast<VirtualKeyboard *>(data);
                if (!std::strcmp(interface, wl_seat_interface.name) && !self->seat_) {
                    self->seat_ = static_cast<wl_seat *>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
                } else if (!std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) && !self->manager_) {
                    self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1 *>(
                        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
                }
            },
            [](void *, wl_registry *, uint32_t) {}};
        wl_registry_add_listener(k->registry_, &listener, k.get());
        if (wl_display_roundtrip(k->display_) < 0 || !k->seat_ || !k->manager_) {
            return nullptr;
        }
        if (create) {
            k->keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(k->manager_, k->seat_);
        }
        return k;
    }

    ~VirtualKeyboard() {
        if (keyboard_) {
            zwp_virtual_keyboard_v1_destroy(keyboard_);
        }
        if (manager_) {
            zwp_virtual_keyboard_manager_v1_destroy(manager_);
        }
        if (seat_) {
            wl_seat_destroy(seat_);
        }
        if (registry_) {
            wl_registry_destroy(registry_);
        }
        if (display_) {
            wl_display_flush(display_);
            wl_display_disconnect(display_);
        }
    }

    bool broken() const { return wl_display_get_error(display_) != 0; }

    // Makes keysyms the keyboard's keys, keycode 9 on; false when the keymap could not be handed over.
    bool setKeymap(const std::vector<uint32_t> & keysyms) {
        if (keysyms == keysyms_) {
            return true;
        }
        const std::string text = keymapOfKeysyms(keysyms);
        const int fd = memfd_create("quillet-keymap", MFD_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        size_t done = 0;
        // The compositor maps size bytes, the terminating NUL included.
        while (done <= text.size()) {
            const ssize_t w = write(fd, text.c_str() + done, text.size() + 1 - done);
            if (w <= 0) {
                close(fd);
                return false;
            }
            done += size_t(w);
        }
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(text.size() + 1));
        close(fd);
        keysyms_ = keysyms;
        return true;
    }

    // The keycode (evdev numbering) of the keymap's n-th keysym, or of a modifier key.
    static uint32_t keyOf(size_t n) { return uint32_t(kFirstKeycode + n - kEvdevOffset); }

    void key(uint32_t code, bool down) {
        zwp_virtual_keyboard_v1_key(keyboard_, nowMs(), code, down ? kKeyPressed : kKeyReleased);
    }

    void modifiers(uint32_t depressed) { zwp_virtual_keyboard_v1_modifiers(keyboard_, depressed, 0, 0, 0); }

    const std::vector<uint32_t> & keysyms() const { return keysyms_; }

    // Waits until the compositor has handled everything sent; false when the connection failed.
    bool sync() { return wl_display_roundtrip(display_) >= 0; }

private:
    VirtualKeyboard() = default;

    wl_display * display_ = nullptr;
    wl_registry * registry_ = nullptr;
    wl_seat * seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1 * manager_ = nullptr;
    zwp_virtual_keyboard_v1 * keyboard_ = nullptr;
    std::vector<uint32_t> keysyms_;
};

bool virtualKeyboardOffered() {
    return VirtualKeyboard::open(false) != nullptr;
}

VirtualKeyPoster::VirtualKeyPoster() = default;
VirtualKeyPoster::~VirtualKeyPoster() = default;

uint64_t VirtualKeyPoster::shortcutModifier() const {
    return kEventFlagControl;
}

bool VirtualKeyPoster::post(const KeyEvent & event) {
    std::lock_guard<std::mutex> hold(lock_);
    if (keyboard_ && keyboard_->broken()) {
        keyboard_.reset();
    }
    if (!keyboard_) {
        keyboard_ = VirtualKeyboard::open();
    }
    if (!keyboard_) {
        return false;
    }
    VirtualKeyboard & k = *keyboard_;
    if (!event.text.empty()) {
        // The characters go with the press; the release stands for nothing of its own here.
        if (!event.down) {
            return true;
        }
        const std::vector<uint32_t> keysyms = x11::keysymsOfText(event.text);
        for (size_t start = 0; start < keysyms.size();) {
            std::vector<uint32_t> batch;
            size_t end = start;
            for (; end < keysyms.size(); ++end) {
                if (std::find(batch.begin(), batch.end(), keysyms[end]) != batch.end()) {
                    continue;
                }
                if (batch.size() == kKeymapCapacity) {
                    break;
                }
                batch.push_back(keysyms[end]);
            }
            if (!k.setKeymap(batch)) {
                return false;
            }
            k.modifiers(0);
            for (size_t i = start; i < end; ++i) {
                const size_t n = size_t(std::find(batch.begin(), batch.end(), keysyms[i]) - batch.begin());
                k.key(VirtualKeyboard::keyOf(n), true);
                k.key(VirtualKeyboard::keyOf(n), false);
            }
            start = end;
        }
        return k.sync();
    }
    const uint32_t keysym = x11::keysymOfVirtualKey(event.virtualKey);
    if (!keysym) {
        return false;
    }
    std::vector<uint32_t> keysyms = k.keysyms();
    auto at = std::find(keysyms.begin(), keysyms.end(), keysym);
    if (at == keysyms.end()) {
        if (keysyms.size() == kKeymapCapacity) {
            keysyms.clear();
        }
        keysyms.push_back(keysym);
        if (!k.setKeymap(keysyms)) {
            return false;
        }
        at = keysyms.end() - 1;
    }
    // Each event carries its own modifiers, as its flags say: they are held around this one key.
    uint32_t mask = 0;
    for (int m : x11::modifiersOfFlags(event.flags.value_or(0))) {
        mask |= 1u << m;
    }
    k.modifiers(mask);
    k.key(VirtualKeyboard::keyOf(size_t(at - keysyms.begin())), event.down);
    k.modifiers(0);
    return k.sync();
}

}  // namespace quillet::wayland
