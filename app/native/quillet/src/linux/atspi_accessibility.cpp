/*
 * Answers macOS-style accessibility queries (roles, values, windows, focus, selection) on Linux by
 * asking applications over AT-SPI through libatspi. createApplication() finds an application by
 * process id, and copyAttributeValue() looks up an attribute's reader in kReaders and runs it on
 * an element; elements a reader returns inherit the timeout and the stall record of the one they
 * came from. One process-wide lock guards libatspi, and initialised() must have succeeded before
 * an element can exist. Readers send their messages through Messages, which notices by the clock
 * when an application has stopped answering. Switching accessibility on goes another way: a D-Bus
 * property on the session bus, set without holding the lock.
 */
#include "atspi_accessibility.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "session_bus.h"

namespace quillet::atspi {

namespace {

using Clock = std::chrono::steady_clock;

// Until a caller sets one, an element waits as long as the platform does by default.
constexpr int kDefaultTimeoutMs = 6000;
// Without an accessibility bus libatspi warns on every attempt to reach it; try again only after
// this long.
constexpr auto kBusRetry = std::chrono::seconds(5);
// The focused element is looked for among this many elements of the active window at most.
constexpr size_t kFocusSearchLimit = 2000;

// Recursive: an element handle dropped inside a call releases its object under the same lock.
std::recursive_mutex gLock;
// Guarded by gLock like the three variables below. Once true it stays true, so the bus check and
// atspi_init() are not repeated after a success.
bool gInitialised = false;
Clock::time_point gLastBusFailure{};
bool gBusFailed = false;
// Null until initialised() succeeds, which makes dispatchPending() do nothing before then.
GMainContext * gContext = nullptr;

// The elements copied from one application element share this: once a message for one of them
// timed out, later messages fail at once, so a stalled application costs one timeout per query.
struct Lineage {
    // Set by Messages::timedOut() and not cleared again: to retry a stalled application, a caller
    // needs a new element from createApplication(), which starts a new Lineage.
    bool stalled = false;
};

// An element handle that owns one reference to its libatspi object. The object and the lineage are
// fixed for its life; the timeout may change, under gLock.
class AtspiElement : public AXElementObject {
public:
    // Takes over the caller's reference and adds none, so a caller that wants to keep its own must
    // call g_object_ref() first, as readFocusedElement() does.
    AtspiElement(AtspiAccessible * accessible, int timeout, std::shared_ptr<Lineage> shared)
            : object(accessible), timeoutMs(timeout), lineage(std::move(shared)) {}
    ~AtspiElement() override {
        // The last handle can be dropped by a caller outside any call here, on any thread, so the
        // destructor has to take the lock itself.
        std::lock_guard<std::recursive_mutex> hold(gLock);
        g_object_unref(object);
    }
    AtspiAccessible * const object;
    int timeoutMs;
    const std::shared_ptr<Lineage> lineage;
};

// Runs libatspi's pending handlers (cache updates from the applications' signals).
void dispatchPending() {
    if (gContext) {
        // FALSE means do not block: the loop runs whatever is ready and ends at the first pass
        // that finds nothing to do.
        while (g_main_context_iteration(gContext, FALSE)) {
        }
    }
}

// libatspi ends the process when it is used without an accessibility bus: make sure of the bus
// first. Holds gLock.
bool initialised() {
    if (gInitialised) {
        return true;
    }
    // The flag is needed beside the time, because a default time point is a real moment on the
    // clock and not "no failure yet". After a failure at 100 s, calls before 105 s return false
    // without touching the bus; the first one from 105 s on tries again.
    if (gBusFailed && Clock::now() - gLastBusFailure < kBusRetry) {
        return false;
    }
    if (!atspi_get_a11y_bus()) {
        gBusFailed = true;
        gLastBusFailure = Clock::now();
        return false;
    }
    atspi_init();
    // A context of its own rather than GLib's default one, so that libatspi's handlers wait for
    // dispatchPending() instead of running in whatever loop serves the default context.
    gContext = g_main_context_new();
    atspi_set_main_context(gContext);
    gInitialised = true;
    dispatchPending();
    return true;
}

// The messages for an element, each bounded by its timeout. libatspi reports no error for a message
// that timed out (it gives an empty answer), so the time it took tells: call send() before each
// libatspi call and answered() right after it, before looking at its answer.
class Messages {
public:
    // libatspi keeps one timeout for the whole process, not one per object, so it is set anew for
    // the element at hand, and gLock must stay held while this object is in use.
    explicit Messages(const AtspiElement & e) : element_(e) { atspi_set_timeout(e.timeoutMs, -1); }
    void send() { start_ = Clock::now(); }
    // Also true when an earlier message of the lineage stalled, however fast this one was, so a
    // reader gives up at its next check.
    bool timedOut() {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        // Nine tenths of the limit already counts as a timeout, so a wait that ends slightly early
        // by this clock is still caught: with 6000 ms, an answer after 5400 ms or more marks the
        // lineage stalled.
        if (ms >= element_.timeoutMs * 9 / 10) {
            element_.lineage->stalled = true;
        }
        return element_.lineage->stalled;
    }
    // Whether the call since send() answered in time and without error; clears the error.
    bool answered(GError *& error) {
        // timedOut() comes first so that a stall is recorded even when the call also set an error.
        // Clearing the error resets the pointer to null, which GLib requires before the same
        // variable goes into another call.
        const bool ok = !timedOut() && !error;
        g_clear_error(&error);
        return ok;
    }

private:
    const AtspiElement & element_;
    Clock::time_point start_ = Clock::now();
};

// A reference libatspi handed out (an object, an interface), dropped at the end of the scope.
template <typename T>
class Ref {
public:
    // Takes over the reference; null is allowed and means there is nothing to drop.
    explicit Ref(T * p = nullptr) : p_(p) {}
    ~Ref() {
        if (p_) {
            g_object_unref(p_);
        }
    }
    Ref(const Ref &) = delete;
    // Empties the source, so that a vector of Refs can move its items when it grows without
    // dropping an object twice.
    Ref(Ref && other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref & operator=(const Ref &) = delete;
    T * get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T * p_;
};

// Takes over the caller's reference to object. The timeout is copied as it stands now, so a later
// setMessagingTimeout() on from does not reach this element, whereas a stall does, through the
// shared lineage.
AXElement derived(const AtspiElement & from, AtspiAccessible * object) {
    return std::make_shared<AtspiElement>(object, from.timeoutMs, from.lineage);
}

// Null for a null handle and for an element of another implementation. The public methods test for
// that; the readers dereference the result directly because they pass elements made by derived().
AtspiElement * elementOf(const AXElement & element) {
    return dynamic_cast<AtspiElement *>(element.get());
}

// The same three roles that readRole() reports as "AXWindow"; keep the two in step, or the windows
// list and the roles of its members will disagree.
bool isWindowRole(AtspiRole role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG;
}

// role means something only when this returns true.
bool roleOf(Messages & m, AtspiAccessible * object, AtspiRole & role) {
    GError * error = nullptr;
    m.send();
    role = atspi_accessible_get_role(object, &error);
    return m.answered(error);
}

// Whether the object's state set holds state; false when the states could not be read.
bool hasState(Messages & m, AtspiAccessible * object, AtspiStateType state, bool & holds) {
    m.send();
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    // The state call has no error argument, so the elapsed time and a null set are the only signs
    // of failure. holds is left as it was then.
    if (m.timedOut() || !states) {
        return false;
    }
    holds = atspi_state_set_contains(states.get(), state);
    return true;
}

// Roles with a close macOS counterpart get a fixed name; the others get one built from AT-SPI's
// own role name.
AXStatus readRole(const AtspiElement & e, AXValue & value) {
    Messages m(e);
    AtspiRole role;
    if (!roleOf(m, e.object, role)) {
        return AXStatus::CannotComplete;
    }
    std::string mapped;
    switch (role) {
        case ATSPI_ROLE_ENTRY: mapped = "AXTextField"; break;
        case ATSPI_ROLE_PASSWORD_TEXT: mapped = "AXSecureTextField"; break;
        // This role covers both one-line fields and larger editors, so a second message asks for
        // the single-line state. If that fails, the whole read fails instead of guessing a kind.
        case ATSPI_ROLE_TEXT: {
            bool single = false;
            if (!hasState(m, e.object, ATSPI_STATE_SINGLE_LINE, single)) {
                return AXStatus::CannotComplete;
            }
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
        // For example "menu item" becomes "AXMenuItem", and a role without a name becomes
        // "AXUnknown". The name is allocated for the caller, hence g_free(), which accepts null.
        default: {
            gchar * name = atspi_role_get_name(role);
            mapped = axRoleOfRoleName(name ? name : "unknown");
            g_free(name);
        }
    }
    value = AXString{std::move(mapped)};
    return AXStatus::Success;
}

AXStatus readSubrole(const AtspiElement & e, AXValue & value) {
    Messages m(e);
    AtspiRole role;
    if (!roleOf(m, e.object, role)) {
        return AXStatus::CannotComplete;
    }
    if (role == ATSPI_ROLE_FRAME) {
        value = AXString{"AXStandardWindow"};
    } else if (role == ATSPI_ROLE_DIALOG) {
        value = AXString{"AXDialog"};
    } else {
        // Includes ATSPI_ROLE_WINDOW, which readRole() does report as "AXWindow": such a window
        // has a role but no subrole.
        return AXStatus::NoValue;
    }
    return AXStatus::Success;
}

// A text property of the element itself (name, description, accessible id).
template <gchar * (*get)(AtspiAccessible *, GError **)>
AXStatus readText(const AtspiElement & e, AXValue & value) {
    GError * error = nullptr;
    Messages m(e);
    m.send();
    gchar * text = get(e.object, &error);
    // answered() must run whatever text holds, since it records a stall and clears the error. An
    // empty string is a Success with ""; a null answer is a failure.
    const bool ok = m.answered(error) && text;
    if (ok) {
        value = AXString{text};
    }
    g_free(text);
    return ok ? AXStatus::Success : AXStatus::CannotComplete;
}

// The text between two offsets of a Text interface (end -1: to the end).
bool textRange(Messages & m, AtspiText * text, int start, int end, std::string & out) {
    GError * error = nullptr;
    m.send();
    // Offsets count characters, not bytes, which matters to callers that walk the UTF-8 result.
    // out is left alone on failure.
    gchar * chars = atspi_text_get_text(text, start, end, &error);
    const bool ok = m.answered(error) && chars;
    if (ok) {
        out = chars;
    }
    g_free(chars);
    return ok;
}

// Tries the kinds of value in a fixed order: text, then a number, then a checked state. The
// variant's type follows the source, so a text field gives a string, a slider a double and a check
// box without either interface a bool.
AXStatus readValue(const AtspiElement & e, AXValue & value) {
    Messages m(e);
    GError * error = nullptr;
    m.send();
    Ref<AtspiText> text(atspi_accessible_get_text_iface(e.object));
    if (m.timedOut()) {
        return AXStatus::CannotComplete;
    }
    // An object with a Text interface is settled here: a failed text read is reported as a failure
    // and does not fall through to the number.
    if (text) {
        std::string whole;
        if (!textRange(m, text.get(), 0, -1, whole)) {
            return AXStatus::CannotComplete;
        }
        value = AXString{std::move(whole)};
        return AXStatus::Success;
    }
    m.send();
    Ref<AtspiValue> number(atspi_accessible_get_value_iface(e.object));
    if (m.timedOut()) {
        return AXStatus::CannotComplete;
    }
    if (number) {
        m.send();
        const double current = atspi_value_get_current_value(number.get(), &error);
        if (!m.answered(error)) {
            return AXStatus::CannotComplete;
        }
        value = current;
        return AXStatus::Success;
    }
    AtspiRole role;
    if (!roleOf(m, e.object, role)) {
        return AXStatus::CannotComplete;
    }
    // Other roles would give a meaningless "not checked", so they end in NoValue below.
    if (role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON) {
        bool checked = false;
        if (!hasState(m, e.object, ATSPI_STATE_CHECKED, checked)) {
            return AXStatus::CannotComplete;
        }
        value = checked;
        return AXStatus::Success;
    }
    return AXStatus::NoValue;
}

// A document's address: its "DocURL" attribute (Gecko's name), else "URI" (WebKit's).
AXStatus readURL(const AtspiElement & e, AXValue & value) {
    Messages m(e);
    m.send();
    Ref<AtspiDocument> document(atspi_accessible_get_document_iface(e.object));
    if (m.timedOut()) {
        return AXStatus::CannotComplete;
    }
    // No document interface at all is AttributeUnsupported; a document whose two attributes are
    // both empty ends in NoValue.
    if (!document) {
        return AXStatus::AttributeUnsupported;
    }
    for (const char * key : {"DocURL", "URI"}) {
        GError * error = nullptr;
        m.send();
        gchar * url = atspi_document_get_document_attribute_value(document.get(), const_cast<gchar *>(key), &error);
        const bool ok = m.answered(error);
        // Copied before the check, so that the string is freed in one place whether or not the
        // message succeeded.
        const std::string text = url ? url : "";
        g_free(url);
        if (!ok) {
            return AXStatus::CannotComplete;
        }
        // An empty answer leads on to the next key, while a failed message has already ended the
        // read above.
        if (!text.empty()) {
            value = AXURL{text};
            return AXStatus::Success;
        }
    }
    return AXStatus::NoValue;
}

// The element's extents in screen coordinates.
bool extents(const AtspiElement & e, AXRect & rect, AXStatus & status) {
    Messages m(e);
    m.send();
    Ref<AtspiComponent> component(atspi_accessible_get_component_iface(e.object));
    if (m.timedOut()) {
        // status is set on every path, because readExtents() returns it as it is; the return value
        // is true exactly when status is Success.
        status = AXStatus::CannotComplete;
        return false;
    }
    if (!component) {
        status = AXStatus::AttributeUnsupported;
        return false;
    }
    GError * error = nullptr;
    m.send();
    AtspiRect * r = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error);
    const bool ok = m.answered(error) && r;
    if (ok) {
        rect = AXRect{{double(r->x), double(r->y)}, {double(r->width), double(r->height)}};
    }
    g_free(r);
    status = ok ? AXStatus::Success : AXStatus::CannotComplete;
    return ok;
}

// This and the next two are plain functions so that they can be template arguments of
// readExtents(), giving three table entries from one body.
AXValue wholeRect(const AXRect & r) {
    return r;
}
AXValue rectOrigin(const AXRect & r) {
    return r.origin;
}
AXValue rectSize(const AXRect & r) {
    return r.size;
}

// "AXFrame", "AXPosition" or "AXSize": the part of the extents that project takes.
template <AXValue (*project)(const AXRect &)>
AXStatus readExtents(const AtspiElement & e, AXValue & value) {
    AXRect rect;
    AXStatus status;
    // On failure value keeps the empty state that copyAttributeValue() gave it.
    if (extents(e, rect, status)) {
        value = project(rect);
    }
    return status;
}

// The children in order; with windowsOnly, those whose role maps to a window.
AXStatus readChildren(const AtspiElement & e, AXElementArray & children, bool windowsOnly) {
    GError * error = nullptr;
    Messages m(e);
    m.send();
    const int count = atspi_accessible_get_child_count(e.object, &error);
    if (!m.answered(error) || count < 0) {
        return AXStatus::CannotComplete;
    }
    for (int i = 0; i < count; i++) {
        m.send();
        AtspiAccessible * child = atspi_accessible_get_child_at_index(e.object, i, &error);
        // A child that gives an error or no object is skipped, since children may vanish between
        // the count and this call; just a stall ends the whole read.
        bool keep = m.answered(error) && child;
        if (keep && windowsOnly) {
            AtspiRole role;
            keep = roleOf(m, child, role) && isWindowRole(role);
        }
        // The reference to child ends here either way: derived() takes it over, or it is dropped.
        if (keep) {
            children.push_back(derived(e, child));
        } else if (child) {
            g_object_unref(child);
        }
        // Checked after the reference is settled, so nothing leaks, and after roleOf(), which may
        // have been the message that stalled. children can be partly filled at this point; callers
        // use it only on Success.
        if (e.lineage->stalled) {
            return AXStatus::CannotComplete;
        }
    }
    return AXStatus::Success;
}

AXStatus readAllChildren(const AtspiElement & e, AXValue & value) {
    AXElementArray children;
    const AXStatus s = readChildren(e, children, false);
    if (s == AXStatus::Success) {
        value = std::move(children);
    }
    return s;
}

AXStatus readWindows(const AtspiElement & e, AXValue & value) {
    AXElementArray windows;
    const AXStatus s = readChildren(e, windows, true);
    if (s == AXStatus::Success) {
        value = std::move(windows);
    }
    return s;
}

// The application's window that is active; null (with Success) when none is.
AXStatus activeWindow(const AtspiElement & e, AXElement & found) {
    AXElementArray windows;
    const AXStatus s = readChildren(e, windows, true);
    if (s != AXStatus::Success) {
        return s;
    }
    Messages m(e);
    // The first active window in child order wins.
    for (const AXElement & window : windows) {
        bool active = false;
        if (!hasState(m, elementOf(window)->object, ATSPI_STATE_ACTIVE, active)) {
            return AXStatus::CannotComplete;
        }
        if (active) {
            found = window;
            break;
        }
    }
    return AXStatus::Success;
}

// Serves both the focused and the main window attribute, since AT-SPI's active state is the one
// sign used for either. The null that activeWindow() returns with Success becomes NoValue here.
AXStatus readActiveWindow(const AtspiElement & e, AXValue & value) {
    AXElement window;
    const AXStatus s = activeWindow(e, window);
    if (s != AXStatus::Success) {
        return s;
    }
    if (!window) {
        return AXStatus::NoValue;
    }
    value = window;
    return AXStatus::Success;
}

// WebKitGTK marks the whole focus chain focused, from its view's scroll pane down to the page's
// element: the element with the focus is the innermost, within `budget` more elements.
AXStatus innermostFocused(Messages & m, AXElement element, size_t budget, AXValue & value) {
    // Each round goes one level down, into the first child that is focused, and stops at an
    // element with no focused child. A failed message fails the whole read, so an outer element is
    // not passed off as the innermost.
    for (;;) {
        AXElementArray children;
        const AXStatus s = readChildren(*elementOf(element), children, false);
        if (s != AXStatus::Success) {
            return s;
        }
        AXElement next;
        for (AXElement & child : children) {
            // With the budget spent, next stays empty and the deepest focused element found so far
            // is the answer. The budget is shared by all levels and counts children whose state
            // was asked.
            if (budget == 0) {
                break;
            }
            --budget;
            bool focused = false;
            if (!hasState(m, elementOf(child)->object, ATSPI_STATE_FOCUSED, focused)) {
                return AXStatus::CannotComplete;
            }
            if (focused) {
                next = std::move(child);
                break;
            }
        }
        if (!next) {
            break;
        }
        element = std::move(next);
    }
    value = std::move(element);
    return AXStatus::Success;
}

// The focused element: breadth-first through the active window of an application (or through the
// element itself when it is no application), at most kFocusSearchLimit elements.
AXStatus readFocusedElement(const AtspiElement & e, AXValue & value) {
    Messages m(e);
    AtspiRole role;
    if (!roleOf(m, e.object, role)) {
        return AXStatus::CannotComplete;
    }
    AXElement start;
    if (role == ATSPI_ROLE_APPLICATION) {
        const AXStatus s = activeWindow(e, start);
        if (s != AXStatus::Success) {
            return s;
        }
        if (!start) {
            return AXStatus::NoValue;
        }
    } else {
        // The new handle will drop a reference of its own, so one is added; without it, e and the
        // handle would both release the same one.
        start = derived(e, ATSPI_ACCESSIBLE(g_object_ref(e.object)));
    }
    std::deque<AXElement> queue{start};
    // examined counts the elements already found unfocused. They are taken from the front and
    // their children added at the back, which gives the level-by-level order.
    for (size_t examined = 0; !queue.empty() && examined < kFocusSearchLimit; examined++) {
        AXElement element = std::move(queue.front());
        queue.pop_front();
        const AtspiElement & current = *elementOf(element);
        bool focused = false;
        if (!hasState(m, current.object, ATSPI_STATE_FOCUSED, focused)) {
            return AXStatus::CannotComplete;
        }
        if (focused) {
            // Breadth-first order meets the outermost focused element first, so the search goes on
            // downwards from it with what is left of the limit: after 40 unfocused elements, 2000
            // - 40 = 1960 more.
            return innermostFocused(m, std::move(element), kFocusSearchLimit - examined, value);
        }
        AXElementArray children;
        const AXStatus s = readChildren(current, children, false);
        if (s != AXStatus::Success) {
            return s;
        }
        for (AXElement & child : children) {
            queue.push_back(std::move(child));
        }
    }
    // Reached when no element is focused and also when the limit ran out first; the caller cannot
    // tell these apart.
    return AXStatus::NoValue;
}

// An embedded object (a link, a paragraph, an image) stands in its parent's text as one U+FFFC; the
// text the user sees is the object's own. At most this many objects are opened, this deep, per read.
constexpr int kEmbeddedDepth = 8;
// One total for the whole read, across all levels, and not a limit per object.
constexpr int kEmbeddedObjects = 500;
// U+FFFC as UTF-8: three bytes that stand for one character offset.
constexpr std::string_view kObjectReplacement = "\xEF\xBF\xBC";

// What one recursive walk shares: the message timer and the count of opened objects. It holds m by
// reference, so the Messages object must outlive it.
struct Embedded {
    Messages & m;
    int opened = 0;
};

// Declared ahead because the two functions call each other: expandEmbedded() opens an object here,
// and its text may hold further placeholders.
bool textOfObject(Embedded & walk, AtspiAccessible * object, int depth, bool selectedOnly, std::string & out);

// The objects of the hyperlinks below `object`, in order: the children's links, or, for a child
// without links, those below it. WebKitGTK's sections give their paragraphs' text flattened, with
// U+FFFC for the paragraphs' links, and a link index at each of them but no link: the index counts
// these.
bool linksBelow(Embedded & walk, AtspiAccessible * object, int depth, std::vector<Ref<AtspiAccessible>> & links) {
    Messages & m = walk.m;
    GError * error = nullptr;
    m.send();
    const int count = atspi_accessible_get_child_count(object, &error);
    // In this function false means that a message failed. Reaching the depth or object limit is no
    // failure: it returns true with a shorter list.
    if (!m.answered(error)) {
        return false;
    }
    // Visited children count towards the same total as links and placeholders, so a wide tree
    // without any links also ends the search.
    for (int i = 0; i < count && walk.opened < kEmbeddedObjects; ++i, ++walk.opened) {
        m.send();
        Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(object, i, &error));
        if (!m.answered(error)) {
            return false;
        }
        if (!child) {
            continue;
        }
        m.send();
        Ref<AtspiHypertext> hypertext(atspi_accessible_get_hypertext_iface(child.get()));
        if (m.timedOut()) {
            return false;
        }
        m.send();
        // Without a hypertext interface no message is sent; n is 0 and the child is searched
        // further down.
        const int n = hypertext ? atspi_hypertext_get_n_links(hypertext.get(), &error) : 0;
        if (!m.answered(error)) {
            return false;
        }
        // For example, with two links in the first child and one in the second, the list is 0 and
        // 1 from the first, 2 from the second, which is the numbering that expandEmbedded() looks
        // up.
        if (n <= 0) {
            if (depth + 1 < kEmbeddedDepth && !linksBelow(walk, child.get(), depth + 1, links)) {
                return false;
            }
            continue;
        }
        for (int k = 0; k < n && walk.opened < kEmbeddedObjects; ++k, ++walk.opened) {
            m.send();
            Ref<AtspiHyperlink> link(atspi_hypertext_get_link(hypertext.get(), k, &error));
            if (!m.answered(error)) {
                return false;
            }
            m.send();
            AtspiAccessible * target = link ? atspi_hyperlink_get_object(link.get(), 0, &error) : nullptr;
            // target is not yet held by a Ref here, so it has to be dropped by hand on this path.
            if (!m.answered(error)) {
                if (target) {
                    g_object_unref(target);
                }
                return false;
            }
            // A null target is added as well: leaving it out would shift every later link to a
            // wrong index.
            links.emplace_back(target);
        }
    }
    return true;
}

// `chars`, the object's text from character offset `start` on, with each U+FFFC replaced by the text
// of the object the hypertext links there (dropped when none answers).
bool expandEmbedded(Embedded & walk, AtspiAccessible * object, int start, const std::string & chars, int depth,
                    std::string & out) {
    // Text without placeholders costs no further messages. At the depth limit the text is added as
    // it stands, with its U+FFFC characters left in.
    if (chars.find(kObjectReplacement) == std::string::npos || depth >= kEmbeddedDepth) {
        out += chars;
        return true;
    }
    Messages & m = walk.m;
    m.send();
    Ref<AtspiHypertext> hypertext(atspi_accessible_get_hypertext_iface(object));
    if (m.timedOut()) {
        return false;
    }
    // Filled at the first placeholder whose link gives no object, then reused for the rest of this
    // text, as the search may take many messages.
    std::optional<std::vector<Ref<AtspiAccessible>>> below;
    // offset counts characters, as AT-SPI does, while i counts bytes. With start 10 and the text
    // "é" followed by a placeholder, the placeholder is at byte 2 but its link is asked for at
    // offset 11.
    int offset = start;
    for (size_t i = 0; i < chars.size();) {
        if (chars.compare(i, kObjectReplacement.size(), kObjectReplacement) != 0) {
            const size_t from = i;
            // One character: a lead byte and its continuation bytes.
            for (++i; i < chars.size() && (static_cast<unsigned char>(chars[i]) & 0xC0) == 0x80; ++i) {
            }
            out.append(chars, from, i - from);
            ++offset;
            continue;
        }
        i += kObjectReplacement.size();
        // Without hypertext, or past the object limit, the placeholder is dropped from the output;
        // offset still moves on below, so later characters keep their right positions.
        if (hypertext && walk.opened < kEmbeddedObjects) {
            ++walk.opened;
            GError * error = nullptr;
            m.send();
            const int index = atspi_hypertext_get_link_index(hypertext.get(), offset, &error);
            if (!m.answered(error)) {
                return false;
            }
            // A negative index means that no link starts at this placeholder, which is then
            // dropped.
            if (index >= 0) {
                m.send();
                Ref<AtspiHyperlink> link(atspi_hypertext_get_link(hypertext.get(), index, &error));
                if (!m.answered(error)) {
                    return false;
                }
                m.send();
                // Object 0 is the link's first, and the only one used.
                Ref<AtspiAccessible> child(link ? atspi_hyperlink_get_object(link.get(), 0, &error) : nullptr);
                if (!m.answered(error)) {
                    return false;
                }
                AtspiAccessible * target = child.get();
                if (!target) {
                    // emplace() makes below hold a list before the search starts, so even a search
                    // that finds nothing is not repeated for the next placeholder.
                    if (!below && !linksBelow(walk, object, depth, below.emplace())) {
                        return false;
                    }
                    // An index beyond the list finds no target, so the placeholder is dropped.
                    // target is borrowed from child or from below, and both outlive its use in the
                    // next call.
                    target = size_t(index) < below->size() ? (*below)[size_t(index)].get() : nullptr;
                }
                if (target && !textOfObject(walk, target, depth + 1, true, out)) {
                    return false;
                }
            }
        }
        ++offset;
    }
    return true;
}

// The text an embedded object shows: its selected part when it reports a selection of its own (the
// first or last object of a selection that starts or ends inside it), else all of it; its name when it
// has no text (an image's alternative text).
bool textOfObject(Embedded & walk, AtspiAccessible * object, int depth, bool selectedOnly, std::string & out) {
    Messages & m = walk.m;
    GError * error = nullptr;
    m.send();
    Ref<AtspiText> text(atspi_accessible_get_text_iface(object));
    if (m.timedOut()) {
        return false;
    }
    // No text interface: the name stands in, and a missing name adds nothing and is still a
    // success.
    if (!text) {
        m.send();
        gchar * name = atspi_accessible_get_name(object, &error);
        const bool ok = m.answered(error);
        if (ok && name) {
            out += name;
        }
        g_free(name);
        return ok;
    }
    // Start 0 and end -1 ask for the whole text, unless a selection narrows them below.
    int start = 0, end = -1;
    if (selectedOnly) {
        m.send();
        const int count = atspi_text_get_n_selections(text.get(), &error);
        if (!m.answered(error)) {
            return false;
        }
        if (count > 0) {
            m.send();
            AtspiRange * range = atspi_text_get_selection(text.get(), 0, &error);
            const bool ok = m.answered(error) && range;
            // An empty range, such as a caret at 4 to 4, leaves the whole text in force, whereas 4
            // to 9 takes the five characters from offset 4.
            if (ok && range->end_offset > range->start_offset) {
                start = range->start_offset;
                end = range->end_offset;
            }
            g_free(range);
            if (!ok) {
                return false;
            }
        }
    }
    std::string chars;
    if (!textRange(m, text.get(), start, end, chars)) {
        return false;
    }
    // start goes along because links are looked up by offsets in the object's full text, not in
    // the part that was read.
    return expandEmbedded(walk, object, start, chars, depth, out);
}

// The first selection of the element's text, with the text of the objects embedded in it; "" when it
// has none.
AXStatus readSelectedText(const AtspiElement & e, AXValue & value) {
    Messages m(e);
    m.send();
    Ref<AtspiText> text(atspi_accessible_get_text_iface(e.object));
    if (m.timedOut()) {
        return AXStatus::CannotComplete;
    }
    if (!text) {
        return AXStatus::AttributeUnsupported;
    }
    GError * error = nullptr;
    m.send();
    const int count = atspi_text_get_n_selections(text.get(), &error);
    if (!m.answered(error)) {
        return AXStatus::CannotComplete;
    }
    std::string selected;
    if (count > 0) {
        m.send();
        AtspiRange * range = atspi_text_get_selection(text.get(), 0, &error);
        const bool ok = m.answered(error) && range;
        // The offsets are copied out so that the range can be freed before any of the returns that
        // follow.
        const int start = ok ? range->start_offset : 0;
        const int end = ok ? range->end_offset : 0;
        g_free(range);
        if (!ok) {
            return AXStatus::CannotComplete;
        }
        std::string chars;
        // For an empty or reversed range no text is asked for; chars stays empty and the result is
        // "".
        if (end > start && !textRange(m, text.get(), start, end, chars)) {
            return AXStatus::CannotComplete;
        }
        // A new walk at depth 0, so the object limit starts afresh with each read of the
        // attribute.
        Embedded walk{m};
        if (!expandEmbedded(walk, e.object, start, chars, 0, selected)) {
            return AXStatus::CannotComplete;
        }
    }
    // No selection is a Success with "", unlike an element without a text interface, which is
    // AttributeUnsupported above.
    value = AXString{std::move(selected)};
    return AXStatus::Success;
}

// Pairs an attribute name with its reader. A reader runs with gLock held and an empty value, and
// fills value only when it returns Success.
struct AttributeReader {
    std::string_view attribute;
    AXStatus (*read)(const AtspiElement &, AXValue &);
};

// The attributes callers ask for, by their names, and how AT-SPI answers each.
constexpr AttributeReader kReaders[] = {
    {kAXRoleAttribute, readRole},
    {kAXSubroleAttribute, readSubrole},
    {kAXTitleAttribute, readText<atspi_accessible_get_name>},
    {kAXDescriptionAttribute, readText<atspi_accessible_get_description>},
    {kAXIdentifierAttribute, readText<atspi_accessible_get_accessible_id>},
    {kAXValueAttribute, readValue},
    {kAXURLAttribute, readURL},
    {kAXFrameAttribute, readExtents<wholeRect>},
    {kAXPositionAttribute, readExtents<rectOrigin>},
    {kAXSizeAttribute, readExtents<rectSize>},
    {kAXChildrenAttribute, readAllChildren},
    {kAXWindowsAttribute, readWindows},
    {kAXFocusedWindowAttribute, readActiveWindow},
    {kAXMainWindowAttribute, readActiveWindow},
    {kAXFocusedUIElementAttribute, readFocusedElement},
    {kAXSelectedTextAttribute, readSelectedText},
};

// Null for an attribute that cannot be read. isAttributeSettable() also uses this to tell known
// attributes from unknown ones, so a new table row affects both.
const AttributeReader * readerOf(std::string_view attribute) {
    for (const AttributeReader & r : kReaders) {
        if (r.attribute == attribute) {
            return &r;
        }
    }
    return nullptr;
}

// Having a bus connection does not prove that the registry is running, so this pings it and waits
// a bounded time. An error reply counts as no answer, because libdbus then returns null and fills
// error.
bool registryAnswers() {
    DBusConnection * bus = atspi_get_a11y_bus();
    if (!bus) {
        return false;
    }
    DBusMessage * ping = dbus_message_new_method_call("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                                                      "org.freedesktop.DBus.Peer", "Ping");
    if (!ping) {
        return false;
    }
    // libdbus needs the error initialised before the call; freeing it afterwards is valid whether
    // or not it was set.
    DBusError error;
    dbus_error_init(&error);
    DBusMessage * reply =
        dbus_connection_send_with_reply_and_block(bus, ping, int(kAXApplicationTimeoutSeconds * 1000), &error);
    dbus_message_unref(ping);
    const bool answered = reply != nullptr;
    if (reply) {
        dbus_message_unref(reply);
    }
    dbus_error_free(&error);
    return answered;
}

// Switches the desktop's accessibility on or off for every toolkit: org.a11y.Status IsEnabled on
// the session bus.
AXStatus setAccessibilityEnabled(bool enabled, int timeoutMs) {
    // A connection opened for this one call; past this check, every path leads to
    // closeSessionBus() at the end.
    DBusConnection * bus = dbus::openSessionBus();
    if (!bus) {
        return AXStatus::CannotComplete;
    }
    DBusMessage * call =
        dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
    // Stays a failure unless a reply arrives, which covers a message that could not be made or
    // filled, a timeout and an error reply.
    AXStatus status = AXStatus::CannotComplete;
    if (call) {
        const char * interface = "org.a11y.Status";
        const char * property = "IsEnabled";
        // libdbus reads a boolean through a pointer to its own wider dbus_bool_t; the address of a
        // C++ bool would make it read past the variable.
        const dbus_bool_t on = enabled;
        DBusMessageIter args, variant;
        dbus_message_iter_init_append(call, &args);
        // Builds the three arguments of Set: interface, property, and the value wrapped in a
        // variant. The first step that fails ends the chain, and the message is then not sent.
        const bool built =
            dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &interface) &&
            dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &property) &&
            dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant) &&
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &on) &&
            dbus_message_iter_close_container(&args, &variant);
        DBusError error;
        dbus_error_init(&error);
        DBusMessage * reply = built ? dbus_connection_send_with_reply_and_block(bus, call, timeoutMs, &error) : nullptr;
        if (reply) {
            status = AXStatus::Success;
            dbus_message_unref(reply);
        }
        dbus_error_free(&error);
        dbus_message_unref(call);
    }
    dbus::closeSessionBus(bus);
    return status;
}

}  // namespace

