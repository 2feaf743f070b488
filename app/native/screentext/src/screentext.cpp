/*
 * Turns pictures into JSON replies that list the lines of text found in them. readFile takes a
 * path and readInput a stream of bytes; both decode the picture first and hand it to readText,
 * which scales it if needed, runs the recogniser and builds the reply. serve cuts its input into
 * lines with ServiceLineReader, whose sink reads the named file and writes the reply before the
 * next line is looked at. A false from the writer travels back through complete and feed and ends
 * serve.
 */
#include "screentext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <new>
#include <cstring>
#include <vector>

#include "fd_write.h"
#include "picture.h"
#include "text_picture.h"

namespace holvarn {

namespace {

// The monotonic clock does not jump when the system's time is set, so a difference of two readings
// is a true duration.
uint64_t uptimeNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

}  // namespace

RecognizeTextRequest screenTextRequest() {
    RecognizeTextRequest request;
    request.recognitionLevel = RecognitionLevel::accurate;
    request.usesLanguageCorrection = true;
    request.automaticallyDetectsLanguage = false;
    request.recognitionLanguages = {"en-US"};
    request.timeLimit = kRecognitionTimeLimit;
    return request;
}

Json readText(TextRecognizer & recognizer, const Image & image) {
    RecognizeTextRequest request = screenTextRequest();
    // Loading the engine is not part of the recognition's time.
    recognizer.prepare(request);
    std::optional<RecognitionError> error;
    uint64_t before = 0, after = 0;
    try {
        std::optional<Image> scaled;
        const int64_t pixels = int64_t(image.width) * image.height;
        // The factor is a square root because it applies to both sides: 8192 x 4096 is twice the
        // limit, so s is about 0.7071 and the result 5792 x 2896. Rounding down keeps the product
        // within the limit, and max keeps a very thin picture from losing its only column or row.
        if (pixels > kMaxRecognitionPixels) {
            // Boxes are fractions of the picture, so they stay as they are.
            const double s = std::sqrt(double(kMaxRecognitionPixels) / double(pixels));
            scaled = scaleImage(image, std::max(1, int(image.width * s)), std::max(1, int(image.height * s)));
            if (!scaled) {
                return {{"error", "vision: the picture cannot be scaled for recognition"}};
            }
        }
        ImageRequestHandler handler(recognizer, scaled ? *scaled : image);
        // The clock runs around perform alone, so "ms" leaves out the scaling above as well as the
        // engine's loading.
        before = uptimeNanoseconds();
        error = handler.perform({&request});
        after = uptimeNanoseconds();
    } catch (const std::bad_alloc &) {
        error = RecognitionError{"not enough memory to recognise the picture"};
    }
    if (error) {
        return {{"error", "vision: " + error->localizedDescription}};
    }
    Json lines = Json::array();
    if (request.results) {
        for (const auto & observation : *request.results) {
            const auto best = observation.topCandidates(1);
            if (best.empty()) {
                continue;
            }
            // The recogniser measures y upwards from the bottom edge to the box's lower side; the
            // reply wants the distance from the top edge to the upper side. A box with y 0.7 and
            // height 0.1 gets 1 - 0.8 = 0.2.
            const NormalizedRect & box = observation.boundingBox;
            lines.push_back({{"t", best[0].string},
                             {"c", double(best[0].confidence)},
                             {"x", box.x},
                             {"y", 1 - (box.y + box.height)},
                             {"w", box.width},
                             {"h", box.height}});
        }
    }
    return {{"lines", std::move(lines)}, {"ms", int64_t(double(after - before) / 1e6)}};
}

Json readFile(TextRecognizer & recognizer, const std::string & path) {
    std::optional<Image> image;
    try {
        image = loadPicture(path);
    } catch (const std::bad_alloc &) {
        // Bounded in size as the picture is, its copies may still not fit in what memory is left.
        image.reset();
    }
    if (!image) {
        // The detailed reason goes to standard error only; the caller's reply has the same text
        // for every failure.
        writeAll(STDERR_FILENO, "holvarn-screentext: " + path + ": " + pictureProblem(path) + "\n");
        return {{"error", "cannot open picture"}};
    }
    return readText(recognizer, *image);
}

// Looks at the path afresh after loading has failed, so it describes the file as it is now. Tests
// run from the most specific reason to the least: "not a picture" is what remains once the path
// exists, is no folder, is not too large and can be opened, and so it also covers damaged
// pictures.
std::string pictureProblem(const std::string & path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? "missing"
                                                   : std::string("cannot be read (") + std::strerror(errno) + ")";
    }
    if (S_ISDIR(st.st_mode)) {
        return "a folder";
    }
    if (S_ISREG(st.st_mode) && st.st_size > kMaxPictureFileBytes) {
        return "larger than any picture it reads";
    }
    // Opened only to learn whether that is permitted; O_NONBLOCK keeps a pipe without a writer
    // from holding the call up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::string("cannot be read (") + std::strerror(errno) + ")";
    }
    ::close(fd);
    return "not a picture";
}

