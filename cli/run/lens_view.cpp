#include "cli/run/lens_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <ImfHeader.h>

#include "cli/base/error.h"
#include "cli/codecs/raster.h"
#include "cli/exr/exr.h"
#include "cli/frames/camera.h"
#include "cli/lens/bloom.h"
#include "cli/lens/lens.h"
#include "cli/run/keyframes.h"

namespace dcli {
namespace {

// A keyframed value at a frame.
double At(const kvhost::ParamValue& v, int frame) { return v.At(double(TimeOfFrame(frame).time)); }

// The picture's width the sensor spans: the display window's.
int SensorPixels(const Frame& frame, const Picture& pic) {
    if (!frame.exr || size_t(pic.part) >= frame.exr->headers.size()) return pic.width;
    const Imath::Box2i& d = frame.exr->headers[size_t(pic.part)].displayWindow();
    return d.max.x - d.min.x + 1;
}

// A CoC per pixel from a map: |value| (times the largest radius when
// normalized). With a depth, what lies nearer than the depth the map holds
// sharpest is in front of the focus.
std::vector<float> CocFromMap(const std::vector<float>& map, const Picture& pic, double scale) {
    std::vector<float> coc(map.size());
    for (size_t i = 0; i < map.size(); ++i) coc[i] = std::isfinite(map[i]) ? float(std::fabs(map[i]) * scale) : 0.f;
    if (pic.depth.size() != map.size()) return coc;
    // The depths of the sharpest pixels; their median is the focus.
    float least = INFINITY;
    for (float c : coc) least = std::min(least, c);
    std::vector<float> sharp;
    for (size_t i = 0; i < coc.size(); ++i)
        if (coc[i] <= least + 0.5f && std::isfinite(pic.depth[i])) sharp.push_back(pic.depth[i]);
    if (sharp.empty()) return coc;
    std::nth_element(sharp.begin(), sharp.begin() + ptrdiff_t(sharp.size() / 2), sharp.end());
    const float focus = sharp[sharp.size() / 2];
    for (size_t i = 0; i < coc.size(); ++i)
        if (pic.depth[i] < focus) coc[i] = -coc[i];
    return coc;
}

}  // namespace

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
            for (auto field : {&FileCamera::fstop, &FileCamera::focal_length_mm, &FileCamera::focus_m,
                               &FileCamera::sensor_width_mm})
                if (!(any.*field)) any.*field = c.*field;
        }
    }
    CameraAt(run, any, first_path, 1, 0);
}

LensView RenderLensView(const LensRun& run, const Frame& frame, Picture& pic, const Frame* coc_map, const Margins& room,
                        int at, const std::string& subject) {
    if (!pic.image || pic.image->bits() != 32) throw Error(subject, "the lens renders on the float path");
    const LensSettings& s = *run.settings;
    const size_t n = size_t(pic.width) * size_t(pic.height);
    const double cap = run.max_radius.keys.empty() ? INFINITY : At(run.max_radius, at);
    LensView view;
    std::string law;
    if (coc_map || !run.settings->coc_channel.empty()) {
        std::vector<float> map;
        std::string from;
        if (coc_map) {
            const Picture& m = coc_map->views.front();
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
        if (s.coc_normalized && !std::isfinite(cap))
            throw UsageError("--coc-normalized", "scales the map by --max-radius: give it");
        view.coc = CocFromMap(map, pic, s.coc_normalized ? cap : 1.0);
        law = "CoC from " + from + (s.coc_normalized ? " (0..1 of --max-radius)" : " (pixels)") +
              (pic.depth.empty() ? ", no depth: all behind the focus" : ", in front of the focus by depth");
    } else {
        if (pic.depth.empty()) throw Error(subject, "the lens needs a depth (or --coc-map)");
        const LensCamera cam = CameraAt(run, CameraOf(frame, pic), frame.path, SensorPixels(frame, pic), at);
        view.coc = CocByCamera(s, cam, pic.depth, subject, &law);
    }
    return SpreadLens(run, pic, std::move(view.coc), law, room, at, subject);
}

}  // namespace dcli
