// A PipeWire video source for the portal tests: WIDTH x HEIGHT frames of FORMAT (BGRx or RGBx),
// red on the left half and blue on the right, ten a second. Prints "node ID" once the node is
// ready and runs until killed.

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Source {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    int width = 0, height = 0;
    bool rgb = false;
    bool announced = false;
};

void fill(const Source& s, uint8_t* dst, int stride) {
    for (int y = 0; y < s.height; ++y) {
        uint8_t* row = dst + size_t(y) * size_t(stride);
        for (int x = 0; x < s.width; ++x) {
            const bool left = x < s.width / 2;
            const uint8_t r = left ? 255 : 0, b = left ? 0 : 255;
            uint8_t* p = row + size_t(x) * 4;
            p[0] = s.rgb ? r : b;
            p[1] = 0;
            p[2] = s.rgb ? b : r;
            p[3] = 0;
        }
    }
}

void onProcess(void* data) {
    auto* s = static_cast<Source*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    const int stride = s->width * 4;
    if (d.data && d.maxsize >= uint32_t(stride * s->height)) {
        fill(*s, static_cast<uint8_t*>(d.data), stride);
        d.chunk->offset = 0;
        d.chunk->stride = stride;
        d.chunk->size = uint32_t(stride * s->height);
    }
    pw_stream_queue_buffer(s->stream, b);
}

void onState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* s = static_cast<Source*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
        std::fprintf(stderr, "pw_video_source: %s\n", error ? error : "stream error");
        pw_main_loop_quit(s->loop);
    }
    if ((state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) && !s->announced) {
        s->announced = true;
        std::printf("node %u\n", pw_stream_get_node_id(s->stream));
        std::fflush(stdout);
    }
}

void onParam(void* data, uint32_t id, const spa_pod* param) {
    auto* s = static_cast<Source*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    uint8_t buf[256];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    const int stride = s->width * 4;
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(stride * s->height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
    pw_stream_update_params(s->stream, params, 1);
}

void onTick(void* data, uint64_t) { pw_stream_trigger_process(static_cast<Source*>(data)->stream); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: pw_video_source WIDTH HEIGHT BGRx|RGBx\n");
        return 64;
    }
    pw_init(&argc, &argv);
    Source s;
    s.width = std::atoi(argv[1]);
    s.height = std::atoi(argv[2]);
    s.rgb = std::strcmp(argv[3], "RGBx") == 0;
    s.loop = pw_main_loop_new(nullptr);
    s.stream = pw_stream_new_simple(pw_main_loop_get_loop(s.loop), "holvarn-test-source",
                                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr),
                                    [] {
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
    spa_fraction rate{10, 1};
    const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(s.rgb ? SPA_VIDEO_FORMAT_RGBx : SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
        SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
    if (pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1) < 0) {
        std::fprintf(stderr, "pw_video_source: cannot connect\n");
        return 1;
    }
    spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(s.loop), onTick, &s);
    timespec first{0, 100000000}, every{0, 100000000};
    pw_loop_update_timer(pw_main_loop_get_loop(s.loop), timer, &first, &every, false);
    pw_main_loop_run(s.loop);
    pw_stream_destroy(s.stream);
    pw_main_loop_destroy(s.loop);
    return 0;
}
