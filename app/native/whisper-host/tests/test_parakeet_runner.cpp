// Joining the segment texts of a Parakeet reply.
#include "parakeet_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(ParakeetReplyText, Joining) {
    struct Case {
        std::vector<const char *> texts;
        std::string want;
    };
    // One space is added only where neither neighbour brings one, so "one" and " two" give "one
    // two". Null and empty texts are skipped, and a leading space on the first text is kept.
    const std::vector<Case> cases = {
        {{"one", " two", "three"}, "one two three"},
        {{"one", "", "two"}, "one two"},
        {{"", "one"}, "one"},
        {{" one", "two"}, " one two"},
        {{"one ", "two"}, "one two"},
        {{"one", nullptr, "two"}, "one two"},
        {{}, ""},
        {{"", ""}, ""},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(holvarn::join_segment_texts(c.texts), c.want);
    }
}

// The samples are ordinary silence, so the null service alone explains the failure.
TEST(ParakeetReplyText, NoModelLoaded) {
    const holvarn::Outcome out = holvarn::run_parakeet(nullptr, std::vector<float>(160, 0.0f));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "parakeet not loaded");
}
