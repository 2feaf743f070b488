#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "platform/key_poster.h"

struct DBusConnection;

namespace quillet::portal {

// Whether xdg-desktop-portal's RemoteDesktop on the session bus offers a keyboard.
bool remoteKeyboardOffered();

// Synthetic keys through xdg-desktop-portal's RemoteDesktop, for compositors (GNOME, KDE) that
// offer clients no virtual keyboard. The first key asks the portal for a keyboard session, whose
// dialog the user answers once: the restore token it hands out is kept so that later runs get the
// keyboard without asking. A refusal stands for the rest of the process (nothing is posted then), so
// the user is not asked again with every key. Characters go as keysyms; the shortcut's modifiers as
// the keycodes of the left modifier keys, the same physical key on every layout.
class PortalKeyPoster : public KeyPoster {
public:
    ~PortalKeyPoster() override;
    uint64_t shortcutModifier() const override;
    bool post(const KeyEvent & event) override;

private:
    bool ready();
    void drop();
    bool notify(const char * method, int32_t code, bool down);

    std::mutex lock_;
    DBusConnection * bus_ = nullptr;
    std::string session_;
    bool refused_ = false;
    // The modifier keys (evdev codes) this poster holds down.
    std::set<int32_t> held_;
};

}  // namespace quillet::portal
