#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/event_source.h"

namespace quillet {

// The shell's gesture callback as the tap thread uses it (a Node-API thread-safe function in the
// plug-in).
class GestureCallback {
public:
    virtual ~GestureCallback() = default;
    // Queues one call of the shell's callback without waiting; false when it could not be queued
    // (the call is dropped).
    virtual bool callNonBlocking() = 0;
    // Gives up this holder's use of the function (a plain release, not an abort).
    virtual void release() = 0;
};

// Makes the callback for start; null when that failed (the maker has reported why).
using GestureCallbackMaker = std::function<std::unique_ptr<GestureCallback>()>;

struct GestureOptions {
    int32_t cgButton = -1;
    bool wantMeta = false;
    bool wantAlt = false;
    bool wantShift = false;
};

// The process-wide input monitor. Every function but the tap thread's runs on the shell's
// JavaScript thread.

// Starts the tap thread on source, or replaces the callback when the monitor runs already (then
// true). Otherwise waits up to 200 ms for the thread and returns whether a tap exists. owner names
// the caller's environment for MonitorShutdown.
bool MonitorStart(EventSource& source, const GestureCallbackMaker& make, const void* owner);
// nullopt (the options were not an object) turns the gesture off and keeps the modifier wishes.
void MonitorConfigure(const std::optional<GestureOptions>& options);
void MonitorPause();
void MonitorResume();
// Ends the tap thread (waiting for it) and releases the callback; the gesture is off afterwards.
void MonitorStop();
// At the end of owner's environment: ends the tap thread, and drops the callback without
// releasing it, since the environment's teardown finalises it.
void MonitorShutdown(const void* owner);
// Whether Shift, Control, Option or Command is held; Caps Lock, Fn and Num Lock do not count.
bool MonitorHeldModifiers(EventSource& source);

}  // namespace quillet
