#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_args.h"
#include "capture_port.h"
#include "jpeg.h"

namespace holvarn {

struct ToolOutput {
    std::function<void(std::string_view)> out;  // standard output
    std::function<void(std::string_view)> err;  // standard error
};

// Everything holvarn-capture does after reading its command line; returns the exit status.
int runCapture(const CaptureArgs & args, CapturePort & port, const ToolOutput & io);

// Puts the bytes at `path` whole or not at all: written to a temporary file beside it and renamed
// into place, so a failure leaves no partial file and whatever was at `path` before stays as it was.
// "jpeg-dest" when no file can be made there (or `path` names a folder or another file that is not a
// regular one), "jpeg-write" when writing or renaming fails.
std::optional<JpegFailure> writeFileAtomically(const std::string & path, const std::vector<uint8_t> & bytes);

}  // namespace holvarn
