#pragma once

#include <climits>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "image.h"
#include "json_util.h"
#include "text_recognizer.h"

namespace holvarn {

// How long the recognition of one picture may take.
constexpr std::chrono::milliseconds kRecognitionTimeLimit{20000};
// Larger pictures are scaled down to this many pixels (4096 x 4096) before they are recognised: the
// recogniser's time grows with the pixels, and no screen's text needs more.
constexpr int64_t kMaxRecognitionPixels = int64_t(1) << 24;

// The request every picture is read with: accurate, language correction on, "en-US" only, at most
// kRecognitionTimeLimit.
RecognizeTextRequest screenTextRequest();

// The reply for one picture: {"lines": [...], "ms": n} with boxes turned to a top-left origin, or
// {"error": "vision: " + description}.
Json readText(TextRecognizer & recognizer, const Image & image);

// readText of the picture at `path`, or {"error": "cannot open picture"} after a line on standard
// error that names the path and what it is (pictureProblem).
Json readFile(TextRecognizer & recognizer, const std::string & path);

// Why the path gives no picture: "missing", "a folder", "not a picture", or "cannot be read (" and the
// system's reason ")".
std::string pictureProblem(const std::string & path);

// readText of the picture in the bytes of standard input, or {"error": "cannot open picture"} after
// "holvarn-screentext: standard input: not a picture" on standard error.
Json readInput(TextRecognizer & recognizer, int inputFd);

// The reply's line: compact UTF-8 JSON and a line feed; absent when the reply cannot be written so.
std::optional<std::string> replyLine(const Json & reply);

// The longest service line taken as a path: a path has fewer bytes than PATH_MAX, and a carriage
// return may follow it.
constexpr size_t kMaxServiceLine = PATH_MAX;

// One line of service input, without its line feed and the carriage return before it.
struct ServiceLine {
    std::string path;
    // Refused: longer than kMaxServiceLine (path then holds its start) or holding a NUL byte, so that
    // it can name no file.
    bool refused = false;
};

// Splits the service input into lines as it arrives, holding at most kMaxServiceLine bytes of a line.
class ServiceLineReader {
public:
    using Sink = std::function<bool(const ServiceLine &)>;
    // Hands each completed line to `sink`; stops and returns false as soon as the sink does.
    bool feed(std::string_view bytes, const Sink & sink);
    // The end of input: a last line without a line feed still counts.
    bool finish(const Sink & sink);

private:
    bool complete(const Sink & sink);
    ServiceLine line_;
    size_t length_ = 0;  // bytes of the line so far, also those not kept
};

// Writes a whole reply line; false when it cannot be written.
using LineWriter = std::function<bool(std::string_view)>;

// Service mode: one reply line per non-empty input line (a line feed ends a line, a carriage return
// before it goes with it; a last line without one counts), in order, until the input ends. A refused
// line is answered {"error": "cannot open picture"}. Returns false when a reply could not be written
// (nothing more is read then), true at the end of input.
bool serve(TextRecognizer & recognizer, int inputFd, const LineWriter & write);

// The self-test picture: "Internal Group 2 Testers" in Helvetica 48 px, black on white, 900 x 160,
// baseline 40 px from the left and 60 px above the bottom.
std::optional<Image> selfTestImage();

}  // namespace holvarn
