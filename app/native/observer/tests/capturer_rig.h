#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capturer.h"
#include "fake_capture_port.h"
#include "messages.h"

namespace holvarn {

// A capturer over the fake capture port with one Zoom window (id 7) on one display, and manual clocks.
struct CapturerRig {
    FakeCapturePort port;
    ManualClock mono{1000};
    ManualClock wall{1.7e12};
    ClockPair clock{[this] { return mono(); }, [this] { return wall(); }};
    Messages out;
    std::unique_ptr<Capturer> capturer;

    CapturerRig(const char * title, Rect window, Rect display) {
        port.content = {ShareableContent{{makeWindow(7, "Zoom", title, window)}, {Display{1, display}}}, std::nullopt};
        capturer = std::make_unique<Capturer>(
            port, clock, [this](const Json & m) { out.add(m); }, [this] { return mono(); });
    }
    // The reply to a start, or null when none came.
    Json start(int64_t id, std::vector<std::string> apps = {"zoom"}, double fps = 3, double maxWidth = 2000,
               std::optional<uint32_t> prefer = std::nullopt) {
        const size_t before = out.replies().size();
        capturer->start(id, std::move(apps), "", prefer, fps, maxWidth);
        capturer->waitIdle();
        const auto replies = out.replies();
        return replies.size() > before ? replies.back() : Json();
    }
    void deliver(const SampleBuffer & s) {
        auto stream = port.runningStream();
        ASSERT_TRUE(stream);
        stream->deliver(s);
        capturer->waitIdle();
    }
};

}  // namespace holvarn
