/*
 * Speaks to the desktop portal over a private session bus connection and keeps restore tokens on
 * disk. A portal method answers twice: at once with the path of a request object, later with that
 * object's Response signal. request() hides this by subscribing before it calls and then blocking
 * until the signal or a deadline, and createSession() builds on it. The connection comes from
 * openBus(), which registers it, and goes back through closeBus(). Failures come back as empty
 * results, mostly with a text in `error`.
 */
#include "portal_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace holvarn::portal {
namespace {

constexpr const char * kRequest = "org.freedesktop.portal.Request";

// A method call may have to wait for the portal to be started by the bus.
constexpr int kCallTimeoutMs = 10000;

// libdbus needs an error initialised before use and freed after. The texts in it go with the
// guard, so they are copied into `error` before it leaves scope.
struct ErrorGuard {
    DBusError e;
    ErrorGuard() { dbus_error_init(&e); }
    ~ErrorGuard() { dbus_error_free(&e); }
};

// The object path the portal gives the Request of `token`, known before the call so that its
// Response cannot be missed.
std::string requestPath(DBusConnection * c, const std::string & token) {
    // Needs a registered connection, since only that has a unique name. For the name :1.42 and
    // token holvarn_req_900_3 the path ends in /request/1_42/holvarn_req_900_3.
    std::string sender = dbus_bus_get_unique_name(c);
    if (!sender.empty() && sender[0] == ':') {
        sender.erase(0, 1);
    }
    for (char & ch : sender) {
        if (ch == '.') {
            ch = '_';
        }
    }
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Limits delivery to one request's Response. An object path cannot contain a quote, so nothing
// needs escaping.
std::string matchRule(const std::string & path) {
    return "type='signal',interface='" + std::string(kRequest) + "',member='Response',path='" + path + "'";
}

}  // namespace

// The caller owns the connection and gives it back through closeBus().
DBusConnection * openBus(std::string & error) {
    const char * address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        error = "No D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set), so no xdg-desktop-portal";
        return nullptr;
    }
    ErrorGuard err;
    // A connection of our own opened by address, not through libdbus's table of bus connections,
    // whose lock would be taken in the opposite order when the connection closes.
    DBusConnection * c = dbus_connection_open_private(address, &err.e);
    if (c) {
        // Otherwise libdbus may end the whole process when the bus goes away; request() reports
        // that as an error instead.
        dbus_connection_set_exit_on_disconnect(c, FALSE);
        // A connection opened by address has to say hello to the bus itself. Only then does it
        // have the unique name that requestPath() needs.
        if (!dbus_bus_register(c, &err.e)) {
            dbus_connection_close(c);
            dbus_connection_unref(c);
            c = nullptr;
        }
    }
    if (!c) {
        error = std::string("Cannot connect to the D-Bus session bus: ") + (err.e.message ? err.e.message : "");
        return nullptr;
    }
    return c;
}

// A private connection must be closed before its last reference is dropped. Null is accepted, so a
// failed openBus() needs no special case.
void closeBus(DBusConnection * c) {
    if (!c) {
        return;
    }
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

// Takes over the caller's reference to msg, whatever the outcome. An error reply counts as
// failure, its name and message going into `error`. Signals that arrive during the wait stay in
// the connection's queue, so a Response that overtakes the method's reply is still there for
// request() to pop.
std::optional<MessageRef> callBlocking(DBusConnection * c, DBusMessage * msg, std::string & error) {
    ErrorGuard err;
    DBusMessage * reply = dbus_connection_send_with_reply_and_block(c, msg, kCallTimeoutMs, &err.e);
    dbus_message_unref(msg);
    if (!reply) {
        error = std::string(err.e.name ? err.e.name : "D-Bus error") + ": " + (err.e.message ? err.e.message : "");
        return std::nullopt;
    }
    return std::optional<MessageRef>(std::in_place, reply);
}

// True if the portal is running or the bus could start it; in the second case the first call to it
// does so.
bool portalOnBus(DBusConnection * c, std::string & error) {
    ErrorGuard err;
    if (dbus_bus_name_has_owner(c, kPortalName, &err.e)) {
        return true;
    }
    // The query returns false both for "no owner" and for a failure; only the error tells them
    // apart.
    if (dbus_error_is_set(&err.e)) {
        error = std::string("The session bus does not answer: ") + (err.e.message ? err.e.message : "");
        return false;
    }
    DBusMessage * msg = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "ListActivatableNames");
    auto reply = callBlocking(c, msg, error);
    if (reply) {
        DBusMessageIter it, arr;
        if (dbus_message_iter_init(reply->m, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&it, &arr);
            // At the end of the array the type turns invalid, which ends the loop.
            while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRING) {
                const char * name = nullptr;
                dbus_message_iter_get_basic(&arr, &name);
                if (name && std::strcmp(name, kPortalName) == 0) {
                    return true;
                }
                dbus_message_iter_next(&arr);
            }
        }
    }
    // Also replaces the text callBlocking() left if the list could not be fetched.
    error = "No xdg-desktop-portal on the D-Bus session bus";
    return false;
}

