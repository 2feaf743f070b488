#include "portal_key_poster.h"

#include <linux/input-event-codes.h>

#include <cstring>
#include <vector>

#include "platform/event_source.h"
#include "portal_bus.h"
#include "x11_key_poster.h"

namespace quillet::portal {

namespace {

namespace bus = holvarn::portal;

constexpr const char * kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char * kTokenName = "remote-desktop-restore-token";
// AvailableDeviceTypes and the granted "devices" bit of a keyboard.
constexpr uint32_t kDeviceKeyboard = 1;

// The left modifier key for each modifier index of modifiersOfFlags (0 Shift, 2 Control, 3 Mod1,
// 6 Mod4).
int32_t modifierKeycode(int modifier) {
    switch (modifier) {
        case 0: return KEY_LEFTSHIFT;
        case 2: return KEY_LEFTCTRL;
        case 3: return KEY_LEFTALT;
        case 6: return KEY_LEFTMETA;
        default: return 0;
    }
}

}  // namespace

bool remoteKeyboardOffered() {
    std::string error;
    DBusConnection * c = bus::openBus(error);
    if (!c) {
        return false;
    }
    bool offered = false;
    if (bus::portalOnBus(c, error)) {
        offered = bus::uintProperty(c, kRemoteDesktop, "AvailableDeviceTypes", error).value_or(0) & kDeviceKeyboard;
    }
    bus::closeBus(c);
    return offered;
}

PortalKeyPoster::~PortalKeyPoster() {
    drop();
}

uint64_t PortalKeyPoster::shortcutModifier() const {
    return kEventFlagControl;
}

void PortalKeyPoster::drop() {
    bus::closeSession(bus_, session_);
    bus::closeBus(bus_);
    bus_ = nullptr;
    session_.clear();
    held_.clear();
}

bool PortalKeyPoster::ready() {
    if (bus_ && !dbus_connection_get_is_connected(bus_)) {
        drop();
    }
    if (!session_.empty()) {
        return true;
    }
    if (refused_) {
        return false;
    }
    std::string error;
    bus_ = bus::openBus(error);
    if (!bus_ || !bus::portalOnBus(bus_, error)) {
        drop();
        return false;
    }
    const uint32_t types = bus::uintProperty(bus_, kRemoteDesktop, "AvailableDeviceTypes", error).value_or(0);
    if (!(types & kDeviceKeyboard)) {
        drop();
        return false;
    }
    std::string ignored;
    const uint32_t version = bus::uintProperty(bus_, kRemoteDesktop, "version", ignored).value_or(1);
    bus::StartOutcome outcome;
    session_ = bus::createSession(bus_, kRemoteDesktop, outcome, error);
    // Every later failure but a refusal leaves the next key free to try again.
    auto fail = [this](bool refused) {
        refused_ = refused_ || refused;
        drop();
        return false;
    };
    if (session_.empty()) {
        return fail(outcome == bus::StartOutcome::refused);
    }
    auto withSession = [this](DBusMessageIter * it) { bus::appendHandle(it, session_); };

    std::vector<bus::Option> select = {bus::Option{"types", DBUS_TYPE_UINT32, {}, kDeviceKeyboard}};
    if (version >= 2) {
        // Kept until the user revokes it, so that later runs need no dialog.
        select.push_back(bus::Option{"persist_mode", DBUS_TYPE_UINT32, {}, 2});
        const std::string token = bus::readRestoreToken(kTokenName);
        if (!token.empty()) {
            select.push_back(bus::Option{"restore_token", DBUS_TYPE_STRING, token});
        }
    }
    auto selected =
        bus::request(bus_, kRemoteDesktop, "SelectDevices", withSession, select, bus::kQuietStepTimeout, error);
    if (!selected || selected->code != 0) {
        return fail(selected.has_value());
    }
    auto started = bus::request(
        bus_, kRemoteDesktop, "Start",
        [&](DBusMessageIter * it) {
            withSession(it);
            const char * parent = "";
            dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &parent);
        },
        {}, bus::kDialogTimeout, error);
    if (!started || started->code != 0) {
        return fail(started.has_value());
    }
    // A portal that does not say which devices it granted granted the one asked for.
    uint32_t devices = kDeviceKeyboard;
    std::string restore;
    bus::forEachResult(*started, [&](const char * key, DBusMessageIter * v) {
        if (std::strcmp(key, "devices") == 0 && dbus_message_iter_get_arg_type(v) == DBUS_TYPE_UINT32) {
            dbus_message_iter_get_basic(v, &devices);
        }
        if (std::strcmp(key, "restore_token") == 0) {
            if (auto t = bus::stringIn(v)) {
                restore = *t;
            }
        }
    });
    // The user may grant a session without the keyboard asked for; its token would restore no more.
    if (!(devices & kDeviceKeyboard)) {
        return fail(true);
    }
    // A token is good for one restore: the new one replaces it.
    if (!restore.empty()) {
        bus::writeRestoreToken(kTokenName, restore);
    }
    return true;
}

bool PortalKeyPoster::notify(const char * method, int32_t code, bool down) {
    DBusMessage * msg = dbus_message_new_method_call(bus::kPortalName, bus::kPortalPath, kRemoteDesktop, method);
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    bus::appendHandle(&it, session_);
    bus::appendOptions(&it, {});
    const uint32_t state = down ? 1 : 0;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &code);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &state);
    std::string error;
    // Waiting for each reply keeps the keys in order and tells a session the portal ended.
    if (bus::callBlocking(bus_, msg, error)) {
        return true;
    }
    drop();
    return false;
}

bool PortalKeyPoster::post(const KeyEvent & event) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!ready()) {
        return false;
    }
    auto setHeld = [this](const std::set<int32_t> & wanted) {
        for (auto at = held_.begin(); at != held_.end();) {
            if (wanted.count(*at)) {
                ++at;
                continue;
            }
            if (!notify("NotifyKeyboardKeycode", *at, false)) {
                return false;
            }
            at = held_.erase(at);
        }
        for (int32_t key : wanted) {
            if (held_.count(key)) {
                continue;
            }
            if (!notify("NotifyKeyboardKeycode", key, true)) {
                return false;
            }
            held_.insert(key);
        }
        return true;
    };
    if (!event.text.empty()) {
        // The characters go with the press; the release stands for nothing of its own here.
        if (!event.down) {
            return true;
        }
        if (!setHeld({})) {
            return false;
        }
        for (const uint32_t keysym : x11::keysymsOfText(event.text)) {
            if (!notify("NotifyKeyboardKeysym", int32_t(keysym), true) ||
                !notify("NotifyKeyboardKeysym", int32_t(keysym), false)) {
                return false;
            }
        }
        return true;
    }
    const uint32_t keysym = x11::keysymOfVirtualKey(event.virtualKey);
    if (!keysym) {
        return false;
    }
    std::set<int32_t> wanted;
    for (int m : x11::modifiersOfFlags(event.flags.value_or(0))) {
        if (const int32_t key = modifierKeycode(m)) {
            wanted.insert(key);
        }
    }
    // The modifiers go down before the key and up after its release, as a person presses a shortcut.
    if (!setHeld(wanted) || !notify("NotifyKeyboardKeysym", int32_t(keysym), event.down)) {
        return false;
    }
    return event.down || setHeld({});
}

}  // namespace quillet::portal
