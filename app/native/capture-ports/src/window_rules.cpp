/*
 * Decides which windows may be captured, and explains the outcome when none qualifies. WindowRules
 * holds the lowercased wishes and tests a window for owner, title, size and display, in that
 * order. pickWindows keeps the windows that pass and ranks them, while noWindowDiag runs the same
 * rules to count the reasons for rejection. backingScale stands apart and finds the pixel scale
 * for a captured area.
 */
#include "window_rules.h"

#include <algorithm>
#include <cmath>

#include "app_names.h"
#include "text.h"

namespace holvarn {

namespace {

constexpr double kMinWidth = 240;
constexpr double kMinHeight = 120;
// Limits for the frame a window reports; onADisplay treats anything beyond them as not being on a
// display.
constexpr double kMaxPlausibleSize = 100000;
constexpr double kMaxPlausibleOrigin = 200000;
constexpr uint32_t kDisplaysPerRect = 16;
constexpr double kDiagSizeClamp = 100000;
constexpr size_t kHintedEntries = 4;
constexpr int32_t kOwnerChars = 40;

// Sizes ignore the sign, so a frame with a negative width or height is measured by its extent.
double widthOf(const Window & w) {
    return std::fabs(w.frame.width);
}
double heightOf(const Window & w) {
    return std::fabs(w.frame.height);
}
double areaOf(const Window & w) {
    return widthOf(w) * heightOf(w);
}
// A NaN would break the ordering that sorting depends on, so a non-finite area counts as 0. The
// diagnostics need this because they also look at windows the rules rejected.
double finiteAreaOf(const Window & w) {
    const double a = areaOf(w);
    return std::isfinite(a) ? a : 0;
}

std::string titleOf(const Window & w) {
    return w.title.value_or(std::string());
}

// Converting a non-finite or huge double to an integer is undefined, hence the 0 and the clamp
// before the cast. 1279.6 becomes 1280, and 250000 becomes 100000.
int64_t sizeRule(double points) {
    if (!std::isfinite(points)) {
        return 0;
    }
    return static_cast<int64_t>(std::clamp(std::round(points), -kDiagSizeClamp, kDiagSizeClamp));
}

bool contains(const std::string & text, const std::string & fragment) {
    return text.find(fragment) != std::string::npos;
}

// Falls back from the application name to the bundle identifier and then to a question mark, so
// the label is not empty when the owner is unknown.
std::string ownerLabel(const Window & w) {
    std::string label;
    if (w.owningApplication) {
        label = trimmedWhitespace(w.owningApplication->applicationName);
        if (label.empty()) {
            label = w.owningApplication->bundleIdentifier;
        }
    }
    return label.empty() ? std::string(1, '?') : firstCharacters(label, kOwnerChars);
}

}  // namespace

// Empty app names are dropped. If none remain, ownerMatches refuses every window. The port is kept
// as a pointer and must outlive the rules.
WindowRules::WindowRules(const ShareableContent & content, const std::vector<std::string> & apps,
                         const std::string & titleHint, CapturePort & port)
        : hint(lowercased(titleHint)), displays(content.displays), port_(&port) {
    for (const auto & app : apps) {
        std::string f = lowercased(app);
        if (!f.empty()) {
            wantApps.push_back(std::move(f));
        }
    }
}

bool WindowRules::ownerMatches(const Window & window) const {
    // A window the user chose skips the name comparison, but still needs at least one wanted app.
    if (window.chosenByUser) {
        return !wantApps.empty();
    }
    if (!window.owningApplication) {
        return false;
    }
    const RunningApplication & owner = *window.owningApplication;
    AppNames names{{lowercased(owner.applicationName)}, {lowercased(owner.bundleIdentifier)}};
    for (const auto & other : owner.otherNames) {
        names.names.push_back(lowercased(other));
    }
    for (const auto & f : wantApps) {
        if (appNameMatches(f, names)) {
            return true;
        }
    }
    return false;
}

// An empty hint accepts any title. With a hint set, a window without a title fails, because its
// title counts as an empty string.
bool WindowRules::titleMatches(const Window & window) const {
    return hint.empty() || contains(lowercased(titleOf(window)), hint);
}

// Checks the numbers first, so that NaN, infinite or absurd frames never reach the display tests.
// The displays from the content are tried before the port is asked; a port error counts as not on
// a display.
bool WindowRules::onADisplay(const Rect & rect) const {
    const bool plausible = std::isfinite(rect.x) && std::isfinite(rect.y) && std::isfinite(rect.width) &&
                           std::isfinite(rect.height) && rect.width >= 1 && rect.width <= kMaxPlausibleSize &&
                           rect.height >= 1 && rect.height <= kMaxPlausibleSize &&
                           std::fabs(rect.x) <= kMaxPlausibleOrigin && std::fabs(rect.y) <= kMaxPlausibleOrigin;
    if (!plausible) {
        return false;
    }
    for (const auto & d : displays) {
        if (rectsIntersect(rect, d.frame)) {
            return true;
        }
    }
    const DisplayQuery q = port_->displaysWithRect(rect, kDisplaysPerRect);
    return q.error == 0 && q.count > 0;
}

// The first failing test decides the verdict, so a small window with the wrong title is a
// titleMiss. A 200 by 500 window is tooSmall because 200 is below 240, and a NaN size ends there
// too since its comparisons are false. The display test comes last and may query the port.
Verdict WindowRules::verdict(const Window & window) const {
    if (!ownerMatches(window)) {
        return Verdict::ownerMiss;
    }
    if (!titleMatches(window)) {
        return Verdict::titleMiss;
    }
    if (widthOf(window) >= kMinWidth && heightOf(window) >= kMinHeight) {
        const Rect frame{window.frame.x, window.frame.y, widthOf(window), heightOf(window)};
        return onADisplay(frame) ? Verdict::ok : Verdict::offDisplay;
    }
    return Verdict::tooSmall;
}

std::vector<Window> pickWindows(const ShareableContent & content, const std::vector<std::string> & apps,
                                const std::string & titleHint, std::optional<uint32_t> preferID, CapturePort & port) {
    const WindowRules rules(content, apps, titleHint, port);
    std::vector<Window> kept;
    for (const auto & w : content.windows) {
        if (rules.verdict(w) == Verdict::ok) {
            kept.push_back(w);
        }
    }
    // The plain area is enough here: a window with the verdict ok has passed the finite and size
    // checks. Equal areas keep the order of the content.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Window & a, const Window & b) { return areaOf(a) > areaOf(b); });
    // The preferred window moves to the front and the others keep their order: A, B, C with C
    // preferred becomes C, A, B. An id that is not among the kept windows changes nothing, so a
    // preference cannot bring back a rejected window.
    if (preferID) {
        auto it = std::find_if(kept.begin(), kept.end(), [&](const Window & w) { return w.windowID == *preferID; });
        if (it != kept.end()) {
            std::rotate(kept.begin(), it, it + 1);
        }
    }
    return kept;
}

Json noWindowDiag(const ShareableContent & content, const std::vector<std::string> & apps,
                  const std::string & titleHint, CapturePort & port) {
    const WindowRules rules(content, apps, titleHint, port);
    int64_t appWins = 0, appOnScreen = 0, rejTitle = 0, rejSmall = 0, rejOffDisplay = 0;
    const Window * largest = nullptr;
    std::vector<const Window *> hinted;
    for (const auto & w : content.windows) {
        // Collected before the owner test, so that a window with the right title under another
        // application's name still shows up in the diagnostics.
        if (!rules.hint.empty() && contains(lowercased(titleOf(w)), rules.hint)) {
            hinted.push_back(&w);
        }
        if (!rules.ownerMatches(w)) {
            continue;
        }
        // The owner has already matched, so the verdict here is ok or one of the three rejections
        // counted below.
        const Verdict v = rules.verdict(w);
        ++appWins;
        if (w.isOnScreen) {
            ++appOnScreen;
        }
        // The largest window is taken from those of the wanted apps whatever their verdict, which
        // shows how near a rejected one came to the minimum size. On a tie the first stays.
        if (!largest || finiteAreaOf(w) > finiteAreaOf(*largest)) {
            largest = &w;
        }
        if (v == Verdict::titleMiss) {
            ++rejTitle;
        } else if (v == Verdict::tooSmall) {
            ++rejSmall;
        } else if (v == Verdict::offDisplay) {
            ++rejOffDisplay;
        }
    }
    Json diag = {
        {"wins", static_cast<int64_t>(content.windows.size())},
        {"appWins", appWins},
        {"appOnScreen", appOnScreen},
        {"appMaxW", largest ? sizeRule(widthOf(*largest)) : 0},
        {"appMaxH", largest ? sizeRule(heightOf(*largest)) : 0},
        {"rejTitle", rejTitle},
        {"rejSmall", rejSmall},
        {"rejOffDisplay", rejOffDisplay},
        {"hintedTotal", static_cast<int64_t>(hinted.size())},
    };
    // Without a hint the "hinted" list is left out and hintedTotal is 0. With one, the total
    // counts all matches while the list holds at most the four largest.
    if (!rules.hint.empty()) {
        std::stable_sort(hinted.begin(), hinted.end(),
                         [](const Window * a, const Window * b) { return finiteAreaOf(*a) > finiteAreaOf(*b); });
        Json entries = Json::array();
        for (size_t i = 0; i < hinted.size() && i < kHintedEntries; ++i) {
            const Window & w = *hinted[i];
            entries.push_back({{"owner", ownerLabel(w)},
                               {"w", sizeRule(widthOf(w))},
                               {"h", sizeRule(heightOf(w))},
                               {"on", w.isOnScreen}});
        }
        diag["hinted"] = std::move(entries);
    }
    return diag;
}

// Tries the filter's own scale, then the screens under the rectangle, then the main screen, and
// ends at 1. A value below 1 counts as unknown at each stage, so the result is at least 1.
double backingScale(const ContentFilter & filter, const Rect & rect, CapturePort & port) {
    if (filter.pointPixelScale && *filter.pointPixelScale >= 1) {
        return *filter.pointPixelScale;
    }
    double best = 0;
    for (const auto & screen : port.screens()) {
        if (rectsIntersect(screen.frame, rect)) {
            // A rectangle across screens of scale 1 and 2 gets 2, so the sharper part loses no
            // detail.
            best = std::max(best, screen.backingScaleFactor);
        }
    }
    if (best >= 1) {
        return best;
    }
    const auto main = port.mainScreen();
    const double s = main ? main->backingScaleFactor : 1;
    return s >= 1 ? s : 1;
}

}  // namespace holvarn
