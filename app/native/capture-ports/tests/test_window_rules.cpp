/*
 * Checks how windows are filtered, ranked and reported on, and which pixel scale a window gets,
 * against a scripted FakeCapturePort instead of a real desktop. contentWith() pairs hand-made
 * windows with one 1920 x 1080 display, and that content goes to WindowRules, pickWindows() or
 * noWindowDiag(). Where a test varies the port's answers, it sets them before the code under test
 * runs. Each test builds its own port, so no scripted answer carries over to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_capture_port.h"
#include "window_rules.h"

using namespace holvarn;

namespace {

const Display kMainDisplay{1, {0, 0, 1920, 1080}};

ShareableContent contentWith(std::vector<Window> windows) {
    return {std::move(windows), {kMainDisplay}};
}

// Keeps the order, so comparing the IDs checks the ranking as well as the membership.
std::vector<uint32_t> idsOf(const std::vector<Window> & windows) {
    std::vector<uint32_t> ids;
    for (const auto & w : windows) {
        ids.push_back(w.windowID);
    }
    return ids;
}

TEST(WindowRules, Verdicts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char * what;
        Window window;
        const char * hint;
        Verdict want;
    };
    // The 240 x 120 minimum is inclusive, and sizes are not rounded up to reach it: 239.5 fails.
    // The last row misses the title and is also too small; expecting titleMiss fixes the order of
    // those two checks. NaN compares false with everything, so the size check has to be written to
    // reject it.
    const Case cases[] = {
        {"exactly the minimum", makeWindow(1, "Zoom", "Meeting", {10, 10, 240, 120}), "", Verdict::ok},
        {"239.5 wide", makeWindow(1, "Zoom", "Meeting", {10, 10, 239.5, 900}), "", Verdict::tooSmall},
        {"119 high", makeWindow(1, "Zoom", "Meeting", {10, 10, 900, 119}), "", Verdict::tooSmall},
        {"negative sizes count by magnitude", makeWindow(1, "Zoom", "Meeting", {500, 500, -300, -200}), "",
         Verdict::ok},
        {"NaN width", makeWindow(1, "Zoom", "Meeting", {10, 10, nan, 900}), "", Verdict::tooSmall},
        {"wholly off every display", makeWindow(1, "Zoom", "Meeting", {5000, 5000, 800, 600}), "", Verdict::offDisplay},
        {"origin beyond plausible", makeWindow(1, "Zoom", "Meeting", {300000, 0, 800, 600}), "", Verdict::offDisplay},
        {"wider than plausible", makeWindow(1, "Zoom", "Meeting", {0, 0, 100001, 600}), "", Verdict::offDisplay},
        {"other application", makeWindow(1, "Slack", "Meeting", {10, 10, 800, 600}), "", Verdict::ownerMiss},
        {"no owner", makeWindow(1, "", "Meeting", {10, 10, 800, 600}), "", Verdict::ownerMiss},
        {"title lacks the hint", makeWindow(1, "Zoom", "Settings", {10, 10, 800, 600}), "meet", Verdict::titleMiss},
        {"title has the hint, any case", makeWindow(1, "Zoom", "Weekly MEETING", {10, 10, 800, 600}), "Meeting",
         Verdict::ok},
        {"hint checked before size", makeWindow(1, "Zoom", "x", {10, 10, 10, 10}), "meet", Verdict::titleMiss},
    };
    FakeCapturePort port;
    for (const auto & c : cases) {
        const WindowRules rules(contentWith({c.window}), {"zoom"}, c.hint, port);
        EXPECT_EQ(rules.verdict(c.window), c.want) << c.what;
    }
}

TEST(WindowRules, DisplayQueryDecidesWhenNoListedDisplayIntersects) {
    const Rect outside{5000, 5000, 800, 600};
    struct Case {
        // The answer is an error code and a count, and the count matters only when the error is 0:
        // {1000, 3} reports three displays and still gives false.
        DisplayQuery answer;
        bool want;
    } cases[] = {{{0, 1}, true}, {{0, 0}, false}, {{1000, 3}, false}};
    for (const auto & c : cases) {
        FakeCapturePort port;
        port.displayQuery = [&](const Rect &) { return c.answer; };
        const WindowRules rules(contentWith({}), {"zoom"}, "", port);
        EXPECT_EQ(rules.onADisplay(outside), c.want) << c.answer.error << "/" << c.answer.count;
    }
}

TEST(WindowRules, HalfPointHighFrameIsNotOnADisplayEvenOverlappingOne) {
    FakeCapturePort port;
    // This query reports one display whatever it is asked, so the refusal of the 0.5 high frame
    // comes from its size alone.
    port.displayQuery = [](const Rect &) { return DisplayQuery{0, 1}; };
    const WindowRules rules(contentWith({}), {"zoom"}, "", port);
    EXPECT_FALSE(rules.onADisplay({10, 10, 800, 0.5}));
    EXPECT_TRUE(rules.onADisplay({10, 10, 800, 1}));
}

TEST(WindowRules, AppFragments) {
    FakeCapturePort port;
    // Lower-casing covers accented letters too. The empty fragment has to go, because an empty
    // string is found in every name and would match every application.
    const WindowRules rules(contentWith({}), {"", "Zoom.US", "ÉCRAN"}, "Büro", port);
    EXPECT_EQ(rules.wantApps, (std::vector<std::string>{"zoom.us", "écran"}));
    EXPECT_EQ(rules.hint, "büro");

    // Containment counts in both directions, so an empty name needs its own refusal: it is
    // contained in every fragment.
    struct Case {
        const char * app;
        bool want;
    } cases[] = {{"zoom.us", true},        {"Zoom", true} /* the fragment contains the name */,
                 {"zoom.us helper", true}, {"écran partagé", true},
                 {"Teams", false},         {"", false}};
    for (const auto & c : cases) {
        EXPECT_EQ(rules.ownerMatches(makeWindow(1, c.app, "", {0, 0, 800, 600})), c.want) << c.app;
    }
    // Starts with a name so that there is an owner to dereference on the next line; the case is an
    // owner whose name is empty.
    Window nameless = makeWindow(1, "x", "", {0, 0, 800, 600});
    nameless.owningApplication->applicationName = "";
    EXPECT_FALSE(rules.ownerMatches(nameless));
}

