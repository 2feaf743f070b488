// holvarn-screentext: the text lines of a picture as JSON, once or as a line service.

#include <unistd.h>

#include <string>

#include "fd_write.h"
#include "screentext.h"
#include "text.h"

using namespace holvarn;

namespace {

constexpr const char* kUsage = "usage: holvarn-screentext <picture> | --serve | --selftest\n";

constexpr const char* kHelp =
    "usage: holvarn-screentext <picture> | --serve | --selftest\n"
    "\n"
    "Reads the text lines of a picture (PNG, JPEG, TIFF, GIF, WebP, BMP, PNM) with Tesseract and prints them\n"
    "as one JSON line: {\"lines\":[{\"t\",\"c\",\"x\",\"y\",\"w\",\"h\"}],\"ms\"}, boxes normalised to the\n"
    "picture with the origin at its top-left.\n"
    "\n"
    "  <picture>     a picture file (./--help for a file named like an option); - reads one from standard input\n"
    "  --serve       a picture path per input line, a JSON line out for each, until the input ends\n"
    "  --selftest    reads a sentence it draws itself\n"
    "  -h, --help    this text\n"
    "\n"
    "exit status: 0 read, 1 self-test failed, 2 {\"error\":\"cannot open picture\"} (standard error says\n"
    "whether the path is missing, a folder or not a picture) or a recogniser error, 64 no argument\n";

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
    if (mode == "--help" || mode == "-h") {
        writeAll(STDOUT_FILENO, kHelp);
        return 0;
    }
    // Made once: every picture of the process is read by the same engine.
    auto recognizer = makeTesseractRecognizer();
    if (mode == "--selftest")
        return selfTest(*recognizer);
    if (mode == "--serve") {
        serve(*recognizer, STDIN_FILENO, [](std::string_view line) { writeAll(STDOUT_FILENO, line); });
        return 0;
    }
    const Json reply = mode == "-" ? readInput(*recognizer, STDIN_FILENO) : readFile(*recognizer, mode);
    emit(reply);
    return reply.contains("error") ? 2 : 0;
}
