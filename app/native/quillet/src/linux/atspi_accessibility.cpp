#include "atspi_accessibility.h"

#include <atspi/atspi.h>

#include <chrono>
#include <mutex>

namespace quillet::atspi {

namespace {

using Clock = std::chrono::steady_clock;

// Until a caller sets one, an element waits as long as the platform does by default.
constexpr int kDefaultTimeoutMs = 6000;
// Without an accessibility bus libatspi warns on every attempt to reach it; try again only after
// this long.
constexpr auto kBusRetry = std::chrono::seconds(5);

// Recursive: an element handle dropped inside a call releases its object under the same lock.
std::recursive_mutex gLock;
bool gInitialised = false;
Clock::time_point gLastBusFailure{};
bool gBusFailed = false;
GMainContext* gContext = nullptr;

// The elements copied from one application element share this: once a message for one of them
// timed out, later messages fail at once, so a stalled application costs one timeout per query.
struct Lineage {
    bool stalled = false;
};

class AtspiElement : public AXElementObject {
public:
    AtspiElement(AtspiAccessible* object, int timeoutMs, std::shared_ptr<Lineage> lineage)
        : object(object), timeoutMs(timeoutMs), lineage(std::move(lineage)) {}
    ~AtspiElement() override {
        std::lock_guard<std::recursive_mutex> hold(gLock);
        g_object_unref(object);
    }
    AtspiAccessible* const object;
    int timeoutMs;
    const std::shared_ptr<Lineage> lineage;
};

// Runs libatspi's pending handlers (cache updates from the applications' signals).
void dispatchPending() {
    if (gContext) {
        while (g_main_context_iteration(gContext, FALSE)) {
        }
    }
}

// libatspi ends the process when it is used without an accessibility bus: make sure of the bus
// first. Holds gLock.
bool initialised() {
    if (gInitialised) return true;
    if (gBusFailed && Clock::now() - gLastBusFailure < kBusRetry) return false;
    if (!atspi_get_a11y_bus()) {
        gBusFailed = true;
        gLastBusFailure = Clock::now();
        return false;
    }
    atspi_init();
    gContext = g_main_context_new();
    atspi_set_main_context(gContext);
    gInitialised = true;
    dispatchPending();
    return true;
}

// The messages for an element, each bounded by its timeout. libatspi reports no error for a message
// that timed out (it gives an empty answer), so the time it took tells: call send() before each
// libatspi call and timedOut() right after it, before looking at its answer.
class Messages {
public:
    explicit Messages(const AtspiElement& e) : element_(e) { atspi_set_timeout(e.timeoutMs, -1); }
    void send() { start_ = Clock::now(); }
    bool timedOut() {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        if (ms >= element_.timeoutMs * 9 / 10) element_.lineage->stalled = true;
        return element_.lineage->stalled;
    }

private:
    const AtspiElement& element_;
    Clock::time_point start_ = Clock::now();
};

AXElement derived(const AtspiElement& from, AtspiAccessible* object) {
    return std::make_shared<AtspiElement>(object, from.timeoutMs, from.lineage);
}

AtspiElement* elementOf(const AXElement& element) { return dynamic_cast<AtspiElement*>(element.get()); }

bool isWindowRole(AtspiRole role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

AXStatus readRole(const AtspiElement& e, AXValue& value) {
    GError* error = nullptr;
    Messages m(e);
    m.send();
    const AtspiRole role = atspi_accessible_get_role(e.object, &error);
    if (m.timedOut() || error) {
        g_clear_error(&error);
        return AXStatus::CannotComplete;
    }
    std::string mapped;
    switch (role) {
        case ATSPI_ROLE_ENTRY: mapped = "AXTextField"; break;
        case ATSPI_ROLE_PASSWORD_TEXT: mapped = "AXSecureTextField"; break;
        case ATSPI_ROLE_TEXT: {
            m.send();
            AtspiStateSet* states = atspi_accessible_get_state_set(e.object);
            const bool single = states && atspi_state_set_contains(states, ATSPI_STATE_SINGLE_LINE);
            if (states) g_object_unref(states);
            if (m.timedOut()) return AXStatus::CannotComplete;
            mapped = single ? "AXTextField" : "AXTextArea";
            break;
        }
        case ATSPI_ROLE_COMBO_BOX: mapped = "AXComboBox"; break;
        case ATSPI_ROLE_DOCUMENT_WEB: mapped = "AXWebArea"; break;
        case ATSPI_ROLE_PUSH_BUTTON: mapped = "AXButton"; break;
        case ATSPI_ROLE_CHECK_BOX: mapped = "AXCheckBox"; break;
        case ATSPI_ROLE_RADIO_BUTTON: mapped = "AXRadioButton"; break;
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG: mapped = "AXWindow"; break;
        case ATSPI_ROLE_LABEL: mapped = "AXStaticText"; break;
        default: {
            gchar* name = atspi_role_get_name(role);
            mapped = axRoleOfRoleName(name ? name : "unknown");
            g_free(name);
        }
    }
    value = AXString{std::move(mapped)};
    return AXStatus::Success;
}

AXStatus readTitle(const AtspiElement& e, AXValue& value) {
    GError* error = nullptr;
    Messages m(e);
    m.send();
    gchar* name = atspi_accessible_get_name(e.object, &error);
    const bool failed = m.timedOut() || error || !name;
    g_clear_error(&error);
    if (!failed) value = AXString{name};
    g_free(name);
    return failed ? AXStatus::CannotComplete : AXStatus::Success;
}

// The children in order; with windowsOnly, those whose role maps to a window.
AXStatus readChildren(const AtspiElement& e, AXElementArray& children, bool windowsOnly) {
    GError* error = nullptr;
    Messages m(e);
    m.send();
    const int count = atspi_accessible_get_child_count(e.object, &error);
    if (m.timedOut() || error || count < 0) {
        g_clear_error(&error);
        return AXStatus::CannotComplete;
    }
    for (int i = 0; i < count; i++) {
        m.send();
        AtspiAccessible* child = atspi_accessible_get_child_at_index(e.object, i, &error);
        bool keep = !m.timedOut() && child && !error;
        g_clear_error(&error);
        if (keep && windowsOnly) {
            m.send();
            const AtspiRole role = atspi_accessible_get_role(child, &error);
            keep = !m.timedOut() && !error && isWindowRole(role);
            g_clear_error(&error);
        }
        if (keep) {
            children.push_back(derived(e, child));
        } else if (child) {
            g_object_unref(child);
        }
        if (e.lineage->stalled) return AXStatus::CannotComplete;
    }
    return AXStatus::Success;
}

AXStatus readAllChildren(const AtspiElement& e, AXValue& value) {
    AXElementArray children;
    const AXStatus s = readChildren(e, children, false);
    if (s == AXStatus::Success) value = std::move(children);
    return s;
}

AXStatus readWindows(const AtspiElement& e, AXValue& value) {
    AXElementArray windows;
    const AXStatus s = readChildren(e, windows, true);
    if (s == AXStatus::Success) value = std::move(windows);
    return s;
}

// The application's window that is active.
AXStatus readActiveWindow(const AtspiElement& e, AXValue& value) {
    AXElementArray windows;
    const AXStatus s = readChildren(e, windows, true);
    if (s != AXStatus::Success) return s;
    Messages m(e);
    for (const AXElement& window : windows) {
        m.send();
        AtspiStateSet* states = atspi_accessible_get_state_set(elementOf(window)->object);
        const bool active = states && atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
        if (states) g_object_unref(states);
        if (m.timedOut()) return AXStatus::CannotComplete;
        if (active) {
            value = window;
            return AXStatus::Success;
        }
    }
    return AXStatus::NoValue;
}

struct AttributeReader {
    std::string_view attribute;
    AXStatus (*read)(const AtspiElement&, AXValue&);
};

// The attributes callers ask for, by their names, and how AT-SPI answers each.
constexpr AttributeReader kReaders[] = {
    {kAXRoleAttribute, readRole},
    {kAXTitleAttribute, readTitle},
    {kAXChildrenAttribute, readAllChildren},
    {kAXWindowsAttribute, readWindows},
    {kAXFocusedWindowAttribute, readActiveWindow},
    {kAXMainWindowAttribute, readActiveWindow},
};

bool registryAnswers() {
    DBusConnection* bus = atspi_get_a11y_bus();
    if (!bus) return false;
    DBusMessage* ping = dbus_message_new_method_call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                                     "org.freedesktop.DBus.Peer", "Ping");
    if (!ping) return false;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(
        bus, ping, int(kAXApplicationTimeoutSeconds * 1000), &error);
    dbus_message_unref(ping);
    const bool answered = reply != nullptr;
    if (reply) dbus_message_unref(reply);
    dbus_error_free(&error);
    return answered;
}

}  // namespace

std::string axRoleOfRoleName(std::string_view roleName) {
    std::string out = "AX";
    bool upper = true;
    for (char c : roleName) {
        if (c == ' ' || c == '-' || c == '_') {
            upper = true;
            continue;
        }
        out.push_back(upper && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
        upper = false;
    }
    return out;
}

bool AtspiAccessibility::isProcessTrusted() {
    std::lock_guard<std::recursive_mutex> hold(gLock);
    if (!initialised()) return false;
    dispatchPending();
    return registryAnswers();
}

AXElement AtspiAccessibility::createApplication(int32_t processIdentifier) {
    std::lock_guard<std::recursive_mutex> hold(gLock);
    if (processIdentifier <= 0 || !initialised()) return nullptr;
    dispatchPending();
    atspi_set_timeout(int(kAXApplicationTimeoutSeconds * 1000), -1);
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    AXElement found;
    for (int i = 0; i < count && !found; i++) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (!app) continue;
        const guint pid = atspi_accessible_get_process_id(app, &error);
        const bool match = !error && pid == guint(processIdentifier);
        g_clear_error(&error);
        if (match) {
            found = std::make_shared<AtspiElement>(app, kDefaultTimeoutMs, std::make_shared<Lineage>());
        } else {
            g_object_unref(app);
        }
    }
    g_object_unref(desktop);
    return found;
}

AXStatus AtspiAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
    std::lock_guard<std::recursive_mutex> hold(gLock);
    AtspiElement* e = elementOf(element);
    if (!e) return AXStatus::IllegalArgument;
    if (!(seconds > 0)) return AXStatus::IllegalArgument;
    e->timeoutMs = std::max(1, int(seconds * 1000));
    return AXStatus::Success;
}

AXStatus AtspiAccessibility::copyAttributeValue(const AXElement& element, std::string_view attribute, AXValue& value) {
    value = std::monostate{};
    std::lock_guard<std::recursive_mutex> hold(gLock);
    const AtspiElement* e = elementOf(element);
    if (!e) return AXStatus::IllegalArgument;
    if (e->lineage->stalled) return AXStatus::CannotComplete;
    dispatchPending();
    for (const AttributeReader& r : kReaders) {
        if (r.attribute == attribute) return r.read(*e, value);
    }
    return AXStatus::AttributeUnsupported;
}

AXStatus AtspiAccessibility::setAttributeValue(const AXElement& element, std::string_view, const AXValue&) {
    return elementOf(element) ? AXStatus::AttributeUnsupported : AXStatus::IllegalArgument;
}

AXStatus AtspiAccessibility::isAttributeSettable(const AXElement& element, std::string_view, bool& settable) {
    settable = false;
    return elementOf(element) ? AXStatus::AttributeUnsupported : AXStatus::IllegalArgument;
}

}  // namespace quillet::atspi
