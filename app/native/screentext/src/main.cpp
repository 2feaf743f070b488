// holvarn-screentext: the text lines of a picture as JSON, once or as a line service.

#include <unistd.h>

#include <csignal>
#include <string>

#include "fd_write.h"
#include "screentext.h"
#include "text.h"
#include "version.h"

using namespace holvarn;

namespace {

constexpr const char * kUsage = "usage: holvarn-screentext <picture> | --serve | --selftest\n";
// A reply that cannot be written whole (standard output closed by its reader, or full) is an answer
// lost: the program ends with this status instead of going on as if it had been given.
constexpr int kCannotWrite = 5;

constexpr const char * kHelp =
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
    "  --version     the program's version\n"
    "\n"
    "exit status: 0 read, 1 self-test failed, 2 {\"error\":\"cannot open picture\"} (standard error says\n"
    "whether the path is missing, a folder or not a picture) or a recogniser error, 5 a reply could not be\n"
    "written (standard output closed or full), 64 no argument\n"
    "\n"
    "Limits (README): files up to the decoded-pixel bound, pictures over 4096 x 4096 scaled down before\n"
    "recognition, 20 s of recognition per picture, --serve lines up to PATH_MAX bytes without NUL.\n";

int cannotWrite() {
    writeAll(STDERR_FILENO, "holvarn-screentext: cannot write replies\n");
    return kCannotWrite;
}

bool emit(const Json & reply) {
    const auto line = replyLine(reply);
    return !line || writeAll(STDOUT_FILENO, *line);
}

int selfTest(TextRecognizer & recognizer) {
    const auto image = selfTestImage();
    if (!image) {
        writeAll(STDERR_FILENO, "selftest: no image\n");
        return 1;
    }
    const Json reply = readText(recognizer, *image);
    std::string joined;
    if (reply.contains("lines")) {
        for (const auto & line : reply["lines"]) {
            if (!joined.empty()) {
                joined += ' ';
            }
            joined += line["t"].get<std::string>();
        }
    }
    if (lowercased(joined).find("testers") != std::string::npos) {
        return writeAll(STDOUT_FILENO, "ok read \"" + joined + "\"\n") ? 0 : cannotWrite();
    }
    const std::string error = reply.contains("error") ? reply["error"].get<std::string>() : "";
    writeAll(STDERR_FILENO, "selftest: read \"" + joined + "\" " + error + "\n");
    return 1;
}

}  // namespace

int main(int argc, char ** argv) {
    // A reader that has gone away then shows as a failed write instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        writeAll(STDERR_FILENO, kUsage);
        return 64;
    }
    const std::string mode = argv[1];
    if (mode == "--help" || mode == "-h") {
        writeAll(STDOUT_FILENO, kHelp);
        return 0;
    }
    if (mode == "--version") {
        writeAll(STDOUT_FILENO, versionLine("holvarn-screentext"));
        return 0;
    }
    // Made once: every picture of the process is read by the same engine.
    auto recognizer = makeTesseractRecognizer();
    if (mode == "--selftest") {
        return selfTest(*recognizer);
    }
    if (mode == "--serve") {
        return serve(*recognizer, STDIN_FILENO, [](std::string_view line) { return writeAll(STDOUT_FILENO, line); })
                   ? 0
                   : cannotWrite();
    }
    const Json reply = mode == "-" ? readInput(*recognizer, STDIN_FILENO) : readFile(*recognizer, mode);
    if (!emit(reply)) {
        return cannotWrite();
    }
    return reply.contains("error") ? 2 : 0;
}