std::optional<uint32_t> uintProperty(DBusConnection * c, const char * iface, const char * name, std::string & error) {
    DBusMessage * msg =
        dbus_message_new_method_call(kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get");
    // libdbus takes the address of the string pointer, not the pointer itself.
    dbus_message_append_args(msg, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    auto reply = callBlocking(c, msg, error);
    if (!reply) {
        return std::nullopt;
    }
    DBusMessageIter it, var;
    if (!dbus_message_iter_init(reply->m, &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) {
        error = std::string("The portal's ") + name + " is not a variant";
        return std::nullopt;
    }
    // Properties.Get wraps its value in a variant. The type inside is checked before reading
    // because get_basic writes whatever type is there, which may be wider than v.
    dbus_message_iter_recurse(&it, &var);
    if (dbus_message_iter_get_arg_type(&var) != DBUS_TYPE_UINT32) {
        error = std::string("The portal's ") + name + " is not a number";
        return std::nullopt;
    }
    uint32_t v = 0;
    dbus_message_iter_get_basic(&var, &v);
    return v;
}

// Writes the a{sv} dictionary that ends a portal call's arguments. An empty list still writes an
// empty array, which the method's signature requires.
void appendOptions(DBusMessageIter * it, const std::vector<Option> & options) {
    DBusMessageIter dict;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    for (const auto & o : options) {
        DBusMessageIter entry, var;
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &o.key);
        // A variant carries the signature of its content, here the single type character: "s", "b"
        // or "u".
        const char sig[2] = {char(o.type), 0};
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &var);
        if (o.type == DBUS_TYPE_STRING) {
            const char * s = o.s.c_str();
            dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &s);
        } else if (o.type == DBUS_TYPE_BOOLEAN) {
            // Booleans travel in the number field, any value but 0 being true. libdbus reads a
            // 32-bit dbus_bool_t, so a C++ bool would be too small.
            dbus_bool_t b = o.u ? TRUE : FALSE;
            dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &b);
        } else {
            // Any type but string and boolean ends up here, so it must be UINT32 to agree with the
            // signature above.
            dbus_message_iter_append_basic(&var, DBUS_TYPE_UINT32, &o.u);
        }
        // Containers close in the reverse of the order they were opened: variant, entry, then the
        // array.
        dbus_message_iter_close_container(&entry, &var);
        dbus_message_iter_close_container(&dict, &entry);
    }
    dbus_message_iter_close_container(it, &dict);
}

