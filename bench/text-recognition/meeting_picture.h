/*
 * Builds a fixed list of text lines with hand-set positions and passes it to drawTextPicture, so
 * the wording and layout are the same on every call.
 */
#pragma once

// The benchmarks' picture of a meeting window: 1600 x 1000, a title bar, six participant tiles with
// names and a chat panel, 20 lines of text in all, drawn with Pango.

#include <optional>
#include <string>
#include <vector>

#include "text_picture.h"

namespace holvarn::bench {

// Returns the title first, then the six names row by row, then the chat from top to bottom.
inline std::vector<TextLine> meetingLines() {
    std::vector<TextLine> lines = {{"Weekly product sync - Zoom Meeting", 24, 40, 26}};
    const char * names[] = {"Alice Johnson", "Robert Smith (Host)", "Maria Garcia",
                            "Wei Chen",      "Priya Patel",         "Tom Becker"};
    // The remainder picks one of three columns and the quotient one of two rows: i = 4 gives x =
    // 400, y = 710.
    for (int i = 0; i < 6; ++i) {
        { lines.push_back({names[i], 40 + (i % 3) * 360.0, 330 + (i / 3) * 380.0, 22}); }
    }
    const char * chat[] = {"Chat",
                           "Alice: the release notes are ready for review",
                           "Robert: thanks, I will read them after lunch",
                           "Maria: can we move the design review to Friday",
                           "Wei: Friday works for me",
                           "Priya: I shared the updated budget sheet",
                           "Tom: the build is green again",
                           "Alice: great, then we ship on Monday",
                           "Robert: please add the migration steps",
                           "Maria: recording starts in two minutes",
                           "Wei: see you all next week",
                           "Priya: action items are in the document",
                           "Tom: leaving a bit early today"};
    double y = 120;
    // The 13 entries run from y = 120 to 864 in steps of 62; a sixteenth would land at 1050, below
    // the 1000-high picture.
    for (const char * c : chat) {
        lines.push_back({c, 1130, y, 17});
        y += 62;
    }
    return lines;
}

// The result may be empty, so callers must check it before use. The size given here has to contain
// the coordinates fixed in meetingLines, which does not take it as a parameter.
inline std::optional<TextPicture> meetingPicture() {
    return drawTextPicture(1600, 1000, meetingLines(), {0.94, 0.94, 0.95}, {0.08, 0.08, 0.1});
}

}  // namespace holvarn::bench