TEST(WindowRules, ChosenByUserStandsForAnyAskedApp) {
    FakeCapturePort port;
    Window chosen = makeWindow(1, "x", "", {0, 0, 800, 600});
    chosen.owningApplication.reset();
    chosen.title.reset();
    chosen.chosenByUser = true;
    EXPECT_TRUE(WindowRules(contentWith({chosen}), {"zoom"}, "", port).ownerMatches(chosen));
    // The user's choice replaces the name comparison, not the need to ask for an application: ""
    // is dropped, which leaves nothing asked for. The title hint is not waived either, as the next
    // check shows.
    EXPECT_FALSE(WindowRules(contentWith({chosen}), {""}, "", port).ownerMatches(chosen));
    EXPECT_EQ(WindowRules(contentWith({chosen}), {"zoom"}, "meeting", port).verdict(chosen), Verdict::titleMiss);
}

TEST(WindowRules, TitleAbsentCountsAsEmpty) {
    FakeCapturePort port;
    Window w = makeWindow(1, "Zoom", "", {0, 0, 800, 600});
    w.title.reset();
    EXPECT_TRUE(WindowRules(contentWith({w}), {"zoom"}, "", port).titleMatches(w));
    EXPECT_FALSE(WindowRules(contentWith({w}), {"zoom"}, "x", port).titleMatches(w));
}