// The process id keeps programs apart and the counter calls within one. In process 900 a first
// createSession() takes holvarn_session_900_1 and its request holvarn_req_900_2. `what` may hold
// only letters, digits and underscores, as the token becomes part of an object path.
std::string newToken(const char * what) {
    static std::atomic<unsigned> counter{0};
    return std::string("holvarn_") + what + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// `build` appends the arguments that come before the options and may be empty. A Response is
// returned whatever its code, so the caller has to check for 0. The options are taken by value
// because the token is added to them.
std::optional<Response> request(DBusConnection * c, const char * iface, const char * method,
                                const std::function<void(DBusMessageIter *)> & build, std::vector<Option> options,
                                Clock::duration timeout, std::string & error) {
    const std::string token = newToken("req");
    const std::string path = requestPath(c, token);
    const std::string rule = matchRule(path);
    ErrorGuard err;
    // Passing an error makes this wait for the bus's answer, so the rule is in force before the
    // method is called.
    dbus_bus_add_match(c, rule.c_str(), &err.e);
    if (dbus_error_is_set(&err.e)) {
        error = std::string("Cannot listen to the portal: ") + (err.e.message ? err.e.message : "");
        return std::nullopt;
    }
    // Removes the rule on every way out. Without an error argument the removal does not wait for
    // the bus. It refers to `rule`, which is declared earlier and so outlives it.
    struct Unmatch {
        DBusConnection * c;
        const std::string & rule;
        ~Unmatch() { dbus_bus_remove_match(c, rule.c_str(), nullptr); }
    } unmatch{c, rule};

    DBusMessage * msg = dbus_message_new_method_call(kPortalName, kPortalPath, iface, method);
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    if (build) {
        build(&it);
    }
    // Must be the token the path was made from, or the subscription above listens in the wrong
    // place.
    options.push_back(Option{"handle_token", DBUS_TYPE_STRING, token});
    appendOptions(&it, options);
    auto reply = callBlocking(c, msg, error);
    if (!reply) {
        error = std::string("The portal refused ") + method + ": " + error;
        return std::nullopt;
    }
    const char * handle = nullptr;
    if (!dbus_message_get_args(reply->m, nullptr, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID) || !handle) {
        error = std::string("The portal's answer to ") + method + " is not a request";
        return std::nullopt;
    }
    // An older portal picks its own path; its Response is then matched on that one.
    std::optional<std::string> otherRule;
    if (path != handle) {
        otherRule = matchRule(handle);
        dbus_bus_add_match(c, otherRule->c_str(), nullptr);
    }
    // Responses are compared with the path the portal returned, not with the one worked out
    // beforehand.
    const std::string wanted = handle;
    // Counts from the method's reply, so time spent starting the portal is not taken from the
    // user's time to answer.
    const auto deadline = Clock::now() + timeout;
    std::optional<Response> out;
    while (!out) {
        // Rounds down, so less than a millisecond left counts as over.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            error = std::string("The portal did not answer ") + method + " in time";
            break;
        }
        // Waits for at most a second a turn: with 2500 ms left and a quiet bus the turns are 1000,
        // 1000 and 500 ms.
        if (!dbus_connection_read_write(c, int(std::min<long long>(left, 1000)))) {
            error = "The session bus went away";
            break;
        }
        // Empties the queue even after a match. Whatever else arrives on this connection is
        // dropped here, so nothing may count on other signals while a request runs.
        while (DBusMessage * m = dbus_connection_pop_message(c)) {
            MessageRef ref(m);
            if (out || !dbus_message_is_signal(m, kRequest, "Response")) {
                continue;
            }
            const char * p = dbus_message_get_path(m);
            // A late Response of another request on the same connection is told apart by its path.
            if (!p || wanted != p) {
                continue;
            }
            DBusMessageIter rit;
            if (!dbus_message_iter_init(m, &rit) || dbus_message_iter_get_arg_type(&rit) != DBUS_TYPE_UINT32) {
                error = std::string("The portal's response to ") + method + " is malformed";
                return std::nullopt;
            }
            Response r;
            dbus_message_iter_get_basic(&rit, &r.code);
            // Takes a reference of its own, as the one from the queue belongs to `ref`, which ends
            // with this turn.
            r.message.m = dbus_message_ref(m);
            out.emplace(std::move(r));
        }
    }
    if (otherRule) {
        dbus_bus_remove_match(c, otherRule->c_str(), nullptr);
    }
    if (!out) {
        // Closing the request takes any dialog of it down with it.
        DBusMessage * close = dbus_message_new_method_call(kPortalName, wanted.c_str(), kRequest, "Close");
        // Separate from `error`, so that a failing Close does not overwrite the reason for giving
        // up.
        std::string ignored;
        callBlocking(c, close, ignored);
    }
    return out;
}

// Passes each key with an iterator already inside its variant. Entries of another shape are
// skipped, and anything but an array gives no calls. The key points into the message and is valid
// only as long as that is.
void forEachEntry(DBusMessageIter * array, const std::function<void(const char *, DBusMessageIter *)> & each) {
    if (dbus_message_iter_get_arg_type(array) != DBUS_TYPE_ARRAY) {
        return;
    }
    DBusMessageIter dict;
    dbus_message_iter_recurse(array, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, var;
        dbus_message_iter_recurse(&dict, &entry);
        const char * key = nullptr;
        if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&entry, &key);
            if (key && dbus_message_iter_next(&entry) && dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
                dbus_message_iter_recurse(&entry, &var);
                each(key, &var);
            }
        }
        dbus_message_iter_next(&dict);
    }
}

// A Response carries the code first and the results second, hence the one step forward. Without a
// second argument there are no calls.
void forEachResult(const Response & r, const std::function<void(const char *, DBusMessageIter *)> & each) {
    DBusMessageIter it;
    if (dbus_message_iter_init(r.message.m, &it) && dbus_message_iter_next(&it)) {
        forEachEntry(&it, each);
    }
}

// Both types are read as a char pointer. Any other is refused first, since reading a number into
// the pointer would leave it invalid.
std::optional<std::string> stringIn(DBusMessageIter * var) {
    const int t = dbus_message_iter_get_arg_type(var);
    if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH) {
        return std::nullopt;
    }
    const char * s = nullptr;
    dbus_message_iter_get_basic(var, &s);
    return std::string(s ? s : "");
}

