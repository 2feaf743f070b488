#pragma once

// The observer's standard streams: command frames cut out of standard input, and the one path for
// every line to standard output.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fd_write.h"
#include "frames.h"
#include "json_util.h"
#include "serial_queue.h"

namespace holvarn {

// The one path to standard output: each message is written whole, with its line feed, on the serial
// queue "observer.out", and emit returns once it is out. A message that cannot be serialised is
// dropped.
class OutputChannel {
public:
    using Writer = std::function<void(std::string_view)>;
    explicit OutputChannel(Writer write);
    void emit(const Json & message);

private:
    Writer write_;
    SerialQueue outQueue_{"observer.out"};
};

// "[observer] " + text + line feed on standard error, in one write.
void warn(const std::string & text);

constexpr uint32_t kMaxFrameLength = 999999;

// Cuts command frames (4-byte little-endian length, then the payload) out of a byte stream; a length
// of 0 or above 999,999 discards everything buffered.
class FrameReader : public FrameCutter {
public:
    FrameReader() : FrameCutter(kMaxFrameLength) {}
};

}  // namespace holvarn
