/*
 * Builds the window list by joining the compositor's toplevels with sway's views where there are
 * any. Each open toplevel becomes one entry with an id, frame, visibility and owner, taken from
 * its paired view or else worked out from the toplevel alone. The frame is then matched against
 * the outputs to choose where to capture, and the entries are sorted topmost first. The results
 * point into the toplevel and output lists passed in, which must outlive them.
 */
#include "wayland_windows.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace holvarn::wayland {
namespace {

// Ids of windows sway does not name; the high bit keeps them apart from sway's small container ids.
uint32_t ownWindowID(const Toplevel & t, int duplicate) {
    // The id is a hash of app id, title and duplicate number, so it is the same in the next
    // listing as long as these three are, and changes with the title.
    uint32_t h = 2166136261u;
    auto mix = [&h](const std::string & s) {
        for (unsigned char ch : s) {
            h = (h ^ ch) * 16777619u;
        }
        // Closes each string with a byte that UTF-8 text does not contain, so that "ab" and "c" do
        // not feed the hash the same bytes as "a" and "bc".
        h = (h ^ 0xffu) * 16777619u;
    };
    mix(t.appId);
    mix(t.title);
    mix(std::to_string(duplicate));
    return 0x80000000u | (h & 0x7fffffffu);
}

// Empty for a pid of 0 or less, and also when the process is gone, since reading from a file that
// did not open leaves the name empty.
std::string processName(int pid) {
    if (pid <= 0) {
        return {};
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Rectangles that merely touch do not intersect: spans 0 to 100 and 100 to 200 give x0 = x1 = 100
// and an empty result.
Rect intersection(const Rect & a, const Rect & b) {
    double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    double x1 = std::min(a.x + a.width, b.x + b.width), y1 = std::min(a.y + a.height, b.y + b.height);
    if (x1 <= x0 || y1 <= y0) {
        return {};
    }
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

const Output * outputOf(const std::vector<std::unique_ptr<Output>> & outputs, const wl_output * proxy) {
    for (const auto & o : outputs) {
        if (o->proxy == proxy) {
            return o.get();
        }
    }
    return nullptr;
}

// Needs the frame to be set already. A window from x 1500 to 2500 across two equally tall outputs
// that meet at 1920 has 420 on the first and 580 on the second, so the second is chosen. With
// equal areas the earlier output stays; with no overlap the output stays null.
void placeOnOutput(const std::vector<std::unique_ptr<Output>> & outputs, ListedWindow & w) {
    double best = 0;
    for (const auto & o : outputs) {
        Rect part = intersection(w.window.frame, o->logical);
        if (part.width * part.height > best) {
            best = part.width * part.height;
            w.output = o.get();
            w.onOutput = part;
        }
    }
}

}  // namespace

std::vector<ListedWindow> listWindows(const std::vector<std::unique_ptr<Toplevel>> & toplevels,
                                      const std::vector<std::unique_ptr<Output>> & outputs,
                                      const std::optional<std::vector<SwayView>> & views) {
    struct Entry {
        ListedWindow listed;
        long stack;  // place in sway's stacking order, -1 without a view
    };
    // Holds one index into the views per toplevel, closed ones included, so both are read with the
    // same ti.
    const std::vector<long> paired = views ? pairViews(toplevels, *views) : std::vector<long>(toplevels.size(), -1);
    std::vector<Entry> entries;
    for (size_t ti = 0; ti < toplevels.size(); ++ti) {
        const auto & t = toplevels[ti];
        if (t->closed) {
            continue;
        }
        Entry e{ListedWindow{}, paired[ti]};
        e.listed.toplevel = t.get();
        Window & w = e.listed.window;
        w.title = t->title;
        const SwayView * view = paired[ti] >= 0 ? &(*views)[size_t(paired[ti])] : nullptr;
        if (view) {
            w.windowID = view->id;
            w.frame = view->content;
            w.isOnScreen = view->visible && !t->minimized;
        } else {
            // Counts open windows already listed with the same app id and title: the first gets 0,
            // the next 1, which gives twins different ids.
            int duplicate = 0;
            for (const auto & other : entries) {
                if (other.listed.toplevel->appId == t->appId && other.listed.toplevel->title == t->title) {
                    ++duplicate;
                }
            }
            w.windowID = ownWindowID(*t, duplicate);
            const Output * out = t->outputs.empty() ? nullptr : outputOf(outputs, t->outputs.front());
            if ((t->maximized || t->fullscreen) && out) {
                w.frame = out->logical;
            }
            w.isOnScreen = !t->minimized && out != nullptr;
        }
        // An app id is preferred; the process name is a fallback that needs a view, as the pid
        // comes from there. With neither, the window has no owner.
        std::string name = !t->appId.empty() ? t->appId : processName(view ? view->pid : 0);
        if (!name.empty()) {
            w.owningApplication = RunningApplication{name, t->appId.empty() ? name : t->appId, {}};
        }
        placeOnOutput(outputs, e.listed);
        entries.push_back(std::move(e));
    }
    // Topmost first: sway's stacking order reversed; windows sway does not show, the active one first
    // and then the newest.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry & a, const Entry & b) {
        if (a.stack != b.stack) {
            return a.stack > b.stack;
        }
        if (a.listed.toplevel->activated != b.listed.toplevel->activated) {
            return a.listed.toplevel->activated;
        }
        return a.listed.toplevel->order > b.listed.toplevel->order;
    });
    std::vector<ListedWindow> out;
    for (auto & e : entries) {
        out.push_back(std::move(e.listed));
    }
    return out;
}

}  // namespace holvarn::wayland
