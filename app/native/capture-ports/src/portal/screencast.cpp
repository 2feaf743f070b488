#include "screencast.h"

#include <cstring>

#include "portal_bus.h"

namespace holvarn::portal {
namespace {

constexpr const char * kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char * kTokenName = "portal-restore-token";

// Without the right to ask, a restored choice comes at once; a portal still busy after this is
// showing the dialog.
constexpr auto kRestoreTimeout = std::chrono::seconds(5);

std::optional<uint32_t> screenCastProperty(DBusConnection * c, const char * name, std::string & error) {
    return uintProperty(c, kScreenCast, name, error);
}

// "(ii)" into two ints.
bool pairIn(DBusMessageIter * var, int & a, int & b) {
    if (dbus_message_iter_get_arg_type(var) != DBUS_TYPE_STRUCT) {
        return false;
    }
    DBusMessageIter s;
    dbus_message_iter_recurse(var, &s);
    int32_t v[2];
    for (int i = 0; i < 2; ++i) {
        if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_INT32) {
            return false;
        }
        dbus_message_iter_get_basic(&s, &v[i]);
        dbus_message_iter_next(&s);
    }
    a = v[0];
    b = v[1];
    return true;
}

// "streams": a(ua{sv}).
std::vector<CastStream> streamsIn(DBusMessageIter * var) {
    std::vector<CastStream> out;
    if (dbus_message_iter_get_arg_type(var) != DBUS_TYPE_ARRAY) {
        return out;
    }
    DBusMessageIter arr;
    dbus_message_iter_recurse(var, &arr);
    while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
        DBusMessageIter st;
        dbus_message_iter_recurse(&arr, &st);
        CastStream cs;
        bool ok = dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_UINT32;
        if (ok) {
            dbus_message_iter_get_basic(&st, &cs.nodeId);
            ok = dbus_message_iter_next(&st) && dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_ARRAY;
        }
        if (ok) {
            forEachEntry(&st, [&cs](const char * key, DBusMessageIter * v) {
                int a = 0, b = 0;
                if (std::strcmp(key, "size") == 0 && pairIn(v, a, b) && a > 0 && b > 0) {
                    cs.width = a;
                    cs.height = b;
                } else if (std::strcmp(key, "position") == 0 && pairIn(v, a, b)) {
                    cs.x = a;
                    cs.y = b;
                } else if (std::strcmp(key, "source_type") == 0 &&
                           dbus_message_iter_get_arg_type(v) == DBUS_TYPE_UINT32) {
                    dbus_message_iter_get_basic(v, &cs.sourceType);
                }
            });
            out.push_back(cs);
        }
        dbus_message_iter_next(&arr);
    }
    return out;
}

}  // namespace

std::string Session::unavailable() {
    std::string error;
    DBusConnection * c = openBus(error);
    if (!c) {
        return error;
    }
    std::optional<uint32_t> types;
    if (portalOnBus(c, error)) {
        types = screenCastProperty(c, "AvailableSourceTypes", error);
        if (!types) {
            error = "The xdg-desktop-portal offers no ScreenCast: " + error;
        } else if (!(*types & (kSourceMonitor | kSourceWindow))) {
            error = "The xdg-desktop-portal's ScreenCast offers neither windows nor monitors";
        } else {
            error.clear();
        }
    }
    closeBus(c);
    return error;
}

