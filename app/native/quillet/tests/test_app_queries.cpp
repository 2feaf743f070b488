// Application and window queries over scripted workspaces and accessibility trees.
#include <gtest/gtest.h>

#include "app_queries.h"
#include "fakes.h"

namespace quillet {
namespace {

using fake::FakeAccessibility;
using fake::FakeAttribute;
using fake::FakeAutomation;
using fake::FakeNode;
using fake::FakeWorkspace;

RunningApplication app(int32_t pid, std::optional<std::string> name, std::optional<std::string> bundle,
                       std::optional<std::string> exe, bool terminated = false) {
    return RunningApplication{pid, std::move(name), std::move(bundle), std::move(exe), terminated, {}, {}};
}

std::vector<int32_t> pids(const std::vector<RunningApplication> & apps) {
    std::vector<int32_t> out;
    for (const RunningApplication & a : apps) {
        out.push_back(a.processIdentifier);
    }
    return out;
}

// The companions' one rule (app_names): whole words of a name, in any letter case; ids whole.
TEST(RunningAppsNamed, WholeWordsOfNameOrExecutableOrTheWholeBundle) {
    FakeWorkspace ws;
    ws.apps = {
        app(1, "Zoom", "us.zoom.xos", "/opt/zoom/zoom"),
        app(2, "Écran Partagé", "org.example.ecran", "/usr/bin/ecran"),
        app(3, "zoom", std::nullopt, std::nullopt),
        app(4, "Zoom", "us.zoom.xos", "/opt/zoom/zoom", true),
        app(5, std::nullopt, std::nullopt, "/usr/lib/firefox/firefox-bin"),
        app(6, "Zoomer", "zoom.other", "/usr/bin/zoomer"),
        app(7, "firefox-esr", "Navigator", "/usr/lib/firefox-esr/firefox-esr"),
    };
    struct Case {
        const char * query;
        std::vector<int32_t> found;
    };
    const Case cases[] = {
        {"", {}},
        {"zoom", {1, 3}},
        {"ZOOM", {1, 3}},
        {"US.ZOOM.XOS", {1, 3}},  // the bundle of 1; it holds 3's name as a word
        {"firefox", {5, 7}},
        {"Navigator", {7}},
        {"firefox-esr", {7}},
        {"fire", {}},
        {"écran partagé", {2}},
        {"ÉCRAN PARTAGÉ", {2}},
        {"firefox-bin", {5}},
        {"usr/bin/ecran", {}},
        {"zoo", {}},
        {"Zoom ", {}},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(pids(RunningAppsNamed(ws, c.query)), c.found) << c.query;
    }
}

class AccessibilityTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(FakeAccessibility::liveElements(), 0) << "an element was not released"; }

    FakeNode & window(const std::string & name, std::optional<std::string> title) {
        FakeNode & w = ax.node(name);
        if (title) {
            w.attributes["AXTitle"] = {AXStatus::Success, AXString{*title}};
        }
        return w;
    }

    FakeAccessibility ax;
};

TEST_F(AccessibilityTest, FrontWindowFallsBackFromFocusedToMainToFirstListed) {
    FakeNode * focused = &window("focused", "F");
    FakeNode * main = &window("main", "M");
    FakeNode * first = &window("first", "W1");
    FakeNode * second = &window("second", "W2");
    const FakeAttribute failed{AXStatus::CannotComplete, {}};
    const FakeAttribute none{AXStatus::Success, std::monostate{}};
    const FakeAttribute notAnElement{AXStatus::Success, AXString{"x"}};
    struct Case {
        const char * name;
        FakeAttribute focusedWindow, mainWindow, windows;
        const FakeNode * expected;
    };
    const Case cases[] = {
        {"focused",
         {AXStatus::Success, focused},
         {AXStatus::Success, main},
         {AXStatus::Success, std::vector{first}},
         focused},
        {"main", failed, {AXStatus::Success, main}, {AXStatus::Success, std::vector{first}}, main},
        {"no focused value", none, {AXStatus::Success, main}, failed, main},
        {"first listed", failed, failed, {AXStatus::Success, std::vector{first, second}}, first},
        {"not elements", notAnElement, none, {AXStatus::Success, std::vector{second}}, second},
        {"no windows", failed, failed, {AXStatus::Success, std::vector<FakeNode *>{}}, nullptr},
        {"windows not an array", failed, failed, {AXStatus::Success, first}, nullptr},
        {"nothing", failed, failed, failed, nullptr},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        FakeNode & app = ax.node(std::string("app-") + c.name);
        app.attributes["AXFocusedWindow"] = c.focusedWindow;
        app.attributes["AXMainWindow"] = c.mainWindow;
        app.attributes["AXWindows"] = c.windows;
        ax.applications[1] = &app;
        AXElement element = ax.createApplication(1);
        AXElement front = AXCopyFrontWindow(ax, element);
        EXPECT_EQ(FakeAccessibility::nodeOf(front), c.expected);
    }
}

