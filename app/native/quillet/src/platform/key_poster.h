#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillet {

// Virtual key codes name physical key positions of the ANSI layout.
inline constexpr uint16_t kVirtualKeyA = 0;
inline constexpr uint16_t kVirtualKeyC = 8;
inline constexpr uint16_t kVirtualKeyV = 9;

struct KeyEvent {
    uint16_t virtualKey = 0;
    bool down = true;
    // The modifiers the event carries (kEventFlag* bits); none leaves them as created.
    std::optional<uint64_t> flags;
    // When non-empty, the event stands for this text (UTF-16 code units) instead of its key.
    std::u16string text;
};

class KeyPoster {
public:
    virtual ~KeyPoster() = default;
    // The modifier of the paste and copy shortcuts (kEventFlag* bits).
    virtual uint64_t shortcutModifier() const = 0;
    // Posts one synthetic event to the application with keyboard focus; false when the event could
    // not be made (nothing was posted then).
    virtual bool post(const KeyEvent & event) = 0;
};

}  // namespace quillet
