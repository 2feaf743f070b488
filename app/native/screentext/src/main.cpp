// holvarn-screentext: the text lines of a picture as JSON, once or as a line service.

#include <unistd.h>

#include <string>

#include "fd_write.h"
#include "screentext.h"
#include "text.h"

using namespace holvarn;

namespace {

constexpr const char* kUsage = "usage: holvarn-screentext <picture> | --serve | --selftest\n";

void emit(const Json& reply) {
    if (auto line = replyLine(reply))
        writeAll(STDOUT_FILENO, *line);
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
    if (lowercased(joined).find("testers") != std::string::npos) {
        writeAll(STDOUT_FILENO, "ok read \"" + joined + "\"\n");
        return 0;
    }
    const std::string error = reply.contains("error") ? reply["error"].get<std::string>() : "";
    writeAll(STDERR_FILENO, "selftest: read \"" + joined + "\" " + error + "\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        writeAll(STDERR_FILENO, kUsage);
        return 64;
    }
    const std::string mode = argv[1];
    // Made once: every picture of the process is read by the same engine.
    auto recognizer = makeTesseractRecognizer();
    if (mode == "--selftest")
        return selfTest(*recognizer);
    if (mode == "--serve") {
        serve(*recognizer, STDIN_FILENO, [](std::string_view line) { writeAll(STDOUT_FILENO, line); });
        return 0;
    }
    const Json reply = readFile(*recognizer, mode);
    emit(reply);
    return reply.contains("error") ? 2 : 0;
}
