#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <turbojpeg.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture_tool.h"
#include "fake_capture_port.h"

using namespace holvarn;

namespace {

namespace fs = std::filesystem;

CaptureArgs parse(std::vector<std::string> args) {
    args.insert(args.begin(), "holvarn-capture");
    return parseCaptureArgs(args);
}

TEST(CaptureArgs, CommandLines) {
    struct Case {
        std::vector<std::string> argv;
        std::string app, title, out;
        int64_t maxEdge;
        double quality;
        bool selfTest;
    } cases[] = {
        {{}, "", "", "", 1536, 0.7, false},
        {{"--app", "Zoom", "--title", "Meeting", "--out", "a.jpg", "--max", "800", "--quality", "0.5"},
         "Zoom",
         "Meeting",
         "a.jpg",
         800,
         0.5,
         false},
        // A value option takes the next argument, whatever it looks like.
        {{"--app", "--out", "a.jpg"}, "--out", "", "", 1536, 0.7, false},
        {{"--out", "--selftest"}, "", "", "--selftest", 1536, 0.7, false},
        // Last with no value: empty, or the default.
        {{"--app", "Zoom", "--max", "100", "--max"}, "Zoom", "", "", 1536, 0.7, false},
        {{"--quality", "0.2", "--quality"}, "", "", "", 1536, 0.7, false},
        {{"--out"}, "", "", "", 1536, 0.7, false},
        // Later repetitions win; unknown and differently cased arguments are ignored.
        {{"--app", "A", "--app", "B", "--APP", "C", "extra", "--selftest"}, "B", "", "", 1536, 0.7, true},
        {{"--quality", "1.5"}, "", "", "", 1536, 1.5, false},
    };
    for (const auto & c : cases) {
        std::string line;
        for (const auto & a : c.argv) {
            line += a + " ";
        }
        const CaptureArgs a = parse(c.argv);
        EXPECT_EQ(a.appArg, c.app) << line;
        EXPECT_EQ(a.titleArg, c.title) << line;
        EXPECT_EQ(a.outPath, c.out) << line;
        EXPECT_EQ(a.maxEdge, c.maxEdge) << line;
        EXPECT_EQ(a.quality, c.quality) << line;
        EXPECT_EQ(a.selfTest, c.selfTest) << line;
    }
}

TEST(CaptureArgs, HelpAndVersion) {
    const struct {
        std::vector<std::string> argv;
        bool help, version;
    } cases[] = {
        {{"--help"}, true, false},
        {{"--app", "zoom", "-h"}, true, false},
        {{"--version", "--out", "a.jpg"}, false, true},
        // As the value of an option they are that value.
        {{"--title", "--help"}, false, false},
        {{"--out", "--version"}, false, false},
    };
    for (const auto & c : cases) {
        const CaptureArgs a = parse(c.argv);
        EXPECT_EQ(a.help, c.help) << c.argv.back();
        EXPECT_EQ(a.version, c.version) << c.argv.back();
    }
}

TEST(CaptureArgs, MaxAndQualityValues) {
    const std::pair<std::string, int64_t> maxes[] = {
        {"800", 800},
        {"+12", 12},
        {"-5", -5},
        {"0", 0},
        {"007", 7},
        {"12a", 1536},
        {"1.5", 1536},
        {"", 1536},
        {" 5", 1536},
        {"5 ", 1536},
        {"+", 1536},
        {"-", 1536},
        {"0x10", 1536},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 1536},
        {"١٢", 1536},  // digits, but not ASCII ones
    };
    for (const auto & [text, want] : maxes) {
        EXPECT_EQ(parseMaxEdge(text), want) << '"' << text << '"';
    }
    const std::pair<std::string, double> qualities[] = {
        {"0.5", 0.5}, {"1.5", 1.5},  {"-1", -1},    {"1e-1", 0.1}, {".25", 0.25}, {"0x1p-2", 0.25},
        {"", 0.7},    {" 0.5", 0.7}, {"0.5 ", 0.7}, {"0,5", 0.7},  {"high", 0.7},
    };
    for (const auto & [text, want] : qualities) {
        EXPECT_EQ(parseQuality(text), want) << '"' << text << '"';
    }
}

