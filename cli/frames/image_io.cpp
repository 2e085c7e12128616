// Frames in and out: OpenEXR files through cli/exr_*, every other format
// through the flat-picture interface; colour and depth found by the layout
// rules and assembled into the host's ARGB images and depth channel.
#include "cli/frames/frame.h"

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/base/error.h"
#include "cli/base/files.h"
#include "cli/exr/exr.h"
#include "cli/exr/layout.h"
#include "cli/codecs/library/image_library.h"
#include "cli/base/memory.h"
#include "kvhost/thread_pool.h"

namespace fs = std::filesystem;

namespace dcli {
namespace {

// A display-format file's header against what its frame will take in all,
// before its pixels are allocated; `bits` 0: 8 for 8-bit files, else 32.
RasterLimits FrameLimits(const std::string& path, int bits) {
    RasterLimits limits;
    // The lambda holds its own copies of the path and the bits, because it is called after this
    // function has returned.
    limits.check_header = [path, bits](int64_t w, int64_t h, int channels, SampleType type) {
        const int path_bits = bits ? bits : type == SampleType::U8 ? 8 : 32;
        // The third argument is the stored size of one pixel: four 16-bit channels make 8 bytes. A
        // frame too large is refused here by an Error naming the path.
        CheckMemory(path, FrameFootprint(w, h, uint64_t(channels) * SampleBytes(type), path_bits));
    };
    return limits;
}


// ---------------------------------------------------------------- samples

float SampleAt(const Raster& r, size_t i) {
    // `i` counts samples, not pixels: channel c of pixel n is n * channels + c. Integers come back
    // as 0..1, half and float values as they are stored, beyond 1 too.
    const unsigned char* p = r.pixels.data() + i * SampleBytes(r.type);
    switch (r.type) {
    case SampleType::U8: return *p / 255.f;
    case SampleType::U16: {
        // The pixels are a plain byte buffer, so wider samples are copied out with memcpy rather
        // than read through a cast pointer, which would break the aliasing rules.
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v / 65535.f;
    }
    case SampleType::Half: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        Imath::half h;
        h.setBits(v);
        return float(h);
    }
    case SampleType::Float: {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
    return 0;
}

void PutSample(Raster& r, size_t i, float v) {
    unsigned char* p = r.pixels.data() + i * SampleBytes(r.type);
    // Only the integer cases use the clamped value. NaN is replaced first because clamp lets it
    // through and converting it to an integer is undefined.
    const float c = std::clamp(std::isnan(v) ? 0.f : v, 0.f, 1.f);
    switch (r.type) {
    // Adding 0.5 before the cut rounds to nearest: 0.5 becomes 127.5 + 0.5 = 128, and 1 becomes
    // 255.5, cut to 255.
    case SampleType::U8: *p = uint8_t(c * 255.f + 0.5f); break;
    case SampleType::U16: {
        const uint16_t u = uint16_t(c * 65535.f + 0.5f);
        std::memcpy(p, &u, 2);
        break;
    }
    case SampleType::Half: {
        // Takes `v`, not `c`: half and float samples keep negative values, values above 1 and NaN.
        const uint16_t u = Imath::half(v).bits();
        std::memcpy(p, &u, 2);
        break;
    }
    case SampleType::Float: std::memcpy(p, &v, 4); break;
    }
}

// Pulls one channel out of the interleaved samples; with 3 channels, channel 1 is read from
// samples 1, 4, 7 and so on. `c` must be below r.channels.
Plane ChannelOf(const Raster& r, int c) {
    Plane v(size_t(r.width) * size_t(r.height));
    for (size_t i = 0; i < v.size(); ++i) v[i] = SampleAt(r, i * size_t(r.channels) + size_t(c));
    return v;
}

// Everything but HALF becomes Float, so a UINT channel is treated as 32-bit float too.
SampleType TypeOf(Imf::PixelType t) { return t == Imf::HALF ? SampleType::Half : SampleType::Float; }

// ---------------------------------------------------------------- geometry

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
    std::string Text() const {
        // The corner is left out when it is 0,0: a box of 640 by 480 gives "640x480", and with its
        // corner at 10,20 "640x480 at 10,20". Used in the messages about depth that does not fit.
        return std::to_string(w) + "x" + std::to_string(h) +
               (x || y ? " at " + std::to_string(x) + "," + std::to_string(y) : std::string());
    }
};

// The max corner of an OpenEXR window is its last pixel, so a size is max - min + 1; the corner
// may be negative.
Box BoxOf(const Imath::Box2i& b) { return {b.min.x, b.min.y, b.max.x - b.min.x + 1, b.max.y - b.min.y + 1}; }

// Where a picture lies: its data and display windows and pixel aspect.
struct Geometry {
    Box data, display;
    float aspect = 1.f;
};

Geometry GeometryOf(const Imf::Header& h) {
    return {BoxOf(h.dataWindow()), BoxOf(h.displayWindow()), h.pixelAspectRatio()};
}

// Values of `src` over `from` placed into `to` by their absolute position;
// what `from` does not cover is infinitely far. Returns how many of `to`
// it did not cover.
size_t PlaceByWindow(const Plane& src, const Box& from, Plane& dst, const Box& to) {
    // Every value starts infinitely far and the overlap is then written over it, so `dst` ends up
    // with exactly the size of `to` whatever it held before.
    dst.assign(size_t(to.w) * size_t(to.h), std::numeric_limits<float>::infinity());
    size_t covered = 0;
    // The loops run over the intersection in absolute coordinates. With `from` at x 0..99 and `to`
    // at x 50..149, x goes from 50 to 99: source columns 50..99 land in target columns 0..49.
    for (int y = std::max(from.y, to.y); y < std::min(from.y + from.h, to.y + to.h); ++y)
        for (int x = std::max(from.x, to.x); x < std::min(from.x + from.w, to.x + to.w); ++x, ++covered)
            dst[size_t(y - to.y) * size_t(to.w) + size_t(x - to.x)] =
                src[size_t(y - from.y) * size_t(from.w) + size_t(x - from.x)];
    return dst.size() - covered;
}

// Nearest-sample resampling: depth is never averaged across an edge.
Plane ResampleNearest(const Plane& src, int sw, int sh, int dw, int dh) {
    Plane dst(size_t(dw) * size_t(dh));
    for (int y = 0; y < dh; ++y) {
        // The source row is the same for a whole target row, so it is worked out once here; the
        // column is looked up for each pixel.
        const int sy = kvhost::NearestIndex(y, sh, dh);
        for (int x = 0; x < dw; ++x)
            dst[size_t(y) * size_t(dw) + size_t(x)] = src[size_t(sy) * size_t(sw) + size_t(kvhost::NearestIndex(x, sw, dw))];
    }
    return dst;
}

// ---------------------------------------------------------------- depth

// Stored 0..1 mapped to NEAR..FAR, and every background (infinite, 1e10 and
// beyond, the float maximum) kept infinitely far.
void FinishDepth(Plane& depth, const DepthOptions& opt) {
    // Without a range, inverting works on 0..1. With neither option the stored values are kept as
    // they are, apart from the background test below.
    const bool mapped = opt.invert || opt.range;
    const double near = opt.range ? opt.range->first : 0.0;
    const double far = opt.range ? opt.range->second : 1.0;
    for (float& d : depth) {
        if (mapped) {
            // The flip comes before the range is applied. With NEAR,FAR of 2,10 a stored 0.25
            // becomes 2 + 0.25 * 8 = 4; inverted it is first 0.75 and becomes 8.
            const double v = opt.invert ? 1.0 - d : double(d);
            d = float(near + v * (far - near));
        }
        // Compared after the mapping, on the value the host will get. NaN fails the comparison and
        // is left as it is.
        if (d >= 1e10f) d = std::numeric_limits<float>::infinity();
    }
}

// A separate depth picture (not OpenEXR) decoded beside the colour (or
// before it), and taken where the colour's reading comes to need it: a
// failure of the colour is still the one reported first.
class DepthAside {
public:
    void Decode(const std::string& path) {
        try {
            // Runs without the lock: Take does not touch raster_ or error_ until it has seen
            // done_.
            raster_ = ReadRaster(path, FrameLimits(path, 32));
        } catch (...) {
            // Held for Take to throw again. An exception leaving the function of a std::thread
            // would end the program.
            error_ = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Set on success and on failure alike, since Take waits for nothing else. Setting it under
        // the mutex also makes the writes to raster_ and error_ visible to the waiting thread.
        done_ = true;
        decoded_.notify_all();
    }
    // The decoded picture (once; a second view asks the file again).
    std::optional<Raster> Take() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Blocks until Decode has finished, so a Decode must have been started for this object or
        // the wait does not end. The predicate also covers a Decode that finished before Take was
        // called.
        decoded_.wait(lock, [&] { return done_; });
        if (taken_) return std::nullopt;
        // Set before the error is thrown, so the failure too is handed out once; later calls
        // return nothing.
        taken_ = true;
        if (error_) std::rethrow_exception(error_);
        return std::move(raster_);
    }

private:
    std::mutex mutex_;
    std::condition_variable decoded_;
    // Both flags are guarded by mutex_. done_ goes from false to true at the end of Decode, taken_
    // at the first Take.
    bool done_ = false, taken_ = false;
    Raster raster_;
    std::exception_ptr error_;
};

// The depth of a view from a separate file, on the colour's data window.
void DepthFromFile(Picture& pic, const Geometry& colour, const std::string& colour_views,
                   const DepthOptions& opt, DepthAside* aside) {
    const std::string& path = opt.file;
    Plane plane;
    Geometry g;
    std::string name;
    bool exr_display = false;  // g.display and g.aspect are the file's own
    if (IsOpenExrFile(path)) {
        ExrFile f = OpenExr(path);
        LayoutRequest req;
        // Only depth is looked for in this file; it need not hold any colour.
        req.colour = false;
        req.depth_channel = opt.channel;
        const std::vector<PartChannels> parts = PartsOf(f);
        std::vector<ViewSource> all = ChooseLayout(path, parts, req);
        // The first view is the fallback: it is used when the colour has no view name of its own,
        // even if the depth file has several.
        const ViewSource* src = &all.front();
        if (all.size() > 1 || !all.front().view.empty()) {
            // Views are paired by name, not by position, so the left eye cannot get the right
            // eye's depth when the two files list them in another order.
            auto it = std::find_if(all.begin(), all.end(), [&](const ViewSource& v) { return v.view == pic.view; });
            if (it == all.end() && !pic.view.empty())
                throw Error(path, "has no view \"" + pic.view + "\", the view of the input it is to go with");
            if (it != all.end()) src = &*it;
        } else if (!colour_views.empty()) {
            // One unnamed depth cannot serve an input rendered as several views; the caller passes
            // their list only when it renders more than one.
            throw Error(path, "has no views; the input has " + colour_views + " (--view renders one)");
        }
        if (!src->z.found()) {
            std::string names;
            for (const PartChannels& p : parts)
                for (const std::string& c : p.channels) names += (names.empty() ? "" : ", ") + c;
            throw Error(path, "no depth channel (channels: " + names + ")");
        }
        // Deep parts hold several samples per pixel, and have to be flattened to one before their
        // channel is taken as a plane. The file was opened just above, so nothing has been
        // flattened yet.
        if (f.deep(src->z.part)) FlattenDeepPart(f, src->z.part);
        plane = std::move(ReadExrChannels(f, src->z.part, {src->z.name}).front());
        g = GeometryOf(f.headers[size_t(src->z.part)]);
        name = src->z.name;
        exr_display = true;
    } else {
        if (!colour_views.empty())
            throw Error(path, "has no views; the input has " + colour_views + " (--view renders one)");
        // Uses the picture decoded beside the colour where there is one, waiting for it if need
        // be. With no helper, or once its picture has been taken, the file is read here under the
        // same memory limits.
        std::optional<Raster> decoded = aside ? aside->Take() : std::nullopt;
        const Raster r = decoded ? std::move(*decoded) : ReadRaster(path, FrameLimits(path, 32));
        LayoutRequest req;
        req.colour = false;
        req.depth_channel = opt.channel;
        // The flat picture is presented to the layout rules as a single unnamed part, so the same
        // choice of a depth channel serves both kinds of file.
        const ViewSource src = ChooseLayout(path, {{"", "", {}, r.names}}, req).front();
        if (!src.z.found()) {
            std::string names;
            for (const std::string& c : r.names) names += (names.empty() ? "" : ", ") + c;
            throw Error(path, "no depth channel (channels: " + names + ")");
        }
        // The position of the name in r.names is the channel's index within a pixel; the name came
        // from that same list.
        const int c = int(std::find(r.names.begin(), r.names.end(), src.z.name) - r.names.begin());
        plane = ChannelOf(r, c);
        name = src.z.name;
        // A flat depth picture lies on the data window or on the display window.
        g.data = {0, 0, r.width, r.height};
        // Only the size can tell which window is meant, as a flat picture carries no corner. The
        // data window is tested last and so wins if both fit. If neither does, the box stays at
        // 0,0 and the picture is resampled or refused below.
        if (r.width == colour.display.w && r.height == colour.display.h) g.data = colour.display;
        if (r.width == colour.data.w && r.height == colour.data.h) g.data = colour.data;
    }
    const Box& cd = colour.data;
    if (g.data == cd) {
        pic.depth = std::move(plane);
    } else if (g.data == colour.display) {
        // The uncovered count is dropped here: colour pixels outside the display window just stay
        // infinitely far.
        PlaceByWindow(plane, g.data, pic.depth, cd);
    } else if (opt.resample) {
        // Stretches the whole depth picture over the whole data window, with no regard to where
        // either window lies.
        pic.depth = ResampleNearest(plane, g.data.w, g.data.h, cd.w, cd.h);
    } else {
        // When the data and display windows are the same and start at 0,0, naming both would only
        // repeat one size, so the message is kept short.
        const bool plain = cd == colour.display && cd.x == 0 && cd.y == 0;
        throw Error(path, "depth is " + g.data.Text() + " but the image is " + cd.Text() +
                              (plain ? std::string()
                                     : " (its data window; its display window is " + colour.display.Text() +
                                           "): it must match one of them") +
                              " (--resample-depth resamples it)");
    }
    // Equal data windows are not enough: two OpenEXR files may still frame them differently.
    // Asking for resampling waives this check, and a flat picture has neither a display window nor
    // an aspect to compare.
    if (exr_display && !opt.resample) {
        if (!(g.display == colour.display))
            throw Error(path, "its display window is " + g.display.Text() + " but the image's is " +
                                  colour.display.Text());
        if (g.aspect != colour.aspect)
            throw Error(path, "its pixel aspect differs from the image's");
    }
    pic.depth_source = path + ": " + name;
}

// ---------------------------------------------------------------- pictures

// The host's image from colour planes (a missing alpha is opaque).
std::shared_ptr<kvhost::Image> MakeImage(int w, int h, int bits, const Plane& r, const Plane& g, const Plane& b,
                                         const Plane* a) {
    auto image = std::make_shared<kvhost::Image>(w, h, bits);
    // The same rounding as PutSample's for bytes, with NaN taken as 0, so a value gives the same
    // byte on either way.
    auto to8 = [](float v) { return uint8_t(std::clamp(std::isnan(v) ? 0.f : v, 0.f, 1.f) * 255.f + 0.5f); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const float av = a ? (*a)[i] : 1.f;
            if (bits == 8)
                *image->pixel<kv::Pixel8>(x, y) = {to8(av), to8(r[i]), to8(g[i]), to8(b[i])};
            else
                *image->pixel<kv::PixelF>(x, y) = {av, r[i], g[i], b[i]};
        }
    return image;
}

// A rendered image back as four planes R, G, B, A.
std::vector<Plane> PlanesOf(const kvhost::Image& image) {
    // Both depths come out as float planes, so the display and OpenEXR writers share one path
    // after this.
    const size_t n = size_t(image.width()) * size_t(image.height());
    std::vector<Plane> p(4, Plane(n));
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const size_t i = size_t(y) * size_t(image.width()) + size_t(x);
            // An 8-bit image is turned into float pixels one by one; a 32-bit one is copied
            // unchanged.
            const kv::PixelF s = image.bits() == 8 ? kvhost::FloatPixel(*image.pixel<kv::Pixel8>(x, y))
                                                   : *image.pixel<kv::PixelF>(x, y);
            p[0][i] = s.red, p[1][i] = s.green, p[2][i] = s.blue, p[3][i] = s.alpha;
        }
    return p;
}

// The rendered colour as the writer reads it, R, G, B, A: a float picture's
// channels where they lie; an 8-bit one's converted into planes the part
// keeps.
std::array<FloatSamples, 4> ColourSamples(const kvhost::Image& image, ExrPartOut& part) {
    const int w = image.width(), h = image.height();
    if (image.bits() == 32) {
        // The samples returned point into the image itself, so the image must stay alive and
        // unchanged until the part has been written.
        const float* p = reinterpret_cast<const float*>(image.data());  // alpha, red, green, blue
        // The row step is counted in floats and taken from row_bytes, since a row may be longer
        // than width * 4 floats.
        const size_t row = image.row_bytes() / sizeof(float);
        // Returned in the order R, G, B, A although alpha lies first in memory: red starts at p +
        // 1, alpha at p + 0, and each next pixel is 4 floats on.
        return {FloatSamples{p + 1, 4, row, w, h}, FloatSamples{p + 2, 4, row, w, h},
                FloatSamples{p + 3, 4, row, w, h}, FloatSamples{p + 0, 4, row, w, h}};
    }
    std::array<FloatSamples, 4> s;
    std::vector<Plane> planes = PlanesOf(image);
    for (size_t c = 0; c < 4; ++c) {
        // The planes sit behind shared pointers, so they stay where they are when the part is
        // moved into the list of parts or `keep` grows; the samples depend on that.
        part.keep.push_back(std::make_shared<const Plane>(std::move(planes[c])));
        s[c] = SamplesOf(*part.keep.back(), w, h);
    }
    return s;
}

// "views right, left" for a file with views; "" without.
std::string ViewList(const std::vector<PartChannels>& parts) {
    std::vector<std::string> views;
    auto add = [&](const std::string& v) {
        // Unnamed views and repeats are skipped and the order of first appearance is kept, since
        // several parts may name the same view.
        if (!v.empty() && std::find(views.begin(), views.end(), v) == views.end()) views.push_back(v);
    };
    for (const PartChannels& p : parts) {
        add(p.view);
        // A single part can also hold several views, listed in its multi_view names.
        for (const std::string& v : p.multi_view) add(v);
    }
    std::string s;
    for (const std::string& v : views) s += (s.empty() ? "views " : ", ") + v;
    return s;
}

void NoDepth(const std::string& path, const ViewSource& src) {
    // Does not return: it throws, naming the view when there is one and the layers found, so the
    // user can see what to pass.
    throw Error(path, "no depth channel" + (src.view.empty() ? std::string() : " in view \"" + src.view + "\"") +
                          " (layers: " + src.layers +
                          "); --depth-channel names one, --depth-range and --depth-invert map a normalised one");
}

Frame ReadExrFrame(const std::string& path, const ReadOptions& o, DepthAside* aside) {
    Frame frame;
    frame.path = path;
    frame.exr = std::make_shared<ExrFile>(OpenExr(path));
    ExrFile& f = *frame.exr;
    LayoutRequest req;
    req.layer = o.layer;
    // With a separate depth file the channel name refers to that file, so the colour's file is not
    // searched for it.
    req.depth_channel = o.depth.file.empty() ? o.depth.channel : std::string();
    req.view = o.view;
    req.depth = o.depth.file.empty();
    const std::vector<PartChannels> parts = PartsOf(f);
    const std::vector<ViewSource> sources = ChooseLayout(path, parts, req);
    const std::string views = ViewList(parts);
    // Anything with several parts or named views counts, even when a single view is rendered. The
    // channel count below can only add to this.
    frame.more_than_colour = parts.size() > 1 || !views.empty();
    for (const ViewSource& src : sources) {
        Picture pic;
        pic.view = src.view;
        pic.layer = src.layer;
        pic.part = src.r.part;
        pic.r = src.r.name, pic.g = src.g.name, pic.b = src.b.name, pic.a = src.a.name;
        pic.has_alpha = src.a.found();
        const Imf::Header& h = f.headers[size_t(pic.part)];
        const Geometry geo = GeometryOf(h);
        pic.x = geo.data.x, pic.y = geo.data.y;
        // The red channel's type stands for the whole colour, including when green or blue are
        // stored otherwise.
        pic.type = TypeOf(h.channels()[pic.r].type);
        pic.encoding = Encoding::Linear;
        // Two views may lie in the same part, so one flattened for an earlier view is not
        // flattened again.
        if (f.deep(pic.part) && !f.flattened.count(pic.part)) FlattenDeepPart(f, pic.part);
        // Depth in the colour's own part shares its data window and is read along with it; depth
        // from another part has to be placed by position further down.
        const bool z_here = src.z.found() && src.z.part == pic.part;
        size_t channels = 0;
        for (auto c = h.channels().begin(); c != h.channels().end(); ++c) ++channels;
        // Counts what the render does not account for: R, G, B, A and Z are 5 channels against 4 +
        // 1 and add nothing, while a sixth sets the flag.
        if (channels > (pic.has_alpha ? 4u : 3u) + (z_here ? 1u : 0u)) frame.more_than_colour = true;

        std::vector<std::string> names{pic.r, pic.g, pic.b};
        if (pic.has_alpha) names.push_back(pic.a);
        // The order matters to the 8-bit branch: colour at 0 to 2, alpha at 3 when present, depth
        // last.
        if (z_here) names.push_back(src.z.name);
        // An OpenEXR file takes the float path unless 8 bits are asked for.
        const int bits = o.bits ? o.bits : 32;
        if (bits == 32) {
            // Straight into the host's float picture (alpha, red, green, blue) and the depth.
            CheckExrChannels(f, pic.part, names);
            pic.image = std::make_shared<kvhost::Image>(geo.data.w, geo.data.h, 32);
            float* p = reinterpret_cast<float*>(pic.image->data());
            const size_t row = pic.image->row_bytes() / sizeof(float);
            // Keyed by channel name, so a grey picture whose R, G and B are one channel leaves
            // fewer entries than names. That is how the test below recognises it.
            std::map<std::string, FloatTarget> colour;
            for (int c = 0; c < (pic.has_alpha ? 4 : 3); ++c)
                colour[names[size_t(c)]] = FloatTarget{p + (c + 1) % 4, 4, row};
            if (colour.size() == size_t(pic.has_alpha ? 4 : 3)) {
                ReadExrChannelsInto(f, pic.part, colour);
            } else {  // grey: one channel into several
                for (int c = 0; c < (pic.has_alpha ? 4 : 3); ++c)
                    ReadExrChannelInto(f, pic.part, names[size_t(c)], {p + (c + 1) % 4, 4, row});
            }
            if (!pic.has_alpha)
                for (int y = 0; y < geo.data.h; ++y)
                    for (int x = 0; x < geo.data.w; ++x) p[size_t(y) * row + size_t(x) * 4] = 1.f;
            if (z_here) {
                pic.depth.resize(size_t(geo.data.w) * size_t(geo.data.h));
                ReadExrChannelInto(f, pic.part, src.z.name, {pic.depth.data(), 1, size_t(geo.data.w)});
            }
        } else {
            std::vector<Plane> planes = ReadExrChannels(f, pic.part, names);
            pic.image = MakeImage(geo.data.w, geo.data.h, bits, planes[0], planes[1], planes[2],
                                  pic.has_alpha ? &planes[3] : nullptr);
            // Depth was the last name asked for, so it is the last plane. MakeImage has already
            // copied the colour out by now.
            if (z_here) pic.depth = std::move(planes.back());
        }
        pic.width = geo.data.w, pic.height = geo.data.h;
        if (z_here) {
            // read with the colour
        } else if (src.z.found()) {
            const Imf::Header& zh = f.headers[size_t(src.z.part)];
            const Geometry zg = GeometryOf(zh);
            // The two data windows may differ, as the depth is placed by absolute position. That
            // is only meaningful when both parts share one frame and pixel shape.
            if (!(zg.display == geo.display) || zg.aspect != geo.aspect)
                throw Error(path, "depth part \"" + (zh.hasName() ? zh.name() : std::string()) +
                                      "\" has another display window or pixel aspect than the colour's");
            if (f.deep(src.z.part) && !f.flattened.count(src.z.part)) FlattenDeepPart(f, src.z.part);
            const Plane z = std::move(ReadExrChannels(f, src.z.part, {src.z.name}).front());
            // A shortfall is no failure: the frame goes on with a warning. A depth window of 90
            // rows inside a colour of 100 by 100 gives 1000 uncovered pixels.
            if (const size_t uncovered = PlaceByWindow(z, zg.data, pic.depth, geo.data))
                frame.warnings.push_back("the depth covers not all of the colour: " + std::to_string(uncovered) +
                                         " pixels are taken as infinitely far");
        } else if (!o.depth.file.empty()) {
            // The list of views goes along only when more than one is rendered. A file narrowed to
            // one view by --view can so take depth from a file without views.
            DepthFromFile(pic, geo, sources.size() > 1 ? views : std::string(), o.depth, aside);
        } else if (o.need_depth) {
            NoDepth(path, src);
        }
        if (src.z.found()) pic.depth_source = path + ": " + src.z.name;
        // Runs once for each view, after whichever branch filled the depth, so range and inversion
        // apply alike to depth from this file and from a separate one.
        if (!pic.depth.empty()) FinishDepth(pic.depth, o.depth);
        frame.views.push_back(std::move(pic));
    }
    // The colour as stored is not needed again: the host's picture holds
    // it, and the writer writes the rendered colour in its place.
    for (const Picture& pic : frame.views)
        if (auto part = f.stored.find(pic.part); part != f.stored.end())
            for (const std::string& c : {pic.r, pic.g, pic.b, pic.a}) part->second.erase(c);
    return frame;
}

Frame ReadRasterFrame(const std::string& path, const ReadOptions& o, DepthAside* aside) {
    // The colour is read before any separate depth is asked for, so its failure is the one thrown
    // first.
    const Raster in = ReadRaster(path, FrameLimits(path, o.bits));
    Frame frame;
    frame.path = path;
    LayoutRequest req;
    req.layer = o.layer;
    // As for OpenEXR, a channel named along with a depth file is meant for that file.
    req.depth_channel = o.depth.file.empty() ? o.depth.channel : std::string();
    req.view = o.view;
    req.depth = o.depth.file.empty();
    req.grey_fallback = true;
    const ViewSource src = ChooseLayout(path, {{"", "", {}, in.names}}, req).front();
    auto index = [&](const ChannelRef& c) {
        // Gives the channel's place within a pixel. A name not in the list would give
        // in.names.size(), so it is used only on channels the layout rules have found.
        return int(std::find(in.names.begin(), in.names.end(), c.name) - in.names.begin());
    };
    Picture pic;
    pic.type = in.type;
    pic.encoding = in.encoding;
    pic.has_alpha = src.a.found();
    pic.r = src.r.name, pic.g = src.g.name, pic.b = src.b.name, pic.a = src.a.name;
    // Unless forced, bytes stay at 8 bits and every wider type becomes float, the same rule the
    // memory check applied to the header.
    const int bits = o.bits ? o.bits : in.type == SampleType::U8 ? 8 : 32;
    pic.width = in.width, pic.height = in.height;
    if (bits == 8 && in.type == SampleType::U8) {
        // Bytes to bytes: the same values as through floats, without them.
        pic.image = std::make_shared<kvhost::Image>(in.width, in.height, 8);
        const size_t nch = size_t(in.channels);
        const size_t r = size_t(index(src.r)), g = size_t(index(src.g)), b = size_t(index(src.b));
        // Without alpha the 0 is only a filler: the loop tests has_alpha before it reads s[a].
        const size_t a = pic.has_alpha ? size_t(index(src.a)) : 0;
        for (int y = 0; y < in.height; ++y) {
            // Each row's start is worked out anew; within the row `s` moves on by one pixel's
            // channels, so extra channels are stepped over.
            const unsigned char* s = in.pixels.data() + size_t(y) * in.RowBytes();
            kv::Pixel8* d = pic.image->pixel<kv::Pixel8>(0, y);
            for (int x = 0; x < in.width; ++x, s += nch)
                d[x] = {pic.has_alpha ? s[a] : uint8_t(255), s[r], s[g], s[b]};
        }
    } else {
        // Also taken when the depth is forced: a 16-bit file at 8 bits, or bytes at 32. The alpha
        // plane is named so that its address outlives the call below.
        const Plane a = pic.has_alpha ? ChannelOf(in, index(src.a)) : Plane();
        pic.image = MakeImage(in.width, in.height, bits, ChannelOf(in, index(src.r)), ChannelOf(in, index(src.g)),
                              ChannelOf(in, index(src.b)), pic.has_alpha ? &a : nullptr);
    }
    // The sum is compared first, then the names: a picture whose red and green are the same
    // channel is grey and does not count as holding more, whatever else it has.
    frame.more_than_colour = in.channels > (pic.has_alpha ? 4 : 3) + (src.z.found() ? 1 : 0) && src.r.name != src.g.name;
    // Flat formats have no windows of their own, so data and display are both the whole picture at
    // 0,0 with square pixels.
    const Geometry geo{{0, 0, in.width, in.height}, {0, 0, in.width, in.height}, 1.f};
    if (src.z.found()) {
        pic.depth = ChannelOf(in, index(src.z));
        pic.depth_source = path + ": " + src.z.name;
    } else if (!o.depth.file.empty()) {
        // No views are passed, as a flat picture has none to be matched by the depth file.
        DepthFromFile(pic, geo, "", o.depth, aside);
    } else if (o.need_depth) {
        NoDepth(path, src);
    }
    if (!pic.depth.empty()) FinishDepth(pic.depth, o.depth);
    frame.views.push_back(std::move(pic));
    return frame;
}

// ---------------------------------------------------------------- writing


// Runs `write` on a temporary file in the output's folder and renames it
// into place; a failure leaves no temporary and the old output as it was.
void Commit(const std::string& path, const std::function<void(const std::string&)>& write) {
    const fs::path target(path);
    // A bare file name has no parent path; the current folder stands in for it, so the check and
    // the message still have a folder to name.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Error(path, "folder " + dir.string() + " does not exist");
    PendingOutput pending(path);
    // Only the creation of the file is wanted here, not the descriptor, which is closed at once so
    // that it does not leak.
    close(pending.Create());  // writers open the temporary by its name
    // The new file takes the output's place only after `write` has returned; an exception skips
    // the Commit below.
    write(pending.temp_path());
    pending.Commit();
}

// An 8/16-bit display format's type; float where a format keeps floats.
SampleType DisplayType(SampleType in, const std::string& format, int output_bits) {
    const bool ints_only = format == "png" || format == "jpeg" || format == "bmp" || format == "targa" ||
                           format == "gif" || format == "pnm";
    // Comes before the requested depth is looked at: a JPEG is 8-bit even when 16 or 32 bits are
    // asked for.
    if (output_bits == 8 || format == "jpeg" || format == "bmp" || format == "gif" || format == "targa")
        return SampleType::U8;
    if (output_bits == 16) return SampleType::U16;
    // For the integer formats left by now (PNG and PNM), 32 bits means the widest they are given
    // here, 16; others get float.
    if (output_bits == 32) return ints_only ? SampleType::U16 : SampleType::Float;
    switch (in) {
    case SampleType::U8: return SampleType::U8;
    case SampleType::U16: return SampleType::U16;
    // With no depth asked for, a half or float picture becomes 8-bit in an integer format, while a
    // 16-bit one keeps its 16 bits.
    case SampleType::Half: return ints_only ? SampleType::U8 : SampleType::Half;
    case SampleType::Float: return ints_only ? SampleType::U8 : SampleType::Float;
    }
    return SampleType::Float;
}

}  // namespace

