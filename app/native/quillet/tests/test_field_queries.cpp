// The focused field, the selection and the browser address over scripted accessibility trees.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes.h"
#include "field_queries.h"

namespace quillet {
namespace {

using fake::FakeAccessibility;
using fake::FakeAttribute;
using fake::FakeNode;
using fake::FakeSettable;
using fake::FakeWorkspace;

constexpr int32_t kFrontPid = 40;

FakeAttribute ok(fake::FakeValue v) {
    return {AXStatus::Success, std::move(v)};
}
const FakeAttribute kFailed{AXStatus::CannotComplete, {}};

class FieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        ws.apps = {RunningApplication{kFrontPid, "Editor", "org.editor", "/usr/bin/editor", false, {}, {}}};
        ws.frontmost = 0;
        ax.applications[kFrontPid] = &ax.node("app");
    }
    void TearDown() override { EXPECT_EQ(FakeAccessibility::liveElements(), 0) << "an element was not released"; }

    bool called(const std::string & call) const {
        return std::find(ax.calls.begin(), ax.calls.end(), call) != ax.calls.end();
    }

    FakeWorkspace ws;
    FakeAccessibility ax;
};

TEST_F(FieldTest, FocusedFieldKinds) {
    struct Case {
        const char * name;
        std::optional<FakeAttribute> focused;  // the application's AXFocusedUIElement; none: unsupported
        std::optional<FakeSettable> settable;  // the focused element's AXValue; none: unsupported
        std::optional<FakeAttribute> role;
        const char * expected;
    };
    FakeNode * field = &ax.node("field");
    const Case cases[] = {
        {"settable value, any role", ok(field), FakeSettable{AXStatus::Success, true}, ok(AXString{"AXButton"}),
         "text"},
        {"settable value, no role", ok(field), FakeSettable{AXStatus::Success, true}, kFailed, "text"},
        {"button", ok(field), FakeSettable{AXStatus::Success, false}, ok(AXString{"AXButton"}), "nonText"},
        {"secure text field", ok(field), FakeSettable{AXStatus::Success, false}, ok(AXString{"AXSecureTextField"}),
         "text"},
        {"text field", ok(field), std::nullopt, ok(AXString{"AXTextField"}), "text"},
        {"text area", ok(field), std::nullopt, ok(AXString{"AXTextArea"}), "text"},
        {"combo box", ok(field), std::nullopt, ok(AXString{"AXComboBox"}), "text"},
        {"search field", ok(field), std::nullopt, ok(AXString{"AXSearchField"}), "text"},
        {"role in other letter case", ok(field), std::nullopt, ok(AXString{"axtextfield"}), "nonText"},
        {"settable question fails", ok(field), FakeSettable{AXStatus::CannotComplete, true}, ok(AXString{"AXCell"}),
         "nonText"},
        {"role copy fails", ok(field), std::nullopt, kFailed, "unknown"},
        {"role not a string", ok(field), std::nullopt, ok(3.0), "unknown"},
        {"role absent", ok(field), std::nullopt, std::nullopt, "unknown"},
        {"focus copy fails", kFailed, std::nullopt, std::nullopt, "noFocus"},
        {"focus gives nothing", ok(std::monostate{}), std::nullopt, std::nullopt, "noFocus"},
        {"focus not an element", ok(AXString{"x"}), std::nullopt, std::nullopt, "noFocus"},
        {"focus unsupported", std::nullopt, std::nullopt, std::nullopt, "noFocus"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        FakeNode & app = ax.node("app");
        app.attributes.clear();
        if (c.focused) {
            app.attributes["AXFocusedUIElement"] = *c.focused;
        }
        field->settable.clear();
        if (c.settable) {
            field->settable["AXValue"] = *c.settable;
        }
        field->attributes.clear();
        if (c.role) {
            field->attributes["AXRole"] = *c.role;
        }
        EXPECT_EQ(FocusedField(ws, ax), c.expected);
        EXPECT_EQ(FakeAccessibility::liveElements(), 0);
    }
}

TEST_F(FieldTest, FocusedFieldWithoutAFrontApplication) {
    ax.node("app").attributes["AXFocusedUIElement"] = ok(&ax.node("field"));
    ax.node("field").settable["AXValue"] = {AXStatus::Success, true};
    EXPECT_EQ(FocusedField(ws, ax), "text");
    EXPECT_TRUE(called("app.timeout.350"));
    ax.trusted = false;
    EXPECT_EQ(FocusedField(ws, ax), "text") << "focusedField does not ask for the permission";
    EXPECT_FALSE(called("trusted"));
    ws.apps[0].processIdentifier = 0;
    EXPECT_EQ(FocusedField(ws, ax), "unknown");
    ws.apps[0].processIdentifier = 41;
    EXPECT_EQ(FocusedField(ws, ax), "unknown") << "no application element";
    ws.frontmost = -1;
    EXPECT_EQ(FocusedField(ws, ax), "unknown");
}

TEST_F(FieldTest, SelectedTextValues) {
    FakeNode & field = ax.node("field");
    ax.node("app").attributes["AXFocusedUIElement"] = ok(&field);
    const std::string longText(100000, 's');
    struct Case {
        const char * name;
        std::optional<FakeAttribute> selection;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"a selection", ok(AXString{"selected words"}), "selected words"},
        {"an empty selection", ok(AXString{""}), ""},
        {"no length limit", ok(AXString{longText}), longText},
        {"not UTF-8", ok(AXString{"\xFF\xFE"}), ""},
        {"no selection attribute", std::nullopt, std::nullopt},
        {"copy fails", kFailed, std::nullopt},
        {"an address is no string", ok(AXURL{"https://example.org"}), std::nullopt},
        {"a number", ok(1.0), std::nullopt},
        {"nothing", ok(std::monostate{}), std::nullopt},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        field.attributes.clear();
        if (c.selection) {
            field.attributes["AXSelectedText"] = *c.selection;
        }
        ax.calls.clear();
        EXPECT_EQ(SelectedText(ws, ax), c.expected);
        EXPECT_TRUE(called("field.timeout.350")) << "the focused element gets the messaging timeout too";
    }
}

