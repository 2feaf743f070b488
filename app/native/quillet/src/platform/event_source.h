#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace quillet {

// Modifier and state bits of an input event, in the layout the input monitor tests them.
inline constexpr uint64_t kEventFlagAlphaShift = 0x10000;  // Caps Lock
inline constexpr uint64_t kEventFlagShift = 0x20000;
inline constexpr uint64_t kEventFlagControl = 0x40000;
inline constexpr uint64_t kEventFlagAlternate = 0x80000;    // Option / Alt
inline constexpr uint64_t kEventFlagCommand = 0x100000;     // Command / Super
inline constexpr uint64_t kEventFlagNumericPad = 0x200000;  // Num Lock

// Event types a tap delivers.
inline constexpr uint32_t kEventTypeOtherMouseDown = 25;
// The system's notices that it turned the tap off; the tap's owner turns it on again.
inline constexpr uint32_t kEventTypeTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr uint32_t kEventTypeTapDisabledByUserInput = 0xFFFFFFFF;

struct InputEvent {
    uint32_t type = 0;
    // 0 primary, 1 secondary, 2 middle, 3 back, 4 forward, then further buttons.
    int64_t buttonNumber = 0;
    // The modifiers held when the event happened (kEventFlag* bits).
    uint64_t flags = 0;
};

// Where a tap's events are delivered: run() on the tap's thread until stop() is called from any
// thread. A stop() that comes before run() makes run() return at once.
class RunLoop {
public:
    virtual ~RunLoop() = default;
    virtual void run() = 0;
    virtual void stop() = 0;
};

// A listen-only tap: events are seen, never changed, delayed or swallowed. Created, enabled and
// destroyed on the thread that runs its loop; destroying it removes it from the loop.
class EventTap {
public:
    virtual ~EventTap() = default;
    virtual void setEnabled(bool enabled) = 0;
};

using TapHandler = std::function<void(const InputEvent &)>;

class EventSource {
public:
    virtual ~EventSource() = default;
    // Null when no loop can be made.
    virtual std::unique_ptr<RunLoop> createRunLoop() = 0;
    // A tap for presses of every button beyond the primary and secondary (kEventTypeOtherMouseDown),
    // delivered to handler by loop.run(), plus the disabled notices. Starts disabled. Null when no
    // tap can be made.
    virtual std::unique_ptr<EventTap> createTap(RunLoop & loop, TapHandler handler) = 0;
    // The modifiers held right now across all keyboards (kEventFlag* bits).
    virtual uint64_t flagsState() = 0;
};

}  // namespace quillet
