#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

// A process the audio system knows as one of its clients.
struct AudioProcess {
    // Capturing audio input right now.
    bool runningInput = false;
    // Each absent when it could not be read.
    std::optional<int32_t> pid;
    // The process's bundle identifier, as the audio system gives it (bytes meant to be UTF-8).
    std::optional<std::string> bundleId;
};

class AudioProcesses {
public:
    virtual ~AudioProcesses() = default;
    // The audio system's processes, in its order; none when the question cannot be asked (no audio
    // system answering). Opens no audio device.
    virtual std::optional<std::vector<AudioProcess>> processes() = 0;
};

}  // namespace quillet
