// The meeting scan's window choice, walk and bounds over scripted accessibility trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "fakes.h"
#include "meeting_scan.h"

namespace quillet {
namespace {

using fake::FakeAccessibility;
using fake::FakeAttribute;
using fake::FakeNode;

FakeAttribute ok(fake::FakeValue v) {
    return {AXStatus::Success, std::move(v)};
}
const FakeAttribute kFailed{AXStatus::CannotComplete, {}};

TEST(AxScanOptions, DefaultsAndFloors) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char * name;
        AxScanOptions options;
        int32_t maxNodes, maxDepth;
        double budgetMs;
    };
    const Case cases[] = {
        {"defaults", {}, 1500, 20, 400},
        {"given", {std::nullopt, std::nullopt, 7, 3, 900}, 7, 3, 900},
        {"zero nodes and depth", {std::nullopt, std::nullopt, 0, 0, std::nullopt}, 1, 1, 400},
        {"negative", {std::nullopt, std::nullopt, -5, -1, -10}, 1, 1, 50},
        {"budget below the floor", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10}, 1500, 20, 50},
        {"budget not a number", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, nan}, 1500, 20, 50},
    };
    for (const Case & c : cases) {
        AxMeetingScanWorker w;
        w.setOptions(c.options);
        EXPECT_EQ(w.maxNodes, c.maxNodes) << c.name;
        EXPECT_EQ(w.maxDepth, c.maxDepth) << c.name;
        EXPECT_EQ(w.budgetMs, c.budgetMs) << c.name;
    }
    AxMeetingScanWorker w;
    w.setOptions({"Standup", true, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(w.titleHint, "Standup");
    EXPECT_TRUE(w.chromium);
}

TEST(CutUtf8, AtACharacterBoundaryAtOrBelowTheCap) {
    struct Case {
        std::string text;
        size_t cap;
        std::string expected;
    };
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},  // é would be split
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"a\xE2\x82\xAC"
         "b",
         3, "a"},  // €
        {"a\xE2\x82\xAC"
         "b",
         4, "a\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80x", 2, ""},  // an emoji
        {"", 0, ""},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(CutUtf8(c.text, c.cap), c.expected) << c.text << " cap " << c.cap;
    }
    EXPECT_EQ(LowercaseAscii("Zoom MEETING Ü 42"), "zoom meeting Ü 42");
}

class ScanTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(FakeAccessibility::liveElements(), 0) << "an element was not released";
        EXPECT_FALSE(gAxScanBusy.load());
    }

    FakeNode & window(const std::string & name, std::optional<std::string> title, AXRect frame) {
        FakeNode & w = ax.node(name);
        w.attributes["AXRole"] = ok(AXString{"AXWindow"});
        if (title) {
            w.attributes["AXTitle"] = ok(AXString{*title});
        }
        w.attributes["AXFrame"] = ok(frame);
        return w;
    }
    FakeNode & app(int32_t pid, std::vector<FakeNode *> windows) {
        FakeNode & a = ax.node(std::string("app").append(std::to_string(pid)));
        a.attributes["AXWindows"] = ok(std::move(windows));
        ax.applications[pid] = &a;
        return a;
    }
    AxMeetingScanWorker scan(std::vector<int32_t> pids, AxScanOptions options = {}) {
        AxMeetingScanWorker w;
        w.setOptions(options);
        for (int32_t pid : pids) {
            w.pids.push_back(pid);
            w.names.push_back(std::string("name").append(std::to_string(pid)));
        }
        w.Execute(ax);
        return w;
    }

    FakeAccessibility ax;
};