Raster DisplayRaster(const Picture& pic, const kvhost::Image& image, const std::string& format,
                     const WriteOptions& o) {
    Raster r;
    r.width = image.width();
    r.height = image.height();
    r.channels = pic.has_alpha ? 4 : 3;
    r.names = {"R", "G", "B"};
    if (pic.has_alpha) r.names.push_back("A");
    // The index of alpha within a pixel, -1 for none; the colour conversion gets it to tell alpha
    // from colour.
    r.alpha = pic.has_alpha ? 3 : -1;
    r.type = DisplayType(pic.type, format, o.output_bits);
    const bool integer = r.type == SampleType::U8 || r.type == SampleType::U16;
    // Judged by the colour as it was stored: integer input is not treated as linear light, even
    // when it was rendered at 32 bits.
    const bool linear_in = pic.encoding == Encoding::Linear &&
                           (pic.type == SampleType::Half || pic.type == SampleType::Float);
    const std::string to = o.output_colorspace.empty() ? "sRGB" : o.output_colorspace;
    // All three must hold: integer samples to write, linear float input, and a target other than
    // "linear". Float outputs therefore keep the values they have.
    const bool convert = integer && linear_in && to != "linear";
    r.encoding = convert ? (to == "sRGB" ? Encoding::Srgb : Encoding::Unknown) : pic.encoding;
    // Any conversion needs the float path, and so does an output wider than 8 bits.
    if (image.bits() == 8 && r.type == SampleType::U8 && !convert) {
        // Bytes to bytes: the same values as through floats, without them.
        r.pixels.resize(r.RowBytes() * size_t(r.height));
        // Written without gaps in the order R, G, B and then A, while the source pixels have alpha
        // first and are fetched row by row.
        unsigned char* d = r.pixels.data();
        for (int y = 0; y < r.height; ++y) {
            const kv::Pixel8* s = image.pixel<kv::Pixel8>(0, y);
            for (int x = 0; x < r.width; ++x) {
                *d++ = s[x].red, *d++ = s[x].green, *d++ = s[x].blue;
                if (pic.has_alpha) *d++ = s[x].alpha;
            }
        }
        return r;
    }
    const std::vector<Plane> planes = PlanesOf(image);
    const size_t n = planes[0].size(), nch = size_t(r.channels);
    std::vector<float> px(n * nch);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < nch; ++c) px[i * nch + c] = planes[c][i];
    // Converted while still float and rounded by PutSample afterwards, so precision is lost once.
    // The other way round, dark tones would show steps.
    if (convert) ConvertColour(px.data(), n, r.channels, r.alpha, "linear", to, o.ocio);
    r.pixels.resize(r.RowBytes() * size_t(r.height));
    for (size_t i = 0; i < px.size(); ++i) PutSample(r, i, px[i]);
    return r;
}

