#include "picture.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <png.h>
#include <sys/stat.h>
#include <turbojpeg.h>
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
    void operator()(PIX * p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixFree>;

bool acceptableSize(int64_t w, int64_t h) {
    return w >= 1 && h >= 1 && w * h <= kMaxImagePixels;
}

// Laid over white, as a page shows it.
uint8_t overWhite(unsigned c, unsigned a) {
    return uint8_t((c * a + 255 * (255 - a) + 127) / 255);
}

// Leptonica's messages that its severity setting does not cover (a TIFF read past the file's end,
// for one) are how it tells of damage that it decodes through anyway.
thread_local int leptonicaComplaints = 0;
void countComplaint(const char *) {
    ++leptonicaComplaints;
}

uint16_t u16le(const uint8_t * p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint16_t u16be(const uint8_t * p) {
    return uint16_t(p[0] << 8 | p[1]);
}

std::optional<Image> decodePng(const uint8_t * data, size_t size) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    // The simplified reader keeps its messages in `png`: nothing goes to standard error.
    if (!png_image_begin_read_from_memory(&png, data, size)) {
        return std::nullopt;
    }
    std::unique_ptr<png_image, void (*)(png_image *)> freed(&png, png_image_free);
    if (!acceptableSize(png.width, png.height)) {
        return std::nullopt;
    }
    png.format = PNG_FORMAT_BGRA;
    Image image = blankImage(int(png.width), int(png.height));
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), png_int_32(image.bytesPerRow), nullptr)) {
        return std::nullopt;
    }
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        uint8_t * p = &image.pixels[i];
        for (int c = 0; c < 3; ++c) {
            p[c] = overWhite(p[c], p[3]);
        }
        p[3] = 255;
    }
    return image;
}

// A progressive JPEG passes over the whole picture once per scan: the scans a file holds, counted
// from its markers (the entropy-coded data after each start of scan is skipped up to the next
// marker).
int64_t jpegScans(const uint8_t * data, size_t size) {
    int64_t scans = 0;
    size_t at = 2;
    while (at + 4 <= size && data[at] == 0xFF) {
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) {
            ++at;  // fill
            continue;
        }
        if (marker == 0xD9) {
            break;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        at += 2 + u16be(data + at + 2);
        if (marker != 0xDA) {
            continue;
        }
        ++scans;
        while (at + 1 < size &&
               !(data[at] == 0xFF && data[at + 1] != 0 && !(data[at + 1] >= 0xD0 && data[at + 1] <= 0xD7))) {
            ++at;
        }
    }
    return scans;
}