// Joins the words of a role name with capitals: "page tab list" gives "AXPageTabList", and an
// empty name gives "AX". Only ASCII a to z are raised, so other bytes, UTF-8 included, pass
// unchanged.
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

// No permission is looked up here: the answer is whether the accessibility bus can be reached and
// its registry replies. The ping runs under gLock, so other queries wait for it.
bool AtspiAccessibility::isProcessTrusted() {
    std::lock_guard<std::recursive_mutex> hold(gLock);
    if (!initialised()) {
        return false;
    }
    dispatchPending();
    return registryAnswers();
}

std::vector<AccessibleApplication> accessibleApplications() {
    // An application holds the active window among its first windows.
    constexpr int kWindowLimit = 64;
    std::lock_guard<std::recursive_mutex> hold(gLock);
    std::vector<AccessibleApplication> apps;
    if (!initialised()) {
        return apps;
    }
    dispatchPending();
    // These messages go to libatspi without a Messages object, so the timeout has to be set here;
    // otherwise the one left by the last query would apply.
    atspi_set_timeout(int(kAXApplicationTimeoutSeconds * 1000), -1);
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) {
        return apps;
    }
    // One error variable serves all the calls below, so it is cleared after each of them before it
    // is passed on again.
    GError * error = nullptr;
    const int count = atspi_accessible_get_child_count(desktop.get(), &error);
    g_clear_error(&error);
    for (int i = 0; i < count; i++) {
        Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, &error));
        g_clear_error(&error);
        if (!app) {
            continue;
        }
        AccessibleApplication found;
        const guint pid = atspi_accessible_get_process_id(app.get(), &error);
        // A process id of 0 identifies no application, and one above INT32_MAX would turn negative
        // in processIdentifier; both are skipped.
        if (error || pid == 0 || pid > guint(INT32_MAX)) {
            g_clear_error(&error);
            continue;
        }
        found.processIdentifier = int32_t(pid);
        if (gchar * name = atspi_accessible_get_name(app.get(), &error)) {
            found.name = name;
            g_free(name);
        }
        g_clear_error(&error);
        // At most 64 windows are looked at: 300 children give 64. A failed count of -1 stays -1,
        // so the loop does not run and the application is listed as inactive.
        const int windows = std::min(kWindowLimit, atspi_accessible_get_child_count(app.get(), &error));
        g_clear_error(&error);
        for (int w = 0; w < windows && !found.active; w++) {
            Ref<AtspiAccessible> window(atspi_accessible_get_child_at_index(app.get(), w, &error));
            g_clear_error(&error);
            if (!window) {
                continue;
            }
            Ref<AtspiStateSet> states(atspi_accessible_get_state_set(window.get()));
            found.active = states && atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE);
        }
        apps.push_back(std::move(found));
    }
    return apps;
}