// Code 1 is the portal's answer for a cancelled dialog: ("session", 1) gives "The portal's session
// was cancelled by the user", and 2 gives "was refused".
std::string refusalText(const char * step, uint32_t code) {
    return std::string("The portal's ") + step + (code == 1 ? " was cancelled by the user" : " was refused");
}

// An empty result means failure, and `outcome` then tells a portal that said no from one that
// could not be asked. Success shows only in the handle: `outcome` is `failed` even then, so the
// caller sets it.
std::string createSession(DBusConnection * c, const char * iface, StartOutcome & outcome, std::string & error) {
    outcome = StartOutcome::failed;
    auto created =
        request(c, iface, "CreateSession", nullptr,
                {Option{"session_handle_token", DBUS_TYPE_STRING, newToken("session")}}, kQuietStepTimeout, error);
    if (!created) {
        return {};
    }
    if (created->code != 0) {
        outcome = StartOutcome::refused;
        error = refusalText("session", created->code);
        return {};
    }
    std::string handle;
    forEachResult(*created, [&](const char * key, DBusMessageIter * v) {
        if (std::strcmp(key, "session_handle") == 0) {
            if (auto h = stringIn(v)) {
                handle = *h;
            }
        }
    });
    // The handle is later used as an object path in messages, and libdbus treats an invalid one as
    // a programming error.
    if (handle.empty() || !dbus_validate_path(handle.c_str(), nullptr)) {
        error = "The portal's session has no handle";
        return {};
    }
    return handle;
}

// Written as an object path, not a string, so the handle must be a valid one, as createSession()
// checks.
void appendHandle(DBusMessageIter * it, const std::string & handle) {
    const char * h = handle.c_str();
    dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &h);
}

// Asks for no reply, so a slow portal cannot hold up the shutdown. The flush sends the message
// before the caller goes on, perhaps to close the connection. An empty handle, as from a failed
// createSession(), is ignored.
void closeSession(DBusConnection * c, const std::string & handle) {
    if (!c || handle.empty()) {
        return;
    }
    DBusMessage * msg =
        dbus_message_new_method_call(kPortalName, handle.c_str(), "org.freedesktop.portal.Session", "Close");
    dbus_message_set_no_reply(msg, TRUE);
    dbus_connection_send(c, msg, nullptr);
    dbus_connection_flush(c);
    dbus_message_unref(msg);
}

std::string restoreTokenPath(const char * name) {
    std::string base;
    // Relative paths are passed over, since they would depend on the working directory. With only
    // HOME=/home/x set, the result is /home/x/.local/state/holvarn/ and the name; with neither
    // variable usable it is empty.
    if (const char * state = std::getenv("XDG_STATE_HOME"); state && *state == '/') {
        base = state;
    } else if (const char * home = std::getenv("HOME"); home && *home == '/') {
        base = std::string(home) + "/.local/state";
    } else {
        return {};
    }
    return base + "/holvarn/" + name;
}

// A missing or unreadable file gives an empty token, the same as having none.
std::string readRestoreToken(const char * name) {
    const std::string path = restoreTokenPath(name);
    if (path.empty()) {
        return {};
    }
    std::ifstream in(path);
    std::string token;
    std::getline(in, token);
    // A token is a short printable word; anything else is not ours.
    if (token.size() > 256) {
        return {};
    }
    for (char ch : token) {
        // Accepts '!' to '~'. Bytes beyond ASCII fail whether char is signed (below the space) or
        // unsigned (above '~').
        if (ch <= ' ' || ch > '~') {
            return {};
        }
    }
    return token;
}

bool writeRestoreToken(const char * name, const std::string & token) {
    const std::string path = restoreTokenPath(name);
    if (path.empty()) {
        return false;
    }
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string parent = dir.substr(0, dir.rfind('/'));
    // The results are ignored because the directories mostly exist already; if one is really
    // missing, the open below fails.
    mkdir(parent.c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    // Writing beside the target and renaming means a reader finds the old token or the new one,
    // not half of one. The process id keeps two writers off the same temporary file.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    // Readable by the user alone. O_TRUNC clears what an interrupted run with the same process id
    // may have left.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string line = token + "\n";
    const bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
    // close() comes first so that it runs even after a short write. The rename happens only if
    // both went well, and otherwise the temporary file is removed and the old token stays.
    if (close(fd) != 0 || !written || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace holvarn::portal
