#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "capture_port.h"
#include "channel.h"
#include "commands.h"
#include "observer.h"
#include "version.h"

using namespace holvarn;

namespace {

constexpr size_t kReaderStack = 1 << 20;

constexpr const char * kUsage =
    "Usage: holvarn-observer [--selftest]\n"
    "\n"
    "Watches a meeting application's window for the shell. Commands arrive on standard input as\n"
    "frames (a 4-byte little-endian length, then that many bytes of JSON); each reply and event\n"
    "leaves on standard output as one JSON line. The end of standard input stops the capture and\n"
    "ends the process with status 0.\n"
    "\n"
    "Options:\n"
    "  --selftest   check screen-capture access once, print \"ok\", \"ok no-window\" or\n"
    "               \"ok denied\" on standard output, and exit with status 0\n"
    "  -h, --help   print this help and exit\n"
    "  --version    print the program's version and exit\n"
    "\n"
    "Other arguments are ignored.\n";

struct Process {
    std::unique_ptr<CapturePort> port;
    // Made once: Tesseract loads its data on the first "ocr" and keeps it for the process.
    std::unique_ptr<TextRecognizer> recognizer;
    std::unique_ptr<OutputChannel> out;
    std::unique_ptr<Observer> observer;
};

Process * gProcess = nullptr;

void * readerLoop(void *) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        gProcess->observer->feed(buffer, size_t(n));
    }
    gProcess->observer->endOfInput();
    std::_Exit(0);
}

void commandLineSelftest(CapturePort & port) {
    const SelftestOutcome outcome = runSelftest(port);
    if (outcome.error) {
        writeAll(STDERR_FILENO, "selftest: " + outcome.error->localizedDescription + "\n");
        writeAll(STDOUT_FILENO, "ok denied\n");
    } else {
        writeAll(STDOUT_FILENO, outcome.foundWindow ? "ok\n" : "ok no-window\n");
    }
    std::_Exit(0);
}

[[noreturn]] void park() {
    for (;;) {
        pause();
    }
}

}  // namespace

int main(int argc, char ** argv) {
    bool selftest = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            writeAll(STDOUT_FILENO, kUsage);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            writeAll(STDOUT_FILENO, versionLine("holvarn-observer"));
            return 0;
        }
        if (std::strcmp(argv[i], "--selftest") == 0) {
            selftest = true;
        }
    }

    // A reader that has gone away must not take the process down with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    static Process process;
    gProcess = &process;
    process.port = makePlatformCapturePort(selftest ? UserPrompts::never : UserPrompts::allowed);
    process.port->mainDisplayID();
    process.recognizer = makeTesseractRecognizer();
    process.out = std::make_unique<OutputChannel>([](std::string_view bytes) { writeAll(STDOUT_FILENO, bytes); });
    process.observer = std::make_unique<Observer>(
        *process.port, *process.recognizer, [](const Json & message) { gProcess->out->emit(message); },
        [](const std::string & text) { warn(text); });

    if (selftest) {
        std::thread([] { commandLineSelftest(*gProcess->port); }).detach();
        park();
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kReaderStack);
    pthread_t reader;
    if (pthread_create(&reader, &attr, readerLoop, nullptr) != 0) {
        warn("cannot start the reader thread");
        return 1;
    }
    pthread_attr_destroy(&attr);
    park();
}
