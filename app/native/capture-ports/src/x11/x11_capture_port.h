#pragma once

#include <memory>
#include <string>

#include "capture_port.h"

namespace holvarn::x11 {

// Empty when the environment names an X display (DISPLAY); otherwise why there is none. Whether
// the server answers is found out when the port is used.
std::string sessionUnavailable();

// Screen capture on the X server named by DISPLAY, with a connection of its own per operation.
std::unique_ptr<CapturePort> makeCapturePort();

}  // namespace holvarn::x11
