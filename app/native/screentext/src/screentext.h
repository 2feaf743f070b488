#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "image.h"
#include "json_util.h"
#include "text_recognizer.h"

namespace holvarn {

// The request every picture is read with: accurate, language correction on, "en-US" only.
RecognizeTextRequest screenTextRequest();

// The reply for one picture: {"lines": [...], "ms": n} with boxes turned to a top-left origin, or
// {"error": "vision: " + description}.
Json readText(TextRecognizer& recognizer, const Image& image);

// readText of the picture at `path`, or {"error": "cannot open picture"} after a line on standard
// error that names the path and what it is (pictureProblem).
Json readFile(TextRecognizer& recognizer, const std::string& path);

// Why the path gives no picture: "missing", "a folder", "not a picture", or "cannot be read (" and the
// system's reason ")".
std::string pictureProblem(const std::string& path);

// readText of the picture in the bytes of standard input, or {"error": "cannot open picture"} after
// "holvarn-screentext: standard input: not a picture" on standard error.
Json readInput(TextRecognizer& recognizer, int inputFd);

// The reply's line: compact UTF-8 JSON and a line feed; absent when the reply cannot be written so.
std::optional<std::string> replyLine(const Json& reply);

using LineWriter = std::function<void(std::string_view)>;

// Service mode: one reply line per non-empty input line (a line feed ends a line, a carriage return
// before it goes with it; a last line without one counts), in order, until the input ends.
void serve(TextRecognizer& recognizer, int inputFd, const LineWriter& write);

// The self-test picture: "Internal Group 2 Testers" in Helvetica 48 px, black on white, 900 x 160,
// baseline 40 px from the left and 60 px above the bottom.
std::optional<Image> selfTestImage();

}  // namespace holvarn
