#include "picture.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "fd_write.h"

namespace holvarn {

namespace {

struct PixFree {
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixFree>;

bool acceptableSize(l_int32 w, l_int32 h) { return w >= 1 && h >= 1 && int64_t(w) * h <= kMaxImagePixels; }

// Leptonica learns a GIF's size by decoding all of it, and the GIF library makes room for every frame
// at the size its own descriptor claims: a file of a hundred bytes can ask for gigabytes. So the
// frames' sizes are added up here first, walking the blocks as far as the bytes go.
bool gifFramesFit(const uint8_t* data, size_t size) {
    auto u16 = [&](size_t at) { return size_t(data[at]) | size_t(data[at + 1]) << 8; };
    auto colorTable = [](uint8_t flags) { return flags & 0x80 ? size_t(3) << ((flags & 7) + 1) : 0; };
    size_t at = 13;
    if (size < at)
        return true;
    at += colorTable(data[10]);
    int64_t pixels = 0;
    while (at < size) {
        const uint8_t kind = data[at++];
        if (kind == 0x2C) {
            if (size - at < 9)
                return true;
            pixels += int64_t(u16(at + 4)) * int64_t(u16(at + 6));
            if (pixels > kMaxImagePixels)
                return false;
            at += 9 + colorTable(data[at + 8]) + 1;  // descriptor, local colours, LZW code size
        } else if (kind == 0x21) {
            ++at;  // the extension's label
        } else {
            return true;  // the trailer, or bytes the GIF library stops at
        }
        // Data sub-blocks, up to the empty one.
        while (at < size && data[at] != 0)
            at += size_t(data[at]) + 1;
        ++at;
    }
    return true;
}

}  // namespace

std::optional<Image> decodePicture(const uint8_t* data, size_t size) {
    // Leptonica reports every unreadable picture on standard error; a failure here is an answer.
    static const bool quiet = (setMsgSeverity(L_SEVERITY_NONE), true);
    (void)quiet;
    // Leptonica reads no picture shorter than this, and looks at that much to tell the format.
    constexpr size_t kSmallest = 12;
    if (!data || size < kSmallest)
        return std::nullopt;
    // The format test may look further than it needs: it gets a padded copy of the start.
    uint8_t start[64] = {};
    std::memcpy(start, data, std::min(size, sizeof start));
    l_int32 format = 0;
    if (findFileFormatBuffer(start, &format) != 0 || (format == IFF_GIF && !gifFramesFit(data, size)))
        return std::nullopt;
    // The size is known before any pixel is decoded, so a small file cannot claim a huge picture.
    l_int32 w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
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
    Image image = blankImage(width, height);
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
    ok = ok && readAll(fd, bytes);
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
