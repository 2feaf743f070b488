#pragma once

#include <optional>
#include <string_view>

#include "platform/audio.h"

namespace quillet::pulse {

// The clients of the PulseAudio server (or PipeWire's pulse server) that record: one process per
// process id among the server's source outputs, running input while one of its outputs is not
// corked. Asks the server once per call, on a connection of its own that never starts a server.
class PulseAudioProcesses : public AudioProcesses {
public:
    std::optional<std::vector<AudioProcess>> processes() override;
};

// A process id as PulseAudio's properties write it: decimal digits, positive, within int32.
std::optional<int32_t> processIdOfProperty(std::string_view text);

}  // namespace quillet::pulse