TEST(CaptureArgs, AppFragments) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"Zoom, Microsoft TEAMS,", {"zoom", "microsoft teams"}},
        {"\tZoom\t", {"zoom"}},
        {" , ,\t,", {}},
        {"", {}},
        {"ÉCRAN", {"écran"}},
    };
    for (const auto & [arg, want] : cases) {
        EXPECT_EQ(appFragments(arg), want) << arg;
    }
}

TEST(CaptureSize, LongerSideCappedNeverEnlarged) {
    struct Case {
        Rect frame;
        double scale;
        int64_t maxEdge;
        int w, h;
    } cases[] = {
        {{0, 0, 1440, 900}, 2, 1536, 1536, 960}, {{0, 0, 1280, 800}, 1, 1536, 1280, 800},
        {{0, 0, 900, 1800}, 1, 1536, 768, 1536}, {{0, 0, 1440, 900}, 2, 0, 1, 1},
        {{0, 0, 1440, 900}, 2, -10, 1, 1},       {{0, 0, 3000, 10}, 1, 1536, 1536, 5},
        {{0, 0, 0.5, 0.5}, 1, 1536, 1, 1},
    };
    for (const auto & c : cases) {
        const PixelSize s = captureSize(c.frame, c.scale, c.maxEdge);
        EXPECT_EQ(s.width, c.w) << c.frame.width << " x " << c.frame.height << " max " << c.maxEdge;
        EXPECT_EQ(s.height, c.h) << c.frame.width << " x " << c.frame.height << " max " << c.maxEdge;
    }
}

// The tool on the fake port, with its output collected and the JPEG in a temporary directory.
struct Tool {
    FakeCapturePort port;
    std::string out, err;
    fs::path dir = fs::temp_directory_path() / ("capture_test_" + std::to_string(::getpid()));

    Tool() {
        fs::create_directories(dir);
        port.content = {ShareableContent{{makeWindow(3, "Slack", "General", {0, 0, 1600, 1000}),
                                          makeWindow(7, "Zoom", "Meeting", {0, 0, 1440, 900}),
                                          makeWindow(8, "Zoom", "Meeting 2", {0, 0, 900, 600})},
                                         {Display{1, {0, 0, 1920, 1080}}}},
                        std::nullopt};
    }
    ~Tool() { fs::remove_all(dir); }
    std::string file() const { return (dir / "shot.jpg").string(); }
    int run(std::vector<std::string> args) {
        return runCapture(parse(std::move(args)), port,
                          {[this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; }});
    }
};

// Width, height and the middle pixel's B, G, R of a JPEG file.
std::array<int, 5> decodeFile(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    std::array<int, 5> r{-1, -1, -1, -1, -1};
    if (!bytes.empty() && tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &sub, &cs) == 0) {
        std::vector<unsigned char> bgr(size_t(w) * size_t(h) * 3);
        if (tjDecompress2(tj, bytes.data(), bytes.size(), bgr.data(), w, 0, h, TJPF_BGR, 0) == 0) {
            const size_t mid = (size_t(h / 2) * size_t(w) + size_t(w / 2)) * 3;
            r = {w, h, bgr[mid], bgr[mid + 1], bgr[mid + 2]};
        }
    }
    tjDestroy(tj);
    return r;
}

TEST(Capture, WritesTheLargestQualifyingWindowAtTheSizeRule) {
    Tool t;
    t.port.pointPixelScale = 2;
    ASSERT_EQ(t.run({"--app", "zoom", "--out", t.file(), "--quality", "1"}), 0) << t.err;
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, "");
    const auto shots = t.port.shots();
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].windowID, 7u);
    EXPECT_FALSE(shots[0].config.showsCursor);
    const auto d = decodeFile(t.file());
    EXPECT_EQ(d[0], 1536);
    EXPECT_EQ(d[1], 960);
    EXPECT_NEAR(d[2], 7, 3);
    EXPECT_NEAR(d[3], 100, 3);
    EXPECT_NEAR(d[4], 200, 3);
}