AXElement AtspiAccessibility::createApplication(int32_t processIdentifier) {
    std::lock_guard<std::recursive_mutex> hold(gLock);
    // The id is tested first, so a bad one does not cost an attempt to reach the bus.
    if (processIdentifier <= 0 || !initialised()) {
        return nullptr;
    }
    dispatchPending();
    // Limits the search itself. The element returned starts with kDefaultTimeoutMs, whatever was
    // used here.
    atspi_set_timeout(int(kAXApplicationTimeoutSeconds * 1000), -1);
    AtspiAccessible * desktop = atspi_get_desktop(0);
    if (!desktop) {
        return nullptr;
    }
    GError * error = nullptr;
    const int count = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    AXElement found;
    for (int i = 0; i < count && !found; i++) {
        AtspiAccessible * app = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (!app) {
            continue;
        }
        const guint pid = atspi_accessible_get_process_id(app, &error);
        // The error must be looked at before it is cleared: the process id means nothing when the
        // call failed.
        const bool match = !error && pid == guint(processIdentifier);
        g_clear_error(&error);
        if (match) {
            // The element takes over the reference to app. Its new Lineage lets an application
            // that stalled in an earlier query be asked again.
            found = std::make_shared<AtspiElement>(app, kDefaultTimeoutMs, std::make_shared<Lineage>());
        } else {
            g_object_unref(app);
        }
    }
    g_object_unref(desktop);
    return found;
}