std::shared_ptr<Session> Session::start(bool mayAsk, StartOutcome & outcome, std::string & error) {
    outcome = StartOutcome::failed;
    const std::string token = readRestoreToken(kTokenName);
    if (!mayAsk && token.empty()) {
        error = "No screen cast has been chosen yet: the portal needs the user's choice (holvarn-observer "
                "asks for it once), and none is stored in " +
                (restoreTokenPath(kTokenName).empty() ? std::string("$XDG_STATE_HOME") : restoreTokenPath(kTokenName));
        return nullptr;
    }
    std::shared_ptr<Session> s(new Session());
    s->bus_ = openBus(error);
    if (!s->bus_ || !portalOnBus(s->bus_, error)) {
        return nullptr;
    }
    auto types = screenCastProperty(s->bus_, "AvailableSourceTypes", error);
    if (!types) {
        error = "The xdg-desktop-portal offers no ScreenCast: " + error;
        return nullptr;
    }
    std::string ignored;
    const uint32_t version = screenCastProperty(s->bus_, "version", ignored).value_or(1);
    const uint32_t cursors = screenCastProperty(s->bus_, "AvailableCursorModes", ignored).value_or(0);
    const uint32_t wanted = (*types & kSourceWindow) ? kSourceWindow : kSourceMonitor;
    if (!(*types & wanted)) {
        error = "The xdg-desktop-portal's ScreenCast offers neither windows nor monitors";
        return nullptr;
    }

    s->handle_ = createSession(s->bus_, kScreenCast, outcome, error);
    if (s->handle_.empty()) {
        return nullptr;
    }
    auto withSession = [&s](DBusMessageIter * it) { appendHandle(it, s->handle_); };

    std::vector<Option> select = {Option{"types", DBUS_TYPE_UINT32, {}, wanted},
                                  Option{"multiple", DBUS_TYPE_BOOLEAN, {}, 0}};
    if (version >= 2 && (cursors & 1)) {
        select.push_back(Option{"cursor_mode", DBUS_TYPE_UINT32, {}, 1});
    }
    if (version >= 4) {
        // Kept until the user revokes it, so that later runs need no dialog.
        select.push_back(Option{"persist_mode", DBUS_TYPE_UINT32, {}, 2});
        if (!token.empty()) {
            select.push_back(Option{"restore_token", DBUS_TYPE_STRING, token});
        }
    }
    auto selected = request(s->bus_, kScreenCast, "SelectSources", withSession, select, kQuietStepTimeout, error);
    if (!selected) {
        return nullptr;
    }
    if (selected->code != 0) {
        outcome = StartOutcome::refused;
        error = refusalText("source selection", selected->code);
        return nullptr;
    }

    auto started = request(
        s->bus_, kScreenCast, "Start",
        [&](DBusMessageIter * it) {
            withSession(it);
            const char * parent = "";
            dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &parent);
        },
        {}, mayAsk ? Clock::duration(kDialogTimeout) : Clock::duration(kRestoreTimeout), error);
    if (!started) {
        if (!mayAsk) {
            error = "The portal wants the user to choose again (the stored choice no longer holds): " + error;
        }
        return nullptr;
    }
    if (started->code != 0) {
        outcome = StartOutcome::refused;
        error = refusalText("screen cast", started->code);
        return nullptr;
    }
    std::string newRestore;
    forEachResult(*started, [&](const char * key, DBusMessageIter * v) {
        if (std::strcmp(key, "streams") == 0) {
            s->streams_ = streamsIn(v);
        }
        if (std::strcmp(key, "restore_token") == 0) {
            if (auto t = stringIn(v)) {
                newRestore = *t;
            }
        }
    });
    // A token is good for one restore: the new one replaces it.
    if (!newRestore.empty()) {
        writeRestoreToken(kTokenName, newRestore);
    }
    outcome = StartOutcome::started;
    return s;
}

int Session::openPipeWireRemote(std::string & error) {
    std::lock_guard<std::mutex> lock(mutex_);
    DBusMessage * msg = dbus_message_new_method_call(kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote");
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    const char * h = handle_.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &h);
    appendOptions(&it, {});
    auto reply = callBlocking(bus_, msg, error);
    if (!reply) {
        error = "The portal gives no PipeWire connection: " + error;
        return -1;
    }
    int fd = -1;
    if (!dbus_message_get_args(reply->m, nullptr, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID) || fd < 0) {
        error = "The portal's PipeWire connection is not a file descriptor";
        return -1;
    }
    return fd;
}

Session::~Session() {
    if (!bus_) {
        return;
    }
    closeSession(bus_, handle_);
    closeBus(bus_);
}

}  // namespace holvarn::portal
