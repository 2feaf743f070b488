#include "capture_port.h"

#include <cmath>

namespace holvarn {

namespace {

Rect standardized(const Rect & r) {
    Rect s = r;
    if (s.width < 0) {
        s.x += s.width;
        s.width = -s.width;
    }
    if (s.height < 0) {
        s.y += s.height;
        s.height = -s.height;
    }
    return s;
}

}  // namespace

bool rectsIntersect(const Rect & a, const Rect & b) {
    const Rect p = standardized(a), q = standardized(b);
    // Written so that any NaN makes the answer false.
    return p.x < q.x + q.width && q.x < p.x + p.width && p.y < q.y + q.height && q.y < p.y + p.height;
}

}  // namespace holvarn
