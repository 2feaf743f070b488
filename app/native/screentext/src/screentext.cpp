#include "screentext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fd_write.h"
#include "picture.h"
#include "text_picture.h"

namespace holvarn {

namespace {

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
    return request;
}

Json readText(TextRecognizer& recognizer, const Image& image) {
    RecognizeTextRequest request = screenTextRequest();
    // Loading the engine is not part of the recognition's time.
    recognizer.prepare(request);
    ImageRequestHandler handler(recognizer, image);
    const uint64_t before = uptimeNanoseconds();
    const auto error = handler.perform({&request});
    const uint64_t after = uptimeNanoseconds();
    if (error)
        return {{"error", "vision: " + error->localizedDescription}};
    Json lines = Json::array();
    if (request.results) {
        for (const auto& observation : *request.results) {
            const auto best = observation.topCandidates(1);
            if (best.empty())
                continue;
            const NormalizedRect& box = observation.boundingBox;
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

Json readFile(TextRecognizer& recognizer, const std::string& path) {
    const auto image = loadPicture(path);
    if (!image) {
        writeAll(STDERR_FILENO, "holvarn-screentext: " + path + ": " + pictureProblem(path) + "\n");
        return {{"error", "cannot open picture"}};
    }
    return readText(recognizer, *image);
}

std::string pictureProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? "missing" : std::string("cannot be read (") + std::strerror(errno) + ")";
    if (S_ISDIR(st.st_mode))
        return "a folder";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::string("cannot be read (") + std::strerror(errno) + ")";
    ::close(fd);
    return "not a picture";
}

Json readInput(TextRecognizer& recognizer, int inputFd) {
    std::vector<uint8_t> bytes;
    const bool ok = readAll(inputFd, bytes);
    const auto image = ok ? decodePicture(bytes.data(), bytes.size()) : std::nullopt;
    if (!image) {
        writeAll(STDERR_FILENO, ok ? "holvarn-screentext: standard input: not a picture\n"
                                   : std::string("holvarn-screentext: standard input: cannot be read (") +
                                         std::strerror(errno) + ")\n");
        return {{"error", "cannot open picture"}};
    }
    return readText(recognizer, *image);
}

std::optional<std::string> replyLine(const Json& reply) {
    auto text = serialise(reply);
    if (!text)
        return std::nullopt;
    return *text + "\n";
}

void serve(TextRecognizer& recognizer, int inputFd, const LineWriter& write) {
    std::string pending;
    char buffer[4096];
    bool ended = false;
    while (!ended) {
        const ssize_t n = ::read(inputFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended = true;
        } else {
            pending.append(buffer, size_t(n));
        }
        size_t start = 0;
        for (;;) {
            const size_t lf = pending.find('\n', start);
            std::string line;
            if (lf != std::string::npos) {
                line = pending.substr(start, lf - start);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                start = lf + 1;
            } else if (ended && start < pending.size()) {
                line = pending.substr(start);
                start = pending.size();
            } else {
                break;
            }
            if (line.empty())
                continue;
            // One scope per line: the picture and its results are gone before the next line is read.
            if (auto out = replyLine(readFile(recognizer, line)))
                write(*out);
        }
        pending.erase(0, start);
    }
}

std::optional<Image> selfTestImage() {
    constexpr int kWidth = 900, kHeight = 160;
    auto picture = drawTextPicture(kWidth, kHeight, {{"Internal Group 2 Testers", 40, kHeight - 60, 48, "Helvetica"}});
    if (!picture)
        return std::nullopt;
    return std::move(picture->image);
}

}  // namespace holvarn
