#include <gtest/gtest.h>

#include "text.h"

using namespace holvarn;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, Validation) {
    struct Case {
        const char * text;
        bool valid;
    } cases[] = {{"plain", true},     {"caf\xC3\xA9", true},   {"\xF0\x9F\x98\x80", true},  {"\xC3", false},
                 {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xE0\x80\xAF", false}};
    for (const auto & c : cases) {
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.text;
    }
}

// Text read from X properties must come out as valid UTF-8, whatever the client wrote.
TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Zoom Meeting", "Zoom Meeting"},
        {"Daily \xE2\x80\x94 Zoom", "Daily \xE2\x80\x94 Zoom"},  // em dash
        {"\xF0\x9F\x8E\xA5 call", "\xF0\x9F\x8E\xA5 call"},      // four-byte sequence
        {"caf\xE9", "caf" + kFffd},                              // Latin-1 byte
        {"\xC0\xAF", kFffd + kFffd},                             // overlong '/'
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},                 // UTF-16 surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},     // above U+10FFFF
        {"ab\xE2\x80", "ab" + kFffd + kFffd},                    // cut short at the end
        {"\x80x", kFffd + "x"},                                  // stray continuation byte
        {std::string("title\0", 6), "title"},                    // trailing NUL
        {std::string("a\0b", 3), "ab"},
        {"", ""},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
    }
}

// Long text is read in pieces; sequences across the piece boundaries (every 64 KiB) read as they
// would in one piece.
TEST(Utf8, LongTextAcrossPieces) {
    const std::string euro = "\xE2\x82\xAC";
    for (size_t shift = 0; shift < 4; ++shift) {
        std::string valid(shift, 'x'), repaired(shift, 'x');
        while (valid.size() < 3 * 65536) {
            valid += euro;
            repaired += euro;
        }
        EXPECT_TRUE(isValidUtf8(valid)) << shift;
        EXPECT_EQ(validUtf8(valid), repaired) << shift;

        // Stray continuation bytes over the first boundary, one replacement each; a lead byte
        // before it whose sequence is cut by a letter after it.
        const std::string head(65536 - 2 - shift, 'y');
        const std::string bad = head + std::string(8, '\x80') + "end";
        EXPECT_FALSE(isValidUtf8(bad)) << shift;
        std::string want = head;
        for (int i = 0; i < 8; ++i) {
            want += kFffd;
        }
        EXPECT_EQ(validUtf8(bad), want + "end") << shift;
        const std::string cut = std::string(65535 - shift, 'y') + "\xE2" + "z";
        EXPECT_EQ(validUtf8(cut), std::string(65535 - shift, 'y') + kFffd + "z") << shift;
    }
}

// Typed text goes out as UTF-16 keys: one unit per BMP character, a surrogate pair above it, and one
// U+FFFD for each byte that begins no well-formed sequence.
TEST(Utf8, ToUtf16) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"", u""},
        {"Zoom", u"Zoom"},
        {"caf\xC3\xA9 \xE2\x80\x94", u"caf\u00E9 \u2014"},
        {"\xF0\x9F\x8E\xA5", u"\U0001F3A5"},
        {"caf\xE9", u"caf\uFFFD"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"},
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"ab\xE2\x80", u"ab\uFFFD\uFFFD"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // kept, unlike validUtf8
    };
    for (const auto & c : cases) {
        EXPECT_EQ(utf8ToUtf16(c.in), c.out) << c.in;
    }
}

TEST(Latin1, ConvertedToUtf8) {
    EXPECT_EQ(latin1ToUtf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(latin1ToUtf8("\xFF"), "\xC3\xBF");
    EXPECT_EQ(latin1ToUtf8("plain"), "plain");
}

TEST(Lowercased, FullMapping) {
    EXPECT_EQ(lowercased("ZOOM"), "zoom");
    EXPECT_EQ(lowercased("ÄÖÜ"), "äöü");
    // U+0130 lowercases to i followed by a combining dot in the full mapping.
    EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");
}

}  // namespace
