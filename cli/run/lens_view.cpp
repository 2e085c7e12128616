/*
 * Works out the CoC of each pixel of a frame and how wide it can get. CocOfFrame picks the source:
 * a map picture, a channel of the OpenEXR file, or the camera's law applied to the depth.
 * CheckCameraOf tries the camera on the first file's headers, so that a missing value can stop a
 * run before any pixels are read. WidestCoc finds the largest radius over a list of frames without
 * rendering, and takes the camera from the same CameraAt as the render, so the two follow one law.
 */
#include "cli/run/lens_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <ImfHeader.h>

#include "cli/base/error.h"
#include "cli/codecs/raster.h"
#include "cli/exr/exr.h"
#include "cli/frames/camera.h"
#include "cli/layered/deep.h"
#include "cli/lens/bloom.h"
#include "cli/lens/lens.h"
#include "cli/run/keyframes.h"

namespace dcli {
// The sensor spans the display window, not the pixels stored: a picture holding a 500 px crop of a
// window from 0 to 1919 still gives 1919 - 0 + 1 = 1920. Using the crop's width would shrink the
// blur.
int SensorPixels(const Frame& frame, const Picture& pic) {
    // The cast turns a negative part into a huge number, so it falls back to the picture's width
    // just as a part past the end does.
    if (!frame.exr || size_t(pic.part) >= frame.exr->headers.size()) return pic.width;
    const Imath::Box2i& d = frame.exr->headers[size_t(pic.part)].displayWindow();
    return d.max.x - d.min.x + 1;
}

namespace {

// A CoC per pixel from a map: |value| (times the largest radius when
// normalized). With a depth, what lies nearer than the depth the map holds
// sharpest is in front of the focus.
std::vector<float> CocFromMap(const std::vector<float>& map, const Picture& pic, double scale) {
    std::vector<float> coc(map.size());
    // A NaN or infinite map value counts as sharp. A normalized 0.5 with a largest radius of 40
    // becomes 20 px.
    for (size_t i = 0; i < map.size(); ++i) coc[i] = std::isfinite(map[i]) ? float(std::fabs(map[i]) * scale) : 0.f;
    // Without a depth for each pixel no side can be told, so every CoC stays positive, which means
    // behind the focus.
    if (pic.depth.size() != map.size()) return coc;
    // The depths of the sharpest pixels; their median is the focus.
    float least = INFINITY;
    for (float c : coc) least = std::min(least, c);
    std::vector<float> sharp;
    // Half a pixel of tolerance gathers more than the single sharpest pixel: if the least CoC is
    // 0.2, pixels up to 0.7 count. Infinite depths, such as an empty background, would spoil the
    // median and are left out.
    for (size_t i = 0; i < coc.size(); ++i)
        if (coc[i] <= least + 0.5f && std::isfinite(pic.depth[i])) sharp.push_back(pic.depth[i]);
    if (sharp.empty()) return coc;
    // nth_element puts just the median in its place, which is cheaper than a full sort. For an
    // even count it is the upper of the middle two: of 4 depths, the third smallest.
    std::nth_element(sharp.begin(), sharp.begin() + ptrdiff_t(sharp.size() / 2), sharp.end());
    const float focus = sharp[sharp.size() / 2];
    // With the focus at 3, a pixel at depth 2 and a CoC of 12 becomes -12. A depth equal to the
    // focus, or NaN, compares false and stays positive.
    for (size_t i = 0; i < coc.size(); ++i)
        if (pic.depth[i] < focus) coc[i] = -coc[i];
    return coc;
}

}  // namespace

// A file that is not OpenEXR leaves the camera empty, so the options then have to supply what
// CameraAt requires.
void CheckCameraOf(const LensRun& run, const std::string& first_path) {
    FileCamera any;
    if (IsOpenExrFile(first_path)) {
        Frame headers;
        headers.path = first_path;
        headers.exr = std::make_shared<ExrFile>(OpenExr(first_path));
        for (size_t part = 0; part < headers.exr->headers.size(); ++part) {
            Picture pic;
            pic.part = int(part);
            const FileCamera c = CameraOf(headers, pic);
            // Values are gathered across the parts, and the first part that states one wins; the
            // f-number may come from one part and the focus from another.
            for (auto field : {&FileCamera::fstop, &FileCamera::focal_length_mm, &FileCamera::focus_m,
                               &FileCamera::sensor_width_mm})
                if (!(any.*field)) any.*field = c.*field;
        }
    }
    // Called for its errors alone and the camera is dropped, so a width of 1 px will do. Keyframes
    // are read at frame 0.
    CameraAt(run, any, first_path, 1, 0);
}

LensCoc CocOfFrame(const LensRun& run, const Frame& frame, const Picture& pic, const Frame* coc_map, int at,
                   const std::string& subject) {
    const LensSettings& s = *run.settings;
    // A map picture comes before a channel, and the camera is used when there is neither. On the
    // map paths by_depth stays unset, so deep samples get no CoC of their own.
    if (!coc_map && s.coc_channel.empty())
        return CocOfCamera(run, CameraOf(frame, pic), frame.path, SensorPixels(frame, pic), pic, at, subject);
    const size_t n = size_t(pic.width) * size_t(pic.height);
    std::vector<float> map;
    std::string from;
    if (coc_map) {
        const Picture& m = coc_map->views.front();
        // The map is matched to the frame pixel by pixel and never resized, so both must have the
        // same size.
        if (m.width != pic.width || m.height != pic.height)
            throw UsageError("--coc-map", Shown(coc_map->path) + " is " + std::to_string(m.width) + "x" +
                                              std::to_string(m.height) + ", the frame " + std::to_string(pic.width) +
                                              "x" + std::to_string(pic.height));
        map.resize(n);
        for (int y = 0; y < pic.height; ++y)
            for (int x = 0; x < pic.width; ++x)
                map[size_t(y) * size_t(pic.width) + size_t(x)] = m.image->pixel<kv::PixelF>(x, y)->red;
        from = Shown(coc_map->path);
    } else {
        if (!frame.exr)
            throw UsageError("--coc-channel", Shown(frame.path) + " is no OpenEXR file (--coc-map reads a picture)");
        try {
            map = std::move(ReadExrChannels(*frame.exr, pic.part, {s.coc_channel}).front());
        } catch (const Error& e) {
            throw UsageError("--coc-channel", e.what());
        }
        from = "channel " + s.coc_channel;
    }
    // This is --max-radius itself, without the diagonal limit of LargestCocAt, because it is the
    // scale of a normalized map: 0.25 with a radius of 40 means 10 px. The diagonal is applied
    // later, in RenderLensView.
    const double cap = run.max_radius.keys.empty() ? INFINITY : ValueAtFrame(run.max_radius, at);
    if (s.coc_normalized && !std::isfinite(cap)) throw UsageError("--coc-normalized", "scales the map by --max-radius: give it");
    LensCoc c;
    c.coc = CocFromMap(map, pic, s.coc_normalized ? cap : 1.0);
    c.law = "CoC from " + from + (s.coc_normalized ? " (0..1 of --max-radius)" : " (pixels)") +
            (pic.depth.empty() ? ", no depth: all behind the focus" : ", in front of the focus by depth");
    return c;
}

float WidestCoc(const LensRun& run, const Frame& frame, const Picture& pic, const Frame* coc_map,
                const std::vector<int>& frames, const std::string& subject) {
    const LensSettings& s = *run.settings;
    float widest = 0.f;
    if (coc_map || !s.coc_channel.empty()) {
        // A map is measured at the first frame of the list, or at 0 when the list is empty.
        const int at = frames.empty() ? 0 : frames.front();
        const double largest = LargestCocAt(run, pic, at);
        for (float c : CocOfFrame(run, frame, pic, coc_map, at, subject).coc)
            widest = std::max(widest, float(std::min(largest, double(std::fabs(c)))));
        return widest;
    }
    // The CoC grows away from the focus either way: the nearest and the
    // farthest depths hold the largest.
    float zmin = INFINITY, zmax = 0.f;
    for (float z : pic.depth) {
        // A depth that is zero, negative or not finite counts as infinitely far, where 1/z is 0
        // and the CoC nears its limit behind the focus. With the focus at 2, depth 4 gives |1/2 -
        // 1/4| = 0.25, infinity 0.5, and depth 1 also 0.5.
        if (!(z > 0.f) || !std::isfinite(z)) z = INFINITY;
        zmin = std::min(zmin, z), zmax = std::max(zmax, z);
    }
    if (pic.depth.empty()) return 0.f;
    const FileCamera file = CameraOf(frame, pic);
    // The camera and the cap may be keyframed, so both are worked out anew for each frame, while
    // the depth's two extremes serve them all.
    for (int at : frames) {
        const LensCamera cam = CameraAt(run, file, frame.path, SensorPixels(frame, pic), at);
        const lens::CocLaw law(cam.lens, cam.width_px);
        const double c = std::max(std::fabs(law.Signed(double(zmin))), std::fabs(law.Signed(double(zmax))));
        widest = std::max(widest, float(std::min(LargestCocAt(run, pic, at), c)));
    }
    return widest;
}

}  // namespace dcli
