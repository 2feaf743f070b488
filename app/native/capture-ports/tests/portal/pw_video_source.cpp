// A PipeWire video source for the portal tests: WIDTH x HEIGHT frames of FORMAT (BGRx, RGBx, I420
// in one block or NV12 in two), rows padded past their pixels, showing four quadrants: red, blue
// (top), green, grey (bottom). It offers a variable frame rate of at most RATE (10 unless given)
// and sends at the highest rate the consumer agreed to. Prints "node ID" once the node is ready,
// then "format NAME WxH max N/D" for each format agreed on, and runs until killed.

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Format {
    const char * name;
    spa_video_format id;
};
constexpr Format kFormats[] = {{"BGRx", SPA_VIDEO_FORMAT_BGRx},
                               {"RGBx", SPA_VIDEO_FORMAT_RGBx},
                               {"I420", SPA_VIDEO_FORMAT_I420},
                               {"NV12", SPA_VIDEO_FORMAT_NV12}};

// Rows this much longer than their pixels, so that a reader who takes the width for the stride
// shows it.
constexpr int kPadding = 32;

struct Colour {
    uint8_t r, g, b, y, u, v;  // the same colour in RGB and in BT.601 limited-range YUV
};
// Indexed by at(): top left, top right, bottom left, bottom right. Grey shows the limited range: y
// = 16 + 128 * 219 / 255, about 126, with both chroma values at the neutral 128.
constexpr Colour kQuadrants[4] = {
    {255, 0, 0, 81, 90, 240}, {0, 0, 255, 41, 240, 110}, {0, 255, 0, 145, 54, 34}, {128, 128, 128, 126, 128, 128}};

// The one instance lives in main and reaches every callback as its data pointer. The callbacks run
// on the main loop's thread, so the fields need no lock.
struct Source {
    pw_main_loop * loop = nullptr;
    pw_stream * stream = nullptr;
    spa_source * timer = nullptr;
    spa_hook listener{};
    int width = 0, height = 0;
    Format format{};
    int rate = 10;
    bool announced = false;
};

// Adds 2 for the lower half and 1 for the right half: in a 640x480 frame, (400, 100) gives 0 + 1,
// blue. With an odd size the middle row or column falls to the lower or right side.
const Colour & at(const Source & s, int x, int y) {
    return kQuadrants[(y < s.height / 2 ? 0 : 2) + (x < s.width / 2 ? 0 : 1)];
}

bool yuv(const Source & s) {
    return s.format.id == SPA_VIDEO_FORMAT_I420 || s.format.id == SPA_VIDEO_FORMAT_NV12;
}
// Bytes per row, padding included: at width 640, 2592 for the packed formats and 672 for the luma
// of I420 and NV12.
int lumaStride(const Source & s) {
    return (yuv(s) ? s.width : s.width * 4) + kPadding;
}
// Rounds up so that an odd last row still has chroma: height 5 gives 3 rows.
int chromaRows(const Source & s) {
    return (s.height + 1) / 2;
}

// Bytes of one data block: the whole frame for the packed layouts and I420, one plane for NV12.
int blockSize(const Source & s) {
    // For I420 at 640x480: 672 * 480 = 322560 bytes of luma, plus two planes of 336 * 240 = 80640,
    // makes 483840. NV12 gets the luma size for both its blocks, more than its half-height chroma
    // needs.
    const int luma = lumaStride(s) * s.height;
    if (s.format.id == SPA_VIDEO_FORMAT_I420) {
        return luma + 2 * (lumaStride(s) / 2) * chromaRows(s);
    }
    return luma;
}

// The two packed formats differ only in which of red and blue comes first. Padding bytes are left
// untouched.
void fillPacked(const Source & s, uint8_t * dst) {
    const bool rgb = s.format.id == SPA_VIDEO_FORMAT_RGBx;
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            const Colour & c = at(s, x, y);
            uint8_t * p = dst + size_t(y) * size_t(lumaStride(s)) + size_t(x) * 4;
            p[0] = rgb ? c.r : c.b;
            p[1] = c.g;
            p[2] = rgb ? c.b : c.r;
            p[3] = 0;
        }
    }
}

