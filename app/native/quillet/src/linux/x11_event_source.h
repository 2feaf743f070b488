#pragma once

#include "platform/event_source.h"

namespace quillet::x11 {

// Button presses from the RECORD extension on connections of the tap's own, listening only; held
// modifiers from the server's pointer and keyboard state.
class RecordEventSource : public EventSource {
public:
    std::unique_ptr<RunLoop> createRunLoop() override;
    std::unique_ptr<EventTap> createTap(RunLoop & loop, TapHandler handler) override;
    uint64_t flagsState() override;
};

// The button number the monitor sees for an X button: 2 for the middle button, X button − 5 from 8
// on (back 3, forward 4); -1 for the primary and secondary buttons and the wheel (1, 3, 4 to 7).
int64_t buttonNumberOfXButton(uint8_t button);

}  // namespace quillet::x11