std::optional<Image> decodeJpeg(const uint8_t * data, size_t size) {
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (!tj || tjDecompressHeader3(tj.get(), data, (unsigned long) size, &w, &h, &subsampling, &colorspace) != 0 ||
        !acceptableSize(w, h) || jpegScans(data, size) * int64_t(w) * h > kMaxScannedPixels) {
        return std::nullopt;
    }
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    Image image = blankImage(w, h);
    // A warning is damage (a file cut short is "premature end of data"); TurboJPEG keeps its
    // messages to itself.
    if (tjDecompress2(tj.get(), data, (unsigned long) size, image.pixels.data(), w, int(image.bytesPerRow), h,
                      cmyk ? TJPF_CMYK : TJPF_BGRA, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
        return std::nullopt;
    }
    if (cmyk) {
        // Such files store the inks inverted, as Adobe's writers do: each channel times black.
        for (size_t i = 0; i < image.pixels.size(); i += 4) {
            uint8_t * p = &image.pixels[i];
            const unsigned c = p[0], m = p[1], y = p[2], k = p[3];
            p[0] = uint8_t(y * k / 255), p[1] = uint8_t(m * k / 255), p[2] = uint8_t(c * k / 255), p[3] = 255;
        }
    }
    return image;
}

// The GIF library makes room for every frame at the size its own descriptor claims, and leptonica
// learns a GIF's size by decoding all of it: a file of a hundred bytes can ask for gigabytes. So the
// frames' pixels are added up here first, walking the blocks as the GIF library does, as far as the
// bytes go.
int64_t gifFramePixels(const uint8_t * data, size_t size) {
    auto colorTable = [](uint8_t flags) { return flags & 0x80 ? size_t(3) << ((flags & 7) + 1) : 0; };
    size_t at = 13;
    if (size < at) {
        return 0;
    }
    at += colorTable(data[10]);
    // Data sub-blocks, up to the empty one.
    auto skipBlocks = [&] {
        while (at < size && data[at] != 0) {
            at += size_t(data[at]) + 1;
        }
        ++at;
    };
    int64_t pixels = 0;
    while (at < size) {
        const uint8_t kind = data[at++];
        if (kind == 0x2C) {
            if (size - at < 9) {
                break;
            }
            pixels += int64_t(u16le(data + at + 4)) * int64_t(u16le(data + at + 6));
            at += 9 + colorTable(data[at + 8]) + 1;  // descriptor, local colours, LZW code size
            skipBlocks();
        } else if (kind == 0x21) {
            ++at;  // the extension's label
            // The GIF library reads the first sub-block on its own and then reads on up to an empty
            // one: after an extension whose first sub-block is empty it takes the bytes that follow
            // as another run of sub-blocks.
            if (at < size && data[at] == 0) {
                ++at;
            }
            skipBlocks();
        } else {
            break;  // the trailer, or bytes the GIF library stops at
        }
    }
    return pixels;
}

// Whether the bytes hold every strip or tile that the first directory of a TIFF places. A file cut
// short keeps its directory when that comes first, and libtiff, under leptonica, reads the strips
// that are missing or short as blank without a word that leptonica passes on.
bool tiffDataPresent(const uint8_t * data, size_t size) {
    const bool le = data[0] == 'I';
    auto u16 = [&](size_t at) { return le ? u16le(data + at) : u16be(data + at); };
    auto u32 = [&](size_t at) {
        return le ? uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16 : uint32_t(u16(at)) << 16 | u16(at + 2);
    };
    if (u16(2) != 42) {
        return true;  // BigTIFF: left to libtiff
    }
    const size_t ifd = u32(4);
    if (ifd > size - 2) {
        return false;
    }
    const size_t entries = u16(ifd);
    if ((size - ifd - 2) / 12 < entries) {
        return false;
    }
    // Each of offsets and byte counts: its type, count and where its values are.
    struct Field {
        uint16_t type = 0;
        uint32_t count = 0;
        size_t at = 0;
    } offsets, counts;
    for (size_t i = 0; i < entries; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        const uint16_t tag = u16(e), type = u16(e + 2);
        const uint32_t count = u32(e + 4);
        Field f{type, count, e + 8};
        const size_t width = type == 3 ? 2 : 4;
        if ((type != 3 && type != 4) || count == 0) {
            continue;
        }
        if (uint64_t(count) * width > 4) {
            f.at = u32(e + 8);
            if (f.at > size || (size - f.at) / width < count) {
                return false;
            }
        }
        if (tag == 273 || tag == 324) {
            offsets = f;
        } else if (tag == 279 || tag == 325) {
            counts = f;
        }
    }
    if (offsets.count == 0 || offsets.count != counts.count) {
        return true;  // nothing to check against: left to libtiff
    }
    auto value = [&](const Field & f, uint32_t i) -> uint64_t {
        return f.type == 3 ? u16(f.at + 2 * i) : u32(f.at + 4 * i);
    };
    for (uint32_t i = 0; i < offsets.count; ++i) {
        if (value(offsets, i) + value(counts, i) > size) {
            return false;
        }
    }
    return true;
}

PixPtr decodeWithLeptonica(const uint8_t * data, size_t size, l_int32 format) {
    if (format == IFF_GIF && gifFramePixels(data, size) > kMaxImagePixels) {
        return nullptr;
    }
    if (L_FORMAT_IS_TIFF(format) && !tiffDataPresent(data, size)) {
        return nullptr;
    }
    // The size is known before any pixel is decoded, so a small file cannot claim a huge picture.
    l_int32 w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
    leptonicaComplaints = 0;
    if (pixReadHeaderMem(data, size, &format, &w, &h, &bps, &spp, &cmap) != 0 || !acceptableSize(w, h)) {
        return nullptr;
    }
    PixPtr pix(pixReadMem(data, size));
    if (leptonicaComplaints > 0) {
        return nullptr;
    }
    return pix;
}

std::optional<Image> fromPix(PixPtr pix) {
    const bool alpha = pixGetSpp(pix.get()) == 4;
    PixPtr rgba(pixConvertTo32(pix.get()));
    // At most two copies of a large picture at any time.
    pix.reset();
    if (!rgba) {
        return std::nullopt;
    }
    if (alpha) {
        pixSetSpp(rgba.get(), 4);
        PixPtr flat(pixAlphaBlendUniform(rgba.get(), 0xffffff00));
        if (!flat) {
            return std::nullopt;
        }
        rgba = std::move(flat);
    }
    const l_int32 width = pixGetWidth(rgba.get()), height = pixGetHeight(rgba.get());
    if (!acceptableSize(width, height) || pixGetDepth(rgba.get()) != 32) {
        return std::nullopt;
    }
    Image image = blankImage(width, height);
    const l_uint32 * words = pixGetData(rgba.get());
    const size_t wpl = size_t(pixGetWpl(rgba.get()));
    for (l_int32 y = 0; y < height; ++y) {
        const l_uint32 * line = words + size_t(y) * wpl;
        uint8_t * out = image.pixels.data() + size_t(y) * image.bytesPerRow;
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

}  // namespace

std::optional<Image> decodePicture(const uint8_t * data, size_t size) {
    // Leptonica reports every unreadable picture on standard error; a failure here is an answer.
    static const bool quiet = (setMsgSeverity(L_SEVERITY_NONE), leptSetStderrHandler(countComplaint), true);
    (void) quiet;
    // Leptonica reads no picture shorter than this, and looks at that much to tell the format.
    constexpr size_t kSmallest = 12;
    if (!data || size < kSmallest) {
        return std::nullopt;
    }
    // The format test may look further than it needs: it gets a padded copy of the start.
    uint8_t start[64] = {};
    std::memcpy(start, data, std::min(size, sizeof start));
    l_int32 format = 0;
    if (findFileFormatBuffer(start, &format) != 0) {
        return std::nullopt;
    }
    // PNG and JPEG through their own libraries: leptonica's readers let those print on standard
    // error, and take a JPEG that is cut short for a picture.
    if (format == IFF_PNG) {
        return decodePng(data, size);
    }
    if (format == IFF_JFIF_JPEG) {
        return decodeJpeg(data, size);
    }
    PixPtr pix = decodeWithLeptonica(data, size, format);
    if (!pix) {
        return std::nullopt;
    }
    return fromPix(std::move(pix));
}

std::optional<Image> loadPicture(const std::string & path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    struct stat st {};
    // Only regular files: a pipe or a device could block or never end. A file larger than any
    // picture we decode is not read at all.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPictureFileBytes;
    if (ok) {
        bytes.reserve(size_t(st.st_size));
    }
    // A file that grows while it is read is bounded too.
    ok = ok && readAll(fd, bytes, size_t(kMaxPictureFileBytes));
    ::close(fd);
    if (!ok) {
        return std::nullopt;
    }
    return decodePicture(bytes.data(), bytes.size());
}

bool savePng(const Image & image, const std::string & path) {
    if (!image.wellFormed()) {
        return false;
    }
    PixPtr pix(pixCreate(image.width, image.height, 32));
    if (!pix) {
        return false;
    }
    pixSetSpp(pix.get(), 3);
    const size_t wpl = size_t(pixGetWpl(pix.get()));
    for (int y = 0; y < image.height; ++y) {
        l_uint32 * line = pixGetData(pix.get()) + size_t(y) * wpl;
        const uint8_t * p = image.pixels.data() + size_t(y) * image.bytesPerRow;
        for (int x = 0; x < image.width; ++x, p += 4) {
            line[x] = l_uint32(p[2]) << 24 | l_uint32(p[1]) << 16 | l_uint32(p[0]) << 8 | 0xff;
        }
    }
    return pixWrite(path.c_str(), pix.get(), IFF_PNG) == 0;
}

}  // namespace holvarn
