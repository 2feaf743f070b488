#pragma once

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <string>

#include "polled_stream.h"
#include "x11_connection.h"

namespace holvarn::x11 {

// Takes pictures of one window's client area, scaled to a fixed size, as BGRA with opaque alpha
// (premultiplied alpha for windows that have an alpha channel). Uses MIT-SHM when the server offers
// it and falls back to plain XGetImage when it cannot be used. Parts of the window outside the
// screen come out black.
class Grabber {
public:
    Grabber(Connection & c, ::Window window);
    ~Grabber();
    Grabber(const Grabber &) = delete;
    Grabber & operator=(const Grabber &) = delete;

    // dst holds height rows of width * 4 bytes, dstBytesPerRow apart.
    GrabOutcome grab(int width, int height, uint8_t * dst, size_t dstBytesPerRow, std::string & error);

    bool usesShm() const { return shmUsable_; }

private:
    XImage * capture(int x, int y, int w, int h, Visual * visual, int depth, int & code, std::string & error);
    bool makeShmImage(int w, int h, Visual * visual, int depth);
    void dropShmImage();

    Connection & c_;
    ::Window window_;
    bool shmUsable_ = false;
    XImage * shmImage_ = nullptr;
    XShmSegmentInfo shmInfo_{};
    int shmDepth_ = 0;
};

}  // namespace holvarn::x11