// Applies to this element and to those derived from it afterwards; elements already handed out
// keep their own timeout.
AXStatus AtspiAccessibility::setMessagingTimeout(const AXElement & element, float seconds) {
    std::lock_guard<std::recursive_mutex> hold(gLock);
    AtspiElement * e = elementOf(element);
    if (!e) {
        return AXStatus::IllegalArgument;
    }
    // Written as a negation so that NaN is rejected along with zero and negative values.
    if (!(seconds > 0)) {
        return AXStatus::IllegalArgument;
    }
    // Whole milliseconds, rounded down: 0.25 s gives 250. A positive time under one millisecond
    // becomes 1 instead of 0.
    e->timeoutMs = std::max(1, int(seconds * 1000));
    return AXStatus::Success;
}

AXStatus AtspiAccessibility::copyAttributeValue(const AXElement & element, std::string_view attribute,
                                                AXValue & value) {
    // Emptied before any check, so that a caller reusing a variable does not find an earlier
    // answer in it after a failure.
    value = std::monostate{};
    std::lock_guard<std::recursive_mutex> hold(gLock);
    const AtspiElement * e = elementOf(element);
    if (!e) {
        return AXStatus::IllegalArgument;
    }
    // Ahead of any message, so that a stalled application is not waited for again.
    if (e->lineage->stalled) {
        return AXStatus::CannotComplete;
    }
    // Lets libatspi take in the changes that applications have signalled since the last call,
    // before a reader relies on its cached state.
    dispatchPending();
    const AttributeReader * reader = readerOf(attribute);
    return reader ? reader->read(*e, value) : AXStatus::AttributeUnsupported;
}