namespace {

void WriteDisplay(const std::string& path, const std::string& format, const Picture& pic,
                  const kvhost::Image& image, const WriteOptions& o) {
    // Built before Commit is entered, so a failing conversion happens before any temporary file
    // exists.
    const Raster r = DisplayRaster(pic, image, format, o);
    RasterWriteOptions wo;
    wo.png_compression = o.png_compression;
    wo.tag_srgb = r.encoding == Encoding::Srgb;
    // Both names are passed on: the bytes go to the temporary, `path` is the name the user knows.
    Commit(path, [&](const std::string& temp) { WriteRaster(temp, path, format, r, wo); });
}

// OpenEXR has no 8- or 16-bit integer channels, so everything except Float is written as HALF.
Imf::PixelType ExrTypeOf(SampleType t) { return t == SampleType::Float ? Imf::FLOAT : Imf::HALF; }

// An output part of just the rendered colour of one view.
ExrPartOut ColourPart(const Frame& frame, const Picture& pic, const kvhost::Image& image, bool several) {
    ExrPartOut out;
    Imf::Header h;
    const Box data{pic.x, pic.y, pic.width, pic.height};
    if (frame.exr) {
        // The input's other attributes are kept. The view names and part name go, since they
        // describe the old arrangement; they are set again below when several views are written.
        h = HeaderWithout(FlatHeader(frame.exr->headers[size_t(pic.part)]), {"multiView", "view", "name"});
        h.channels() = Imf::ChannelList();
    }
    // Without an OpenEXR input there is no display window to keep, so the data window serves as
    // both.
    const Geometry geo = frame.exr ? GeometryOf(h) : Geometry{data, data, 1.f};
    // At a reduced scale the windows shrink by the same factor.
    const int den = std::max(1, (data.w + image.width() - 1) / std::max(1, image.width()));
    auto scaled = [&](const Box& b, int w, int h2) {
        // The corner is divided by the scale, the size is given by the caller; the - 1 turns it
        // into OpenEXR's inclusive max.
        return Imath::Box2i(Imath::V2i(b.x / den, b.y / den), Imath::V2i(b.x / den + w - 1, b.y / den + h2 - 1));
    };
    h.dataWindow() = scaled(data, image.width(), image.height());
    // The display size is rounded up: 1921 at half scale is (1921 + 1) / 2 = 961, so no column is
    // cut off.
    h.displayWindow() = scaled(geo.display, (geo.display.w + den - 1) / den, (geo.display.h + den - 1) / den);
    // An OpenEXR input keeps its own channel type. From other formats only a float picture stays
    // Float; bytes, 16-bit and half become Half.
    const SampleType type = frame.exr ? pic.type : pic.type == SampleType::Float ? SampleType::Float : SampleType::Half;
    const std::array<FloatSamples, 4> colour = ColourSamples(image, out);
    for (int c = 0; c < (pic.has_alpha ? 4 : 3); ++c) {
        const std::string name = std::string(1, "RGBA"[c]);
        h.channels().insert(name, Imf::Channel(ExrTypeOf(type)));
        // The samples refer to `image` or to planes kept in `out`, so the part may be returned but
        // the image has to outlive the write.
        out.given[name] = colour[size_t(c)];
    }
    // With several views each gets a part of its own, and OpenEXR needs the parts of one file to
    // have distinct names; the view's name serves for both.
    if (several) {
        h.setName(pic.view);
        h.setView(pic.view);
    }
    out.header = h;
    return out;
}

bool SameSize(const Picture& pic, const kvhost::Image& image) {
    return pic.width == image.width() && pic.height == image.height();
}

void WriteExrFrame(const std::string& path, const Frame& frame,
                   const std::vector<std::shared_ptr<kvhost::Image>>& rendered, const WriteOptions& o) {
    // The input's structure is kept only when there is one to keep and more than colour is wanted.
    bool full = frame.exr && !o.only_color;
    // `rendered` must hold an image for each view. One render of another size turns the whole file
    // to colour only, because the untouched channels would no longer fit the new pixels.
    for (size_t v = 0; v < frame.views.size(); ++v) full = full && SameSize(frame.views[v], *rendered[v]);
    std::vector<ExrPartOut> parts;
    if (!full) {
        for (size_t v = 0; v < frame.views.size(); ++v)
            parts.push_back(ColourPart(frame, frame.views[v], *rendered[v], frame.views.size() > 1));
        // No source file is passed: every channel of these parts comes from the render.
        Commit(path, [&](const std::string& temp) { WriteExr(temp, path, nullptr, parts); });
        return;
    }
    ExrFile& f = *frame.exr;
    // One output part for each input part, in the same order, which is why a view's pic.part can
    // index `parts` below.
    for (int p = 0; p < int(f.headers.size()); ++p) {
        ExrPartOut part;
        part.header = f.headers[size_t(p)];
        part.source = p;
        if (f.deep(p)) {
            // A deep part no view was rendered from may not have been flattened yet; its samples
            // are needed all the same.
            if (!f.flattened.count(p)) FlattenDeepPart(f, p);
            part.header = FlatHeader(part.header);
            Imf::ChannelList flat;
            for (auto c = part.header.channels().begin(); c != part.header.channels().end(); ++c)
                if (std::string(c.name()) != "ZBack")
                    flat.insert(c.name(), Imf::Channel(std::string(c.name()) == "Z" ? Imf::FLOAT : c.channel().type));
            part.header.channels() = flat;
            for (const auto& [name, plane] : f.flattened.at(p))
                part.given[name] = SamplesOf(plane, f.width(p), f.height(p));
        }
        parts.push_back(std::move(part));
    }
    for (size_t v = 0; v < frame.views.size(); ++v) {
        const Picture& pic = frame.views[v];
        ExrPartOut& part = parts[size_t(pic.part)];
        if (!f.deep(pic.part)) part.header = FlatHeader(part.header);
        // The render replaces the entries for the colour's channels, including those just filled
        // from a flattened part, so this loop has to come after the one above.
        const std::array<FloatSamples, 4> colour = ColourSamples(*rendered[v], part);
        part.given[pic.r] = colour[0];
        if (pic.r != pic.g) {  // grey: the rendered grey goes back into its one channel
            part.given[pic.g] = colour[1];
            part.given[pic.b] = colour[2];
        }
        if (pic.has_alpha) part.given[pic.a] = colour[3];
    }
    // The input file goes along as well; channels with no entry in `given` are left to it.
    Commit(path, [&](const std::string& temp) { WriteExr(temp, path, frame.exr.get(), parts); });
}

}  // namespace

