/*
 * Checks appNameMatches against a table of queries and sample applications, each with a list of
 * plain names and a list of ids. The table mixes queries that should match with near misses, and a
 * final check covers empty entries.
 */
#include <gtest/gtest.h>

#include "app_names.h"

using namespace holvarn;

namespace {

// Plain names match by whole words: "firefox" finds firefox-esr but "fox" does not, and "python"
// misses python3 because the digit continues the word.
TEST(AppNameMatches, OneRuleForEveryCompanion) {
    const AppNames firefoxEsr{{"navigator", "firefox-esr", "firefox-esr", "firefox-esr"}, {}};
    const AppNames zoom{{"zoom", "zoom", "zoom"}, {"us.zoom.xos"}};
    const AppNames teams{{"microsoft teams", "teams"}, {}};
    const AppNames nautilus{{"org.gnome.nautilus", "nautilus"}, {"org.gnome.nautilus"}};
    const AppNames tk{{"quillettk", "quillettk", "python3"}, {}};
    struct Case {
        const char * query;
        const AppNames & app;
        bool want;
    } cases[] = {
        {"firefox", firefoxEsr, true},
        {"firefox-esr", firefoxEsr, true},
        {"navigator", firefoxEsr, true},
        {"fox", firefoxEsr, false},
        {"firefox-esr-nightly", firefoxEsr, true},  // a longer name holding the application's
        {"zoom", zoom, true},
        {"zoom.us", zoom, true},
        {"us.zoom.xos", zoom, true},
        {"zoo", zoom, false},
        {"xos", zoom, false},  // ids compare whole
        {"us", zoom, false},
        {"teams", teams, true},
        {"microsoft", teams, true},
        {"eams", teams, false},
        {"gnome", nautilus, true},  // a word of a plain name
        {"nautilus", nautilus, true},
        {"org", nautilus, true},
        {"quillettk", tk, true},
        {"python3", tk, true},
        {"python", tk, false},
        {"", zoom, false},
        {"-", firefoxEsr, false},
        {"zoom ", zoom, false},
        {"/usr/bin/zoom", zoom, false},
    };
    for (const auto & c : cases) {
        // The quotes make an empty query or a trailing space visible in a failure.
        EXPECT_EQ(appNameMatches(c.query, c.app), c.want) << '"' << c.query << '"';
    }
    // Every text contains the empty one, so a plain substring test would wrongly accept these
    // entries.
    EXPECT_FALSE(appNameMatches("zoom", AppNames{{""}, {""}}));
}

}  // namespace
