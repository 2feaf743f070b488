#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace quillet {

// Set while a meeting scan's work runs: two scans never walk at the same time.
extern std::atomic<bool> gAxScanBusy;

// Byte caps of a node's texts; a text is cut at a UTF-8 character boundary at or below its cap.
inline constexpr size_t kAxScanRoleCap = 80;
inline constexpr size_t kAxScanSubroleCap = 80;
inline constexpr size_t kAxScanTitleCap = 200;
inline constexpr size_t kAxScanDescCap = 200;
inline constexpr size_t kAxScanIdentCap = 120;
inline constexpr size_t kAxScanValueCap = 300;

// The scan's options as the caller gave them; absent ones (or ones of another type) take the
// defaults.
struct AxScanOptions {
    std::optional<std::string> titleHint;
    std::optional<bool> chromium;
    std::optional<int32_t> maxNodes;
    std::optional<int32_t> maxDepth;
    std::optional<double> budgetMs;
};

struct AxScanNode {
    std::string role;
    std::string subrole;
    std::string title;
    std::string value;
    std::string desc;
    std::string ident;
    bool hasFrame = false;
    AXRect frame;
    int32_t depth = 0;
    // Index in the dump of the parent node; -1 for the window.
    int32_t parent = -1;
};

// One scan: its inputs, filled on the calling thread, then Execute on a worker thread, then its
// results read back on the calling thread.
struct AxMeetingScanWorker {
    using Clock = std::chrono::steady_clock;

    // Candidate applications in search order, and for each the query name that found it.
    std::vector<int32_t> pids;
    std::vector<std::string> names;
    std::string titleHint;
    bool chromium = false;
    int32_t maxNodes = 1500;
    // Children are read only for nodes shallower than this.
    int32_t maxDepth = 20;
    double budgetMs = 400;

    bool busy = false;
    bool found = false;
    int32_t pid = 0;
    std::string appName;
    std::string windowTitle;
    bool hasWindowFrame = false;
    AXRect windowFrame;
    std::vector<AxScanNode> nodes;
    bool truncated = false;
    double ms = 0;

    // Takes the options, applying their defaults and floors.
    void setOptions(const AxScanOptions & options);
    // Chooses a window of the first candidate that has one and dumps it. Nothing is scanned (busy)
    // while another scan's work runs.
    void Execute(AccessibilityPort & ax);
    // The breadth-first dump of one window, bounded by maxNodes, maxDepth and budgetMs counted
    // from t0.
    void walk(AccessibilityPort & ax, const AXElement & window, Clock::time_point t0);
};

// The element's frame: "AXFrame", else "AXPosition" with "AXSize".
bool AXCopyFrameRect(AccessibilityPort & ax, const AXElement & element, AXRect & rect);

// text cut to at most cap bytes, at a UTF-8 character boundary.
std::string CutUtf8(std::string text, size_t cap);
// ASCII letters lowercased, every other byte kept.
std::string LowercaseAscii(std::string_view text);

}  // namespace quillet
