#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/event_source.h"

namespace quillet::evdev {

// Where the input devices are: $QUILLET_INPUT_DIR when set (a folder of event* nodes, or of FIFOs
// standing for them), else /dev/input.
std::string inputDirectory();

// The button number the monitor sees for an evdev button code, as the X server numbers the same
// button (X11's RECORD source then maps it): 2 for the middle button, 3 on for the side buttons
// (BTN_SIDE back 3, BTN_EXTRA forward 4, ...); -1 for the primary and secondary buttons and every
// other code.
int64_t buttonNumberOfCode(uint16_t code);

// The modifier flag (kEventFlag*) a key of either side stands for; 0 for other keys. Caps Lock is
// not counted.
uint64_t flagOfKey(uint16_t code);

struct HeldKeys;

// A Wayland compositor gives no client the input meant for other clients; the kernel's input
// devices do, to users who may read them (members of the `input` group). The tap reads every
// event* node of inputDirectory() it may open, follows devices that come and go, and never grabs
// them. Where none can be read, the tap delivers nothing and no modifier is seen held.
//
// A FIFO in the folder is read as the struct input_event records a device gives.
class EvdevEventSource : public EventSource {
public:
    EvdevEventSource();
    ~EvdevEventSource() override;
    std::unique_ptr<RunLoop> createRunLoop() override;
    std::unique_ptr<EventTap> createTap(RunLoop & loop, TapHandler handler) override;
    // While a tap runs, the modifiers it has seen held; otherwise the devices' key state now.
    uint64_t flagsState() override;

private:
    std::shared_ptr<HeldKeys> held_;
};

}  // namespace quillet::evdev
