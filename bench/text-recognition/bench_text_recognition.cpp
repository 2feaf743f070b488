// Text recognition on a 1600 x 1000 picture of a meeting window with 20 lines of text: our recogniser
// in-process against the tesseract command, and holvarn-screentext as a service against one process
// per picture, all in one run. Prints median times, their ratios, and the words each reads.
//
//     bench_text_recognition SCREENTEXT WORKDIR [ROUNDS] [SERVED]

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "meeting_picture.h"
#include "numbers.h"
#include "picture.h"
#include "screentext.h"

using namespace holvarn;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy, so the caller's order survives. The list must not be empty; with an even count the
// upper of the two middle values is returned, so 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Lower-case words without the punctuation around them.
std::map<std::string, int> wordsOf(const std::string & text) {
    std::map<std::string, int> words;
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        std::string clean;
        // Punctuation inside a word goes too: "10:30" becomes "1030" and "don't" becomes "dont".
        // The unsigned type matters because isalnum and tolower are undefined for negative values
        // other than EOF.
        for (unsigned char c : w) {
            if (std::isalnum(c)) {
                clean += char(std::tolower(c));
            }
        }
        // A token made only of punctuation leaves nothing and isn't counted as a word.
        if (!clean.empty()) {
            ++words[clean];
        }
    }
    return words;
}

// Counts shared words with their repeats: a word found three times in one text and twice in the
// other adds 2. Word order and position play no part.
int common(const std::map<std::string, int> & a, const std::map<std::string, int> & b) {
    int n = 0;
    for (const auto & [w, k] : a) {
        if (auto it = b.find(w); it != b.end()) {
            n += std::min(k, it->second);
        }
    }
    return n;
}

int total(const std::map<std::string, int> & a) {
    int n = 0;
    for (const auto & [w, k] : a) {
        n += k;
    }
    return n;
}

// Runs the command through the shell and returns its whole standard output. Reading goes on until
// the command closes its output, and pclose then waits for it to end, so timing a call covers the
// full life of the process. The exit status is ignored, and a pipe that can't be opened gives an
// empty string.
std::string run(const std::string & command) {
    std::string out;
    FILE * p = popen(command.c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// A reply without lines gives empty text, which then scores no words. The newline after each line
// keeps its last word from joining the next line's first.
std::string textOf(const Json & reply) {
    std::string text;
    if (reply.contains("lines")) {
        for (const auto & l : reply["lines"]) {
            text += l["t"].get<std::string>() + "\n";
        }
    }
    return text;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_text_recognition SCREENTEXT WORKDIR [ROUNDS] [SERVED]\n");
        return 64;
    }
    const std::string screentext = argv[1], dir = argv[2];
    // The lower bound of 1 keeps the time lists non-empty for median and the later divisions away
    // from zero.
    const int rounds = argc > 3 ? std::max(1, leadingInt(argv[3])) : 10;
    const int served = argc > 4 ? std::max(1, leadingInt(argv[4])) : 50;
    const auto picture = bench::meetingPicture();
    const std::string png = dir + "/meeting.png";
    // The picture has to be on disk because the tesseract command and holvarn-screentext are both
    // given its path. WORKDIR must therefore exist and be writable.
    if (!picture || !savePng(picture->image, png)) {
        std::fprintf(stderr, "bench: cannot write %s\n", png.c_str());
        return 1;
    }
    std::string truthText;
    for (const auto & l : bench::meetingLines()) {
        truthText += l.text + "\n";
    }
    // The expected words come from the text lines that belong to the picture, so both recognisers
    // are scored against the same list.
    const auto truth = wordsOf(truthText);

    // In-process: the engine is made once; its first use (loading the data) is timed apart.
    auto recognizer = makeTesseractRecognizer();
    // Loaded back from the PNG, so the in-process engine works from the same file as the command.
    // This happens outside the timed part, whereas the command's time includes its start and
    // reading the file.
    const Image image = loadPicture(png).value();
    auto t0 = Clock::now();
    recognizer->prepare(screenTextRequest());
    const double load = secondsSince(t0);
    std::vector<double> ours, theirs;
    std::string ourText, theirText;
    for (int r = 0; r < rounds; ++r) {
        // Interleaved, so that both see the same machine load.
        t0 = Clock::now();
        ourText = textOf(readText(*recognizer, image));
        ours.push_back(secondsSince(t0));
        t0 = Clock::now();
        theirText = run("tesseract '" + png + "' stdout 2>/dev/null");
        theirs.push_back(secondsSince(t0));
    }
    // Each round overwrites the texts, so the word scores describe the last round while the times
    // are medians over all of them.
    const auto ourWords = wordsOf(ourText), theirWords = wordsOf(theirText);

    // holvarn-screentext: one service for all pictures against one process per picture.
    const std::string list = dir + "/pictures.txt";
    if (FILE * f = std::fopen(list.c_str(), "w")) {
        // The same path is repeated, so the service handles equal work for each request.
        for (int i = 0; i < served; ++i) {
            std::fprintf(f, "%s\n", png.c_str());
        }
        std::fclose(f);
    }
    t0 = Clock::now();
    // The list is the service's standard input, and its end is what lets the service finish. The
    // time measured includes starting the process once.
    const std::string serveOut = run("'" + screentext + "' --serve < '" + list + "'");
    const double serveSeconds = secondsSince(t0);
    // Counts output lines as answers. The number is printed beside the number of pictures asked
    // for, so a shortfall shows.
    const long answered = std::count(serveOut.begin(), serveOut.end(), '\n');
    // Starting a process for each picture is slow, so this side is capped at the number of rounds:
    // with the defaults, 10 runs against 50 served pictures. Comparing rates rather than total
    // times makes up for the difference.
    const int single = std::min(served, rounds);
    t0 = Clock::now();
    for (int i = 0; i < single; ++i) {
        run("'" + screentext + "' '" + png + "'");
    }
    const double singleSeconds = secondsSince(t0);

    const double o = median(ours), t = median(theirs);
    std::printf("1600 x 1000 meeting picture, %d lines, %d words; %d rounds (median)\n",
                int(bench::meetingLines().size()), total(truth), rounds);
    std::printf("engine load (once per process)       %8.1f ms\n", load * 1000);
    std::printf("our recogniser, in-process           %8.1f ms per picture  1.00\n", o * 1000);
    std::printf("tesseract command                    %8.1f ms per picture  %.2f x ours\n", t * 1000, t / o);
    std::printf("words read correctly: ours %d of %d, tesseract %d of %d; the two agree on %d of %d/%d\n",
                common(ourWords, truth), total(truth), common(theirWords, truth), total(truth),
                common(ourWords, theirWords), total(ourWords), total(theirWords));
    std::printf("holvarn-screentext --serve, %d pictures: %ld answers, %.2f pictures/s\n", served, answered,
                served / serveSeconds);
    // The last figure divides the two rates. If 50 pictures took 5 s and 10 single runs took 4 s,
    // that would be 10 against 2.5 pictures per second, printed as 4.00.
    std::printf("holvarn-screentext PICTURE, %d runs:            %.2f pictures/s  (serve is %.2f x faster)\n", single,
                single / singleSeconds, (served / serveSeconds) / (single / singleSeconds));
    return 0;
}