TEST_F(ScanTest, FrameFromEachKindOfGeometry) {
    FakeNode & n = ax.node("n");
    const AXRect rect{{10, 20}, {30, 40}};
    struct Case {
        const char * name;
        std::optional<FakeAttribute> frame, position, size;
        std::optional<AXRect> expected;
    };
    const Case cases[] = {
        {"frame", ok(rect), ok(AXPoint{1, 2}), ok(AXSize{3, 4}), rect},
        {"position and size", std::nullopt, ok(AXPoint{1, 2}), ok(AXSize{3, 4}), AXRect{{1, 2}, {3, 4}}},
        {"frame of the wrong kind", ok(AXPoint{5, 6}), ok(AXPoint{1, 2}), ok(AXSize{3, 4}), AXRect{{1, 2}, {3, 4}}},
        {"frame copy fails", kFailed, ok(AXPoint{1, 2}), ok(AXSize{3, 4}), AXRect{{1, 2}, {3, 4}}},
        {"position only", std::nullopt, ok(AXPoint{1, 2}), std::nullopt, std::nullopt},
        {"size only", std::nullopt, std::nullopt, ok(AXSize{3, 4}), std::nullopt},
        {"swapped kinds", std::nullopt, ok(AXSize{3, 4}), ok(AXPoint{1, 2}), std::nullopt},
        {"size is a rectangle", std::nullopt, ok(AXPoint{1, 2}), ok(rect), std::nullopt},
        {"numbers", ok(1.0), ok(2.0), ok(3.0), std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    ax.applications[1] = &n;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        n.attributes.clear();
        if (c.frame) {
            n.attributes["AXFrame"] = *c.frame;
        }
        if (c.position) {
            n.attributes["AXPosition"] = *c.position;
        }
        if (c.size) {
            n.attributes["AXSize"] = *c.size;
        }
        AXRect got{{-1, -1}, {-1, -1}};
        EXPECT_EQ(AXCopyFrameRect(ax, ax.createApplication(1), got), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(got.origin.x, c.expected->origin.x);
            EXPECT_EQ(got.origin.y, c.expected->origin.y);
            EXPECT_EQ(got.size.width, c.expected->size.width);
            EXPECT_EQ(got.size.height, c.expected->size.height);
        }
    }
    AXRect untouched;
    EXPECT_FALSE(AXCopyFrameRect(ax, nullptr, untouched));
}

TEST_F(ScanTest, WithoutAHintTheLargestWindow) {
    FakeNode * small = &window("small", "Small", {{0, 0}, {800, 600}});
    FakeNode * large = &window("large", "Large", {{0, 0}, {1200, 800}});
    FakeNode * large2 = &window("large2", "Large too", {{5, 5}, {1200, 800}});
    FakeNode * empty = &window("empty", "Empty", {{0, 0}, {0, 900}});
    FakeNode * unknown = &window("unknown", "Unknown", {{0, 0}, {-1, -1}});
    FakeNode * noFrame = &ax.node("noFrame");
    FakeNode * front = &window("front", "Front", {{0, 0}, {10, 10}});
    struct Case {
        const char * name;
        FakeAttribute windows;
        const char * title;  // of the window scanned; null: nothing found
    };
    const Case cases[] = {
        {"the larger", ok(std::vector{small, large}), "Large"},
        {"the first of equal ones", ok(std::vector{large, large2}), "Large"},
        {"never one of no area", ok(std::vector{empty, unknown, noFrame}), "Front"},
        {"no windows", ok(std::vector<FakeNode *>{}), "Front"},
        {"windows fail", kFailed, "Front"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        FakeNode & a = app(7, {});
        a.attributes["AXWindows"] = c.windows;
        a.attributes["AXFocusedWindow"] = ok(front);
        AxMeetingScanWorker w = scan({7});
        ASSERT_TRUE(w.found);
        EXPECT_EQ(w.windowTitle, c.title);
        EXPECT_EQ(w.pid, 7);
        EXPECT_EQ(w.appName, "name7");
    }
}

TEST_F(ScanTest, WithAHintTheFirstTitleHoldingIt) {
    FakeNode * untitled = &window("untitled", "", {{0, 0}, {900, 900}});
    FakeNode * other = &window("other", "Calendar", {{0, 0}, {900, 900}});
    FakeNode * meeting = &window("meeting", "Zoom meeting — daily STANDUP", {{0, 0}, {100, 100}});
    FakeNode * meeting2 = &window("meeting2", "standup notes", {{0, 0}, {900, 900}});
    app(1, {untitled, other});
    ax.node("app1").attributes["AXFocusedWindow"] = ok(other);  // no fallback in this mode
    app(2, {untitled, meeting, meeting2});
    AxMeetingScanWorker w = scan({1, 2}, {"StandUp", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(w.found);
    EXPECT_EQ(w.pid, 2);
    EXPECT_EQ(w.windowTitle, "Zoom meeting — daily STANDUP");

    EXPECT_FALSE(scan({1}, {"standup", std::nullopt, std::nullopt, std::nullopt, std::nullopt}).found);
    EXPECT_FALSE(scan({3, 1}, {"x", std::nullopt, std::nullopt, std::nullopt, std::nullopt}).found)
        << "no application element, then no match";
    ax.node("app2").attributes["AXWindows"] = kFailed;
    EXPECT_FALSE(scan({2}, {"standup", std::nullopt, std::nullopt, std::nullopt, std::nullopt}).found);
}

TEST_F(ScanTest, ChromiumSwitchesEachCandidateBeforeItsWindows) {
    app(1, {});
    app(2, {&window("w", "W", {{0, 0}, {10, 10}})});
    AxMeetingScanWorker w = scan({1, 2}, {std::nullopt, true, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(w.found);
    const std::vector<std::string> start = {"createApplication.1", "app1.timeout.350",
                                            "app1.set.AXManualAccessibility=true", "app1.copy.AXWindows"};
    EXPECT_EQ(std::vector<std::string>(ax.calls.begin(), ax.calls.begin() + 4), start);
}

// A window at (100, 50) with two children, one of them with two children of its own.
class WalkTest : public ScanTest {
protected:
    void SetUp() override {
        FakeNode & w = window("win", "Daily standup", {{100, 50}, {1000, 700}});
        FakeNode & toolbar = ax.node("toolbar");
        toolbar.attributes["AXRole"] = ok(AXString{"AXToolbar"});
        toolbar.attributes["AXFrame"] = ok(AXRect{{110, 60}, {980, 40}});
        FakeNode & mute = ax.node("mute");
        mute.attributes["AXRole"] = ok(AXString{"AXCheckBox"});
        mute.attributes["AXTitle"] = ok(AXString{"Mute"});
        mute.attributes["AXValue"] = ok(true);
        mute.attributes["AXIdentifier"] = ok(AXString{"mute-button"});
        mute.attributes["AXPosition"] = ok(AXPoint{120, 62});
        mute.attributes["AXSize"] = ok(AXSize{30, 30});
        FakeNode & volume = ax.node("volume");
        volume.attributes["AXRole"] = ok(AXString{"AXSlider"});
        volume.attributes["AXValue"] = ok(0.5);
        volume.attributes["AXDescription"] = ok(AXURL{"https://help.example/volume"});
        FakeNode & count = ax.node("count");
        count.attributes["AXRole"] = kFailed;
        count.attributes["AXSubrole"] = ok(AXString{"AXCounter"});
        count.attributes["AXValue"] = ok(3.0);
        count.attributes["AXTitle"] = ok(1.0);
        toolbar.attributes["AXChildren"] = ok(std::vector{&mute, &volume});
        w.attributes["AXChildren"] = ok(std::vector{&toolbar, &count});
        w.attributes["AXSubrole"] = ok(AXString{"AXStandardWindow"});
        app(9, {&w});
    }
    AxMeetingScanWorker walk(std::optional<int32_t> maxNodes, std::optional<int32_t> maxDepth) {
        return scan({9}, {std::nullopt, std::nullopt, maxNodes, maxDepth, std::nullopt});
    }
};

TEST_F(WalkTest, NodesInBreadthFirstOrderWithTheirFields) {
    AxMeetingScanWorker w = walk(std::nullopt, std::nullopt);
    ASSERT_TRUE(w.found);
    EXPECT_FALSE(w.truncated);
    EXPECT_EQ(w.windowTitle, "Daily standup");
    ASSERT_TRUE(w.hasWindowFrame);
    EXPECT_EQ(w.windowFrame.origin.x, 100);
    ASSERT_EQ(w.nodes.size(), 5u);
    struct Expected {
        const char *role, *subrole, *title, *value, *desc, *ident;
        int32_t depth, parent;
        std::optional<AXRect> frame;
    };
    const Expected expected[] = {
        {"AXWindow", "AXStandardWindow", "Daily standup", "", "", "", 0, -1, AXRect{{0, 0}, {1000, 700}}},
        {"AXToolbar", "", "", "", "", "", 1, 0, AXRect{{10, 10}, {980, 40}}},
        {"", "AXCounter", "", "3", "", "", 1, 0, std::nullopt},
        {"AXCheckBox", "", "Mute", "true", "", "mute-button", 2, 1, AXRect{{20, 12}, {30, 30}}},
        {"AXSlider", "", "", "0.5", "https://help.example/volume", "", 2, 1, std::nullopt},
    };
    for (size_t i = 0; i < w.nodes.size(); i++) {
        SCOPED_TRACE(i);
        const AxScanNode & n = w.nodes[i];
        const Expected & e = expected[i];
        EXPECT_EQ(n.role, e.role);
        EXPECT_EQ(n.subrole, e.subrole);
        EXPECT_EQ(n.title, e.title);
        EXPECT_EQ(n.value, e.value);
        EXPECT_EQ(n.desc, e.desc);
        EXPECT_EQ(n.ident, e.ident);
        EXPECT_EQ(n.depth, e.depth);
        EXPECT_EQ(n.parent, e.parent);
        ASSERT_EQ(n.hasFrame, e.frame.has_value());
        if (e.frame) {
            EXPECT_EQ(n.frame.origin.x, e.frame->origin.x);
            EXPECT_EQ(n.frame.origin.y, e.frame->origin.y);
            EXPECT_EQ(n.frame.size.width, e.frame->size.width);
            EXPECT_EQ(n.frame.size.height, e.frame->size.height);
        }
    }
    EXPECT_GE(w.ms, 0);
}

TEST_F(WalkTest, NodeAndDepthBounds) {
    struct Case {
        const char * name;
        std::optional<int32_t> maxNodes, maxDepth;
        size_t nodes;
        bool truncated;
    };
    const Case cases[] = {
        {"one node", 1, std::nullopt, 1, true},    {"zero nodes acts as one", 0, std::nullopt, 1, true},
        {"three nodes", 3, std::nullopt, 3, true}, {"exactly all", 5, std::nullopt, 5, false},
        {"depth 1", std::nullopt, 1, 3, false},    {"depth 0 acts as 1", std::nullopt, 0, 3, false},
        {"depth 2", std::nullopt, 2, 5, false},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        AxMeetingScanWorker w = walk(c.maxNodes, c.maxDepth);
        EXPECT_EQ(w.nodes.size(), c.nodes);
        EXPECT_EQ(w.truncated, c.truncated);
        for (const AxScanNode & n : w.nodes) {
            EXPECT_LE(n.depth, std::max(1, c.maxDepth.value_or(20)));
        }
    }
}

TEST_F(WalkTest, TheWindowFrameUnknownLeavesScreenCoordinates) {
    ax.node("win").attributes.erase("AXFrame");
    AxMeetingScanWorker w = walk(std::nullopt, std::nullopt);
    EXPECT_FALSE(w.hasWindowFrame);
    ASSERT_TRUE(w.nodes[1].hasFrame);
    EXPECT_EQ(w.nodes[1].frame.origin.x, 110);
    EXPECT_EQ(w.nodes[1].frame.origin.y, 60);
}

TEST_F(WalkTest, TextCapsCutAtCharacterBoundaries) {
    FakeNode & mute = ax.node("mute");
    const std::string title = std::string(199, 't') + "\xC3\xA9" + std::string(49, 'u');  // 250 bytes
    mute.attributes["AXTitle"] = ok(AXString{title});
    mute.attributes["AXValue"] = ok(AXString{std::string(400, 'v')});
    mute.attributes["AXRole"] = ok(AXString{std::string(100, 'r')});
    mute.attributes["AXSubrole"] = ok(AXString{std::string(100, 's')});
    mute.attributes["AXDescription"] = ok(AXString{std::string(300, 'd')});
    mute.attributes["AXIdentifier"] = ok(AXString{std::string(130, 'i')});
    ax.node("win").attributes["AXTitle"] = ok(AXString{title});
    AxMeetingScanWorker w = walk(std::nullopt, std::nullopt);
    EXPECT_EQ(w.windowTitle, title) << "the window's own title is not cut";
    EXPECT_EQ(w.nodes[0].title, std::string(199, 't'));
    const AxScanNode & n = w.nodes[3];
    EXPECT_EQ(n.title, std::string(199, 't'));
    EXPECT_EQ(n.value.size(), kAxScanValueCap);
    EXPECT_EQ(n.role.size(), kAxScanRoleCap);
    EXPECT_EQ(n.subrole.size(), kAxScanSubroleCap);
    EXPECT_EQ(n.desc.size(), kAxScanDescCap);
    EXPECT_EQ(n.ident.size(), kAxScanIdentCap);
}

TEST_F(WalkTest, NumbersInThePercentGForm) {
    struct Case {
        double value;
        const char * text;
    };
    const Case cases[] = {{0.5, "0.5"},         {3, "3"}, {-2.25, "-2.25"}, {1e21, "1e+21"}, {1.0 / 3, "0.333333"},
                          {std::nan(""), "nan"}};
    for (const Case & c : cases) {
        ax.node("volume").attributes["AXValue"] = ok(c.value);
        EXPECT_EQ(walk(std::nullopt, std::nullopt).nodes[4].value, c.text);
    }
    ax.node("volume").attributes["AXValue"] = ok(false);
    EXPECT_EQ(walk(std::nullopt, std::nullopt).nodes[4].value, "false");
    ax.node("volume").attributes["AXValue"] = ok(AXRect{});
    EXPECT_EQ(walk(std::nullopt, std::nullopt).nodes[4].value, "");
}

TEST_F(WalkTest, TheBudgetHasAFloorOf50Ms) {
    // Every copy takes 1 ms, a node about ten: a 10 ms budget would end the walk after the window,
    // well before 50 ms.
    std::vector<FakeNode *> children;
    for (int i = 0; i < 40; i++) {
        children.push_back(&ax.node(std::string("child").append(std::to_string(i))));
    }
    ax.node("win").attributes["AXChildren"] = ok(children);
    ax.copyDelay = std::chrono::milliseconds(1);
    AxMeetingScanWorker w = scan({9}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 10});
    EXPECT_TRUE(w.truncated);
    EXPECT_GE(w.ms, 50);
    EXPECT_LT(w.nodes.size(), 41u);
}

TEST_F(WalkTest, ABusyScanLeavesTheFlagToItsOwner) {
    gAxScanBusy = true;
    AxMeetingScanWorker w = walk(std::nullopt, std::nullopt);
    EXPECT_TRUE(w.busy);
    EXPECT_FALSE(w.found);
    EXPECT_TRUE(w.nodes.empty());
    EXPECT_TRUE(ax.calls.empty());
    EXPECT_TRUE(gAxScanBusy.load());
    gAxScanBusy = false;
    EXPECT_TRUE(walk(std::nullopt, std::nullopt).found);
}

}  // namespace
}  // namespace quillet
