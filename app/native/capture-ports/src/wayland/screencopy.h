#pragma once

// Copies of a part of one output through wlr-screencopy into shared memory, and their conversion to
// the frames' BGRA.

#include <cstddef>
#include <cstdint>
#include <string>

#include "image.h"
#include "wayland_client.h"

struct zwlr_screencopy_frame_v1;
struct wl_buffer;

namespace holvarn::wayland {

class ScreenCopy {
public:
    enum class State { idle, copying, ready, failed };

    explicit ScreenCopy(Connection & connection) : c_(connection) {}
    ~ScreenCopy();
    ScreenCopy(const ScreenCopy &) = delete;
    ScreenCopy & operator=(const ScreenCopy &) = delete;

    // Asks for a copy of `region` (the output's own logical coordinates). With `withDamage` the
    // compositor answers only once something on the output changed, and says where.
    void start(const Output & output, const PixelRect & region, bool withDamage);
    // Drops a copy in progress.
    void cancel();
    State state() const { return state_; }
    const std::string & error() const { return error_; }
    // After `ready`: whether the damage reported touches the copy (always true without damage).
    bool damaged() const { return damaged_; }

    // After `ready`: the copy scaled into `dstArea` of dst (opaque BGRA, rows dstBytesPerRow apart).
    void convert(uint8_t * dst, std::size_t dstBytesPerRow, const PixelRect & dstArea);

    // Listener entry points.
    void onBuffer(uint32_t format, uint32_t width, uint32_t height, uint32_t stride);
    void onBufferDone();
    void onFlags(uint32_t flags);
    void onDamage(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    void onReady();
    void onFailed(const char * why);

private:
    bool makeBuffer(std::string & error);
    void dropBuffer();
    void copy();

    Connection & c_;
    zwlr_screencopy_frame_v1 * frame_ = nullptr;
    State state_ = State::idle;
    std::string error_;
    PixelRect region_;
    bool withDamage_ = false;
    bool damaged_ = false;
    bool yInvert_ = false;
    bool offered_ = false;

    uint32_t format_ = 0, width_ = 0, height_ = 0, stride_ = 0;
    wl_buffer * buffer_ = nullptr;
    void * map_ = nullptr;
    std::size_t mapSize_ = 0;
    uint32_t bufFormat_ = 0, bufWidth_ = 0, bufHeight_ = 0, bufStride_ = 0;
    std::vector<uint8_t> scratch_;
};

}  // namespace holvarn::wayland
