// The wlroots backend's pure parts: reading sway's tree, and pairing the foreign-toplevel list with
// sway's views into the window list.

#include <gtest/gtest.h>

#include "wayland/sway_ipc.h"
#include "wayland/wayland_windows.h"

using namespace holvarn;
using namespace holvarn::wayland;

namespace {

// Views are expected in the order the tree is walked, with a workspace's tiled nodes before its
// floating ones. The scratchpad's hidden view is kept and marked not visible, not left out.
TEST(SwayTree, ViewsInStackingOrderWithTheirContentArea) {
    // A tiled view and two floating ones on the output, one view hidden in the scratchpad.
    const char * tree = R"({"id":1,"type":"root","nodes":[
      {"id":2,"type":"output","name":"__i3","nodes":[{"id":3,"type":"workspace","name":"__i3_scratch",
        "floating_nodes":[{"id":9,"type":"floating_con","pid":44,"app_id":"zoom.us","name":"Hidden",
          "visible":false,"focused":false,"rect":{"x":0,"y":0,"width":300,"height":200},
          "window_rect":{"x":0,"y":0,"width":300,"height":200}}]}]},
      {"id":4,"type":"output","name":"HEADLESS-1","nodes":[{"id":5,"type":"workspace","name":"1",
        "nodes":[{"id":6,"type":"con","pid":40,"app_id":"firefox","name":"Web","visible":true,"focused":false,
          "rect":{"x":0,"y":25,"width":1920,"height":1175},"window_rect":{"x":2,"y":0,"width":1916,"height":1173}}],
        "floating_nodes":[
          {"id":8,"type":"floating_con","pid":41,"app_id":"zoom.us","name":"Meeting","visible":true,"focused":false,
           "rect":{"x":710,"y":450,"width":500,"height":300},"window_rect":{"x":0,"y":0,"width":500,"height":300}},
          {"id":7,"type":"floating_con","pid":41,"app_id":null,"name":"Chat","visible":true,"focused":true,
           "rect":{"x":10,"y":20,"width":400,"height":300},"window_rect":{"x":0,"y":0,"width":400,"height":300}}]}]}]})";
    auto views = parseSwayTree(tree);
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 4u);
    // The content area is the corner of rect moved by the offset of window_rect, with the size of
    // window_rect: for "Web", x = 0 + 2, y = 25 + 0, 1916 x 1173. A null app_id reads as an empty
    // string.
    struct Want {
        uint32_t id;
        const char * appId;
        const char * title;
        Rect content;
        bool visible, focused;
    } want[] = {
        {9, "zoom.us", "Hidden", {0, 0, 300, 200}, false, false},
        {6, "firefox", "Web", {2, 25, 1916, 1173}, true, false},
        {8, "zoom.us", "Meeting", {710, 450, 500, 300}, true, false},
        {7, "", "Chat", {10, 20, 400, 300}, true, true},
    };
    // The size was asserted above, so i stays within want.
    for (size_t i = 0; i < views->size(); ++i) {
        const SwayView & v = (*views)[i];
        SCOPED_TRACE(want[i].title);
        EXPECT_EQ(v.id, want[i].id);
        EXPECT_EQ(v.appId, want[i].appId);
        EXPECT_EQ(v.title, want[i].title);
        // Comparing the four numbers as one vector shows the whole rectangle when any of them
        // differs.
        EXPECT_EQ(
            (std::vector<double>{v.content.x, v.content.y, v.content.width, v.content.height}),
            (std::vector<double>{want[i].content.x, want[i].content.y, want[i].content.width, want[i].content.height}));
        EXPECT_EQ(v.visible, want[i].visible);
        EXPECT_EQ(v.focused, want[i].focused);
    }
}

// Valid JSON is not enough: an array, an object of another type and one without a type are
// refused, as are empty, malformed and cut off input.
TEST(SwayTree, WhatIsNotSwaysTreeIsRefused) {
    for (const char * bad : {"", "not json", "[]", "{\"type\":\"con\"}", "{\"nodes\":[]}", "{\"type\":\"root\""}) {
        EXPECT_FALSE(parseSwayTree(bad)) << bad;
    }
    // A tree nested far deeper than any real one is read without overflowing the stack.
    std::string deep = "{\"type\":\"root\",\"nodes\":[";
    // Each of the 5000 levels opens an object and an array, and the second loop closes them in
    // turn. The nodes carry no type, so only the success of the parse is checked.
    for (int i = 0; i < 5000; ++i) {
        deep += "{\"nodes\":[";
    }
    for (int i = 0; i < 5000; ++i) {
        deep += "]}";
    }
    deep += "]}";
    EXPECT_TRUE(parseSwayTree(deep));
}

// One 1920x1200 output at the origin, and toplevels that all sit on it. Both lists hold
// unique_ptr, so the references add returns stay valid while the vectors grow.
struct Fixture {
    // Only the address is used: it gives the output a distinct, non-null proxy that each
    // toplevel's outputs can name.
    int outputTag = 0;
    std::vector<std::unique_ptr<Output>> outputs;
    std::vector<std::unique_ptr<Toplevel>> toplevels;

    Fixture() {
        auto o = std::make_unique<Output>();
        o->proxy = reinterpret_cast<wl_output *>(&outputTag);  // never dereferenced here
        o->logical = Rect{0, 0, 1920, 1200};
        outputs.push_back(std::move(o));
    }

