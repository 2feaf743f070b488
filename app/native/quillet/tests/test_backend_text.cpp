// What the Linux backends make of the texts their servers send.
#include <gtest/gtest.h>

#include "atspi_accessibility.h"
#include "pulse_audio.h"

namespace quillet {
namespace {

TEST(AtspiRoles, OtherRoleNamesInUpperCamelCase) {
    const std::pair<const char *, const char *> cases[] = {
        {"tree table", "AXTreeTable"},
        {"filler", "AXFiller"},
        {"scroll pane", "AXScrollPane"},
        {"menu-item", "AXMenuItem"},
        {"", "AX"},
        {"page tab list", "AXPageTabList"},
    };
    for (const auto & [name, role] : cases) {
        EXPECT_EQ(atspi::axRoleOfRoleName(name), role) << name;
    }
}

TEST(PulseProperties, ProcessIds) {
    const std::pair<const char *, std::optional<int32_t>> cases[] = {
        {"20391", 20391},           {"1", 1},
        {"2147483647", 2147483647}, {"2147483648", std::nullopt},
        {"0", std::nullopt},        {"-5", std::nullopt},
        {"12a", std::nullopt},      {" 12", std::nullopt},
        {"", std::nullopt},         {"99999999999", std::nullopt},
    };
    for (const auto & [text, pid] : cases) {
        EXPECT_EQ(pulse::processIdOfProperty(text), pid) << text;
    }
}

}  // namespace
}  // namespace quillet
