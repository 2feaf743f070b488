#include "picture.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace holvarn {

namespace {

struct PixFree {
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixFree>;

bool acceptableSize(l_int32 w, l_int32 h) { return w >= 1 && h >= 1 && int64_t(w) * h <= kMaxImagePixels; }

}  // namespace

std::optional<Image> decodePicture(const uint8_t* data, size_t size) {
    // Leptonica reports every unreadable picture on standard error; a failure here is an answer.
    static const bool quiet = (setMsgSeverity(L_SEVERITY_NONE), true);
    (void)quiet;
    if (!data || size == 0)
        return std::nullopt;
    l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    // The size is known before any pixel is decoded, so a small file cannot claim a huge picture.
    if (pixReadHeaderMem(data, size, &format, &w, &h, &bps, &spp, &cmap) != 0 || !acceptableSize(w, h))
        return std::nullopt;
    PixPtr pix(pixReadMem(data, size));
    if (!pix)
        return std::nullopt;
    const bool alpha = pixGetSpp(pix.get()) == 4;
    PixPtr rgba(pixConvertTo32(pix.get()));
    // At most two copies of a large picture at any time.
    pix.reset();
    if (!rgba)
        return std::nullopt;
    if (alpha) {
        pixSetSpp(rgba.get(), 4);
        PixPtr flat(pixAlphaBlendUniform(rgba.get(), 0xffffff00));
        if (!flat)
            return std::nullopt;
        rgba = std::move(flat);
    }
    const l_int32 width = pixGetWidth(rgba.get()), height = pixGetHeight(rgba.get());
    if (!acceptableSize(width, height) || pixGetDepth(rgba.get()) != 32)
        return std::nullopt;
    Image image;
    image.width = width;
    image.height = height;
    image.bytesPerRow = size_t(width) * 4;
    image.pixels.resize(image.bytesPerRow * size_t(height));
    const l_uint32* words = pixGetData(rgba.get());
    const size_t wpl = size_t(pixGetWpl(rgba.get()));
    for (l_int32 y = 0; y < height; ++y) {
        const l_uint32* line = words + size_t(y) * wpl;
        uint8_t* out = image.pixels.data() + size_t(y) * image.bytesPerRow;
        for (l_int32 x = 0; x < width; ++x, out += 4) {
            // Leptonica's words hold red in the top byte: 0xRRGGBBAA.
            const l_uint32 v = line[x];
            out[0] = uint8_t(v >> 8);
            out[1] = uint8_t(v >> 16);
            out[2] = uint8_t(v >> 24);
            out[3] = 255;
        }
    }
    return image;
}

std::optional<Image> loadPicture(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    struct stat st {};
    // Only regular files: a pipe or a device could block or never end.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok)
        bytes.reserve(size_t(st.st_size));
    uint8_t buffer[1 << 16];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return decodePicture(bytes.data(), bytes.size());
}

bool savePng(const Image& image, const std::string& path) {
    if (!image.wellFormed())
        return false;
    PixPtr pix(pixCreate(image.width, image.height, 32));
    if (!pix)
        return false;
    pixSetSpp(pix.get(), 3);
    const size_t wpl = size_t(pixGetWpl(pix.get()));
    for (int y = 0; y < image.height; ++y) {
        l_uint32* line = pixGetData(pix.get()) + size_t(y) * wpl;
        const uint8_t* p = image.pixels.data() + size_t(y) * image.bytesPerRow;
        for (int x = 0; x < image.width; ++x, p += 4)
            line[x] = l_uint32(p[2]) << 24 | l_uint32(p[1]) << 16 | l_uint32(p[0]) << 8 | 0xff;
    }
    return pixWrite(path.c_str(), pix.get(), IFF_PNG) == 0;
}

}  // namespace holvarn
