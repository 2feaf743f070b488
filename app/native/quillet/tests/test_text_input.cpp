// How text insertion turns into key events.
#include <gtest/gtest.h>

#include "fakes.h"
#include "text_input.h"

namespace quillet {
namespace {

using fake::RecordingKeyPoster;

std::u16string units(size_t n, char16_t u = u'a') {
    return std::u16string(n, u);
}

TEST(TypeText, ChunksOf128UnitsWithoutSplittingAPair) {
    const std::u16string pair = u"\U0001F600";
    struct Case {
        const char * name;
        std::u16string text;
        std::vector<size_t> chunks;
    };
    const Case cases[] = {
        {"empty", u"", {}},
        {"one unit", u"x", {1}},
        {"exactly one chunk", units(128), {128}},
        {"one unit more", units(129), {128, 1}},
        {"300 units", units(300), {128, 128, 44}},
        {"a pair across the boundary", units(127) + pair + u"b", {127, 3}},
        {"a pair ending the chunk", units(126) + pair + u"b", {128, 1}},
        {"a pair ending the text", units(127) + pair, {127, 2}},
        {"pairs count two units", std::u16string(u"\U0001F600\U0001F600") + units(125), {128, 1}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        RecordingKeyPoster keys;
        EXPECT_TRUE(TypeText(keys, c.text));
        ASSERT_EQ(keys.posted.size(), 2 * c.chunks.size());
        std::u16string joined;
        for (size_t i = 0; i < c.chunks.size(); i++) {
            const KeyEvent & down = keys.posted[2 * i];
            const KeyEvent & up = keys.posted[2 * i + 1];
            EXPECT_TRUE(down.down);
            EXPECT_FALSE(up.down);
            EXPECT_EQ(down.virtualKey, kVirtualKeyA);
            EXPECT_FALSE(down.flags.has_value()) << "flags stay as created";
            EXPECT_EQ(down.text.size(), c.chunks[i]);
            EXPECT_EQ(up.text, down.text);
            joined += down.text;
        }
        EXPECT_EQ(joined, c.text);
    }
}

TEST(TypeText, Utf8ArrivesAsUtf16) {
    RecordingKeyPoster keys;
    TypeText(keys, u"Жж😀");
    ASSERT_EQ(keys.posted.size(), 2u);
    EXPECT_EQ(keys.posted[0].text, u"Жж\U0001F600");
}

TEST(TypeText, AnEventThatCannotBePostedMakesItFalse) {
    for (bool failDown : {true, false}) {
        RecordingKeyPoster keys;
        keys.failDown = failDown;
        EXPECT_FALSE(TypeText(keys, units(200)));
        EXPECT_EQ(keys.posted.size(), 2u) << "the other events are still posted";
    }
}

TEST(PostKeyCode, PasteAndCopyPressThenReleaseWithTheShortcutModifier) {
    for (auto [post, key] : {std::pair{&PostPaste, kVirtualKeyV}, std::pair{&PostCopy, kVirtualKeyC}}) {
        RecordingKeyPoster keys;
        post(keys);
        ASSERT_EQ(keys.posted.size(), 2u);
        EXPECT_TRUE(keys.posted[0].down);
        EXPECT_FALSE(keys.posted[1].down);
        for (const KeyEvent & e : keys.posted) {
            EXPECT_EQ(e.virtualKey, key);
            EXPECT_EQ(e.flags, keys.shortcutModifier());
            EXPECT_TRUE(e.text.empty());
        }
    }
}

TEST(PostKeyCode, AnEventThatCannotBeMadeIsSkippedAndTheOtherPosted) {
    for (bool failDown : {true, false}) {
        RecordingKeyPoster keys;
        keys.failDown = failDown;
        PostKeyCode(keys, kVirtualKeyV, kEventFlagControl);
        ASSERT_EQ(keys.posted.size(), 1u);
        EXPECT_EQ(keys.posted[0].down, !failDown);
    }
}

}  // namespace
}  // namespace quillet
