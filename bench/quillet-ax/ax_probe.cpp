// Plain libatspi versions of the plug-in's accessibility queries, for the benchmark to compare with:
// no ports, no handles, no timeouts watched, the same attributes read in the same order.
//
//     ax_probe walk PID TITLE RUNS   breadth-first dump of the window titled TITLE, RUNS times
//     ax_probe focus PID RUNS        the focused element of the application's active window
//     ax_probe url PID RUNS          the address of the first document of the active window
//
// Prints one JSON line: {"ms": [time of each run], "count": nodes of the last run or its answer}.

#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns the first child of the desktop whose process id is pid, or null when there is none. The
// caller owns the returned reference and must release it. A failed child count is negative, so the
// loop simply doesn't run.
AtspiAccessible * applicationOf(int pid) {
    AtspiAccessible * desktop = atspi_get_desktop(0);
    AtspiAccessible * found = nullptr;
    const int n = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < n && !found; i++) {
        AtspiAccessible * app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (app && int(atspi_accessible_get_process_id(app, nullptr)) == pid) {
            found = app;
        } else if (app) {
            // Each child fetched comes with its own reference. Those that don't match are dropped
            // here, while the matching one's reference passes to the caller.
            g_object_unref(app);
        }
    }
    g_object_unref(desktop);
    return found;
}

// The state set is a new object on each call, so it is released here. An element that yields no
// set counts as not having the state.
bool hasState(AtspiAccessible * a, AtspiStateType state) {
    AtspiStateSet * set = atspi_accessible_get_state_set(a);
    const bool holds = set && atspi_state_set_contains(set, state);
    if (set) {
        g_object_unref(set);
    }
    return holds;
}

// Each element returned carries a reference that the caller must release. Children that can't be
// fetched are skipped, so the result can be shorter than the reported count.
std::vector<AtspiAccessible *> children(AtspiAccessible * a) {
    std::vector<AtspiAccessible *> out;
    const int n = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < n; i++) {
        if (AtspiAccessible * c = atspi_accessible_get_child_at_index(a, i, nullptr)) {
            out.push_back(c);
        }
    }
    return out;
}

// The window titled title, or with title null the active window, else the first one.
AtspiAccessible * childWindow(AtspiAccessible * app, const char * title) {
    AtspiAccessible * found = nullptr;
    AtspiAccessible * first = nullptr;
    // The loop doesn't stop at a match, because every child already holds a reference that must be
    // kept or dropped. With children A, B (active) and C and no title, A is kept as the fallback,
    // B becomes found, C is released, and A is released after the loop.
    for (AtspiAccessible * w : children(app)) {
        gchar * name = atspi_accessible_get_name(w, nullptr);
        // Once found is set nothing else matches, so the first of several equal titles wins. A
        // window without a name never matches a title, and the state is queried only when no title
        // was given.
        const bool match = !found && (title ? name && std::strcmp(name, title) == 0 : hasState(w, ATSPI_STATE_ACTIVE));
        g_free(name);
        if (match) {
            found = w;
        } else if (!first) {
            first = w;
        } else {
            g_object_unref(w);
        }
    }
    if (found && first) {
        g_object_unref(first);
    }
    // A title is strict: without a match the result is null, not some other window. The fallback
    // serves only the search for the active window, and is itself null when the application has no
    // children.
    return found ? found : title ? nullptr : first;
}

// Takes ownership of a GLib string: copies it, then frees it. Null becomes an empty string, and
// g_free accepts null, so callers can pass a query's result straight in.
std::string take(gchar * s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// What the scan reads of each element: role, names, value, extents, children.
size_t walk(AtspiAccessible * window) {
    std::deque<AtspiAccessible *> queue{window};
    // The queue owns one reference per entry and the loop releases each element it takes out. This
    // extra one balances that for the window, whose own reference the caller still holds and
    // releases.
    g_object_ref(window);
    size_t nodes = 0;
    while (!queue.empty()) {
        AtspiAccessible * a = queue.front();
        queue.pop_front();
        const AtspiRole role = atspi_accessible_get_role(a, nullptr);
        if (role == ATSPI_ROLE_TEXT) {
            // The answer is dropped; the query is made for its cost, which is part of the time
            // being measured. The same holds for the checked state and the current value below.
            hasState(a, ATSPI_STATE_SINGLE_LINE);
        }
        std::string texts = take(atspi_accessible_get_name(a, nullptr)) +
                            take(atspi_accessible_get_description(a, nullptr)) +
                            take(atspi_accessible_get_accessible_id(a, nullptr));
        // Text comes first, the value is read only from elements without a text interface, and the
        // checked state only from buttons with neither. An end offset of -1 asks for the text up
        // to its end.
        if (AtspiText * text = atspi_accessible_get_text_iface(a)) {
            texts += take(atspi_text_get_text(text, 0, -1, nullptr));
            g_object_unref(text);
        } else if (AtspiValue * value = atspi_accessible_get_value_iface(a)) {
            atspi_value_get_current_value(value, nullptr);
            g_object_unref(value);
        } else if (role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_RADIO_BUTTON ||
                   role == ATSPI_ROLE_TOGGLE_BUTTON) {
            hasState(a, ATSPI_STATE_CHECKED);
        }
        if (AtspiComponent * c = atspi_accessible_get_component_iface(a)) {
            g_free(atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr));
            g_object_unref(c);
        }
        // Children join at the back while elements leave from the front, which makes the order
        // breadth first. Their references move into the queue.
        for (AtspiAccessible * child : children(a)) {
            queue.push_back(child);
        }
        g_object_unref(a);
        nodes++;
    }
    return nodes;
}

