/*
 * Checks, repairs and converts text between encodings, and does Unicode-aware lowercasing,
 * trimming and cutting. Validation, repair and the UTF-16 conversion share walkUtf8, which reports
 * each well-formed sequence or bad byte to a callback, so they agree on what counts as invalid.
 * The remaining Unicode operations convert to an ICU string, work on its UTF-16 indexes and
 * convert back.
 */
#include "text.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace holvarn {

namespace {

// ICU indexes with 32 bits, so long text is walked in pieces of about this size.
constexpr size_t kPiece = size_t(1) << 16;

// Where a piece may end at or before `limit`: no well-formed sequence spans a byte that is not a
// trail byte, nor one preceded by three trail bytes (a sequence has at most three).
size_t pieceEnd(const uint8_t * s, size_t begin, size_t limit) {
    // s[limit] must be readable, so the caller needs more than limit bytes. If a three-byte E2 82
    // AC starts at limit - 1, s[limit] is the trail byte 82, end steps back once onto E2, and the
    // whole sequence falls into the next piece.
    size_t end = limit;
    while (end - begin > 3 && U8_IS_TRAIL(s[end]) &&
           !(U8_IS_TRAIL(s[end - 1]) && U8_IS_TRAIL(s[end - 2]) && U8_IS_TRAIL(s[end - 3]))) {
        --end;
    }
    return end;
}

// Calls visit(offset, length, codePoint) for each well-formed sequence in order, and with a negative
// code point and length 1 for each byte that begins none; returns early when visit returns false.
template <class Visit>
void walkUtf8(std::string_view text, Visit visit) {
    const auto * s = reinterpret_cast<const uint8_t *>(text.data());
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.size() - begin > kPiece ? pieceEnd(s, begin, begin + kPiece) : text.size();
        const int32_t n = int32_t(end - begin);
        int32_t i = 0;
        while (i < n) {
            const int32_t start = i;
            UChar32 c;
            U8_NEXT(s + begin, i, n, c);
            // U8_NEXT may pass several bytes of a broken sequence in one step. Going back to start
            // + 1 reports them singly, so a text ending in E2 80 gives two bad bytes, not one.
            if (c < 0) {
                i = start + 1;
            }
            if (!visit(begin + size_t(start), size_t(i - start), c)) {
                return;
            }
        }
        begin = end;
    }
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    bool valid = true;
    walkUtf8(text, [&](size_t, size_t, UChar32 c) {
        // Returning false stops the walk at the first bad byte.
        valid = c >= 0;
        return valid;
    });
    return valid;
}

std::string validUtf8(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    walkUtf8(text, [&](size_t at, size_t length, UChar32 c) {
        if (c < 0) {
            out += kReplacement;
        } else if (c != 0) {
            out += text.substr(at, length);
        }
        return true;
    });
    return out;
}

std::string latin1ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        char bytes[U8_MAX_LENGTH];
        int32_t n = 0;
        // A Latin-1 byte's value is its code point, so E9 becomes C3 A9. The unsigned cast matters
        // where char is signed, as E9 would otherwise be negative.
        U8_APPEND_UNSAFE(bytes, n, static_cast<unsigned char>(ch));
        out.append(bytes, size_t(n));
    }
    return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    walkUtf8(text, [&](size_t, size_t, UChar32 c) {
        const UChar32 unit = c < 0 ? 0xFFFD : c;
        // Code points past the BMP need a surrogate pair: U+1F3A5 becomes D83C DFA5.
        if (unit >= 0x10000) {
            out.push_back(char16_t(U16_LEAD(unit)));
            out.push_back(char16_t(U16_TRAIL(unit)));
        } else {
            out.push_back(char16_t(unit));
        }
        return true;
    });
    return out;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string trimmedWhitespace(const std::string & text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    int32_t begin = 0, end = s.length();
    // Steps by whole code points, so a surrogate pair is never split. For text that is all white
    // space begin reaches end, the second loop does not run and the result is empty.
    while (begin < end && u_isUWhiteSpace(s.char32At(begin))) {
        begin = s.moveIndex32(begin, 1);
    }
    while (end > begin) {
        const int32_t prev = s.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(s.char32At(prev))) {
            break;
        }
        end = prev;
    }
    std::string out;
    s.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

std::string firstCharacters(const std::string & text, int32_t count) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    int32_t cut = s.length();
    if (U_SUCCESS(status) && it) {
        it->setText(s);
        int32_t pos = it->first();
        // Each next() moves to the following cluster boundary, so e plus a combining accent counts
        // once. DONE means the text has fewer than count characters, and cut then stays at the
        // full length. A count of 0 leaves pos at the start and gives an empty text.
        for (int32_t n = 0; n < count && pos != icu::BreakIterator::DONE; ++n) {
            pos = it->next();
        }
        if (pos != icu::BreakIterator::DONE) {
            cut = pos;
        }
    } else {
        // Without a break iterator, count is applied to UTF-16 units instead of clusters.
        cut = std::min(cut, count);
    }
    std::string out;
    s.tempSubString(0, cut).toUTF8String(out);
    return out;
}

}  // namespace holvarn