TEST(PickWindows, OrderAndPreference) {
    FakeCapturePort port;
    // Windows 10 and 11 both have an area of 480000 and window 12 has 900000, so the order without
    // a preference is 12, 10, 11.
    const auto content = contentWith({
        makeWindow(10, "Zoom", "a", {0, 0, 800, 600}),
        makeWindow(11, "Zoom", "b", {0, 0, 1200, 400}),
        makeWindow(12, "Zoom", "c", {0, 0, 1000, 900}),
        makeWindow(13, "Zoom", "tiny", {0, 0, 100, 100}),
        makeWindow(14, "Slack", "d", {0, 0, 1900, 1000}),
    });
    // A preferred window moves to the front only if it passed the rules, and the others keep their
    // order: preferring 11 gives 11, 12, 10. An ID that was filtered out or is not listed changes
    // nothing.
    struct Case {
        std::optional<uint32_t> prefer;
        std::vector<uint32_t> want;
    } cases[] = {
        {std::nullopt, {12, 10, 11}},                                          // equal areas keep the platform's order
        {11, {11, 12, 10}},           {10, {10, 12, 11}}, {13, {12, 10, 11}},  // too small: not added
        {14, {12, 10, 11}},                                                    // other application
        {99, {12, 10, 11}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(idsOf(pickWindows(content, {"zoom"}, "", c.prefer, port)), c.want) << c.prefer.value_or(0);
    }
    EXPECT_TRUE(pickWindows(content, {}, "", std::nullopt, port).empty());
    EXPECT_TRUE(pickWindows(content, {""}, "", std::nullopt, port).empty());
}

TEST(NoWindowDiag, CountsAndHintedEntries) {
    FakeCapturePort port;
    Window spaces = makeWindow(5, "Other", "Standup notes", {0, 0, 300, 300}, false);
    // A name of nothing but white space counts as missing, so the entry below expects the fallback
    // "org.Other"; a window without an owner gives "?".
    spaces.owningApplication->applicationName = " \t\n";
    Window ownerless = makeWindow(6, "", "standup", {0, 0, 50, 50});
    const auto content = contentWith({
        makeWindow(1, "Zoom", "Standup", {0, 0, 1.5, 2.5}),
        makeWindow(2, "Zoom", "Settings", {0, 0, 900, 700}, false),
        makeWindow(3, "Zoom", "Standup big", {9000, 9000, 2.5, 260000}),
        makeWindow(4, "Zoom", "Standup", {9000, 9000, 800, 600}),
        spaces,
        ownerless,
        makeWindow(7, "A very long application name that goes on and on", "STANDUP", {0, 0, 10, 10}),
        makeWindow(8, "Slack", "chat", {0, 0, 800, 600}),
    });
    const Json d = noWindowDiag(content, {"zoom"}, "standup", port);
    EXPECT_EQ(d["wins"], 8);
    EXPECT_EQ(d["appWins"], 4);
    EXPECT_EQ(d["appOnScreen"], 3);
    // Largest application window by area: 2.5 x 260000.
    EXPECT_EQ(d["appMaxW"], 3);
    // Rounding and the cap at 100000 apply to the reported numbers only. Ranking uses the raw
    // sizes: 650000 for window 3 beats 630000 for window 2.
    EXPECT_EQ(d["appMaxH"], 100000);
    // A window is counted under the first rule it fails: 2 misses the title, 1 and 3 are too
    // small, 4 is off the display. Window 3 is off the display as well, but size is checked first.
    EXPECT_EQ(d["rejTitle"], 1);
    EXPECT_EQ(d["rejSmall"], 2);
    EXPECT_EQ(d["rejOffDisplay"], 1);
    EXPECT_EQ(d["hintedTotal"], 6);
    // Six titles contain the hint, but the list holds four, largest area first: windows 3, 4, 5
    // and 6. Windows 7 (area 100) and 1 (3.75) are left out.
    const Json want = Json::parse(R"([
        {"owner": "Zoom", "w": 3, "h": 100000, "on": true},
        {"owner": "Zoom", "w": 800, "h": 600, "on": true},
        {"owner": "org.Other", "w": 300, "h": 300, "on": false},
        {"owner": "?", "w": 50, "h": 50, "on": true}
    ])");
    EXPECT_EQ(d["hinted"], want);
    EXPECT_EQ(d.size(), 10u);
}