void fillLuma(const Source & s, uint8_t * dst) {
    for (int y = 0; y < s.height; ++y) {
        for (int x = 0; x < s.width; ++x) {
            dst[size_t(y) * size_t(lumaStride(s)) + size_t(x)] = at(s, x, y).y;
        }
    }
}

// One chroma plane (`v` false: U, true: V) or, with `interleaved`, NV12's U and V pairs.
void fillChroma(const Source & s, uint8_t * dst, int stride, bool v, bool interleaved) {
    for (int y = 0; y < chromaRows(s); ++y) {
        for (int x = 0; x < (s.width + 1) / 2; ++x) {
            // Each chroma sample takes the colour of the top left pixel of its 2x2 group. That
            // pixel is inside the frame even for odd sizes: at width 5 the last x is 2, which
            // reads column 4.
            const Colour & c = at(s, 2 * x, 2 * y);
            uint8_t * row = dst + size_t(y) * size_t(stride);
            if (interleaved) {
                row[2 * x] = c.u;
                row[2 * x + 1] = c.v;
            } else {
                row[x] = v ? c.v : c.u;
            }
        }
    }
}

// Fills one free buffer per cycle. A dequeued buffer is queued again even if it could not be
// filled, or the pool would run dry; with none free the cycle is skipped.
void onProcess(void * data) {
    auto * s = static_cast<Source *>(data);
    pw_buffer * b = pw_stream_dequeue_buffer(s->stream);
    if (!b) {
        return;
    }
    spa_buffer * buf = b->buffer;
    const int stride = lumaStride(*s);
    const bool nv12 = s->format.id == SPA_VIDEO_FORMAT_NV12;
    // NV12 writes to a second block, so it must exist. Every block must also be mapped and large
    // enough before anything is written.
    bool mapped = buf->n_datas >= (nv12 ? 2u : 1u);
    for (uint32_t i = 0; mapped && i < buf->n_datas; ++i) {
        mapped = buf->datas[i].data && buf->datas[i].maxsize >= uint32_t(blockSize(*s));
    }
    if (mapped) {
        auto * y = static_cast<uint8_t *>(buf->datas[0].data);
        if (!yuv(*s)) {
            fillPacked(*s, y);
        } else if (nv12) {
            fillLuma(*s, y);
            fillChroma(*s, static_cast<uint8_t *>(buf->datas[1].data), stride, false, true);
        } else {
            fillLuma(*s, y);
            // U follows the luma rows and V follows U, each with half the luma stride: at 640x480
            // they start at bytes 322560 and 403200.
            uint8_t * u = y + size_t(stride) * size_t(s->height);
            fillChroma(*s, u, stride / 2, false, false);
            fillChroma(*s, u + size_t(stride / 2) * size_t(chromaRows(*s)), stride / 2, true, false);
        }
        for (uint32_t i = 0; i < buf->n_datas; ++i) {
            buf->datas[i].chunk->offset = 0;
            buf->datas[i].chunk->stride = stride;
            // The second NV12 block reports only the bytes in use, 672 * 240 = 161280 at 640x480.
            // Its U and V pairs fill rows as long as the luma's, so the stride is the same.
            buf->datas[i].chunk->size = uint32_t(i == 0 ? blockSize(*s) : stride * chromaRows(*s));
        }
    }
    pw_stream_queue_buffer(s->stream, b);
}

void onState(void * data, pw_stream_state, pw_stream_state state, const char * error) {
    auto * s = static_cast<Source *>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "pw_video_source: %s\n", error ? error : "stream error");
        pw_main_loop_quit(s->loop);
    }
    // The stream can pause and resume many times; the flag keeps the node line to one. Flushing
    // matters because stdout is buffered when a pipe reads it.
    if ((state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) && !s->announced) {
        s->announced = true;
        std::printf("node %u\n", pw_stream_get_node_id(s->stream));
        std::fflush(stdout);
    }
}

