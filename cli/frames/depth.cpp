/*
 * Builds one view's depth plane from a separate file. DepthFromFile sends OpenEXR files through
 * ExrDepthPlane, which picks a view and a channel, and other pictures through FlatDepthPlane,
 * which may take a raster that DepthAside decoded on another thread. Both return a DepthPlane
 * whose window decides how it reaches the colour's data window: moved over whole, placed by
 * position or resampled. Values stay as stored on that path; mapping them to distances is the
 * separate step in FinishDepth.
 */
#include "cli/frames/depth.h"

#include <algorithm>
#include <limits>

#include "cli/base/error.h"
#include "cli/base/join.h"
#include "cli/exr/exr.h"
#include "cli/frames/planes.h"
#include "cli/frames/read_kinds.h"

namespace dcli {

// Inversion comes before the range, so it acts on the stored value: with range 2,10 and invert, a
// stored 0.25 becomes 0.75 and then 2 + 0.75 * 8 = 8. Invert without a range uses 0..1 and gives 1
// - d.
void FinishDepth(Plane& depth, const DepthOptions& opt) {
    const bool mapped = opt.invert || opt.range;
    const double near = opt.range ? opt.range->first : 0.0;
    const double far = opt.range ? opt.range->second : 1.0;
    for (float& d : depth) {
        if (mapped) {
            const double v = opt.invert ? 1.0 - d : double(d);
            d = float(near + v * (far - near));
        }
        // Tests the value after any mapping, and runs without a mapping too. A NaN fails the
        // comparison and stays as it is.
        if (d >= 1e10f) d = std::numeric_limits<float>::infinity();
    }
}

void DepthAside::Decode(const std::string& path) {
    try {
        raster_ = ReadRaster(path, FrameLimits(path, 32));
    } catch (...) {
        // Kept for Take to rethrow, so the failure surfaces on the thread that asks for the
        // picture and not on the decoding one.
        error_ = std::current_exception();
    }
    // The raster and the error are written before the lock; setting done_ under the mutex is what
    // publishes them to Take, which reads them only after seeing it set.
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    decoded_.notify_all();
}

// Blocks until Decode has finished, whether it succeeded or failed, so a Decode must be certain to
// run for this object.
std::optional<Raster> DepthAside::Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    decoded_.wait(lock, [&] { return done_; });
    if (taken_) return std::nullopt;
    // Set before the rethrow: a failure is reported once, and a later call returns nullopt just as
    // after a success.
    taken_ = true;
    if (error_) std::rethrow_exception(error_);
    return std::move(raster_);
}

namespace {

// A depth file's plane, where it lies and what it is called.
struct DepthPlane {
    Plane plane;
    Geometry geometry;
    std::string name, rule;
    bool own_display = false;  // the geometry's display window and aspect are the file's own
};

[[noreturn]] void NoDepthChannel(const std::string& path, const std::vector<std::string>& channels) {
    throw Error(path, "no depth channel (channels: " + Join(channels, ", ") + ")");
}

LayoutRequest DepthFileRequest(const DepthOptions& opt) {
    LayoutRequest req;
    req.colour = false;
    req.depth_channel = opt.channel;
    return req;
}

DepthPlane ExrDepthPlane(const std::string& path, const DepthOptions& opt, const std::string& view,
                         const std::string& colour_views) {
    ExrFile f = OpenExr(path);
    const std::vector<PartChannels> parts = PartsOf(f);
    std::vector<ViewSource> all = ChooseLayout(path, parts, DepthFileRequest(opt));
    const ViewSource* src = &all.front();
    // With several views, or a single named one, the view is matched by name. A missing name is an
    // error only when the picture has a view name; a picture without one falls back to the first
    // view.
    if (all.size() > 1 || !all.front().view.empty()) {
        auto it = std::find_if(all.begin(), all.end(), [&](const ViewSource& v) { return v.view == view; });
        if (it == all.end() && !view.empty())
            throw Error(path, "has no view \"" + view + "\", the view of the input it is to go with");
        if (it != all.end()) src = &*it;
    } else if (!colour_views.empty()) {
        throw Error(path, "has no views; the input has " + colour_views + " (--view renders one)");
    }
    if (!src->z.found()) {
        std::vector<std::string> channels;
        for (const PartChannels& p : parts) channels.insert(channels.end(), p.channels.begin(), p.channels.end());
        NoDepthChannel(path, channels);
    }
    // A deep part holds a varying number of samples per pixel, so it is flattened before its
    // channel is read as one value per pixel.
    if (f.deep(src->z.part)) FlattenDeepPart(f, src->z.part);
    DepthPlane d;
    d.plane = std::move(ReadExrChannels(f, src->z.part, {src->z.name}).front());
    d.geometry = GeometryOf(f.headers[size_t(src->z.part)]);
    d.name = src->z.name;
    d.rule = src->depth_rule;
    d.own_display = true;
    return d;
}

DepthPlane FlatDepthPlane(const std::string& path, const DepthOptions& opt, const Geometry& colour,
                          const std::string& colour_views, DepthAside* aside) {
    if (!colour_views.empty())
        throw Error(path, "has no views; the input has " + colour_views + " (--view renders one)");
    // Without an aside, or once its raster has been taken, the file is read here instead.
    std::optional<Raster> decoded = aside ? aside->Take() : std::nullopt;
    const Raster r = decoded ? std::move(*decoded) : ReadRaster(path, FrameLimits(path, 32));
    // The raster's channel names are presented as one unnamed part, so the layout rules used for
    // OpenEXR files choose the depth channel here too.
    const ViewSource src = ChooseLayout(path, {{"", "", {}, r.names}}, DepthFileRequest(opt)).front();
    if (!src.z.found()) NoDepthChannel(path, r.names);
    DepthPlane d;
    d.plane = ChannelOf(r, int(std::find(r.names.begin(), r.names.end(), src.z.name) - r.names.begin()));
    d.name = src.z.name;
    d.rule = src.depth_rule;
    // A flat depth picture lies on the data window or on the display window.
    Box& at = d.geometry.data;
    // The data window is tested last and wins when both sizes match. A 100x50 picture for a 100x50
    // data window at 10,20 is put at 10,20; one matching neither size stays at 0,0 and is left to
    // resampling or the size error.
    at = {0, 0, r.width, r.height};
    if (r.width == colour.display.w && r.height == colour.display.h) at = colour.display;
    if (r.width == colour.data.w && r.height == colour.data.h) at = colour.data;
    return d;
}

}  // namespace