Frame ReadFrame(const std::string& path, const ReadOptions& options) {
    auto read = [&](DepthAside* aside) {
        return IsOpenExrFile(path) ? ReadExrFrame(path, options, aside) : ReadRasterFrame(path, options, aside);
    };
    // No helper is needed without a depth file. An OpenEXR one is opened by DepthFromFile itself,
    // which needs its parts and windows.
    if (options.depth.file.empty() || IsOpenExrFile(options.depth.file)) return read(nullptr);
    // The depth file decodes beside the colour when the thread's share has
    // room (a single frame), before it otherwise (the workers of a
    // sequence). Beside it means on a thread of its own that ends with the
    // read: the codecs and the image library's plug-ins keep per-thread
    // state, which would otherwise live on in the host's pool.
    DepthAside aside;
    if (kvhost::ThreadShare::Current() <= 1) {
        // Decoded first, but a failure is only stored: it surfaces when the colour's reading calls
        // Take, so the order of errors is the same as with a thread.
        aside.Decode(options.depth.file);
        return read(&aside);
    }
    std::thread depth([&] { aside.Decode(options.depth.file); });
    // Joins on every way out, also when the read throws: destroying a thread not yet joined would
    // end the program. `aside` is declared earlier and so is destroyed later, after the thread has
    // stopped using it.
    struct Join {
        std::thread& t;
        ~Join() { t.join(); }
    } join{depth};
    return read(&aside);
}

