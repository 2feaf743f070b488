/*
 * Pins down the host's text and byte formats: header fields, JSON escaping, reply lines, sample
 * clamping, request frames and command line flags. Most tests walk a table of inputs and expected
 * results. The frame tests build their bytes with `frame` and hand them to `read_frame` through
 * `Chunked`, whose step size decides how finely the stream is cut. `Chunked` keeps its read
 * position, so successive `read_frame` calls continue where the last one stopped until `pos` is
 * reset.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <limits>
#include <vector>

#include "cli.h"
#include "protocol.h"

using namespace holvarn;

// The default passed here is -1, which tells an absent key (-1) from a key whose value has no
// digits (0). Reading stops at the first byte that is not a digit, so 12abc gives 12, and values
// beyond 64 bits settle at the nearest limit instead of wrapping round.
TEST(FieldInt, Cases) {
    struct Case {
        const char * header;
        int64_t want;
    } cases[] = {
        {R"({"id":42})", 42},
        {R"({"id": 42})", 42},          // white space after the colon is skipped
        {R"({"id" :42})", -1},          // before the colon the key is not found
        {R"({"x":1})", -1},             // absent
        {R"({"id":"42"})", 0},          // quoted number: no digits
        {R"({"id":-17,"id":3})", -17},  // first occurrence wins
        {R"({"id":+8})", 8},
        {R"({"id":- 8})", 0},  // sign must touch the digits
        {R"({"id":12abc})", 12},
        {R"({"id":})", 0},
        {R"({"id":)", 0},  // header ends after the colon
        {R"({"id":9223372036854775807})", INT64_MAX},
        {R"({"id":9223372036854775808})", INT64_MAX},
        {R"({"id":99999999999999999999999})", INT64_MAX},
        {R"({"id":-9223372036854775808})", INT64_MIN},
        {R"({"id":-9223372036854775809})", INT64_MIN},
        {R"({"id":-99999999999999999999999})", INT64_MIN},
        {R"({"xid":5,"id":6})", 6},  // the key is matched with its quotes
        {"{\"id\":\t\n 7}", 7},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(field_int(c.header, "id", -1), c.want) << c.header;
    }
}

TEST(FieldStr, Cases) {
    struct Case {
        const char * header;
        const char * want;
    } cases[] = {
        {R"({"language":"de"})", "de"},
        {R"({"language": "de"})", ""},  // no white space before the opening quote
        {R"({"language":""})", ""},
        {R"({"language":"de)", ""},            // unterminated
        {R"({"language":"a\"b"})", "a\\"},     // an escaped quote ends the value
        {R"({"language":"a\\b"})", "a\\\\b"},  // backslashes are ordinary bytes
        {R"({"x":1})", ""},
        {R"({"engine":"parakeet ","engine":"x"})", "parakeet "},
    };
    for (const auto & c : cases) {
        std::string h = c.header;
        // The key is picked from the header itself, so the `engine` row asks for `engine` and the
        // others for `language`. That row also shows that the first of two equal keys wins and
        // that a trailing space in the value is kept.
        EXPECT_EQ(field_str(h, h.find("engine") != std::string::npos ? "engine" : "language"), c.want) << c.header;
    }
}

TEST(JsonEscape, Cases) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\t\n\r", "\\t\\n\\r"},
        {std::string("\x01", 1), "\\u0001"},
        {std::string("\x1b", 1), "\\u001b"},
        {std::string("\0", 1), "\\u0000"},
        {"\x7f", "\x7f"},
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
        {"a\"b\\c\td\ne\x01", "a\\\"b\\\\c\\td\\ne\\u0001"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(json_escape(c.in), c.want) << c.in;
    }
}

// A null language is written as an empty string, and `retry` appears only when it is set.
TEST(Reply, Lines) {
    EXPECT_EQ(format_reply(7, true, "hi \"x\"", 12, "en", false),
              "{\"id\":7,\"ok\":true,\"text\":\"hi \\\"x\\\"\",\"ms\":12,\"lang\":\"en\"}\n");
    EXPECT_EQ(format_reply(-1, true, "", 0, nullptr, true),
              "{\"id\":-1,\"ok\":true,\"text\":\"\",\"ms\":0,\"lang\":\"\",\"retry\":1}\n");
    // On failure the text moves to `error`, and the time, language and retry flag are left out
    // even though they are passed in.
    EXPECT_EQ(format_reply(INT64_MIN, false, "whisper_full failed rc=-3", 5, "en", true),
              "{\"id\":-9223372036854775808,\"ok\":false,\"error\":\"whisper_full failed rc=-3\"}\n");
}

namespace {

// Hands out the bytes `step` at a time, as a pipe may.
struct Chunked {
    std::string data;
    size_t pos = 0;
    size_t step = 1;
    // Returns the smallest of what is asked for, `step` and what is left, so it gives 0 once the
    // data is used up, which the reader has to take as the end.
    static size_t read(void * ctx, void * dst, size_t n) {
        auto * self = static_cast<Chunked *>(ctx);
        size_t k = std::min({n, self->step, self->data.size() - self->pos});
        std::memcpy(dst, self->data.data() + self->pos, k);
        self->pos += k;
        return k;
    }
    // The source points back at this object, which must outlive it. Making a new source for each
    // call loses nothing, because the position is kept here.
    ByteSource source() { return ByteSource{read, this}; }
};

// Layout of a frame: the header length in four bytes, lowest first, then the header, then the raw
// floats. A 13-byte header starts with 0d 00 00 00. `n_samples` is independent of the header's own
// `samples` field, so a test can make the two disagree.
std::string frame(const std::string & header, size_t n_samples, float fill = 0.25f) {
    std::string f;
    uint32_t len = static_cast<uint32_t>(header.size());
    for (int i = 0; i < 4; ++i) {
        f += static_cast<char>((len >> (8 * i)) & 0xff);
    }
    f += header;
    std::vector<float> s(n_samples, fill);
    f.append(reinterpret_cast<const char *>(s.data()), s.size() * sizeof(float));
    return f;
}

}  // namespace

// NaN and both infinities become 0, so an infinity is not clipped to 1 as the finite 3e38 is. The
// smallest denormal is kept. Comparing whole vectors works only because no NaN is left, as NaN
// never equals itself.
TEST(ClampSamples, NonFiniteIsSilenceAndLoudIsClipped) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> s = {0.25f, -0.5f, 1.0f,  -1.0f,  0.0f,  nan,        -nan,
                            inf,   -inf,  3e38f, -3e38f, 1e20f, 1.0000001f, std::numeric_limits<float>::denorm_min()};
    const std::vector<float> want = {0.25f, -0.5f, 1.0f, -1.0f, 0.0f, 0.0f, 0.0f,
                                     0.0f,  0.0f,  1.0f, -1.0f, 1.0f, 1.0f, std::numeric_limits<float>::denorm_min()};
    clamp_samples(s);
    EXPECT_EQ(s, want);
}

TEST(ReadFrame, FieldsAndSamplesAcrossShortReads) {
    Chunked src;
    src.data = frame(R"({"id":3,"samples":2,"audioCtx":768,"detect":1,"language":"de","engine":"parakeet"})", 2) +
               frame(R"({"samples":1})", 1, -1.0f);
    std::string header;
    std::vector<float> samples;
    Request req;
    int64_t bad = 0;
    // Steps of 1 and 3 split the length, the header and single floats across reads, while 4096
    // lets each request be met at once. The result must not depend on the step.
    for (size_t step : {1, 3, 4096}) {
        src.pos = 0;
        src.step = step;
        ASSERT_EQ(read_frame(src.source(), header, samples, req, bad), FrameStatus::ok);
        EXPECT_EQ(req.id, 3);
        EXPECT_EQ(req.audioCtx, 768);
        EXPECT_EQ(req.detect, 1);
        EXPECT_EQ(req.language, "de");
        EXPECT_EQ(req.engine, "parakeet");
        EXPECT_EQ(samples, (std::vector<float>{0.25f, 0.25f}));
        ASSERT_EQ(read_frame(src.source(), header, samples, req, bad), FrameStatus::ok);
        // The second header has no `id`, `language` or `engine`. The same `req` is used for both
        // frames, so these checks fail if values from the first frame are carried over.
        EXPECT_EQ(req.id, -1);
        EXPECT_EQ(req.language, "");
        EXPECT_EQ(req.engine, "");
        EXPECT_EQ(samples, (std::vector<float>{-1.0f}));
        EXPECT_EQ(read_frame(src.source(), header, samples, req, bad), FrameStatus::end);
    }
}

TEST(ReadFrame, TruncatedAnywhereIsEnd) {
    const std::string full = frame(R"({"samples":3})", 3);
    // The frame has 4 + 13 + 12 = 29 bytes, so cuts 0 to 3 fall in the length, 4 to 16 in the
    // header and 17 to 28 in the samples. An empty stream and a broken frame give the same status.
    for (size_t cut = 0; cut < full.size(); ++cut) {
        Chunked src;
        src.data = full.substr(0, cut);
        std::string header;
        std::vector<float> samples;
        Request req;
        int64_t bad = 0;
        EXPECT_EQ(read_frame(src.source(), header, samples, req, bad), FrameStatus::end) << cut;
    }
}

// `bad` reports the refused number: the header length or the sample count. A missing `samples`
// counts as 0. The frames refused for their count mostly carry no sample data, so the count has to
// be checked before the samples are read, or the status would be `end`. The last row pads a
// 13-byte header with 4083 spaces to exactly 4096 bytes, the longest length accepted, one below
// the refused 4097.
TEST(ReadFrame, Limits) {
    struct Case {
        std::string data;
        FrameStatus want;
        int64_t bad;
    } cases[] = {
        {std::string(4, '\0'), FrameStatus::bad_header_length, 0},
        {frame(std::string(4097, ' '), 0), FrameStatus::bad_header_length, 4097},
        {std::string("\xff\xff\xff\xff", 4), FrameStatus::bad_header_length, 4294967295},
        {frame("{}", 0), FrameStatus::bad_sample_count, 0},
        {frame(R"({"samples":0})", 0), FrameStatus::bad_sample_count, 0},
        {frame(R"({"samples":-5})", 0), FrameStatus::bad_sample_count, -5},
        {frame(R"({"samples":640001})", 0), FrameStatus::bad_sample_count, 640001},
        {frame("{", 0) + std::string(4, '\0'), FrameStatus::bad_sample_count, 0},  // 1-byte header
        {frame(R"({"samples":1})" + std::string(4096 - 13, ' '), 1), FrameStatus::ok, 0},
    };
    for (const auto & c : cases) {
        Chunked src;
        src.data = c.data;
        // Larger than any frame here, so short reads play no part in these results.
        src.step = 1 << 20;
        std::string header;
        std::vector<float> samples;
        Request req;
        int64_t bad = 0;
        EXPECT_EQ(read_frame(src.source(), header, samples, req, bad), c.want);
        if (c.want != FrameStatus::ok) {
            EXPECT_EQ(bad, c.bad);
        }
    }
}

TEST(ParseArgs, Flags) {
    struct Case {
        std::vector<std::string> args;
        bool flash;
        const char * parakeet;
    } cases[] = {
        {{"m.bin"}, true, nullptr},
        {{"m.bin", "--no-flash-attn"}, false, nullptr},
        {{"m.bin", "--fa", "--no-flash-attn", "--fa"}, true, nullptr},
        {{"m.bin", "--no-flash-attn", "--flash-attn"}, true, nullptr},
        {{"m.bin", "--parakeet"}, true, nullptr},
        {{"m.bin", "--parakeet", "a.bin", "--parakeet", "b.bin"}, true, "b.bin"},
        {{"m.bin", "--parakeet", "--no-flash-attn"}, true, "--no-flash-attn"},
        {{"m.bin", "--other", "x"}, true, nullptr},
    };
    // The second argument is the default for flash attention, and the last flag given wins.
    // `--parakeet` takes the next argument whatever it looks like, so `--no-flash-attn` after it
    // becomes a path and flash stays on. With nothing after it, it is ignored, as unknown options
    // are.
    for (const auto & c : cases) {
        auto o = parse_args(c.args, true);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->model, "m.bin");
        EXPECT_EQ(o->flash_attn, c.flash);
        EXPECT_EQ(o->parakeet.has_value(), c.parakeet != nullptr);
        if (c.parakeet) {
            EXPECT_EQ(*o->parakeet, c.parakeet);
        }
    }
    // Without any argument there is no model path, so no options come back at all.
    EXPECT_FALSE(parse_args({}, true));
    auto p = parse_args({"--parakeet", "x"}, false);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->model, "--parakeet");  // the model path is never read as an option
    EXPECT_FALSE(p->parakeet);
    EXPECT_FALSE(p->flash_attn);
}

// Help and version are recognised in any position, even the first, where the model path otherwise
// stands. The match is on the whole word, so `--helpful` is not help, and a word taken as the
// value of `--parakeet` does not count.
TEST(ParseArgs, HelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        bool help, version;
    } cases[] = {
        {{"--help"}, true, false},
        {{"-h"}, true, false},
        {{"m.bin", "--fa", "-h"}, true, false},
        {{"m.bin", "--help", "--parakeet", "p.bin"}, true, false},
        {{"m.bin", "--parakeet", "-h"}, false, false},  // the Parakeet model's path
        {{"m.bin", "--helpful"}, false, false},
        {{"--version"}, false, true},
        {{"m.bin", "--no-flash-attn", "--version"}, false, true},
        {{"m.bin", "--parakeet", "--version"}, false, false},
    };
    for (const auto & c : cases) {
        auto o = parse_args(c.args, true);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->help, c.help) << c.args.back();
        EXPECT_EQ(o->version, c.version) << c.args.back();
    }
}
