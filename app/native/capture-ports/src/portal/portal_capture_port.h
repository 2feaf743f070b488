#pragma once

#include <memory>
#include <string>

#include "capture_port.h"

namespace holvarn::portal {

// Empty when the session bus has an xdg-desktop-portal with ScreenCast; otherwise why not.
std::string sessionUnavailable();

// Screen capture through the portal: the listing is the source the user chose in the portal's
// dialog (or the one a stored restore token brings back); `prompts` never means no dialog.
std::unique_ptr<CapturePort> makeCapturePort(UserPrompts prompts);

}  // namespace holvarn::portal