Picture ReadPicture(const std::string& path, const DepthOptions& depth, int bits) {
    ReadOptions o;
    o.depth = depth;
    o.bits = bits;
    Frame f = ReadFrame(path, o);
    // Only the first view is handed back; the frame's warnings and its OpenEXR structure go with
    // the frame.
    return std::move(f.views.front());
}

void WriteFrame(const std::string& path, const Frame& frame,
                const std::vector<std::shared_ptr<kvhost::Image>>& rendered, const WriteOptions& options) {
    // Checked before anything is rendered for output, so a name that cannot be written leaves the
    // folder untouched. The frame must hold at least one view with its render.
    const std::string format = CheckOutputKind(path);
    if (format == "openexr")
        WriteExrFrame(path, frame, rendered, options);
    else
        WriteDisplay(path, format, frame.views.front(), *rendered.front(), options);
}

std::string CheckOutputKind(const std::string& path) {
    const std::string format = OutputFormatOf(path);
    if (format.empty()) {
        // Called only for the error it throws. A name without an extension skips it and gets the
        // general message below.
        if (!fs::path(path).extension().empty()) ImageLibrary(path);  // a missing module says so itself
        throw Error(path, "cannot write this kind of file (use .exr, .png or .tif)");
    }
    return format;
}

void WritePicture(const std::string& path, const kvhost::Image& image, bool alpha, SampleType type,
                  const std::vector<float>* depth, int png_compression) {
    const std::string format = CheckOutputKind(path);
    Picture pic;
    pic.has_alpha = alpha;
    pic.type = type;
    pic.encoding = type == SampleType::U8 || type == SampleType::U16 ? Encoding::Unknown : Encoding::Linear;
    if (format != "openexr") {
        WriteOptions o;
        o.png_compression = png_compression;
        o.output_colorspace = "linear";  // the values are written as they are
        // Half and float pictures ask for 16 bits, which DisplayType still lowers to 8 for formats
        // such as JPEG; integer ones keep their own type.
        if (type == SampleType::Half || type == SampleType::Float) o.output_bits = 16;
        WriteDisplay(path, format, pic, image, o);
        return;
    }
    // The frame stays empty: with no OpenEXR structure in it, ColourPart puts the windows at 0,0
    // and takes their size from the picture, which is why width and height are set first.
    Frame frame;
    pic.width = image.width(), pic.height = image.height();
    ExrPartOut part = ColourPart(frame, pic, image, false);
    // Depth goes in only with exactly one value per pixel; one of another size is left out without
    // an error. It is stored as 32-bit float whatever the colour's type.
    if (depth && depth->size() == size_t(image.width()) * size_t(image.height())) {
        part.header.channels().insert("Z", Imf::Channel(Imf::FLOAT));
        part.given["Z"] = SamplesOf(*depth, image.width(), image.height());
    }
    Commit(path, [&](const std::string& temp) { WriteExr(temp, path, nullptr, {part}); });
}

}  // namespace dcli
