#include "meeting_scan.h"

#include <cmath>
#include <cstdio>
#include <deque>

#include "app_queries.h"

namespace quillet {

std::atomic<bool> gAxScanBusy{false};

namespace {

struct QueueItem {
    AXElement element;
    int32_t depth = 0;
    int32_t parent = -1;
};

double MillisecondsSince(AxMeetingScanWorker::Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(AxMeetingScanWorker::Clock::now() - t0).count();
}

// An attribute as text cut to cap; empty when it cannot be read as text.
std::string CappedText(AccessibilityPort & ax, const AXElement & element, std::string_view attribute, size_t cap) {
    std::string text;
    CopyText(ax, element, attribute, text);
    return CutUtf8(std::move(text), cap);
}

// A value as text: strings and addresses as they are, booleans as "true" or "false", numbers in
// the "%g" form; anything else empty.
std::string ValueText(AccessibilityPort & ax, const AXElement & element) {
    AXValue value;
    ax.copyAttributeValue(element, kAXValueAttribute, value);
    std::string text;
    if (const bool * b = std::get_if<bool>(&value)) {
        text = *b ? "true" : "false";
    } else if (const double * d = std::get_if<double>(&value)) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%g", *d);
        text = buffer;
    } else {
        AXValueToString(std::move(value), text);
    }
    return text;
}

AXElementArray CopyWindows(AccessibilityPort & ax, const AXElement & app) {
    AXValue windows;
    if (ax.copyAttributeValue(app, kAXWindowsAttribute, windows) != AXStatus::Success) {
        return {};
    }
    auto * list = std::get_if<AXElementArray>(&windows);
    return list ? std::move(*list) : AXElementArray{};
}

// The window of the largest area (the first of equal ones; never one of no area), else the front
// window.
AXElement LargestWindow(AccessibilityPort & ax, const AXElement & app) {
    AXElement chosen;
    double largest = 0;
    for (AXElement & window : CopyWindows(ax, app)) {
        AXRect frame;
        if (!AXCopyFrameRect(ax, window, frame)) {
            continue;
        }
        // Extents of -1 mean unknown to some toolkits: a window needs a positive width and height.
        const double w = frame.size.width, h = frame.size.height;
        const double area = w > 0 && h > 0 ? w * h : 0;
        if (area > largest) {
            largest = area;
            chosen = std::move(window);
        }
    }
    return chosen ? chosen : AXCopyFrontWindow(ax, app);
}

// The first window whose title holds hint (both lowercased byte by byte).
AXElement WindowTitled(AccessibilityPort & ax, const AXElement & app, const std::string & hint) {
    for (AXElement & window : CopyWindows(ax, app)) {
        std::string title;
        CopyText(ax, window, kAXTitleAttribute, title);
        if (!title.empty() && LowercaseAscii(title).find(hint) != std::string::npos) {
            return std::move(window);
        }
    }
    return nullptr;
}

}  // namespace

std::string CutUtf8(std::string text, size_t cap) {
    if (text.size() <= cap) {
        return text;
    }
    size_t cut = cap;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        cut--;
    }
    text.resize(cut);
    return text;
}

std::string LowercaseAscii(std::string_view text) {
    std::string out(text);
    for (char & c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return out;
}

bool AXCopyFrameRect(AccessibilityPort & ax, const AXElement & element, AXRect & rect) {
    if (!element) {
        return false;
    }
    AXValue frame;
    if (ax.copyAttributeValue(element, kAXFrameAttribute, frame) == AXStatus::Success) {
        if (const AXRect * r = std::get_if<AXRect>(&frame)) {
            rect = *r;
            return true;
        }
    }
    AXValue position, size;
    if (ax.copyAttributeValue(element, kAXPositionAttribute, position) != AXStatus::Success) {
        return false;
    }
    if (ax.copyAttributeValue(element, kAXSizeAttribute, size) != AXStatus::Success) {
        return false;
    }
    const AXPoint * p = std::get_if<AXPoint>(&position);
    const AXSize * s = std::get_if<AXSize>(&size);
    if (!p || !s) {
        return false;
    }
    rect = AXRect{*p, *s};
    return true;
}

void AxMeetingScanWorker::setOptions(const AxScanOptions & options) {
    titleHint = options.titleHint.value_or("");
    chromium = options.chromium.value_or(false);
    maxNodes = std::max<int32_t>(1, options.maxNodes.value_or(1500));
    maxDepth = std::max<int32_t>(1, options.maxDepth.value_or(20));
    const double budget = options.budgetMs.value_or(400);
    budgetMs = std::isnan(budget) ? 50 : std::max(50.0, budget);
}

void AxMeetingScanWorker::Execute(AccessibilityPort & ax) {
    const Clock::time_point t0 = Clock::now();
    if (gAxScanBusy.exchange(true)) {
        busy = true;
        return;
    }
    const std::string hint = LowercaseAscii(titleHint);
    for (size_t i = 0; i < pids.size() && !found; i++) {
        AXElement app = CreateApplicationElement(ax, pids[i]);
        if (!app) {
            continue;
        }
        if (chromium) {
            ax.setAttributeValue(app, kAXManualAccessibilityAttribute, AXValue(true));
        }
        AXElement window = hint.empty() ? LargestWindow(ax, app) : WindowTitled(ax, app, hint);
        if (!window) {
            continue;
        }
        appName = names[i];
        pid = pids[i];
        CopyText(ax, window, kAXTitleAttribute, windowTitle);
        hasWindowFrame = AXCopyFrameRect(ax, window, windowFrame);
        walk(ax, window, t0);
        found = true;
    }
    ms = MillisecondsSince(t0);
    gAxScanBusy.store(false, std::memory_order_release);
}

void AxMeetingScanWorker::walk(AccessibilityPort & ax, const AXElement & window, Clock::time_point t0) {
    std::deque<QueueItem> queue;
    queue.push_back({window, 0, -1});
    while (!queue.empty()) {
        if (nodes.size() >= size_t(maxNodes) || MillisecondsSince(t0) > budgetMs) {
            truncated = true;
            break;
        }
        QueueItem item = std::move(queue.front());
        queue.pop_front();
        const AXElement & e = item.element;
        AxScanNode node;
        node.role = CappedText(ax, e, kAXRoleAttribute, kAxScanRoleCap);
        node.subrole = CappedText(ax, e, kAXSubroleAttribute, kAxScanSubroleCap);
        node.title = CappedText(ax, e, kAXTitleAttribute, kAxScanTitleCap);
        node.desc = CappedText(ax, e, kAXDescriptionAttribute, kAxScanDescCap);
        node.ident = CappedText(ax, e, kAXIdentifierAttribute, kAxScanIdentCap);
        node.value = CutUtf8(ValueText(ax, e), kAxScanValueCap);
        node.hasFrame = AXCopyFrameRect(ax, e, node.frame);
        if (node.hasFrame && hasWindowFrame) {
            node.frame.origin.x -= windowFrame.origin.x;
            node.frame.origin.y -= windowFrame.origin.y;
        }
        node.depth = item.depth;
        node.parent = item.parent;
        const auto index = int32_t(nodes.size());
        nodes.push_back(std::move(node));
        if (item.depth < maxDepth) {
            AXValue children;
            if (ax.copyAttributeValue(e, kAXChildrenAttribute, children) == AXStatus::Success) {
                if (auto * list = std::get_if<AXElementArray>(&children)) {
                    for (AXElement & child : *list) {
                        queue.push_back({std::move(child), item.depth + 1, index});
                    }
                }
            }
        }
    }
}

}  // namespace quillet
