// A shape's rows ready to lay, at radii 1/32 px apart: for each radius, the
// two steps each of its rows makes in a row of differences (scatter.h),
// relative to the source's own pixel. Every source sits at a pixel's centre
// of its grid, so the steps of a radius are the same for all of them: a row
// costs a look-up and four additions. A radius's rows hold exactly the light
// they are given (their widths sum to the value its light is divided by).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "cli/lens/aperture.h"

namespace dcli::lens {

class SpanTable {
public:
    static constexpr int kPerPixel = 32;  // radii a pixel apart

    // Radii up to `max_radius`, the shape as it stands and turned.
    SpanTable(const Aperture& aperture, double max_radius);

    // One row's span: a step up at pixel `left` (that pixel takes
    // left_share of it, the next the rest) and down at `right` alike.
    struct Row {
        int32_t left, right;
        double left_share, right_share;
    };
    struct Radius {
        int32_t first;     // the first row, relative to the source's
        int32_t count;     // rows
        int32_t lowest;    // the least `left` of its rows
        int32_t highest;   // the greatest `right` of its rows
        double per_width;  // 1 over the widths of its rows: light per unit
        const Row* rows;
    };
    // The radius nearest r (clamped to the table), turned half a turn
    // about the centre when `turned`.
    const Radius& At(double r, bool turned) const {
        long q = long(r * kPerPixel + 0.5);  // r >= 0: truncation rounds
        q = q < 1 ? 1 : (q > last_ ? last_ : q);
        return (turned ? turned_ : upright_)[size_t(q)];
    }

private:
    void Build(const Aperture& aperture, bool turned, std::vector<Radius>& radii, std::vector<Row>& rows);

    long last_;
    std::vector<Radius> upright_, turned_;
    std::vector<Row> upright_rows_, turned_rows_;
};

}  // namespace dcli::lens
