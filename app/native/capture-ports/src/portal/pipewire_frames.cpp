/*
 * Receives a screen cast from a PipeWire node in shared memory, keeps only its newest frame and
 * hands that out on request as opaque BGRA at the size asked for. PipeWire's callbacks run on a
 * loop thread: paramChanged() notes the agreed format, process() picks the newest buffer and
 * store() copies its planes unconverted. The caller's thread converts and scales that copy in
 * latest(). One mutex guards what both threads share, and a frame counter tells a new picture from
 * one already delivered. When the stream ends, an undelivered frame is still handed out before
 * latest() reports `gone`.
 */
#include "pipewire_frames.h"

#include <libyuv.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "image.h"

namespace holvarn::portal {
namespace {

// Both the largest side offered to the source and the largest store() accepts, so a frame of an
// agreed size is not turned away for its sides.
constexpr int kMaxSide = 16384;

// Where one plane of a frame lies in the buffer's memory.
struct Plane {
    // In Frames::rawPlanes_ this is 0, since the planes then lie in one block, raw_.
    int data = 0;        // index into the buffer's datas
    int64_t offset = 0;  // bytes into that data
    // Bytes from one row's start to the next; planesOf() lets none below rowBytes through.
    int64_t stride = 0;
    int64_t rows = 0;
    int64_t rowBytes = 0;  // bytes of one row that hold pixels
};

// The planes of a w x h frame of `format` in `buffer`. Planar frames come with a data block per
// plane or all planes in one block, one after the other, chroma rows half as long as luma rows for
// I420 and as long for NV12. Empty when a plane would lie outside its block's memory.
std::vector<Plane> planesOf(const spa_buffer & buffer, uint32_t format, int w, int h) {
    // Chroma sides round up, so an odd last column or row keeps its sample. A 5 x 3 I420 frame has
    // 3 x 2 chroma planes.
    const int64_t cw = (int64_t(w) + 1) / 2, ch = (int64_t(h) + 1) / 2;
    std::vector<Plane> planes;
    if (format == SPA_VIDEO_FORMAT_I420) {
        planes = {{0, 0, 0, h, w}, {0, 0, 0, ch, cw}, {0, 0, 0, ch, cw}};
    } else if (format == SPA_VIDEO_FORMAT_NV12) {
        // NV12 interleaves U and V in one plane, two bytes for each chroma column.
        planes = {{0, 0, 0, h, w}, {0, 0, 0, ch, 2 * cw}};
    } else {
        planes = {{0, 0, 0, h, int64_t(w) * 4}};
    }
    // With fewer blocks than planes, all planes are looked for in block 0. The packed RGB formats
    // have one plane and so count as separate.
    const bool separate = buffer.n_datas >= planes.size();
    int64_t next = 0;
    for (size_t i = 0; i < planes.size(); ++i) {
        Plane & p = planes[i];
        const spa_data & d = buffer.datas[separate ? i : 0];
        // A null data pointer means that the block was not mapped; one bad block discards the
        // whole frame.
        if (!d.data || !d.chunk || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
            return {};
        }
        p.data = separate ? int(i) : 0;
        if (separate || i == 0) {
            p.offset = d.chunk->offset;
            // A source may leave the stride at 0; the rows are then taken as tightly packed.
            p.stride = d.chunk->stride > 0 ? d.chunk->stride : p.rowBytes;
        } else {
            // The chunk describes the luma plane only, so the chroma planes follow from its
            // stride. For 5 x 3 I420 with luma stride 8, luma lies at 0, U at 8 * 3 = 24 with
            // stride 4, and V at 24 + 4 * 2 = 32.
            const int64_t luma = planes[0].stride;
            p.offset = next;
            p.stride = format == SPA_VIDEO_FORMAT_I420 ? (luma + 1) / 2 : luma;
        }
        // The last row needs its pixels but not its padding. In the example above V ends at 32 + 4
        // * 1 + 3 = 39, so a block of 39 bytes is enough. 64-bit sums keep large offsets and
        // strides from overflowing.
        if (p.stride < p.rowBytes || p.offset + p.stride * (p.rows - 1) + p.rowBytes > int64_t(d.maxsize)) {
            return {};
        }
        next = p.offset + p.stride * p.rows;
    }
    return planes;
}

// A frame rate as PipeWire's fraction, to a thousandth of a frame a second (rates come as the
// inverse of an interval, so whole ones are whole only to within rounding).
spa_fraction rateOf(double fps) {
    // 60.0000000001 becomes 60/1, and 59.94 becomes 59940/1000.
    const double whole = std::round(fps);
    if (std::fabs(fps - whole) < 1e-6) {
        return spa_fraction{uint32_t(whole), 1};
    }
    return spa_fraction{uint32_t(std::lround(fps * 1000)), 1000};
}

// PipeWire must be initialised before its other calls; call_once also holds when several threads
// open streams at the same time.
void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The callbacks carry a plain `this` and the two hooks are linked into PipeWire's lists, so the
// object must keep its address while it is open.
class Frames final : public PipeWireFrames {
public:
    // Stopping the loop first ends its thread, so no callback runs there while the rest is taken
    // down. After that each object goes before the one it was made from: stream, core, context,
    // loop. The null checks let this clean up after an open() that failed halfway.
    ~Frames() override {
        if (loop_) {
            pw_thread_loop_stop(loop_);
        }
        if (stream_) {
            pw_stream_destroy(stream_);
        }
        if (core_) {
            pw_core_disconnect(core_);
        }
        if (context_) {
            pw_context_destroy(context_);
        }
        if (loop_) {
            pw_thread_loop_destroy(loop_);
        }
    }

