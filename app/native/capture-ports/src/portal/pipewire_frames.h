#pragma once

// One PipeWire video stream of the portal's remote, read into the latest frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "polled_stream.h"

namespace holvarn::portal {

class PipeWireFrames {
public:
    virtual ~PipeWireFrames() = default;
    // The latest frame scaled to width x height as BGRA with opaque alpha, as FrameSource::grab
    // says: `unchanged` when no frame came since the last call, `gone` once the stream has ended.
    virtual GrabOutcome latest(int width, int height, uint8_t * dst, std::size_t dstBytesPerRow,
                               std::string & error) = 0;
    // Blocks until a first frame is there, for at most `ms`; false if none came.
    virtual bool waitFirstFrame(int ms) = 0;
    // Width and height of the latest frame; absent before the first.
    virtual std::optional<std::pair<int, int>> frameSize() = 0;
};

// Takes the remote's file descriptor `fd` (closed in every case) and connects to `nodeId`.
// `maxFps` above 0 is offered to the source as the highest frame rate wanted.
std::unique_ptr<PipeWireFrames> openPipeWireFrames(int fd, uint32_t nodeId, double maxFps, std::string & error);

}  // namespace holvarn::portal