    // The order is the count of toplevels so far, so it records creation order from 0. Tests set
    // state such as maximized or closed through the returned reference.
    Toplevel & add(const char * appId, const char * title) {
        auto t = std::make_unique<Toplevel>();
        t->order = toplevels.size();
        t->appId = appId;
        t->title = title;
        t->outputs.push_back(outputs.front()->proxy);
        toplevels.push_back(std::move(t));
        return *toplevels.back();
    }
};

SwayView view(uint32_t id, const char * appId, const char * title, Rect content, bool visible = true) {
    SwayView v;
    v.id = id;
    v.appId = appId;
    v.title = title;
    v.content = content;
    v.visible = visible;
    return v;
}

// Toplevels and views share no id, so they are matched by app id and title, and equal pairs by
// age: the first "Meeting" gets the lower container id 10, the second 12, although the views name
// 12 first. Five toplevels are added and four are listed, as the closed one is left out.
TEST(WaylandWindows, PairedWithSwaysViewsInCreationOrderAndListedTopmostFirst) {
    Fixture f;
    f.add("zoom.us", "Meeting");
    f.add("zoom.us", "Meeting");
    Toplevel & web = f.add("firefox", "Web");
    web.maximized = true;
    f.add("zoom.us", "Gone").closed = true;
    Toplevel & hidden = f.add("zoom.us", "Notes");
    hidden.minimized = true;
    // Stacking order bottom first: the older "Meeting" (container 10) is on top of the newer (12).
    std::vector<SwayView> views = {view(12, "zoom.us", "Meeting", {100, 100, 400, 300}),
                                   view(10, "zoom.us", "Meeting", {700, 400, 900, 600}),
                                   view(15, "zoom.us", "Notes", {0, 0, 300, 200})};

    auto list = listWindows(f.toplevels, f.outputs, views);
    ASSERT_EQ(list.size(), 4u);
    // The views run bottom to top and the list the other way round, so the last view, 15, comes
    // first, then 10 and 12. The toplevel without a view follows them.
    EXPECT_EQ(list[0].window.windowID, 15u);
    EXPECT_FALSE(list[0].window.isOnScreen);  // minimised, even where sway still shows it
    EXPECT_EQ(list[1].window.windowID, 10u);
    EXPECT_EQ(list[1].toplevel, f.toplevels[0].get());
    EXPECT_EQ(list[1].window.frame.width, 900);
    EXPECT_TRUE(list[1].window.isOnScreen);
    ASSERT_TRUE(list[1].window.owningApplication);
    EXPECT_EQ(list[1].window.owningApplication->applicationName, "zoom.us");
    EXPECT_EQ(list[1].window.owningApplication->bundleIdentifier, "zoom.us");
    EXPECT_EQ(list[2].window.windowID, 12u);
    EXPECT_EQ(list[2].toplevel, f.toplevels[1].get());
    EXPECT_EQ(list[2].output, f.outputs.front().get());
    // The output starts at 0,0, so the position on it equals the view's own x of 100.
    EXPECT_EQ(list[2].onOutput.x, 100);

    // No view for it: its own id, and as a maximised window its output's area.
    EXPECT_EQ(list[3].toplevel, &web);
    // The top bit marks an id that was not taken from a view, which keeps it apart from container
    // ids such as 10 or 12.
    EXPECT_NE(list[3].window.windowID & 0x80000000u, 0u);
    EXPECT_EQ(list[3].window.frame.width, 1920);
    EXPECT_TRUE(list[3].window.isOnScreen);
}

// With no views to give positions, a fullscreen window takes its output's area and a plain one
// gets an empty frame and no output, yet all three toplevels are still listed.
TEST(WaylandWindows, WithoutSwayOnlyMaximisedWindowsHaveAPlace) {
    Fixture f;
    Toplevel & plain = f.add("zoom.us", "Meeting");
    Toplevel & full = f.add("zoom.us", "Meeting");
    full.fullscreen = true;
    full.activated = true;
    // The newest toplevel has no app id, so it is listed without an owning application.
    f.add("", "");

    auto list = listWindows(f.toplevels, f.outputs, std::nullopt);
    ASSERT_EQ(list.size(), 3u);
    // The active window first, then the newest.
    EXPECT_EQ(list[0].toplevel, &full);
    EXPECT_EQ(list[0].window.frame.height, 1200);
    EXPECT_EQ(list[0].output, f.outputs.front().get());
    EXPECT_EQ(list[1].toplevel->appId, "");
    EXPECT_FALSE(list[1].window.owningApplication);
    EXPECT_EQ(list[2].toplevel, &plain);
    EXPECT_EQ(list[2].window.frame.width, 0);  // no place known: too small for any rule
    EXPECT_EQ(list[2].output, nullptr);
    // Two windows of the same app id and title keep ids of their own, and the same ids next time.
    EXPECT_NE(list[0].window.windowID, list[2].window.windowID);
    // Listing the unchanged fixture again must give the same ids, so that a window chosen from one
    // listing can be found in the next.
    auto again = listWindows(f.toplevels, f.outputs, std::nullopt);
    EXPECT_EQ(again[0].window.windowID, list[0].window.windowID);
    EXPECT_EQ(again[2].window.windowID, list[2].window.windowID);
}

}  // namespace