// Searches breadth first and gives up after 2000 elements, so false can also mean that the focus
// lies beyond that limit. The window's reference stays with the caller.
bool focused(AtspiAccessible * window) {
    std::deque<AtspiAccessible *> queue{window};
    g_object_ref(window);
    bool found = false;
    for (size_t examined = 0; !queue.empty() && examined < 2000 && !found; examined++) {
        AtspiAccessible * a = queue.front();
        queue.pop_front();
        found = hasState(a, ATSPI_STATE_FOCUSED);
        if (!found) {
            for (AtspiAccessible * child : children(a)) {
                queue.push_back(child);
            }
        }
        g_object_unref(a);
    }
    // An early stop, by a hit or by the limit, leaves entries that still own references.
    for (AtspiAccessible * a : queue) {
        g_object_unref(a);
    }
    return found;
}

// Searches breadth first for a web document with an address, looking at no more than 900 elements.
// Returns an empty string when none turns up; the caller keeps its reference to the window.
std::string address(AtspiAccessible * window) {
    std::deque<std::pair<AtspiAccessible *, int>> queue{{window, 0}};
    g_object_ref(window);
    std::string url;
    for (size_t taken = 0; !queue.empty() && taken < 900 && url.empty(); taken++) {
        // The pair is copied rather than bound by reference, since pop_front destroys the entry.
        auto [a, depth] = queue.front();
        queue.pop_front();
        // A web document is never searched further, even if it gives no address; the search then
        // goes on with the other queued elements. DocURL is preferred, and URI is asked only when
        // that is empty.
        if (atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_DOCUMENT_WEB) {
            if (AtspiDocument * d = atspi_accessible_get_document_iface(a)) {
                url = take(atspi_document_get_document_attribute_value(d, const_cast<gchar *>("DocURL"), nullptr));
                if (url.empty()) {
                    url = take(atspi_document_get_document_attribute_value(d, const_cast<gchar *>("URI"), nullptr));
                }
                g_object_unref(d);
            }
        } else if (depth <= 13) {
            for (AtspiAccessible * child : children(a)) {
                queue.emplace_back(child, depth + 1);
            }
        }
        g_object_unref(a);
    }
    for (auto & [a, depth] : queue) {
        g_object_unref(a);
    }
    return url;
}

}  // namespace

int main(int argc, char ** argv) {
    const bool isWalk = argc == 5 && std::strcmp(argv[1], "walk") == 0;
    const bool isFocus = argc == 4 && std::strcmp(argv[1], "focus") == 0;
    const bool isUrl = argc == 4 && std::strcmp(argv[1], "url") == 0;
    if (!isWalk && !isFocus && !isUrl) {
        std::fprintf(stderr, "usage: ax_probe walk PID TITLE RUNS | ax_probe focus PID RUNS | ax_probe url PID RUNS\n");
        return 2;
    }
    if (!atspi_get_a11y_bus()) {
        std::fprintf(stderr, "ax_probe: no accessibility bus\n");
        return 1;
    }
    atspi_init();
    const int runs = std::atoi(argv[argc - 1]);
    std::vector<double> ms;
    std::string answer;
    for (int r = 0; r < runs; r++) {
        // The timed span takes in finding the application and window anew and releasing them, not
        // just the query itself.
        const Clock::time_point t0 = Clock::now();
        AtspiAccessible * app = applicationOf(std::atoi(argv[2]));
        // Only walk passes a title; null makes focus and url use the active window.
        AtspiAccessible * window = app ? childWindow(app, isWalk ? argv[3] : nullptr) : nullptr;
        if (!window) {
            std::fprintf(stderr, "ax_probe: no such window\n");
            return 1;
        }
        if (isWalk) {
            answer = std::to_string(walk(window));
        }
        if (isFocus) {
            answer = focused(window) ? "true" : "false";
        }
        if (isUrl) {
            // The answer is printed into the JSON as it stands, so an address must bring its own
            // quotes. The number from walk and the true or false from focus need none.
            answer = '"';
            answer += address(window);
            answer += '"';
        }
        g_object_unref(window);
        g_object_unref(app);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("{\"ms\":[");
    for (size_t i = 0; i < ms.size(); i++) {
        std::printf("%s%.3f", i ? "," : "", ms[i]);
    }
    std::printf("],\"count\":%s}\n", answer.c_str());
    return 0;
}
