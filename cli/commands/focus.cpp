/*
 * Turns points picked on frames into the text of a focal plane. The option's text is first split
 * into points, each with an optional frame number. Then, point by point, the frame is fetched
 * through the caller's callback, the point is checked against the pixels the file holds, and the
 * depth is parsed out of the second line of the click readout. The depths are joined in the order
 * of the points, with a frame prefix where the point had one. The check against the pixels stands
 * alone, so that a caller can warn where focusing throws.
 */
#include "cli/commands/focus.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "cli/base/error.h"
#include "cli/base/join.h"
#include "cli/exr/exr.h"
#include "cli/frames/geometry.h"
#include "cli/run/keyframes.h"

namespace dcli {

std::vector<FocusPoint> ParseFocusAt(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) parts.push_back(item);
    auto fail = [&] {
        return UsageError("--focus-at", "\"" + text + "\" is not X,Y or FRAME:X,Y,FRAME:X,Y,...");
    };
    // "10,20" gives two parts; "1:10,20,5:30,40" gives four, pairing 1:10 with 20 and 5:30 with
    // 40. An odd count leaves an x without its y.
    if (parts.empty() || parts.size() % 2) throw fail();
    std::vector<FocusPoint> points;
    for (size_t i = 0; i < parts.size(); i += 2) {
        FocusPoint p;
        std::string xs = parts[i];
        const size_t colon = xs.find(':');
        try {
            if (colon != std::string::npos) {
                size_t used = 0;
                p.frame = std::stoi(xs.substr(0, colon), &used);
                // stoi stops at the first character that is no digit, so "1x:10" would pass as
                // frame 1 without this test.
                if (used != colon) throw fail();
                xs = xs.substr(colon + 1);
            }
            const auto [x, y] = ParsePair("--focus-at", xs + "," + parts[i + 1], true);
            p.x = int(x), p.y = int(y);
        } catch (const std::logic_error&) {
            throw fail();
        }
        points.push_back(p);
    }
    // A point without a frame has to stand alone: "10,20,5:30,40" is refused.
    for (const FocusPoint& p : points)
        if (!p.frame.has_value() && points.size() > 1) throw fail();
    return points;
}

std::string OffThePixels(const Frame& frame, const Picture& pic, int x, int y) {
    const Box data{pic.x, pic.y, pic.width, pic.height};
    // The bounds are half-open: a data window of 800x600 at 100,50 takes x from 100 to 899 and y
    // from 50 to 649.
    if (x >= data.x && y >= data.y && x - data.x < data.w && y - data.y < data.h) return "";
    const Box display = frame.exr ? GeometryOf(frame.exr->headers[size_t(pic.part)]).display : data;
    if (x < display.x || y < display.y || x - display.x >= display.w || y - display.y >= display.h)
        return "lies outside the frame (" + display.Text() + (data == display ? "" : "; data window " + data.Text()) +
               ")";
    return "lies outside the data window (" + data.Text() + "), where the file holds no pixels";
}

namespace {

// The depth at a point of a frame, as the effect's readout shows it on a
// click in the layer window.
double DepthAt(Session& session, const Frame& frame, const FocusPoint& p) {
    const std::string at = std::to_string(p.x) + "," + std::to_string(p.y);
    if (const std::string off = OffThePixels(frame, frame.views.front(), p.x, p.y); !off.empty())
        throw UsageError("--focus-at", at + " " + off + " of " + Shown(frame.path));
    const std::vector<std::string> lines =
        ClickReadout(session, frame.views.front(), p.x, p.y, {1, 1, 1, 1}, false, frame.path);
    double depth = 0;
    if (lines.size() < 2 || std::sscanf(lines[1].c_str(), "Depth %lf", &depth) != 1)
        throw Error(frame.path, "no depth to focus on at " + at + " (the effect shows \"" +
                                    (lines.size() > 1 ? lines[1] : std::string()) + "\")");
    return depth;
}

}  // namespace

std::string FocalPlaneAt(Session& session, const std::vector<FocusPoint>& points, int first_frame,
                         const std::function<const Frame&(int frame)>& read_frame,
                         const std::function<std::string(int frame)>& name_of) {
    std::vector<std::string> keys;
    for (const FocusPoint& p : points) {
        const int frame = p.frame ? *p.frame : first_frame;
        const double d = DepthAt(session, read_frame(frame), p);
        std::printf("focus at %d,%d of %s: depth %.2f\n", p.x, p.y, Shown(name_of(frame)).c_str(), d);
        char value[64];
        // 17 significant digits bring back the same double when the text is parsed again.
        std::snprintf(value, sizeof value, "%.17g", d);
        keys.push_back((p.frame ? std::to_string(*p.frame) + ":" : std::string()) + value);
    }
    std::fflush(stdout);
    return Join(keys, ",");
}

}  // namespace dcli