void DepthFromFile(Picture& pic, const Geometry& colour, const std::string& colour_views, const DepthOptions& opt,
                   DepthAside* aside) {
    const std::string& path = opt.file;
    DepthPlane d = IsOpenExrFile(path) ? ExrDepthPlane(path, opt, pic.view, colour_views)
                                       : FlatDepthPlane(path, opt, colour, colour_views, aside);
    const Box& cd = colour.data;
    const Geometry& g = d.geometry;
    if (g.data == cd) {
        pic.depth = std::move(d.plane);
    } else if (g.data == colour.display) {
        // Depth over the display window is cropped to the data window by absolute position; data
        // window pixels outside the display window become infinitely far.
        PlaceByWindow(d.plane, g.data, pic.depth, cd);
    } else if (opt.resample) {
        // Stretches the whole depth picture over the data window by size alone; the corners of
        // both windows play no part.
        pic.depth = ResampleNearest(d.plane, g.data.w, g.data.h, cd.w, cd.h);
    } else {
        // When the image's data and display windows are the same box at the origin, the message
        // leaves out the explanation of the two windows.
        const bool plain = cd == colour.display && cd.x == 0 && cd.y == 0;
        throw Error(path, "depth is " + g.data.Text() + " but the image is " + cd.Text() +
                              (plain ? std::string()
                                     : " (its data window; its display window is " + colour.display.Text() +
                                           "): it must match one of them") +
                              " (--resample-depth resamples it)");
    }
    // Matching data windows do not prove matching frames, so an OpenEXR depth must also agree in
    // display window and pixel aspect. Flat pictures carry neither, and resampling waives the
    // check.
    if (d.own_display && !opt.resample) {
        if (!(g.display == colour.display))
            throw Error(path, "its display window is " + g.display.Text() + " but the image's is " +
                                  colour.display.Text());
        if (g.aspect != colour.aspect) throw Error(path, "its pixel aspect differs from the image's");
    }
    pic.depth_source = path + ": " + d.name;
    pic.depth_rule = "--depth, " + d.rule;
}

// A flat picture gets only the advice to supply a separate file; the channel and mapping options
// are suggested for other inputs alone.
void NoDepth(const std::string& path, const ViewSource& src, bool flat) {
    const std::string where = src.view.empty() ? std::string() : " in view \"" + src.view + "\"";
    if (flat)  // a picture of a display format holds its colour alone
        throw Error(path, "no depth channel" + where + " (channels: " + src.layers +
                              "): --depth FILE takes the depth from a depth image (or sequence) beside it");
    throw Error(path, "no depth channel" + where + " (layers: " + src.layers +
                          "): --depth FILE takes it from another image; --depth-channel names one, --depth-range and "
                          "--depth-invert map a normalised one");
}

}  // namespace dcli
