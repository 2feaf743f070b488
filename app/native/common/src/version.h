#pragma once

#include <string>
#include <string_view>

namespace holvarn {

// "PROGRAM VERSION\n": what every program's --version prints, from the one version of the build.
std::string versionLine(std::string_view program);

}  // namespace holvarn
