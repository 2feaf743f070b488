#include "screencopy.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale_argb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstring>

#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace holvarn::wayland {
namespace {

// DRM fourcc codes that wl_shm uses for every format but its first two.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kXBGR8888 = fourcc('X', 'B', '2', '4');
constexpr uint32_t kABGR8888 = fourcc('A', 'B', '2', '4');

// Formats read here, all 4 bytes a pixel: B, G, R first (what the frames hold) or R, G, B first.
bool bgrOrder(uint32_t format) {
    return format == WL_SHM_FORMAT_ARGB8888 || format == WL_SHM_FORMAT_XRGB8888;
}
bool rgbOrder(uint32_t format) {
    return format == kXBGR8888 || format == kABGR8888;
}

void frameBuffer(void * data, zwlr_screencopy_frame_v1 *, uint32_t format, uint32_t width, uint32_t height,
                 uint32_t stride) {
    static_cast<ScreenCopy *>(data)->onBuffer(format, width, height, stride);
}
void frameFlags(void * data, zwlr_screencopy_frame_v1 *, uint32_t flags) {
    static_cast<ScreenCopy *>(data)->onFlags(flags);
}
void frameReady(void * data, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t) {
    static_cast<ScreenCopy *>(data)->onReady();
}
void frameFailed(void * data, zwlr_screencopy_frame_v1 *) {
    static_cast<ScreenCopy *>(data)->onFailed("The compositor could not copy the screen");
}
void frameDamage(void * data, zwlr_screencopy_frame_v1 *, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    static_cast<ScreenCopy *>(data)->onDamage(x, y, w, h);
}
void frameDmabuf(void *, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t) {}
void frameBufferDone(void * data, zwlr_screencopy_frame_v1 *) {
    static_cast<ScreenCopy *>(data)->onBufferDone();
}
const zwlr_screencopy_frame_v1_listener kFrameListener = {frameBuffer, frameFlags,  frameReady,     frameFailed,
                                                          frameDamage, frameDmabuf, frameBufferDone};

}  // namespace

ScreenCopy::~ScreenCopy() {
    cancel();
    dropBuffer();
}

void ScreenCopy::start(const Output & output, const PixelRect & region, bool withDamage) {
    cancel();
    error_.clear();
    withDamage_ = withDamage && c_.screencopyVersion() >= 2;
    region_ = region;
    damaged_ = !withDamage_;
    yInvert_ = false;
    offered_ = false;
    if (!c_.screencopy()) {
        onFailed("The compositor offers no screen copy (wlr-screencopy)");
        return;
    }
    frame_ = zwlr_screencopy_manager_v1_capture_output_region(c_.screencopy(), 0, output.proxy, region.x, region.y,
                                                              region.width, region.height);
    zwlr_screencopy_frame_v1_add_listener(frame_, &kFrameListener, this);
    state_ = State::copying;
    // Sent now, not at the next dispatch: a stream's next tick may be a frame interval away.
    wl_display_flush(c_.display());
}

void ScreenCopy::cancel() {
    if (frame_) {
        zwlr_screencopy_frame_v1_destroy(frame_);
    }
    frame_ = nullptr;
    state_ = State::idle;
}

void ScreenCopy::onBuffer(uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
    // The first shared-memory format we can read wins; the compositor lists its preferred first.
    if (offered_ && (bgrOrder(format_) || rgbOrder(format_))) {
        return;
    }
    offered_ = true;
    format_ = format;
    width_ = width;
    height_ = height;
    stride_ = stride;
    // Before version 3 the one buffer event is all there is.
    if (c_.screencopyVersion() < 3) {
        copy();
    }
}

void ScreenCopy::onBufferDone() {
    if (!offered_) {
        onFailed("The compositor offers no shared-memory buffer for screen copies");
        return;
    }
    copy();
}

void ScreenCopy::copy() {
    if (!frame_) {
        return;
    }
    std::string error;
    if (!bgrOrder(format_) && !rgbOrder(format_)) {
        onFailed("The compositor's screen copies come in a pixel format not supported here");
        return;
    }
    if (width_ < 1 || height_ < 1 || width_ > 16384 || height_ > 16384 || stride_ < width_ * 4) {
        onFailed("The compositor asked for an implausible screen copy buffer");
        return;
    }
    if (!makeBuffer(error)) {
        onFailed(error.c_str());
        return;
    }
    if (withDamage_) {
        zwlr_screencopy_frame_v1_copy_with_damage(frame_, buffer_);
    } else {
        zwlr_screencopy_frame_v1_copy(frame_, buffer_);
    }
    wl_display_flush(c_.display());
}

