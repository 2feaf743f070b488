#pragma once

#include <memory>
#include <string>

#include "capture_port.h"

namespace holvarn::none {

// The backend where nothing can be captured: every listing and capture fails with `reason`, and no
// display or screen is found.
std::unique_ptr<CapturePort> makeCapturePort(std::string reason);

}  // namespace holvarn::none