    // Call once per object. On failure it leaves what it has made so far to the destructor.
    // Success means only that the connection is under way: later errors arrive through the
    // listeners and end().
    bool open(int fd, uint32_t nodeId, double maxFps, std::string & error) {
        initOnce();
        loop_ = pw_thread_loop_new("holvarn-portal", nullptr);
        if (!loop_) {
            // Until pw_context_connect_fd() has been called the descriptor is ours to close.
            close(fd);
            error = "Cannot make a PipeWire loop";
            return false;
        }
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!context_) {
            close(fd);
            error = "Cannot make a PipeWire context";
            return false;
        }
        if (pw_thread_loop_start(loop_) < 0) {
            close(fd);
            error = "Cannot start the PipeWire loop";
            return false;
        }
        // The loop thread is running now, so calls on its objects from this thread need the loop's
        // lock. Failures below fall through to the one unlock instead of returning.
        pw_thread_loop_lock(loop_);
        // From here PipeWire owns fd and closes it, on failure as well, so the error path must not
        // close it again.
        core_ = pw_context_connect_fd(context_, fd, nullptr, 0);
        bool ok = core_ != nullptr;
        if (!ok) {
            error = "Cannot connect to the portal's PipeWire remote";
        }
        if (ok) {
            // PipeWire keeps a pointer to the event table and does not copy it; being static, the
            // table outlives every stream.
            static const pw_core_events coreEvents = [] {
                pw_core_events e{};
                e.version = PW_VERSION_CORE_EVENTS;
                e.error = [](void * self, uint32_t id, int, int, const char * message) {
                    // Only an error on the core itself ends the capture; errors reported for other
                    // objects are passed over.
                    if (id == PW_ID_CORE) {
                        static_cast<Frames *>(self)->end(message ? message : "PipeWire failed");
                    }
                };
                return e;
            }();
            pw_core_add_listener(core_, &coreListener_, &coreEvents, this);
            stream_ = pw_stream_new(core_, "holvarn-capture",
                                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                      PW_KEY_MEDIA_ROLE, "Screen", nullptr));
            ok = stream_ != nullptr;
            if (!ok) {
                error = "Cannot make a PipeWire stream";
            }
        }
        if (ok) {
            static const pw_stream_events streamEvents = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.state_changed = [](void * self, pw_stream_state, pw_stream_state state, const char * err) {
                    // An orderly end comes as UNCONNECTED without an error text, hence the default
                    // one.
                    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
                        static_cast<Frames *>(self)->end(err ? err : "The screen cast ended");
                    }
                };
                e.param_changed = [](void * self, uint32_t id, const spa_pod * param) {
                    static_cast<Frames *>(self)->paramChanged(id, param);
                };
                e.process = [](void * self) { static_cast<Frames *>(self)->process(); };
                return e;
            }();
            pw_stream_add_listener(stream_, &streamListener_, &streamEvents, this);
            // The pod is built inside this buffer, so it has to stay in scope until the connect
            // call below.
            uint8_t buf[1024];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
            spa_rectangle def{1920, 1080}, lo{1, 1}, hi{kMaxSide, kMaxSide};
            // A maxFps of 0 or less, above 1000 or not a number sets no limit; 30 is then merely
            // the preferred rate. The lower bound 0/1 admits sources of a variable rate.
            const bool limited = maxFps > 0 && maxFps <= 1000;
            spa_fraction rate = limited ? rateOf(maxFps) : spa_fraction{30, 1}, rlo{0, 1}, rhi{1000, 1};
            spa_pod_frame f;
            spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
            // Shared-memory layouts only: without a modifier in the offer no DMA-BUF is negotiated.
            spa_pod_builder_add(
                &b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                       SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                                       SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_I420, SPA_VIDEO_FORMAT_NV12),
                SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &lo, &hi), SPA_FORMAT_VIDEO_framerate,
                SPA_POD_CHOICE_RANGE_Fraction(&rate, &rlo, &rhi), 0);
            // Sources of a variable rate (screen casts) send no more than this; we would drop the rest.
            if (limited) {
                // For maxFps 60 this accepts any maximum from 0 to 60 and prefers 60.
                spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_maxFramerate,
                                    SPA_POD_CHOICE_RANGE_Fraction(&rate, &rlo, &rate), 0);
            }
            const spa_pod * params[1] = {static_cast<const spa_pod *>(spa_pod_builder_pop(&b, &f))};
            // MAP_BUFFERS makes PipeWire map shared memory, which gives planesOf() its data
            // pointers. Without the RT_PROCESS flag process() runs on this loop's thread, so its
            // locking, allocating and copying stay off the realtime thread.
            const int rc =
                pw_stream_connect(stream_, PW_DIRECTION_INPUT, nodeId,
                                  pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
            ok = rc >= 0;
            if (!ok) {
                error = "Cannot connect to the screen cast's PipeWire node " + std::to_string(nodeId);
            }
        }
        pw_thread_loop_unlock(loop_);
        return ok;
    }

    // Gives the size of the stored frame, not of the agreed format: after a change of size the old
    // one holds until a frame of the new size is in.
    std::optional<std::pair<int, int>> frameSize() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seq_ == 0) {
            return std::nullopt;
        }
        return std::make_pair(rawW_, rawH_);
    }

    bool waitFirstFrame(int ms) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // The end of the stream also wakes the wait, so a cast that fails early does not use up
        // the whole time. A frame that came before the end still counts as true.
        return wake_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return seq_ > 0 || ended_; }) && seq_ > 0;
    }

    GrabOutcome latest(int width, int height, uint8_t * dst, size_t dstBpr, std::string & error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Equal counters mean nothing new was stored. With seq_ at 7 and seen_ at 4, frames 5 and
        // 6 were overwritten and 7 is delivered. As the end is looked at only here, a last new
        // frame goes out before `gone`.
        if (seq_ == seen_) {
            if (!ended_) {
                return GrabOutcome::unchanged;
            }
            error = endReason_;
            return GrabOutcome::gone;
        }
        seen_ = seq_;
        const uint8_t * src = raw_.data();
        // A counter ahead of seen_ implies that store() has filled raw_ and rawPlanes_, so plane 0
        // exists. The lock is held to the end because store() would otherwise overwrite raw_
        // during the conversion.
        size_t srcBpr = size_t(rawPlanes_[0].stride);
        if (rawFormat_ != SPA_VIDEO_FORMAT_BGRx && rawFormat_ != SPA_VIDEO_FORMAT_BGRA) {
            converted_.resize(size_t(rawW_) * 4 * size_t(rawH_));
            const int cbpr = rawW_ * 4;
            const auto plane = [&](size_t i) { return raw_.data() + rawPlanes_[i].offset; };
            const auto stride = [&](size_t i) { return int(rawPlanes_[i].stride); };
            uint8_t * out = converted_.data();
            // libyuv's ARGB is B, G, R, A in memory: the frame store's BGRA.
            if (rawFormat_ == SPA_VIDEO_FORMAT_I420) {
                libyuv::I420ToARGB(plane(0), stride(0), plane(1), stride(1), plane(2), stride(2), out, cbpr, rawW_,
                                   rawH_);
            } else if (rawFormat_ == SPA_VIDEO_FORMAT_NV12) {
                libyuv::NV12ToARGB(plane(0), stride(0), plane(1), stride(1), out, cbpr, rawW_, rawH_);
            } else if (rawFormat_ == SPA_VIDEO_FORMAT_xRGB) {
                // libyuv names a format by its little-endian word, PipeWire by its bytes in
                // memory, so the names look crossed: bytes x, R, G, B are libyuv's BGRA, and x, B,
                // G, R its RGBA.
                libyuv::BGRAToARGB(src, int(srcBpr), out, cbpr, rawW_, rawH_);
            } else if (rawFormat_ == SPA_VIDEO_FORMAT_xBGR) {
                libyuv::RGBAToARGB(src, int(srcBpr), out, cbpr, rawW_, rawH_);
            } else {
                // Of the formats offered in open() only RGBx and RGBA are left here.
                libyuv::ABGRToARGB(src, int(srcBpr), out, cbpr, rawW_, rawH_);
            }
            src = out;
            srcBpr = size_t(cbpr);
        }
        // At the frame's own size the copy sets the alpha on its way; otherwise it is set after scaling.
        const bool same = width == rawW_ && height == rawH_;
        if (!same) {
            libyuv::ARGBScale(src, int(srcBpr), rawW_, rawH_, dst, int(dstBpr), width, height, libyuv::kFilterBilinear);
        }
        // A word at a time, which the compiler turns into vector code: alpha is the high byte of a
        // little-endian B, G, R, A pixel.
        static_assert(std::endian::native == std::endian::little);
        for (int y = 0; y < height; ++y) {
            uint8_t * row = dst + size_t(y) * dstBpr;
            // After scaling, the pixels are already in dst and the loop works in place.
            const uint8_t * from = same ? src + size_t(y) * srcBpr : row;
            for (int x = 0; x < width; ++x) {
                uint32_t pixel;
                std::memcpy(&pixel, from + size_t(x) * 4, 4);
                // Bytes 10 20 30 00 (hex) read as 0x00302010 and become 0xFF302010. The x formats
                // leave this byte undefined, so it is set whatever the source sent.
                pixel |= 0xFF000000u;
                std::memcpy(row + size_t(x) * 4, &pixel, 4);
            }
        }
        return GrabOutcome::frame;
    }

