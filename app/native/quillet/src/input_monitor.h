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

// One environment's side of the process-wide input monitor (each worker thread that loads the
// plug-in has its own): its gesture wishes and pause, kept while another environment owns the
// monitor and in force while it owns it.
struct MonitorClient {
    GestureOptions options;
    bool paused = false;
};

// The process-wide input monitor: one tap thread, owned by the client that started it until that
// client stops it or its environment ends. Every function but the tap thread's runs on the calling
// client's JavaScript thread.

// Starts the tap thread on source, or replaces the callback when the monitor runs already for this
// client (then true). Otherwise waits up to 200 ms for the thread and returns whether a tap exists.
// false, with nothing made, while another client owns the monitor.
bool MonitorStart(MonitorClient & client, EventSource & source, const GestureCallbackMaker & make);
// nullopt (the options were not an object) turns the gesture off and keeps the modifier wishes.
void MonitorConfigure(MonitorClient & client, const std::optional<GestureOptions> & options);
void MonitorPause(MonitorClient & client);
void MonitorResume(MonitorClient & client);
// Turns the client's gesture off; for the owner also ends the tap thread (waiting for it) and
// releases the callback, and the monitor has no owner afterwards.
void MonitorStop(MonitorClient & client);
// At the end of the client's environment: for the owner, ends the tap thread and drops the
// callback without releasing it, since the environment's teardown finalises it.
void MonitorShutdown(MonitorClient & client);
// Whether Shift, Control, Option or Command is held; Caps Lock, Fn and Num Lock do not count.
bool MonitorHeldModifiers(EventSource & source);

}  // namespace quillet