// Unlike loadPicture, this asks for no regular file, so a pipe will do; the size limit is kept by
// readAll alone.
Json readInput(TextRecognizer & recognizer, int inputFd) {
    std::vector<uint8_t> bytes;
    std::optional<Image> image;
    bool ok = false;
    try {
        ok = readAll(inputFd, bytes, size_t(kMaxPictureFileBytes));
        if (ok) {
            image = decodePicture(bytes.data(), bytes.size());
        }
    } catch (const std::bad_alloc &) {
        image.reset();
    }
    if (!image) {
        writeAll(STDERR_FILENO, ok ? "holvarn-screentext: standard input: not a picture\n"
                                   : std::string("holvarn-screentext: standard input: cannot be read (") +
                                         std::strerror(errno) + ")\n");
        return {{"error", "cannot open picture"}};
    }
    return readText(recognizer, *image);
}

std::optional<std::string> replyLine(const Json & reply) {
    auto text = serialise(reply);
    if (!text) {
        return std::nullopt;
    }
    return *text + "\n";
}

// Ends the current line and passes it on. The reader's state is reset before the sink runs, so the
// next line starts empty whatever the sink returns. An overlong line keeps its last byte even if
// that is a carriage return, because the kept text stops short of the line's real end. Empty
// lines, including a lone carriage return, are skipped and count as success.
bool ServiceLineReader::complete(const Sink & sink) {
    ServiceLine line = std::move(line_);
    const bool overlong = length_ > kMaxServiceLine;
    line_ = {};
    length_ = 0;
    if (!line.path.empty() && line.path.back() == '\r' && !overlong) {
        line.path.pop_back();
    }
    if (line.path.empty()) {
        return true;
    }
    line.refused = overlong || line.path.size() >= PATH_MAX || line.path.find('\0') != std::string::npos;
    return sink(line);
}

// A line may span several calls: its pieces gather in line_ until a line feed arrives, and one
// call may complete several lines.
bool ServiceLineReader::feed(std::string_view bytes, const Sink & sink) {
    while (!bytes.empty()) {
        const size_t lf = bytes.find('\n');
        const std::string_view part = bytes.substr(0, lf);
        // Past the bound the line is only counted: it is refused whatever follows.
        if (length_ < kMaxServiceLine + 1) {
            line_.path.append(part.substr(0, kMaxServiceLine + 1 - length_));
        }
        // Counts the whole piece, not just what was kept, since complete tells an overlong line by
        // this length.
        length_ += part.size();
        if (lf == std::string_view::npos) {
            return true;
        }
        if (!complete(sink)) {
            return false;
        }
        bytes.remove_prefix(lf + 1);
    }
    return true;
}

bool ServiceLineReader::finish(const Sink & sink) {
    return length_ == 0 || complete(sink);
}

bool serve(TextRecognizer & recognizer, int inputFd, const LineWriter & write) {
    ServiceLineReader reader;
    const auto answer = [&](const ServiceLine & line) {
        // One scope per line: the picture and its results are gone before the next line is read.
        const Json reply = line.refused ? Json{{"error", "cannot open picture"}} : readFile(recognizer, line.path);
        const auto out = replyLine(reply);
        return !out || write(*out);
    };
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(inputFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A last line without its line feed is still waiting in the reader here, so finish has to
        // answer it.
        if (n <= 0) {
            return reader.finish(answer);
        }
        if (!reader.feed({buffer, size_t(n)}, answer)) {
            return false;
        }
    }
}

std::optional<Image> selfTestImage() {
    constexpr int kWidth = 900, kHeight = 160;
    auto picture = drawTextPicture(kWidth, kHeight, {{"Internal Group 2 Testers", 40, kHeight - 60, 48, "Helvetica"}});
    if (!picture) {
        return std::nullopt;
    }
    return std::move(picture->image);
}

}  // namespace holvarn
