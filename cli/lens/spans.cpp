/*
 * Precomputes, for each radius step and both orientations, where every row of an aperture starts
 * and ends and how its edge pixels share the steps.
 */
#include "cli/lens/spans.h"

#include <algorithm>

namespace dcli::lens {

SpanTable::SpanTable(const Aperture& ap, double max_radius) {
    // Rounded up so the table reaches max_radius, and at least 1 because At clamps to entry 1;
    // entry 0 has no rows.
    last_ = std::max(1L, long(std::ceil(max_radius * kPerPixel)));
    Build(ap, false, upright_, upright_rows_);
    if (ap.symmetric()) {
        turned_ = upright_;  // its rows are the upright ones
    } else {
        Build(ap, true, turned_, turned_rows_);
    }
}

void SpanTable::Build(const Aperture& ap, bool turned, std::vector<Radius>& radii, std::vector<Row>& rows) {
    radii.assign(size_t(last_) + 1, Radius{});
    std::vector<size_t> offset(size_t(last_) + 1, 0);
    rows.clear();
    const double top = turned ? -ap.bottom() : ap.top(), bottom = turned ? -ap.top() : ap.bottom();
    for (long q = 1; q <= last_; ++q) {
        const double r = double(q) / kPerPixel;
        Radius& rad = radii[size_t(q)];
        offset[size_t(q)] = rows.size();
        // Rows whose unit strip meets the shape: an extent of -1.5 to 1.5 gives rows -1 to 1.
        const int first = int(std::floor(r * top + 0.5)), last = int(std::ceil(r * bottom - 0.5));
        double widths = 0;
        rad.first = first, rad.lowest = INT32_MAX, rad.highest = INT32_MIN;
        for (int dy = first; dy <= last; ++dy) {
            const Aperture::Span s = ap.Strip(r, dy - 0.5, dy + 0.5, turned);
            const double a = s.centre - 0.5 * s.area, b = s.centre + 0.5 * s.area;
            const double ka = std::floor(a + 0.5), kb = std::floor(b + 0.5);
            // An edge at a = -1.3 gives ka = -1 and a share of 0.8, the part of that pixel right
            // of the edge.
            rows.push_back({int32_t(ka), int32_t(kb), ka + 0.5 - a, kb + 0.5 - b});
            rad.lowest = std::min(rad.lowest, int32_t(ka)), rad.highest = std::max(rad.highest, int32_t(kb));
            widths += b - a;
        }
        rad.count = last - first + 1;
        rad.per_width = widths > 0 ? 1.0 / widths : 0.0;
    }
    // Pointers are set last, since rows may move its storage while it grows.
    for (long q = 1; q <= last_; ++q) radii[size_t(q)].rows = rows.data() + offset[size_t(q)];
}

}  // namespace dcli::lens