TEST(Capture, Outcomes) {
    struct Case {
        const char * what;
        std::vector<std::string> args;  // "OUT" is replaced by the output file
        std::function<void(FakeCapturePort &)> script;
        int status;
        std::string err;
        std::vector<uint32_t> shots;
    } cases[] = {
        {"no arguments", {}, nullptr, 64, std::string(kCaptureUsage) + "\n", {}},
        {"no --out", {"--app", "zoom"}, nullptr, 64, std::string(kCaptureUsage) + "\n", {}},
        // Values that cannot be a size or a quality: nothing is captured or written.
        {"--max -5",
         {"--app", "zoom", "--out", "OUT", "--max", "-5"},
         nullptr,
         64,
         "--max -5: not a size in pixels (a whole number, at least 1)\n" + std::string(kCaptureUsage) + "\n",
         {}},
        {"--max 0",
         {"--app", "zoom", "--out", "OUT", "--max", "0"},
         nullptr,
         64,
         "--max 0: not a size in pixels (a whole number, at least 1)\n" + std::string(kCaptureUsage) + "\n",
         {}},
        {"--quality -0.5",
         {"--app", "zoom", "--out", "OUT", "--quality", "-0.5"},
         nullptr,
         64,
         "--quality -0.5: not a quality (a number from 0 to 1)\n" + std::string(kCaptureUsage) + "\n",
         {}},
        {"--quality nan",
         {"--app", "zoom", "--out", "OUT", "--quality", "nan"},
         nullptr,
         64,
         "--quality nan: not a quality (a number from 0 to 1)\n" + std::string(kCaptureUsage) + "\n",
         {}},
        {"--max 1 is a size", {"--app", "zoom", "--out", "OUT", "--max", "1"}, nullptr, 0, "", {7}},
        {"only commas and spaces", {"--app", " , ,", "--out", "OUT"}, nullptr, 3, "no-window\n", {}},
        {"title matches none", {"--app", "zoom", "--title", "Webinar", "--out", "OUT"}, nullptr, 3, "no-window\n", {}},
        {"the title hint ignores case", {"--app", "zoom", "--title", "MEETING 2", "--out", "OUT"}, nullptr, 0, "", {8}},
        {"a fragment containing the name", {"--app", "ZOOM.US", "--out", "OUT"}, nullptr, 0, "", {7}},
        {"the largest fails, the next is written",
         {"--app", "zoom", "--out", "OUT"},
         [](FakeCapturePort & p) { p.captureFailures[7] = "minimised"; },
         0,
         "",
         {7, 8}},
        {"every capture fails: the last error",
         {"--app", "zoom", "--out", "OUT"},
         [](FakeCapturePort & p) {
             p.captureFailures[7] = "minimised";
             p.captureFailures[8] = "gone";
         },
         1,
         "error: gone\n",
         {7, 8}},
        {"listing refused",
         {"--app", "zoom", "--out", "OUT"},
         [](FakeCapturePort & p) {
             p.content = {std::nullopt, CaptureError{"no display"}};
         },
         1,
         "error: no display\n",
         {}},
        {"equal areas: the one listed first",
         {"--app", "zoom", "--out", "OUT"},
         [](FakeCapturePort & p) {
             p.content.content->windows[2].frame = {0, 0, 900, 1440};
         },
         0,
         "",
         {7}},
        {"239 points wide is never chosen",
         {"--app", "zoom", "--out", "OUT"},
         [](FakeCapturePort & p) {
             p.content.content->windows[1].frame = {0, 0, 239, 5000};
             p.content.content->windows[2].frame = {0, 0, 239, 120};
         },
         3,
         "no-window\n",
         {}},
    };
    for (const auto & c : cases) {
        Tool t;
        if (c.script) {
            c.script(t.port);
        }
        std::vector<std::string> args = c.args;
        for (auto & a : args) {
            if (a == "OUT") {
                a = t.file();
            }
        }
        EXPECT_EQ(t.run(args), c.status) << c.what;
        EXPECT_EQ(t.err, c.err) << c.what;
        EXPECT_EQ(t.out, "") << c.what;
        std::vector<uint32_t> shots;
        for (const auto & s : t.port.shots()) {
            shots.push_back(s.windowID);
        }
        EXPECT_EQ(shots, c.shots) << c.what;
        EXPECT_EQ(fs::exists(t.file()), c.status == 0) << c.what;
        if (c.status == 0) {
            EXPECT_NEAR(decodeFile(t.file())[2], int(c.shots.back()), 3) << c.what;
        }
    }
}

