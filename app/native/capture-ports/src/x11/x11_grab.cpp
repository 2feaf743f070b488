/*
 * Copies the visible part of one window into a caller's BGRA buffer, scaling it when the sizes
 * differ. grab() reads the window's state and position, cuts its rectangle to the root window,
 * lets capture() fetch those pixels, and places them in the matching part of the frame. capture()
 * prefers a shared memory image kept between calls and stays with XGetImage once shared memory
 * proves unusable. The returned image belongs to the grabber if it is shmImage_ and to the caller
 * otherwise, so grab() compares the two before freeing.
 */
#include "x11_grab.h"

#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace holvarn::x11 {
namespace {

// On a little-endian machine the word is stored as the bytes 0, 0, 0, 255, which is opaque black
// in BGRA. Bytes between the end of a row and bpr are left alone.
void fillOpaqueBlack(uint8_t * dst, int width, int height, size_t bpr) {
    for (int y = 0; y < height; ++y) {
        auto * row = reinterpret_cast<uint32_t *>(dst + y * bpr);
        std::fill(row, row + width, 0xFF000000u);
    }
}

// Depth-24 visuals leave the fourth byte undefined; the frames promise opaque pixels there.
// src and dst may be the same row.
void opaqueRow(const uint32_t * src, uint32_t * dst, int n) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    // Takes four pixels per step, with unaligned access because a row may start at any pixel. For
    // n = 10 this covers 0 to 7 and the plain loop below does 8 and 9.
    for (; x + 4 <= n; x += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + x), _mm_or_si128(v, alpha));
    }
#endif
    for (; x < n; ++x) {
        dst[x] = src[x] | 0xFF000000u;
    }
}

void makeOpaque(uint8_t * dst, int x0, int y0, int x1, int y1, size_t bpr) {
    for (int y = y0; y < y1; ++y) {
        auto * row = reinterpret_cast<uint32_t *>(dst + y * bpr) + x0;
        opaqueRow(row, row, x1 - x0);
    }
}

// Accepts only the layout that can be copied without reordering: with the low byte first, these
// masks mean blue, green, red in memory.
bool isBgra32(const XImage * img) {
    return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
           img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
}

}  // namespace

Grabber::Grabber(Connection & c, ::Window window) : c_(c), window_(window) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    // The extension may be offered although the server cannot attach our memory, for instance from
    // another machine. This only permits the attempt; makeShmImage finds out.
    shmUsable_ = XShmQueryVersion(c_.dpy, &major, &minor, &pixmaps) == True;
}

Grabber::~Grabber() {
    dropShmImage();
}

// Each failing step undoes the ones before it, and shmImage_ is set only after all have succeeded.
// No image may be held on entry, because shmInfo_ is overwritten; capture() drops the old one
// first.
bool Grabber::makeShmImage(int w, int h, Visual * visual, int depth) {
    shmInfo_ = XShmSegmentInfo{};
    XImage * img = XShmCreateImage(c_.dpy, visual, depth, ZPixmap, nullptr, &shmInfo_, w, h);
    if (!img) {
        return false;
    }
    // Rows can be padded, so the size is taken from bytes_per_line and not from the width.
    size_t bytes = size_t(img->bytes_per_line) * img->height;
    shmInfo_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmInfo_.shmid < 0) {
        XDestroyImage(img);
        return false;
    }
    void * addr = shmat(shmInfo_.shmid, nullptr, 0);
    // shmat reports failure as -1, not as null.
    if (addr == reinterpret_cast<void *>(-1)) {
        shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
        XDestroyImage(img);
        return false;
    }
    shmInfo_.shmaddr = img->data = static_cast<char *>(addr);
    shmInfo_.readOnly = False;
    bool attached;
    {
        // XShmAttach has no reply, so a refusal shows up only as an error after the sync in
        // failed(). That sync also makes sure the server has attached before the segment is marked
        // for removal.
        ErrorTrap trap(c_);
        XShmAttach(c_.dpy, &shmInfo_);
        attached = !trap.failed();
    }
    // Marked for removal now, the segment goes away once both sides have detached, even if this
    // process dies.
    shmctl(shmInfo_.shmid, IPC_RMID, nullptr);
    if (!attached) {
        shmdt(shmInfo_.shmaddr);
        // The segment is already detached here, so the image must not keep a pointer into it while
        // it is destroyed.
        img->data = nullptr;
        XDestroyImage(img);
        return false;
    }
    shmImage_ = img;
    shmDepth_ = depth;
    return true;
}

