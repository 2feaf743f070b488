/*
 * Draws lines of text with Pango on a Cairo surface and copies the result into an Image, noting
 * for each line the rectangle its glyphs cover. The surface is filled with the background first,
 * then each line gets a layout of its own, placed by its baseline. Pixels are copied out only
 * after the surface is flushed and the context reports no error. Every Cairo and Pango object is
 * held by a unique_ptr, so early returns release them too.
 */
#include "text_picture.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace holvarn {

namespace {

// The release function is part of the type, so the deleter holds no state and unique_ptr needs no
// function pointer passed to it.
template <class T, void (*Free)(T *)>
struct Freer {
    void operator()(T * p) const { Free(p); }
};
using Surface = std::unique_ptr<cairo_surface_t, Freer<cairo_surface_t, cairo_surface_destroy>>;
using Context = std::unique_ptr<cairo_t, Freer<cairo_t, cairo_destroy>>;
using FontDescription = std::unique_ptr<PangoFontDescription, Freer<PangoFontDescription, pango_font_description_free>>;

// g_object_unref takes an untyped pointer, while Freer wants a function of T *; this bridges the
// two.
template <class T>
void unref(T * object) {
    g_object_unref(object);
}
using Layout = std::unique_ptr<PangoLayout, Freer<PangoLayout, unref<PangoLayout>>>;
using FontMap = std::unique_ptr<PangoFontMap, Freer<PangoFontMap, unref<PangoFontMap>>>;
using Pango = std::unique_ptr<PangoContext, Freer<PangoContext, unref<PangoContext>>>;

}  // namespace

std::optional<TextPicture> drawTextPicture(int width, int height, const std::vector<TextLine> & lines, Rgb background,
                                           Rgb foreground) {
    // The product is taken in 64 bits, as 65536 x 65536 would already overflow an int.
    if (width < 1 || height < 1 || int64_t(width) * height > kMaxImagePixels) {
        return std::nullopt;
    }
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        return std::nullopt;
    }
    Context cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), background.r, background.g, background.b);
    cairo_paint(cr.get());

    // A font map of this drawing's own, released with it: the process-wide one would hold its font
    // caches until exit.
    FontMap fontMap(pango_cairo_font_map_new());
    Pango context(pango_font_map_create_context(fontMap.get()));
    pango_cairo_update_context(cr.get(), context.get());

    TextPicture picture;
    for (const auto & line : lines) {
        Layout layout(pango_layout_new(context.get()));
        FontDescription font(pango_font_description_from_string(line.family.c_str()));
        // An absolute size is in device units times PANGO_SCALE (1024), so 48 pixels become 49152
        // whatever the resolution; a size in points would depend on it.
        pango_font_description_set_absolute_size(font.get(), line.pixelSize * PANGO_SCALE);
        pango_layout_set_font_description(layout.get(), font.get());
        pango_layout_set_text(layout.get(), line.text.c_str(), -1);
        // Pango draws a layout from its top-left corner, so the wanted baseline is moved up by the
        // layout's own: with a baseline at 100 and a layout baseline of 45 pixels, top is 55.
        const double top = line.baseline - double(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
        cairo_set_source_rgb(cr.get(), foreground.r, foreground.g, foreground.b);
        cairo_move_to(cr.get(), line.x, top);
        pango_cairo_show_layout(cr.get(), layout.get());
        PangoRectangle ink{}, logical{};
        pango_layout_get_pixel_extents(layout.get(), &ink, &logical);
        // Ink extents are relative to the layout's origin. floor rounds a negative position
        // outwards, -0.5 to -1, where a plain cast would give 0.
        picture.ink.push_back({int(std::floor(line.x)) + ink.x, int(std::floor(top)) + ink.y, ink.width, ink.height});
    }
    cairo_surface_flush(surface.get());
    // A Cairo context keeps its first error and ignores later drawing, so one check here covers
    // all the calls above.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        return std::nullopt;
    }

    // Cairo's pixels are native-endian 0xAARRGGBB words.
    Image & image = picture.image;
    image = blankImage(width, height);
    const unsigned char * data = cairo_image_surface_get_data(surface.get());
    const size_t stride = size_t(cairo_image_surface_get_stride(surface.get()));
    for (int y = 0; y < height; ++y) {
        uint8_t * out = image.pixels.data() + size_t(y) * image.bytesPerRow;
        for (int x = 0; x < width; ++x, out += 4) {
            uint32_t v;
            // Each buffer is walked with its own row length, and memcpy reads the word without
            // aliasing trouble. Shifting the value gives B, G, R, A on either byte order:
            // 0xFF102030 is stored as 30 20 10 FF.
            std::memcpy(&v, data + size_t(y) * stride + size_t(x) * 4, 4);
            out[0] = uint8_t(v);
            out[1] = uint8_t(v >> 8);
            out[2] = uint8_t(v >> 16);
            out[3] = uint8_t(v >> 24);
        }
    }
    return picture;
}

}  // namespace holvarn