TEST(NoWindowDiag, HintedKeyOnlyWithAHint) {
    FakeCapturePort port;
    const auto content = contentWith({makeWindow(1, "Zoom", "Standup", {0, 0, 1.5, 10})});
    const Json none = noWindowDiag(content, {"zoom"}, "", port);
    EXPECT_EQ(none["hintedTotal"], 0);
    // An absent key means no hint was given; a hint that matched nothing gives an empty array
    // instead.
    EXPECT_FALSE(none.contains("hinted"));
    EXPECT_EQ(none["appMaxW"], 2);
    const Json unmatched = noWindowDiag(content, {"zoom"}, "retro", port);
    EXPECT_EQ(unmatched["hintedTotal"], 0);
    EXPECT_EQ(unmatched["hinted"], Json::array());
    const Json empty = noWindowDiag(contentWith({}), {"zoom"}, "", port);
    EXPECT_EQ(empty["appMaxW"], 0);
    EXPECT_EQ(empty["appMaxH"], 0);
}

TEST(NoWindowDiag, OwnerCutToFortyCharacters) {
    FakeCapturePort port;
    // 45 characters, the accented ones written as a base letter and a combining mark.
    std::string name;
    // Each pass adds one visible character made of two code points and three bytes. A cut at 40
    // code points would keep only 20 of them, and a cut at 40 bytes would split one.
    for (int i = 0; i < 45; ++i) {
        name += "e\xCC\x81";
    }
    const auto content = contentWith({makeWindow(1, name, "standup", {0, 0, 10, 10})});
    const Json d = noWindowDiag(content, {"zoom"}, "standup", port);
    std::string want;
    for (int i = 0; i < 40; ++i) {
        want += "e\xCC\x81";
    }
    EXPECT_EQ(d["hinted"][0]["owner"], want);
}

TEST(NoWindowDiag, NonFiniteSizesReportZero) {
    FakeCapturePort port;
    const double inf = std::numeric_limits<double>::infinity();
    const auto content =
        contentWith({makeWindow(1, "Zoom", "t", {0, 0, inf, 10}), makeWindow(2, "Zoom", "t", {0, 0, 0, 5})});
    const Json d = noWindowDiag(content, {"zoom"}, "", port);
    // The infinite area counts as 0, like the empty one after it: the earlier stays the largest.
    EXPECT_EQ(d["appMaxW"], 0);
    EXPECT_EQ(d["appMaxH"], 10);
}

TEST(BackingScale, FilterThenScreensThenMainScreen) {
    const Rect window{100, 100, 800, 600};
    // The first source with a factor of at least 1 wins: the filter's 2 beats a screen's 3, but
    // 0.5 is passed over. Only screens that meet the window count, so in the third row 2 is chosen
    // and the 4 at x = 5000 is ignored.
    struct Case {
        const char * what;
        std::optional<double> filterScale;
        std::vector<Screen> screens;
        std::optional<Screen> main;
        double want;
    } cases[] = {
        {"filter factor", 2.0, {{{0, 0, 1920, 1080}, 3}}, std::nullopt, 2},
        {"filter factor below 1 is not used", 0.5, {{{0, 0, 1920, 1080}, 3}}, std::nullopt, 3},
        {"largest intersecting screen",
         std::nullopt,
         {{{0, 0, 1920, 1080}, 1}, {{500, 0, 1920, 1080}, 2}, {{5000, 0, 100, 100}, 4}},
         std::nullopt,
         2},
        {"main screen", std::nullopt, {{{5000, 0, 100, 100}, 4}}, Screen{{0, 0, 1, 1}, 3}, 3},
        {"main screen below 1", std::nullopt, {}, Screen{{0, 0, 1, 1}, 0.5}, 1},
        {"nothing known", std::nullopt, {}, std::nullopt, 1},
    };
    for (const auto & c : cases) {
        FakeCapturePort port;
        port.screenList = c.screens;
        port.mainScreenValue = c.main;
        const ContentFilter filter{makeWindow(1, "Zoom", "", window), c.filterScale};
        EXPECT_EQ(backingScale(filter, window, port), c.want) << c.what;
    }
}

}  // namespace
