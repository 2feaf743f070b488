#include "tiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace holvarn {

namespace {

constexpr int64_t kMinSpan = 8;
constexpr int64_t kBorderDivisor = 220;
constexpr int64_t kInteriorDivisor = 8;
constexpr int64_t kMaxRing = int64_t{1} << 31;

}  // namespace

std::optional<Rect> rectOf(const Json * value) {
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    const Json * x = field(*value, "x");
    const Json * y = field(*value, "y");
    const Json * w = field(*value, "w");
    const Json * h = field(*value, "h");
    if (!x || !y || !w || !h || !x->is_number() || !y->is_number() || !w->is_number() || !h->is_number()) {
        return std::nullopt;
    }
    const Rect r{x->get<double>(), y->get<double>(), w->get<double>(), h->get<double>()};
    if (!(r.width > 0) || !(r.height > 0)) {
        return std::nullopt;
    }
    return r;
}

std::vector<TileSpec> parseTiles(const Json * value) {
    std::vector<TileSpec> tiles;
    if (!value || !value->is_array()) {
        return tiles;
    }
    for (const auto & e : *value) {
        if (!e.is_object()) {
            return tiles;
        }
    }
    for (const auto & e : *value) {
        const Json * id = field(e, "id");
        if (!id || !id->is_string()) {
            continue;
        }
        const auto rect = rectOf(field(e, "rect"));
        if (!rect) {
            continue;
        }
        tiles.push_back({id->get<std::string>(), *rect});
        if (tiles.size() == kMaxTiles) {
            break;
        }
    }
    return tiles;
}

CueSpec parseCue(const Json * value) {
    CueSpec cue;
    if (!value || !value->is_object()) {
        return cue;
    }
    cue.ringPx = numberField(*value, "ringPx", 4);
    const Json * colors = field(*value, "colors");
    if (!colors || !colors->is_array()) {
        return cue;
    }
    for (const auto & c : *colors) {
        if (!c.is_object()) {
            return cue;
        }
    }
    for (const auto & c : *colors) {
        cue.colors.push_back(
            {numberField(c, "r", 0), numberField(c, "g", 0), numberField(c, "b", 0), numberField(c, "tol", 40)});
    }
    return cue;
}

int64_t ringWidth(double ringPx) {
    const double r = std::round(ringPx);
    if (!(r >= 2)) {
        return 2;
    }
    if (r >= static_cast<double>(kMaxRing)) {
        return kMaxRing;
    }
    return static_cast<int64_t>(r);
}

std::optional<TileSample> measureTile(const uint8_t * pixels, int w, int h, size_t bpr, const Rect & rect, int64_t ring,
                                      const std::vector<CueColor> & colors) {
    if (w < 1 || h < 1) {
        return std::nullopt;
    }
    const double minX = std::min(rect.x, rect.x + rect.width), maxX = std::max(rect.x, rect.x + rect.width);
    const double minY = std::min(rect.y, rect.y + rect.height), maxY = std::max(rect.y, rect.y + rect.height);
    // Clamped in floating point first so that no conversion below can overflow.
    const double fx0 = std::max(0.0, std::trunc(minX)), fy0 = std::max(0.0, std::trunc(minY));
    const double fx1 = std::min(double(w - 1), std::trunc(maxX)), fy1 = std::min(double(h - 1), std::trunc(maxY));
    if (!(fx1 - fx0 >= kMinSpan) || !(fy1 - fy0 >= kMinSpan)) {
        return std::nullopt;
    }
    const int64_t x0 = int64_t(fx0), y0 = int64_t(fy0), x1 = int64_t(fx1), y1 = int64_t(fy1);
    const int64_t spanX = x1 - x0, spanY = y1 - y0;
    const int64_t step = std::max<int64_t>(1, (spanX + spanY) / kBorderDivisor);
    const int64_t lastRow = h - 1, lastCol = w - 1;

    double sumR = 0, sumG = 0, sumB = 0;
    int64_t n = 0, hits = 0;
    auto sample = [&](int64_t x, int64_t y) {
        const uint8_t * p = pixels + size_t(y) * bpr + size_t(x) * 4;
        const double B = p[0], G = p[1], R = p[2];
        sumR += R;
        sumG += G;
        sumB += B;
        ++n;
        for (const auto & c : colors) {
            if (std::fabs(R - c.r) <= c.tol && std::fabs(G - c.g) <= c.tol && std::fabs(B - c.b) <= c.tol) {
                ++hits;
                break;
            }
        }
    };
    auto band = [&](int64_t rowFrom, int64_t rowTo) {
        for (int64_t y = rowFrom; y <= rowTo; ++y) {
            for (int64_t x = x0; x <= x1; x += step) {
                sample(x, y);
            }
        }
    };
    band(y0, std::min(y0 + ring - 1, lastRow));
    band(std::max(y1 - ring + 1, y0 + ring), y1);
    const bool sides = y0 + ring < y1 - ring;
    if (sides) {
        const int64_t leftTo = std::min(x0 + ring - 1, lastCol);
        const int64_t rightFrom = std::max(x1 - ring + 1, x0 + ring);
        for (int64_t y = y0 + ring; y < y1 - ring; y += step) {
            for (int64_t x = x0; x <= leftTo; ++x) {
                sample(x, y);
            }
            for (int64_t x = rightFrom; x <= x1; ++x) {
                sample(x, y);
            }
        }
    }
    if (n == 0) {
        return std::nullopt;
    }

    TileSample out;
    out.bandMean = {sumR / double(n), sumG / double(n), sumB / double(n)};
    out.frac = double(hits) / double(n);
    out.innerMean = out.bandMean;
    if (sides) {
        const int64_t istep = std::max<int64_t>(1, spanY / kInteriorDivisor);
        double iR = 0, iG = 0, iB = 0;
        int64_t m = 0;
        for (int64_t y = y0 + ring; y < y1 - ring; y += istep) {
            const uint8_t * row = pixels + size_t(y) * bpr;
            for (int64_t x = x0 + ring; x < x1 - ring; x += istep) {
                const uint8_t * p = row + size_t(x) * 4;
                iB += p[0];
                iG += p[1];
                iR += p[2];
                ++m;
            }
        }
        if (m > 0) {
            out.innerMean = {iR / double(m), iG / double(m), iB / double(m)};
        }
    }
    return out;
}

std::string contentHash(const uint8_t * pixels, int w, int h, size_t bpr) {
    if (w < 1 || h < 1) {
        return "0";
    }
    uint64_t hash = 0;
    for (int i = 0; i < 8; ++i) {
        const int64_t row = std::min<int64_t>(h / 16 + (int64_t{i} * h) / 8, h - 1);
        double y[9];
        for (int j = 0; j < 9; ++j) {
            const int64_t col = std::min<int64_t>(w / 18 + (int64_t{j} * w) / 9, w - 1);
            const uint8_t * p = pixels + size_t(row) * bpr + size_t(col) * 4;
            y[j] = p[0] * 0.114 + (p[1] * 0.587 + p[2] * 0.299);
        }
        for (int j = 0; j < 8; ++j) {
            if (y[j] < y[j + 1]) {
                hash |= uint64_t{1} << (8 * i + j);
            }
        }
    }
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace holvarn
