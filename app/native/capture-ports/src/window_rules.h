#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_port.h"
#include "json_util.h"

namespace holvarn {

enum class Verdict { ownerMiss, titleMiss, tooSmall, offDisplay, ok };

// The rules a window must pass to be captured for one request.
class WindowRules {
public:
    WindowRules(const ShareableContent & content, const std::vector<std::string> & apps, const std::string & titleHint,
                CapturePort & port);

    bool ownerMatches(const Window & window) const;
    bool titleMatches(const Window & window) const;
    bool onADisplay(const Rect & rect) const;
    Verdict verdict(const Window & window) const;

    std::vector<std::string> wantApps;
    std::string hint;
    std::vector<Display> displays;

private:
    CapturePort * port_;
};

// Windows that pass the rules, largest first (equal areas in the platform's order), with the window
// named by preferID moved to the front when it is among them.
std::vector<Window> pickWindows(const ShareableContent & content, const std::vector<std::string> & apps,
                                const std::string & titleHint, std::optional<uint32_t> preferID, CapturePort & port);

// Why no window passed: counts over the same snapshot, for the shell's diagnostics.
Json noWindowDiag(const ShareableContent & content, const std::vector<std::string> & apps,
                  const std::string & titleHint, CapturePort & port);

// Pixels per point of a window, at least 1.
double backingScale(const ContentFilter & filter, const Rect & rect, CapturePort & port);

}  // namespace holvarn
