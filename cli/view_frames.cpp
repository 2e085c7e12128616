#include "cli/view_frames.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>

#include "cli/error.h"

namespace dcli {

std::string ViewerInput::NameOf(int frame) const { return pattern ? pattern->Name(frame) : input; }

bool ViewerInput::HasFrame(int frame) const { return std::find(frames.begin(), frames.end(), frame) != frames.end(); }

Picture LoadFrame(const ViewerInput& source, int frame) {
    ReadOptions read = source.read;
    if (source.depth_pattern) read.depth.file = source.depth_pattern->Name(frame);
    Frame f = ReadFrame(source.NameOf(frame), read);  // --view: that view alone
    return std::move(f.views.front());
}

FrameCache::FrameCache(ViewerInput source, size_t budget_bytes) : source_(std::move(source)), budget_(budget_bytes) {}

FrameCache::~FrameCache() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
}

namespace {

size_t BytesOf(const Picture& pic) {
    return pic.image->row_bytes() * size_t(pic.image->height()) + pic.depth.size() * sizeof(float);
}

}  // namespace

size_t FrameCache::HeldLocked() const {
    size_t held = 0;
    for (const auto& [f, p] : frames_) held += BytesOf(*p);
    return held;
}

std::shared_ptr<const Picture> FrameCache::Get(int frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = frames_.find(frame);
        if (found != frames_.end()) {
            order_.remove(frame);
            order_.push_front(frame);
            return found->second;
        }
    }
    // Read without the lock, so other frames are served meanwhile.
    auto pic = std::make_shared<const Picture>(LoadFrame(source_, frame));
    std::lock_guard<std::mutex> lock(mutex_);
    if (frames_.emplace(frame, pic).second) order_.push_front(frame);
    size_t held = HeldLocked();
    while (held > budget_ && order_.size() > 1) {
        const int oldest = order_.back();
        order_.pop_back();
        held -= BytesOf(*frames_[oldest]);
        frames_.erase(oldest);
    }
    return frames_[frame];
}

void FrameCache::ReadAhead() {
    if (source_.frames.size() < 2 || reader_.joinable()) return;
    reader_ = std::thread([this] {
        for (int frame : source_.frames) {
            if (stop_) return;
            size_t held = 0, each = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (frames_.count(frame)) continue;
                held = HeldLocked();
                each = frames_.empty() ? 0 : held / frames_.size();
            }
            if (held + each > budget_) return;  // no room: the rest are read when asked for
            try {
                Get(frame);
            } catch (const std::exception&) {
                return;  // reported when the frame is asked for
            }
        }
    });
}

const char* MimeType(WebImage e) { return e == WebImage::Png ? "image/png" : "image/jpeg"; }

namespace {

// Interleaved RGB(A) samples of `data` (bytes or floats) through the image
// library's writer into memory.
std::string Encode(int width, int height, int channels, OIIO::TypeDesc type, const void* data,
                   WebImage encoding) {
    std::vector<unsigned char> bytes;
    OIIO::Filesystem::IOVecOutput proxy(bytes);
    const char* name = encoding == WebImage::Png ? "view.png" : "view.jpg";
    auto out = OIIO::ImageOutput::create(name);
    if (!out) throw Error("the viewer", "no image writer for " + std::string(name));
    OIIO::ImageSpec spec(width, height, channels, OIIO::TypeDesc::UINT8);
    if (channels == 4) spec.alpha_channel = 3;
    if (encoding == WebImage::Jpeg) spec.attribute("Compression", "jpeg:90");
    else spec.attribute("png:compressionLevel", 3);  // fast: pictures travel over loopback
    if (!out->set_ioproxy(&proxy) || !out->open(name, spec) || !out->write_image(type, data) || !out->close())
        throw Error("the viewer", "cannot encode a picture: " + out->geterror());
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::string EncodeImage(const kvhost::Image& image, const Picture& source, WebImage encoding) {
    // As `render` would write it to a PNG or JPEG: the same colour conversion, 8 bits.
    WriteOptions o;
    o.output_bits = 8;
    Raster r = DisplayRaster(source, image, encoding == WebImage::Png ? "png" : "jpeg", o);
    if (encoding == WebImage::Jpeg && r.channels == 4) {
        for (size_t i = 0, n = size_t(r.width) * size_t(r.height); i < n; ++i)
            std::copy_n(&r.pixels[i * 4], 3, &r.pixels[i * 3]);
        r.channels = 3;
        r.pixels.resize(r.RowBytes() * size_t(r.height));
    }
    return Encode(r.width, r.height, r.channels, OIIO::TypeDesc::UINT8, r.pixels.data(), encoding);
}

DepthPicture MakeDepthPicture(const Picture& pic) {
    DepthPicture d;
    const int w = pic.image->width(), h = pic.image->height();
    float lo = INFINITY, hi = -INFINITY;
    for (float v : pic.depth)
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    d.any = lo <= hi;
    if (d.any) d.near = lo, d.far = hi;
    std::vector<uint8_t> grey(size_t(w) * size_t(h), 0);
    if (d.any && pic.depth.size() == grey.size()) {
        const float span = hi > lo ? hi - lo : 1.f;
        for (size_t i = 0; i < grey.size(); ++i) {
            const float v = pic.depth[i];
            if (std::isfinite(v)) grey[i] = uint8_t(std::lround(255.f * (1.f - (v - lo) / span)));
        }
    }
    d.png = Encode(w, h, 1, OIIO::TypeDesc::UINT8, grey.data(), WebImage::Png);
    return d;
}

}  // namespace dcli
