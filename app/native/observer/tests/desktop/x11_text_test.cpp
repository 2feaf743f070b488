// Text read from X properties must come out as valid UTF-8, whatever the client wrote.

#include <gtest/gtest.h>

#include "x11_connection.h"

using holvarn::x11::latin1ToUtf8;
using holvarn::x11::validUtf8;

namespace {

TEST(X11Text, InvalidUtf8BecomesReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Zoom Meeting", "Zoom Meeting"},
        {"Daily \xE2\x80\x94 Zoom", "Daily \xE2\x80\x94 Zoom"},  // em dash
        {"\xF0\x9F\x8E\xA5 call", "\xF0\x9F\x8E\xA5 call"},      // four-byte sequence
        {"caf\xE9", "caf" + fffd},                               // Latin-1 byte
        {"\xC0\xAF", fffd + fffd},                               // overlong '/'
        {"\xED\xA0\x80", fffd + fffd + fffd},                    // UTF-16 surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},         // above U+10FFFF
        {"ab\xE2\x80", "ab" + fffd + fffd},                      // cut short at the end
        {"\x80x", fffd + "x"},                                   // stray continuation byte
        {std::string("title\0", 6), "title"},                    // trailing NUL
        {std::string("a\0b", 3), "ab"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.out) << c.in;
}

TEST(X11Text, Latin1IsConvertedToUtf8) {
    EXPECT_EQ(latin1ToUtf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(latin1ToUtf8("\xFF"), "\xC3\xBF");
    EXPECT_EQ(latin1ToUtf8("plain"), "plain");
}

}  // namespace