TEST_F(FieldTest, SelectedTextNeedsTrustAFrontApplicationAndFocus) {
    FakeNode & field = ax.node("field");
    field.attributes["AXSelectedText"] = ok(AXString{"x"});
    ax.node("app").attributes["AXFocusedUIElement"] = kFailed;
    EXPECT_EQ(SelectedText(ws, ax), std::nullopt) << "no focused element";
    ax.node("app").attributes["AXFocusedUIElement"] = ok(&field);
    ws.frontmost = -1;
    EXPECT_EQ(SelectedText(ws, ax), std::nullopt) << "no front application";
    ws.frontmost = 0;
    ax.trusted = false;
    ax.calls.clear();
    EXPECT_EQ(SelectedText(ws, ax), std::nullopt);
    EXPECT_EQ(ax.calls, std::vector<std::string>{"trusted"});
}

TEST(AddressLike, TheFallbackRule) {
    std::string dotted2047(2046, 'a');
    dotted2047 += '.';
    struct Case {
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"example.com", true},
        {"meet.example.org/abc-defg-hij?pli=1", true},
        {".", true},
        {dotted2047, true},
        {dotted2047 + "a", false},
        {"", false},
        {"example com.org", false},
        {"localhost", false},
        {"tab\tseparated.org", true},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(IsAddressLike(c.text), c.expected) << c.text.size() << " " << c.text.substr(0, 40);
    }
}

class BrowserTest : public FieldTest {
protected:
    void SetUp() override {
        ws.apps = {
            RunningApplication{50, "Browser", "org.browser", "/usr/bin/browser", false, {}, {}},
            RunningApplication{51, "Other", "org.other", "/usr/bin/other", false, {}, {}},
        };
        ax.applications = {{50, &ax.node("browser")}, {51, &ax.node("other")}};
        ax.node("browser").attributes["AXFocusedWindow"] = ok(&ax.node("window"));
        ax.node("other").attributes["AXFocusedWindow"] = ok(&ax.node("otherWindow"));
        ax.node("otherWindow").attributes["AXChildren"] = ok(std::vector{&web("otherWeb", "https://other.example/")});
    }

    FakeNode & node(const std::string & name, const std::string & role, std::vector<FakeNode *> children = {}) {
        FakeNode & n = ax.node(name);
        n.attributes["AXRole"] = ok(AXString{role});
        if (!children.empty()) {
            n.attributes["AXChildren"] = ok(std::move(children));
        }
        return n;
    }
    FakeNode & web(const std::string & name, const std::string & url, std::vector<FakeNode *> children = {}) {
        FakeNode & n = node(name, "AXWebArea", std::move(children));
        n.attributes["AXURL"] = ok(AXURL{url});
        return n;
    }
    FakeNode & field(const std::string & name, const std::string & text) {
        FakeNode & n = node(name, "AXTextField");
        n.attributes["AXValue"] = ok(AXString{text});
        return n;
    }
    void windowChildren(std::vector<FakeNode *> children) {
        ax.node("window").attributes["AXChildren"] = ok(std::move(children));
    }
    std::string url(std::string_view name = "browser", std::string_view bundle = "", std::string_view kind = "") {
        return BrowserUrl(ws, ax, name, bundle, kind);
    }
};

TEST_F(BrowserTest, TheWebAreaAddressWinsOverAnEarlierTextField) {
    windowChildren(
        {&field("bar", "example.com"), &node("group", "AXGroup", {&web("page", "https://meet.example/abc")})});
    EXPECT_EQ(url(), "https://meet.example/abc");
}

