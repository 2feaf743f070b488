// holvarn-screentext: the text lines of a picture as JSON, once or as a line service.

#include <unistd.h>

#include <csignal>
#include <string>

#include "fd_write.h"
#include "screentext.h"
#include "text.h"

using namespace holvarn;

namespace {

constexpr const char* kUsage = "usage: holvarn-screentext <picture> | --serve | --selftest\n";
// A reply that cannot be written whole (standard output closed by its reader, or full) is an answer
// lost: the program ends with this status instead of going on as if it had been given.
constexpr int kCannotWrite = 5;

int cannotWrite() {
    writeAll(STDERR_FILENO, "holvarn-screentext: cannot write replies\n");
    return kCannotWrite;
}

bool emit(const Json& reply) {
    const auto line = replyLine(reply);
    return !line || writeAll(STDOUT_FILENO, *line);
}

int selfTest(TextRecognizer& recognizer) {
    const auto image = selfTestImage();
    if (!image) {
        writeAll(STDERR_FILENO, "selftest: no image\n");
        return 1;
    }
    const Json reply = readText(recognizer, *image);
    std::string joined;
    if (reply.contains("lines"))
        for (const auto& line : reply["lines"]) {
            if (!joined.empty())
                joined += ' ';
            joined += line["t"].get<std::string>();
        }
    if (lowercased(joined).find("testers") != std::string::npos)
        return writeAll(STDOUT_FILENO, "ok read \"" + joined + "\"\n") ? 0 : cannotWrite();
    const std::string error = reply.contains("error") ? reply["error"].get<std::string>() : "";
    writeAll(STDERR_FILENO, "selftest: read \"" + joined + "\" " + error + "\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that has gone away then shows as a failed write instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        writeAll(STDERR_FILENO, kUsage);
        return 64;
    }
    const std::string mode = argv[1];
    // Made once: every picture of the process is read by the same engine.
    auto recognizer = makeTesseractRecognizer();
    if (mode == "--selftest")
        return selfTest(*recognizer);
    if (mode == "--serve")
        return serve(*recognizer, STDIN_FILENO, [](std::string_view line) { return writeAll(STDOUT_FILENO, line); })
                   ? 0
                   : cannotWrite();
    const Json reply = readFile(*recognizer, mode);
    if (!emit(reply))
        return cannotWrite();
    return reply.contains("error") ? 2 : 0;
}