bool ScreenCopy::makeBuffer(std::string & error) {
    if (buffer_ && bufFormat_ == format_ && bufWidth_ == width_ && bufHeight_ == height_ && bufStride_ == stride_) {
        return true;
    }
    dropBuffer();
    const size_t size = size_t(stride_) * height_;
    int fd = memfd_create("holvarn-screencopy", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
        error = std::string("Cannot make shared memory for a screen copy: ") + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    void * map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        error = std::string("Cannot map shared memory for a screen copy: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    wl_shm_pool * pool = wl_shm_create_pool(c_.shm(), fd, int32_t(size));
    buffer_ = wl_shm_pool_create_buffer(pool, 0, int32_t(width_), int32_t(height_), int32_t(stride_), format_);
    wl_shm_pool_destroy(pool);
    close(fd);
    map_ = map;
    mapSize_ = size;
    bufFormat_ = format_;
    bufWidth_ = width_;
    bufHeight_ = height_;
    bufStride_ = stride_;
    return true;
}

void ScreenCopy::dropBuffer() {
    if (buffer_) {
        wl_buffer_destroy(buffer_);
    }
    if (map_) {
        munmap(map_, mapSize_);
    }
    buffer_ = nullptr;
    map_ = nullptr;
    mapSize_ = 0;
}

void ScreenCopy::onFlags(uint32_t flags) {
    yInvert_ = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}

void ScreenCopy::onDamage(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    // wlroots reports damage in the output's coordinates, not the copied region's.
    const int64_t x0 = std::max<int64_t>(x, region_.x), y0 = std::max<int64_t>(y, region_.y);
    const int64_t x1 = std::min<int64_t>(int64_t(x) + width, int64_t(region_.x) + region_.width);
    const int64_t y1 = std::min<int64_t>(int64_t(y) + height, int64_t(region_.y) + region_.height);
    if (x1 > x0 && y1 > y0) {
        damaged_ = true;
    }
}

void ScreenCopy::onReady() {
    if (frame_) {
        zwlr_screencopy_frame_v1_destroy(frame_);
    }
    frame_ = nullptr;
    state_ = State::ready;
}

void ScreenCopy::onFailed(const char * why) {
    if (frame_) {
        zwlr_screencopy_frame_v1_destroy(frame_);
    }
    frame_ = nullptr;
    error_ = why;
    state_ = State::failed;
}

void ScreenCopy::convert(uint8_t * dst, size_t dstBpr, const PixelRect & area) {
    const auto * src = static_cast<const uint8_t *>(map_);
    int stride = int(bufStride_);
    const int w = int(bufWidth_), h = int(bufHeight_);
    // A negative stride reads the rows bottom up.
    if (yInvert_) {
        src += size_t(bufStride_) * (bufHeight_ - 1);
        stride = -stride;
    }
    if (rgbOrder(bufFormat_)) {
        scratch_.resize(size_t(w) * 4 * size_t(h));
        libyuv::ABGRToARGB(src, stride, scratch_.data(), w * 4, w, h);
        src = scratch_.data();
        stride = w * 4;
    }
    uint8_t * out = dst + size_t(area.y) * dstBpr + size_t(area.x) * 4;
    // X formats leave the fourth byte undefined; the frames promise opaque pixels. At the same size
    // that is done in the one pass that copies.
    if (area.width == w && area.height == h) {
        for (int y = 0; y < h; ++y) {
            const auto * from = reinterpret_cast<const uint32_t *>(src + ptrdiff_t(y) * stride);
            auto * to = reinterpret_cast<uint32_t *>(out + size_t(y) * dstBpr);
            for (int x = 0; x < w; ++x) {
                to[x] = from[x] | 0xFF000000u;
            }
        }
        return;
    }
    libyuv::ARGBScale(src, stride, w, h, out, int(dstBpr), area.width, area.height, libyuv::kFilterBilinear);
    for (int y = 0; y < area.height; ++y) {
        auto * row = reinterpret_cast<uint32_t *>(out + size_t(y) * dstBpr);
        for (int x = 0; x < area.width; ++x) {
            row[x] |= 0xFF000000u;
        }
    }
}

}  // namespace holvarn::wayland