private:
    // Keeps the first reason only: a core error may be followed by a state change with a vaguer
    // text.
    void end(const std::string & why) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ended_) {
                return;
            }
            ended_ = true;
            endReason_ = why;
        }
        wake_.notify_all();
    }

    void paramChanged(uint32_t id, const spa_pod * param) {
        // A null param withdraws the format; the last one then stays noted until another is
        // agreed.
        if (id != SPA_PARAM_Format || !param) {
            return;
        }
        spa_video_info_raw info{};
        uint32_t mediaType = 0, mediaSubtype = 0;
        if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
            mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            format_ = info.format;
            // A size beyond the range of int turns negative here and is refused by store().
            formatW_ = int(info.size.width);
            formatH_ = int(info.size.height);
        }
        uint8_t buf[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
        const spa_pod * params[1];
        // Answers the format with the kinds of memory accepted, as a bit per type: plain pointers
        // and memory file descriptors.
        params[0] = static_cast<const spa_pod *>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
                                       SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        pw_stream_update_params(stream_, params, 1);
    }

    // On the PipeWire thread: the newest buffer is copied as it is; converting and scaling wait
    // for the frame to be asked for.
    void process() {
        pw_buffer * newest = nullptr;
        while (pw_buffer * b = pw_stream_dequeue_buffer(stream_)) {
            if (newest) {
                // Older buffers go straight back, so that the source does not run out of them.
                // With three waiting, two are returned unread and the third is stored.
                pw_stream_queue_buffer(stream_, newest);
            }
            newest = b;
        }
        if (!newest) {
            return;
        }
        store(newest->buffer);
        // Returned only after the copy, since the source may write into it again from then on.
        pw_stream_queue_buffer(stream_, newest);
    }

    // Either replaces the whole stored frame or, on a buffer it cannot use, leaves the previous
    // one and the counter as they were.
    void store(const spa_buffer * buffer) {
        if (!buffer || buffer->n_datas < 1) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const int w = formatW_, h = formatH_;
        if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || int64_t(w) * h > kMaxImagePixels) {
            return;
        }
        // A buffer PipeWire could not map (an unmappable DMA-BUF) has no data; it is skipped, as is
        // one too small for its frame.
        const std::vector<Plane> planes = planesOf(*buffer, format_, w, h);
        if (planes.empty()) {
            return;
        }
        // Each plane is kept from its first pixel on, with its stride, one after the other.
        int64_t total = 0;
        for (const Plane & p : planes) {
            // The last row's padding is left out, as planesOf() has not checked that it can be
            // read. The 5 x 3 example with strides 8, 4 and 4 takes 21 + 7 + 7 = 35 bytes, its
            // planes at 0, 21 and 28.
            total += p.stride * (p.rows - 1) + p.rowBytes;
        }
        raw_.resize(size_t(total));
        // Clears planes left from a format that had more of them.
        rawPlanes_ = {};
        int64_t at = 0;
        for (size_t i = 0; i < planes.size(); ++i) {
            const Plane & p = planes[i];
            const int64_t bytes = p.stride * (p.rows - 1) + p.rowBytes;
            std::memcpy(raw_.data() + at, static_cast<const uint8_t *>(buffer->datas[p.data].data) + p.offset,
                        size_t(bytes));
            rawPlanes_[i] = Plane{0, at, p.stride, p.rows, p.rowBytes};
            at += bytes;
        }
        rawW_ = w;
        rawH_ = h;
        // Kept with the frame because format_ may change before latest() converts it.
        rawFormat_ = format_;
        ++seq_;
        wake_.notify_all();
    }

    pw_thread_loop * loop_ = nullptr;
    pw_context * context_ = nullptr;
    pw_core * core_ = nullptr;
    pw_stream * stream_ = nullptr;
    spa_hook coreListener_{};
    spa_hook streamListener_{};

    // Guards all the fields below except the condition variable, which does its own locking.
    std::mutex mutex_;
    std::condition_variable wake_;
    // The agreed format, which applies to buffers still to come; the raw fields describe the frame
    // already stored.
    uint32_t format_ = SPA_VIDEO_FORMAT_UNKNOWN;
    int formatW_ = 0, formatH_ = 0;
    // converted_ is scratch space of latest(), kept between calls so that it need not be allocated
    // for each frame.
    std::vector<uint8_t> raw_, converted_;
    int rawW_ = 0, rawH_ = 0;
    std::array<Plane, 3> rawPlanes_{};
    uint32_t rawFormat_ = SPA_VIDEO_FORMAT_UNKNOWN;
    // Number of frames stored, and its value at the last delivery; 0 in seq_ means none has come
    // yet.
    uint64_t seq_ = 0, seen_ = 0;
    bool ended_ = false;
    std::string endReason_;
};

}  // namespace

// Returns without waiting for a picture; waitFirstFrame() is there for that. On failure the
// half-open object is destroyed here.
std::unique_ptr<PipeWireFrames> openPipeWireFrames(int fd, uint32_t nodeId, double maxFps, std::string & error) {
    auto frames = std::make_unique<Frames>();
    if (!frames->open(fd, nodeId, maxFps, error)) {
        return nullptr;
    }
    return frames;
}

}  // namespace holvarn::portal
