#include "text_input.h"

namespace quillet {

namespace {

bool IsHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

void PostKeyCode(KeyPoster & keys, uint16_t keyCode, uint64_t flags) {
    keys.post(KeyEvent{keyCode, true, flags, {}});
    keys.post(KeyEvent{keyCode, false, flags, {}});
}

void PostPaste(KeyPoster & keys) {
    PostKeyCode(keys, kVirtualKeyV, keys.shortcutModifier());
}

void PostCopy(KeyPoster & keys) {
    PostKeyCode(keys, kVirtualKeyC, keys.shortcutModifier());
}

bool TypeText(KeyPoster & keys, std::u16string_view text) {
    bool posted = true;
    for (size_t p = 0; p < text.size();) {
        size_t n = std::min(kTypingChunkUnits, text.size() - p);
        // Split elsewhere, the pair's halves would reach the application as two broken characters.
        if (n > 1 && p + n < text.size() && IsHighSurrogate(text[p + n - 1]) && IsLowSurrogate(text[p + n])) {
            n--;
        }
        std::u16string chunk(text.substr(p, n));
        posted = keys.post(KeyEvent{kVirtualKeyA, true, std::nullopt, chunk}) && posted;
        posted = keys.post(KeyEvent{kVirtualKeyA, false, std::nullopt, std::move(chunk)}) && posted;
        p += n;
    }
    return posted;
}

}  // namespace quillet