TEST_F(AccessibilityTest, ValueToStringKindsAndTheBufferCap) {
    FakeNode & n = ax.node("n");
    const std::string cap(kAXTextBufferBytes - 1, 'x');
    struct Case {
        const char * name;
        AXValue value;
        std::optional<std::string> text;
    };
    std::vector<Case> cases;
    cases.push_back({"string", AXString{"Hello, мир"}, "Hello, мир"});
    cases.push_back({"empty string", AXString{""}, ""});
    cases.push_back({"url", AXURL{"https://example.org/a?b"}, "https://example.org/a?b"});
    cases.push_back({"4095 bytes", AXString{cap}, cap});
    cases.push_back({"4096 bytes", AXString{cap + "x"}, std::nullopt});
    std::string endsInTwoBytes = cap.substr(1);
    endsInTwoBytes += "é";
    cases.push_back({"4096 bytes, a two-byte character last", AXString{endsInTwoBytes}, std::nullopt});
    cases.push_back({"not UTF-8", AXString{"\xC3("}, std::nullopt});
    cases.push_back({"absent", std::monostate{}, std::nullopt});
    cases.push_back({"boolean", true, std::nullopt});
    cases.push_back({"number", 0.5, std::nullopt});
    cases.push_back({"rectangle", AXRect{}, std::nullopt});
    cases.push_back({"other", AXOther{}, std::nullopt});
    cases.push_back({"element", ax.createApplication(-1), std::nullopt});
    n.attributes["AXChildren"] = {AXStatus::Success, std::vector<FakeNode *>{&n, &n}};
    ax.applications[9] = &n;
    {
        AXValue children;
        ASSERT_EQ(ax.copyAttributeValue(ax.createApplication(9), "AXChildren", children), AXStatus::Success);
        cases.push_back({"array of elements", std::move(children), std::nullopt});
    }
    for (Case & c : cases) {
        std::string out = "unchanged";
        EXPECT_EQ(AXValueToString(std::move(c.value), out), c.text.has_value()) << c.name;
        EXPECT_EQ(out, c.text.value_or("unchanged")) << c.name;
    }
    cases.clear();
}

TEST_F(AccessibilityTest, FrontWindowTitleTakesTheFirstApplicationWithATitle) {
    FakeWorkspace ws;
    ws.apps = {app(10, "Meet", std::nullopt, std::nullopt), app(11, "Meet", std::nullopt, std::nullopt),
               app(12, "Meet", std::nullopt, std::nullopt), app(13, "Meet", std::nullopt, std::nullopt)};
    // 10 has no element, 11 a window without a title, 12 a titled one; 13 is never asked.
    FakeNode & untitled = ax.node("app11");
    untitled.attributes["AXFocusedWindow"] = {AXStatus::Success, &window("w11", std::nullopt)};
    FakeNode & titled = ax.node("app12");
    titled.attributes["AXFocusedWindow"] = {AXStatus::Success, &window("w12", "Standup")};
    ax.applications = {{11, &untitled}, {12, &titled}, {13, &ax.node("app13")}};
    EXPECT_EQ(FrontWindowTitle(ws, ax, "meet"), "Standup");
    const std::vector<std::string> expected = {
        "trusted",
        "createApplication.10",
        "createApplication.11",
        "app11.timeout.350",
        "app11.copy.AXFocusedWindow",
        "w11.copy.AXTitle",
        "createApplication.12",
        "app12.timeout.350",
        "app12.copy.AXFocusedWindow",
        "w12.copy.AXTitle",
    };
    EXPECT_EQ(ax.calls, expected);
}