TEST_F(BrowserTest, AnEmptyWebAreaStopsNothingButIsNeverEntered) {
    FakeNode & inner = web("inner", "https://inside.example/");
    windowChildren(
        {&web("empty", "", {&inner}), &node("group", "AXGroup", {&web("second", "https://second.example/")})});
    EXPECT_EQ(url(), "https://second.example/");
    EXPECT_FALSE(called("empty.copy.AXChildren"));
    EXPECT_FALSE(called("inner.copy.AXRole"));
}

TEST_F(BrowserTest, TheFirstQualifyingTextFieldIsTheFallback) {
    windowChildren({&field("spaced", "has space.com"), &field("plain", "nodot"), &node("button", "AXButton"),
                    &field("host", "meet.example.com"), &field("later", "later.example.com")});
    EXPECT_EQ(url(), "meet.example.com");
    EXPECT_FALSE(called("later.copy.AXValue")) << "once there is a fallback no other field is read";
    EXPECT_FALSE(called("button.copy.AXValue"));
}

TEST_F(BrowserTest, TextFieldFallbackCases) {
    struct Case {
        const char * name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"dotted host", "example.com", "example.com"},
        {"a space", "example .com", ""},
        {"no full stop", "example", ""},
        {"2048 bytes", std::string(2047, 'a') + ".", ""},
        {"empty", "", ""},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        windowChildren({&field("only", c.text)});
        EXPECT_EQ(url(), c.expected);
    }
    // A text area or a secure field never qualifies, whatever it holds.
    windowChildren({&node("area", "AXTextArea"), &node("secure", "AXSecureTextField")});
    ax.node("area").attributes["AXValue"] = ok(AXString{"example.com"});
    ax.node("secure").attributes["AXValue"] = ok(AXString{"example.com"});
    EXPECT_EQ(url(), "");
}

TEST_F(BrowserTest, TheBundleIdentifierFirstThenTheName) {
    EXPECT_EQ(url("browser", "org.other"), "https://other.example/");
    EXPECT_EQ(url("other", "org.nobody"), "https://other.example/") << "no such bundle: the name";
    EXPECT_EQ(url("OTHER"), "https://other.example/");
    EXPECT_EQ(url("nobody", "org.nobody"), "");
    EXPECT_EQ(url("nobody"), "");
}

TEST_F(BrowserTest, ChromiumKindSwitchesManualAccessibilityExactly) {
    windowChildren({&web("page", "https://a.example/")});
    for (const char * kind : {"Chromium", "chromium ", "", "firefox"}) {
        ax.calls.clear();
        EXPECT_EQ(url("browser", "", kind), "https://a.example/");
        EXPECT_FALSE(called("browser.set.AXManualAccessibility=true")) << kind;
    }
    ax.calls.clear();
    EXPECT_EQ(url("browser", "", "chromium"), "https://a.example/");
    const std::vector<std::string> start = {"trusted", "createApplication.50", "browser.timeout.350",
                                            "browser.set.AXManualAccessibility=true", "browser.copy.AXFocusedWindow"};
    EXPECT_EQ(std::vector<std::string>(ax.calls.begin(), ax.calls.begin() + 5), start);
}

TEST_F(BrowserTest, NeutralResults) {
    windowChildren({&web("page", "https://a.example/")});
    ax.trusted = false;
    EXPECT_EQ(url(), "");
    ax.trusted = true;
    ax.node("browser").attributes.clear();
    EXPECT_EQ(url(), "") << "no front window";
    ax.applications.erase(50);
    EXPECT_EQ(url(), "") << "no application element";
}

TEST_F(BrowserTest, DepthLimit) {
    // A chain of groups: the element at depth 14 is examined, its children are not.
    for (int deepest : {14, 15}) {
        SCOPED_TRACE(deepest);
        std::vector<FakeNode *> chain;
        for (int depth = 1; depth < deepest; depth++) {
            chain.push_back(&node(std::string("g").append(std::to_string(depth)), "AXGroup"));
        }
        FakeNode & last = web(std::string("deep").append(std::to_string(deepest)), "https://deep.example/");
        for (size_t i = 0; i + 1 < chain.size(); i++) {
            chain[i]->attributes["AXChildren"] = ok(std::vector{chain[i + 1]});
        }
        chain.back()->attributes["AXChildren"] = ok(std::vector{&last});
        windowChildren({chain.front()});
        EXPECT_EQ(url(), deepest == 14 ? "https://deep.example/" : "");
    }
}

TEST_F(BrowserTest, ElementLimit) {
    // The window and 898 empty groups are examined before the web area at position 900 (the
    // 900th element taken); one more group puts it out of reach.
    for (int groups : {898, 899}) {
        SCOPED_TRACE(groups);
        std::vector<FakeNode *> children;
        for (int i = 0; i < groups; i++) {
            children.push_back(&node(std::string("e").append(std::to_string(i)), "AXGroup"));
        }
        children.push_back(&web("last", "https://last.example/"));
        windowChildren(children);
        EXPECT_EQ(url(), groups == 898 ? "https://last.example/" : "");
    }
}

}  // namespace
}  // namespace quillet
