#pragma once

#include <cstdint>
#include <string_view>

#include "platform/key_poster.h"

namespace quillet {

// Longest text one pair of Unicode string events carries, in UTF-16 code units.
inline constexpr size_t kTypingChunkUnits = 128;

// One press and release of keyCode, each carrying flags. An event that cannot be made is skipped;
// the other is still posted.
void PostKeyCode(KeyPoster & keys, uint16_t keyCode, uint64_t flags);
void PostPaste(KeyPoster & keys);
void PostCopy(KeyPoster & keys);
// Types text as pairs of Unicode string events of at most kTypingChunkUnits code units, back to
// back in text order. A chunk boundary never splits a surrogate pair: it moves one unit back.
// False when an event could not be posted whole (the text did not all arrive).
bool TypeText(KeyPoster & keys, std::u16string_view text);

}  // namespace quillet