void Grabber::dropShmImage() {
    if (!shmImage_) {
        return;
    }
    // On a lost connection there is no server side left to detach from, and only the local cleanup
    // below remains. Otherwise the trap's destructor waits for the detach and absorbs its error.
    if (!c_.lost.load()) {
        ErrorTrap trap(c_);
        XShmDetach(c_.dpy, &shmInfo_);
    }
    shmdt(shmInfo_.shmaddr);
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
}

// Returns the pixels of a rectangle of the window, or null with the X error in code and its text
// in error. A shared image is overwritten by the next call, so the caller must be done with it by
// then.
XImage * Grabber::capture(int x, int y, int w, int h, Visual * visual, int depth, int & code, std::string & error) {
    if (shmUsable_) {
        // The kept image fits one size and depth only. A window that is resized or slides partly
        // off the screen gets a new segment, while an unchanged one reuses its memory for each
        // frame.
        if (!shmImage_ || shmImage_->width != w || shmImage_->height != h || shmDepth_ != depth) {
            dropShmImage();
            if (!makeShmImage(w, h, visual, depth)) {
                shmUsable_ = false;
            }
        }
        if (shmImage_) {
            ErrorTrap trap(c_);
            Bool ok = XShmGetImage(c_.dpy, window_, shmImage_, x, y, AllPlanes);
            if (!trap.failed() && ok) {
                return shmImage_;
            }
            code = trap.errorCode();
            // These errors concern the window or the connection, and XGetImage would meet them
            // too. Returning here keeps shared memory in use for the next frame.
            if (c_.lost.load() || code == BadMatch || code == BadWindow || code == BadDrawable) {
                error = trap.description();
                return nullptr;
            }
            // The server will not share memory with us after all; plain requests still work.
            dropShmImage();
            shmUsable_ = false;
        }
    }
    ErrorTrap trap(c_);
    XImage * img = XGetImage(c_.dpy, window_, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (trap.failed() || !img) {
        code = trap.errorCode();
        error = trap.description();
        if (error.empty()) {
            error = "XGetImage failed";
        }
        if (img) {
            XDestroyImage(img);
        }
        return nullptr;
    }
    return img;
}

GrabOutcome Grabber::grab(int width, int height, uint8_t * dst, size_t bpr, std::string & error) {
    if (width <= 0 || height <= 0) {
        error = "empty frame size";
        return GrabOutcome::failed;
    }
    XWindowAttributes a;
    int rx = 0, ry = 0;
    {
        ErrorTrap trap(c_);
        Status st = XGetWindowAttributes(c_.dpy, window_, &a);
        if (trap.failed() || !st) {
            error = trap.description();
            // A window that is gone and a broken connection both end up here; only the lost flag
            // tells them apart.
            if (c_.lost.load()) {
                return GrabOutcome::failed;
            }
            return GrabOutcome::gone;
        }
        // A window that is not viewable has no pixels to read. dst is not written in this case, so
        // it holds no new frame.
        if (a.map_state != IsViewable || a.width <= 0 || a.height <= 0) {
            return GrabOutcome::skipped;
        }
        ::Window child = 0;
        if (!XTranslateCoordinates(c_.dpy, window_, c_.root, 0, 0, &rx, &ry, &child) || trap.failed()) {
            error = trap.description();
            if (c_.lost.load()) {
                return GrabOutcome::failed;
            }
            return GrabOutcome::gone;
        }
    }

    // Only the part inside the screen can be read; XGetImage refuses anything else.
    const int vx0 = std::max(0, -rx), vy0 = std::max(0, -ry);
    // On a root 1920 wide, a window 800 wide at rx = -100 gets vx0 = 100 and vx1 = min(800, 2020)
    // = 800, so 700 columns are visible. At rx = 1500 it gets 0 and 420.
    const int vx1 = std::min(a.width, c_.rootWidth - rx), vy1 = std::min(a.height, c_.rootHeight - ry);
    const bool partial = vx0 != 0 || vy0 != 0 || vx1 != a.width || vy1 != a.height;
    if (partial) {
        fillOpaqueBlack(dst, width, height, bpr);
    }
    // A window entirely off the screen still yields a frame. An empty visible part implies
    // partial, so dst is already black.
    if (vx1 <= vx0 || vy1 <= vy0) {
        return GrabOutcome::frame;
    }

    int code = Success;
    XImage * img = capture(vx0, vy0, vx1 - vx0, vy1 - vy0, a.visual, a.depth, code, error);
    if (!img) {
        if (c_.lost.load()) {
            return GrabOutcome::failed;
        }
        // BadMatch: unmapped or moved off the screen between the two requests.
        if (code == BadMatch) {
            return GrabOutcome::skipped;
        }
        if (code == BadWindow || code == BadDrawable) {
            return GrabOutcome::gone;
        }
        return GrabOutcome::failed;
    }
    if (!isBgra32(img)) {
        error = "unsupported pixel format (depth " + std::to_string(a.depth) + ", " +
                std::to_string(img->bits_per_pixel) + " bits per pixel)";
        if (img != shmImage_) {
            XDestroyImage(img);
        }
        return GrabOutcome::failed;
    }

    // The visible part goes to the matching part of the frame.
    auto scaled = [](int v, int full, int to) { return int(int64_t(v) * to / full); };
    // The left and top edges round down, the right and bottom edges up, so pixels covered in part
    // are included. Columns 100 to 800 of a window 800 wide, in a frame 300 wide, give 37 and 300.
    // The product is taken in 64 bits so it cannot overflow.
    auto scaledUp = [](int v, int full, int to) { return int((int64_t(v) * to + full - 1) / full); };
    int dx0 = scaled(vx0, a.width, width), dy0 = scaled(vy0, a.height, height);
    // vx0 is less than a.width, so dx0 is at most width - 1 and the lower bound of the clamp
    // cannot exceed the upper. The drawn part is thus at least one pixel wide, and the same holds
    // for the height.
    int dx1 = std::clamp(scaledUp(vx1, a.width, width), dx0 + 1, width);
    int dy1 = std::clamp(scaledUp(vy1, a.height, height), dy0 + 1, height);
    dx0 = std::min(dx0, dx1 - 1);
    dy0 = std::min(dy0, dy1 - 1);
    const int outW = dx1 - dx0, outH = dy1 - dy0;
    uint8_t * out = dst + dy0 * bpr + size_t(dx0) * 4;
    // Depth 32 windows carry their own alpha, so even at equal size they take the scaling call
    // below, which does not force it to opaque.
    if (a.depth != 32 && outW == img->width && outH == img->height) {
        // Same size: copy and set alpha in one pass.
        for (int y = 0; y < outH; ++y) {
            opaqueRow(reinterpret_cast<const uint32_t *>(img->data + size_t(y) * img->bytes_per_line),
                      reinterpret_cast<uint32_t *>(out + size_t(y) * bpr), outW);
        }
        if (img != shmImage_) {
            XDestroyImage(img);
        }
        return GrabOutcome::frame;
    }
    int rc = libyuv::ARGBScale(reinterpret_cast<const uint8_t *>(img->data), img->bytes_per_line, img->width,
                               img->height, out, int(bpr), outW, outH, libyuv::kFilterBilinear);
    if (img != shmImage_) {
        XDestroyImage(img);
    }
    if (rc != 0) {
        error = "scaling the frame failed";
        return GrabOutcome::failed;
    }
    // Scaling blends the undefined fourth bytes as well, so alpha is set afterwards, and only in
    // the drawn part; the black around it is already opaque.
    if (a.depth != 32) {
        makeOpaque(dst, dx0, dy0, dx1, dy1, bpr);
    }
    return GrabOutcome::frame;
}

}  // namespace holvarn::x11
