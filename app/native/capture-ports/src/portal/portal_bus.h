#pragma once

// Talking to xdg-desktop-portal on the session bus: the connection, method calls, Requests and their
// Responses, sessions, and the restore tokens that spare the user a second dialog. Shared by the
// ScreenCast capture backend and quillet's RemoteDesktop keyboard.

#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace holvarn::portal {

inline constexpr const char * kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char * kPortalPath = "/org/freedesktop/portal/desktop";

using Clock = std::chrono::steady_clock;

// Steps that never ask the user.
inline constexpr auto kQuietStepTimeout = std::chrono::seconds(10);
// A dialog is the user's; they get this long to answer it.
inline constexpr auto kDialogTimeout = std::chrono::minutes(3);

enum class StartOutcome { started, refused, failed };

struct MessageRef {
    DBusMessage * m = nullptr;
    explicit MessageRef(DBusMessage * msg = nullptr) : m(msg) {}
    ~MessageRef() {
        if (m) {
            dbus_message_unref(m);
        }
    }
    MessageRef(MessageRef && other) noexcept : m(other.m) { other.m = nullptr; }
    MessageRef(const MessageRef &) = delete;
    MessageRef & operator=(const MessageRef &) = delete;
    MessageRef & operator=(MessageRef &&) = delete;
};

// A private connection to the session bus of DBUS_SESSION_BUS_ADDRESS; null with `error` when there
// is none. closeBus() ends it.
DBusConnection * openBus(std::string & error);
void closeBus(DBusConnection * c);

// Sends `msg` (and drops it) and waits for the reply; nullopt with `error` on an error reply.
std::optional<MessageRef> callBlocking(DBusConnection * c, DBusMessage * msg, std::string & error);

// Whether the portal runs or the bus can start it.
bool portalOnBus(DBusConnection * c, std::string & error);

// A uint32 property of one of the portal's interfaces.
std::optional<uint32_t> uintProperty(DBusConnection * c, const char * iface, const char * name, std::string & error);

// An a{sv} of string, uint32 and boolean options.
struct Option {
    const char * key;
    int type;
    std::string s;
    uint32_t u = 0;
};

void appendOptions(DBusMessageIter * it, const std::vector<Option> & options);

// A token unique to this process, for handle_token and session_handle_token.
std::string newToken(const char * what);

// The Response of one request: its code and its results, kept as the signal message.
struct Response {
    uint32_t code = 2;
    MessageRef message;
};

// Calls a method of `iface` that answers with a Request, and waits for the Request's Response.
// `build` appends the arguments after which the options (with the handle token) come.
std::optional<Response> request(DBusConnection * c, const char * iface, const char * method,
                                const std::function<void(DBusMessageIter *)> & build, std::vector<Option> options,
                                Clock::duration timeout, std::string & error);

// Calls `each` with every key of the a{sv} at `array` and an iterator on its variant's value.
void forEachEntry(DBusMessageIter * array, const std::function<void(const char *, DBusMessageIter *)> & each);
// The same over the results of a Response (its second argument).
void forEachResult(const Response & r, const std::function<void(const char *, DBusMessageIter *)> & each);
std::optional<std::string> stringIn(DBusMessageIter * var);

// "The portal's <step> was cancelled by the user" or "... was refused".
std::string refusalText(const char * step, uint32_t code);

// CreateSession on `iface`: the session's handle, or empty with `outcome` and `error`.
std::string createSession(DBusConnection * c, const char * iface, StartOutcome & outcome, std::string & error);
// Appends a session handle as a method argument.
void appendHandle(DBusMessageIter * it, const std::string & handle);
// Closes a session without waiting for the portal.
void closeSession(DBusConnection * c, const std::string & handle);

// Where a restore token called `name` is kept: $XDG_STATE_HOME/holvarn/NAME, with ~/.local/state in
// place of an unset XDG_STATE_HOME; empty when neither names a folder.
std::string restoreTokenPath(const char * name);
// Empty when there is none or the file holds something that is not a token.
std::string readRestoreToken(const char * name);
// Written whole (a temporary file renamed into place), readable by the user only.
bool writeRestoreToken(const char * name, const std::string & token);

}  // namespace holvarn::portal
