#include "cli/view/frames.h"

#include <algorithm>
#include <cmath>

#include "cli/codecs/codecs.h"
#include "cli/frames/display.h"
#include "cli/base/error.h"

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

namespace {

// Pictures travel over loopback: a fast deflate level.
constexpr int kViewPngCompression = 1;

}  // namespace

std::string EncodeImage(const kvhost::Image& image, const Picture& source) {
    // As `render` would write it to a PNG: the same colour conversion, 8 bits.
    WriteOptions o;
    o.output_bits = 8;
    return PngInMemory(DisplayRaster(source, image, "png", o), kViewPngCompression);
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
    Raster r;
    r.width = w, r.height = h, r.channels = 1;
    r.names = {"Y"};
    r.pixels.assign(grey.begin(), grey.end());
    d.png = PngInMemory(r, kViewPngCompression);
    return d;
}

}  // namespace dcli