AXStatus AtspiAccessibility::setAttributeValue(const AXElement & element, std::string_view attribute,
                                               const AXValue & value) {
    const AtspiElement * e = elementOf(element);
    if (!e) {
        return AXStatus::IllegalArgument;
    }
    // The one attribute that can be set. It acts on the whole desktop and not on the element's
    // application; the element supplies just the timeout.
    if (attribute != kAXManualAccessibilityAttribute) {
        return AXStatus::AttributeUnsupported;
    }
    const bool * enabled = std::get_if<bool>(&value);
    if (!enabled) {
        return AXStatus::IllegalArgument;
    }
    int timeoutMs;
    {
        // Held only to copy the timeout, which another thread may be changing. The D-Bus call
        // below can block for that long, and keeping the lock would hold up all other queries
        // meanwhile.
        std::lock_guard<std::recursive_mutex> hold(gLock);
        timeoutMs = e->timeoutMs;
    }
    return setAccessibilityEnabled(*enabled, timeoutMs);
}

AXStatus AtspiAccessibility::isAttributeSettable(const AXElement & element, std::string_view attribute,
                                                 bool & settable) {
    settable = false;
    std::lock_guard<std::recursive_mutex> hold(gLock);
    const AtspiElement * e = elementOf(element);
    if (!e) {
        return AXStatus::IllegalArgument;
    }
    if (e->lineage->stalled) {
        return AXStatus::CannotComplete;
    }
    // Not in kReaders, since it can be set but not read, so it has to be answered before the table
    // lookup.
    if (attribute == kAXManualAccessibilityAttribute) {
        settable = true;
        return AXStatus::Success;
    }
    if (!readerOf(attribute)) {
        return AXStatus::AttributeUnsupported;
    }
    // A known attribute other than the value is a Success with settable false, unlike an unknown
    // one, which is AttributeUnsupported.
    if (attribute != kAXValueAttribute) {
        return AXStatus::Success;
    }
    dispatchPending();
    Messages m(*e);
    bool editable = false;
    // For the value, the element's own editable state decides, which takes a message and so can
    // fail.
    if (!hasState(m, e->object, ATSPI_STATE_EDITABLE, editable)) {
        return AXStatus::CannotComplete;
    }
    settable = editable;
    return AXStatus::Success;
}

}  // namespace quillet::atspi
