#pragma once

#include "platform/event_source.h"

namespace quillet::wayland {

// A Wayland compositor gives no client the input meant for other clients: the loop runs until it
// is stopped and the tap never delivers an event; no modifier is ever seen held.
class SilentEventSource : public EventSource {
public:
    std::unique_ptr<RunLoop> createRunLoop() override;
    std::unique_ptr<EventTap> createTap(RunLoop& loop, TapHandler handler) override;
    uint64_t flagsState() override { return 0; }
};

}  // namespace quillet::wayland
