/*
 * Builds the version line from a program name and HOLVARN_VERSION.
 */
#include "version.h"

#include "holvarn_version.h"

namespace holvarn {

std::string versionLine(std::string_view program) {
    return std::string(program) + " " + HOLVARN_VERSION + "\n";
}

}  // namespace holvarn