TEST_F(AccessibilityTest, WithoutTrustNoElementIsTouched) {
    FakeWorkspace ws;
    ws.apps = {app(10, "Meet", std::nullopt, std::nullopt)};
    ax.applications = {{10, &ax.node("app")}};
    ax.trusted = false;
    EXPECT_EQ(FrontWindowTitle(ws, ax, "Meet"), "");
    EXPECT_EQ(ax.calls, std::vector<std::string>{"trusted"});
}

TEST_F(AccessibilityTest, WindowTitlesSkipUntitledAndStopAt64) {
    FakeWorkspace ws;
    ws.apps = {app(20, "Many", std::nullopt, std::nullopt)};
    std::vector<FakeNode *> windows;
    // Windows 1, 5, 9, ... have an empty title, 3, 7, ... none; window 4's title is a URL.
    for (int i = 0; i < 150; i++) {
        std::optional<std::string> title;
        if (i % 4 == 1) {
            title = "";
        } else if (i % 4 != 3) {
            title = std::string("T").append(std::to_string(i));
        }
        FakeNode & w = window(std::string("w").append(std::to_string(i)), title);
        if (i == 4) {
            w.attributes["AXTitle"] = {AXStatus::Success, AXURL{"https://meet.example/x"}};
        }
        windows.push_back(&w);
    }
    FakeNode & many = ax.node("many");
    many.attributes["AXWindows"] = {AXStatus::Success, windows};
    ax.applications = {{20, &many}};
    std::vector<std::string> titles = {"already"};
    AppendWindowTitles(ws, ax, "many", titles);
    ASSERT_EQ(titles.size(), kWindowTitlesCap);
    const std::vector<std::string> first = {"already", "T0", "T2", "https://meet.example/x", "T6"};
    EXPECT_EQ(std::vector<std::string>(titles.begin(), titles.begin() + 5), first);
    EXPECT_EQ(titles.back(), "T124");
}

TEST(ActivateApp, TheFirstApplicationOfTheBundleIgnoringOthers) {
    FakeWorkspace ws;
    ws.apps = {app(1, "A", "org.a", std::nullopt), app(2, "B", "org.b", std::nullopt),
               app(3, "B2", "org.b", std::nullopt)};
    EXPECT_FALSE(ActivateApp(ws, "org.c"));
    EXPECT_FALSE(ActivateApp(ws, "ORG.B")) << "bundle identifiers match exactly";
    EXPECT_TRUE(ws.activations.empty());
    EXPECT_TRUE(ActivateApp(ws, "org.b"));
    ws.activateAnswer = false;
    EXPECT_FALSE(ActivateApp(ws, "org.b"));
    const std::vector<std::pair<int32_t, uint32_t>> expected = {{2, kActivateIgnoringOtherApps},
                                                                {2, kActivateIgnoringOtherApps}};
    EXPECT_EQ(ws.activations, expected);
}

TEST(CanAutomate, OnlyAGrantNeverAsking) {
    FakeAutomation automation;
    automation.answers = {{"granted", AutomationStatus::Granted},
                          {"refused", AutomationStatus::NotPermitted},
                          {"consent", AutomationStatus::WouldRequireConsent},
                          {"gone", AutomationStatus::TargetNotRunning}};
    EXPECT_TRUE(CanAutomate(automation, "granted"));
    for (const char * id : {"refused", "consent", "gone", "unknown"}) {
        EXPECT_FALSE(CanAutomate(automation, id)) << id;
    }
    EXPECT_EQ(automation.askedUser, std::vector<bool>(5, false));
}

}  // namespace
}  // namespace quillet