// The period is the inverse of the agreed rate: 30/1 gives 33333333 ns. A fraction with a zero in
// it falls back to the source's own rate, 100 ms at 10 frames a second.
void setRate(Source & s, spa_fraction max) {
    long ns = 1000000000L / s.rate;
    if (max.num > 0 && max.denom > 0) {
        ns = long(1000000000.0 * max.denom / max.num);
    }
    // Whole seconds are split off because tv_nsec must stay below one second. The same relative
    // time serves as first delay and interval.
    timespec every{ns / 1000000000L, ns % 1000000000L};
    pw_loop_update_timer(pw_main_loop_get_loop(s.loop), s.timer, &every, &every, false);
}

// Called for other parameters too, and with a null param when the format is cleared; both are
// ignored. An agreed format resets the timer and is answered with the buffer layout that onProcess
// will fill.
void onParam(void * data, uint32_t id, const spa_pod * param) {
    auto * s = static_cast<Source *>(data);
    if (id != SPA_PARAM_Format || !param) {
        return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) >= 0) {
        std::printf("format %s %ux%u max %u/%u\n", s->format.name, info.size.width, info.size.height,
                    info.max_framerate.num, info.max_framerate.denom);
        std::fflush(stdout);
        setRate(*s, info.max_framerate);
    }
    uint8_t buf[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    const int blocks = s->format.id == SPA_VIDEO_FORMAT_NV12 ? 2 : 1;
    const spa_pod * params[1] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(blocks), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(blockSize(*s)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(lumaStride(*s)), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
    pw_stream_update_params(s->stream, params, 1);
}

// The stream drives the graph, so each timer tick has to start the cycle that leads to onProcess.
void onTick(void * data, uint64_t) {
    pw_stream_trigger_process(static_cast<Source *>(data)->stream);
}

}  // namespace

int main(int argc, char ** argv) {
    Source s;
    const Format * format = nullptr;
    if (argc == 4 || argc == 5) {
        for (const Format & f : kFormats) {
            if (std::strcmp(argv[3], f.name) == 0) {
                format = &f;
            }
        }
    }
    if (argc == 5) {
        s.rate = std::atoi(argv[4]);
    }
    // A wrong argument count leaves format null, so one check covers it and an unknown name. atoi
    // turns a non-numeric rate into 0, which is refused here.
    if (!format || s.rate < 1 || s.rate > 1000) {
        std::fprintf(stderr, "usage: pw_video_source WIDTH HEIGHT BGRx|RGBx|I420|NV12 [RATE]\n");
        return 64;
    }
    pw_init(&argc, &argv);
    s.width = std::atoi(argv[1]);
    s.height = std::atoi(argv[2]);
    s.format = *format;
    s.loop = pw_main_loop_new(nullptr);
    s.stream = pw_stream_new_simple(
        pw_main_loop_get_loop(s.loop), "holvarn-test-source",
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr),
        [] {
            // Static because the stream keeps a pointer to this table for as long as it lives.
            static pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = onState;
            e.param_changed = onParam;
            e.process = onProcess;
            return &e;
        }(),
        &s);
    uint8_t buf[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    spa_rectangle size{uint32_t(s.width), uint32_t(s.height)};
    // A variable rate (0/1) up to a highest one, as screen casts offer.
    spa_fraction variable{0, 1}, max{uint32_t(s.rate), 1}, least{1, 1};
    // Format and size are single values, so the consumer can only accept them. The highest rate is
    // a range from 1 to RATE with RATE preferred, so it can be lowered but not raised.
    const spa_pod * params[1] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(s.format.id),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable),
        SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&max, &least, &max)))};
    // DRIVER lets onTick trigger cycles, and MAP_BUFFERS provides the data pointers that onProcess
    // writes through.
    if (pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1) < 0) {
        std::fprintf(stderr, "pw_video_source: cannot connect\n");
        return 1;
    }
    // Format callbacks arrive only once the loop runs, so the timer exists before onParam can set
    // it.
    s.timer = pw_loop_add_timer(pw_main_loop_get_loop(s.loop), onTick, &s);
    setRate(s, spa_fraction{0, 0});
    pw_main_loop_run(s.loop);
    pw_stream_destroy(s.stream);
    pw_main_loop_destroy(s.loop);
    return 0;
}