TEST(Capture, SelfTest) {
    struct Case {
        const char * what;
        std::vector<Window> windows;
        std::optional<CaptureError> refused;
        std::string out, err;
    } cases[] = {
        {"a window on a display", {makeWindow(1, "", "", {10, 10, 40, 40})}, {}, "ok\n", ""},
        {"too small or off every display",
         {makeWindow(1, "Zoom", "", {10, 10, 39, 400}), makeWindow(2, "Zoom", "", {5000, 5000, 400, 400})},
         {},
         "ok no-window\n",
         ""},
        {"listing refused", {}, CaptureError{"cannot open display"}, "ok denied\n", "selftest: cannot open display\n"},
    };
    for (const auto & c : cases) {
        Tool t;
        t.port.content = c.refused ? ContentResult{std::nullopt, c.refused}
                                   : ContentResult{ShareableContent{c.windows, {Display{1, {0, 0, 1920, 1080}}}}, {}};
        // The application and title play no part; no file is needed.
        EXPECT_EQ(t.run({"--selftest", "--app", "teams"}), 0) << c.what;
        EXPECT_EQ(t.out, c.out) << c.what;
        EXPECT_EQ(t.err, c.err) << c.what;
        EXPECT_TRUE(t.port.shots().empty()) << c.what;
    }
}

std::string contents(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t entries(const fs::path & dir) {
    return size_t(std::distance(fs::directory_iterator(dir), {}));
}

TEST(WriteFileAtomically, ReplacesWholeOrLeavesThingsAsTheyWere) {
    Tool t;
    const std::vector<uint8_t> jpeg(5000, 0xab);
    const fs::path target = t.dir / "shot.jpg";

    // A fresh file, then a replacement that keeps the replaced file's permissions.
    ASSERT_EQ(writeFileAtomically(target.string(), jpeg), std::nullopt);
    EXPECT_EQ(fs::file_size(target), 5000u);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(writeFileAtomically(target.string(), std::vector<uint8_t>(10, 1)), std::nullopt);
    EXPECT_EQ(fs::file_size(target), 10u);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(entries(t.dir), 1u);

    // Writing fails half way (the file size limit): the old file stays, no temporary is left.
    {
        std::ofstream(target, std::ios::binary | std::ios::trunc) << "old picture";
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 1000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto failure = writeFileAtomically(target.string(), jpeg);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(failure, JpegFailure::write);
        EXPECT_EQ(contents(target), "old picture");
        EXPECT_EQ(entries(t.dir), 1u);
    }

    // No file can be made there.
    fs::create_directory(t.dir / "sub");
    for (const fs::path & p : {t.dir / "missing" / "shot.jpg", t.dir / "sub", t.dir / "sub/", target / "x.jpg"}) {
        EXPECT_EQ(writeFileAtomically(p.string(), jpeg), JpegFailure::dest) << p;
    }
    EXPECT_EQ(entries(t.dir / "sub"), 0u);
    EXPECT_EQ(contents(target), "old picture");
}

TEST(WriteFileAtomically, WhatIsNotARegularFileStays) {
    Tool t;
    std::vector<fs::path> specials;
    const fs::path fifo = t.dir / "fifo.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    specials.push_back(fifo);
    // A character device (the null device's numbers) where the file system lets us make one.
    const fs::path device = t.dir / "device.jpg";
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        specials.push_back(device);
    }
    const fs::path link = t.dir / "link.jpg";
    fs::create_symlink(fifo, link);
    specials.push_back(link);
    for (const auto & p : specials) {
        const auto type = fs::symlink_status(p).type();
        EXPECT_EQ(writeFileAtomically(p.string(), std::vector<uint8_t>(10, 1)), JpegFailure::dest) << p;
        EXPECT_EQ(fs::symlink_status(p).type(), type) << p;
    }
    EXPECT_EQ(entries(t.dir), specials.size());

    t.port.pointPixelScale = 1;
    EXPECT_EQ(t.run({"--app", "zoom", "--out", fifo.string()}), 4);
    EXPECT_EQ(t.err, "jpeg-dest\n");
    EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(WriteFileAtomically, RelativePathInTheCurrentDirectory) {
    Tool t;
    const auto cwd = fs::current_path();
    fs::current_path(t.dir);
    const auto failure = writeFileAtomically("here.jpg", std::vector<uint8_t>(3, 7));
    fs::current_path(cwd);
    EXPECT_EQ(failure, std::nullopt);
    EXPECT_EQ(contents(t.dir / "here.jpg"), std::string(3, '\7'));
}

}  // namespace
