/*
 * Reads the viewer's frames from disk into a memory cache and encodes pictures of them for the
 * page. Get serves a held frame or reads it through LoadFrame, then drops old frames to meet the
 * budget; ReadAhead calls the same Get from a background thread. The mutex guards the frame map
 * and the recency list, which hold the same frame numbers, while the source is not changed after
 * construction and is read without it. EncodeImage and MakeDepthPicture lay out 8-bit samples, and
 * both hand them to Encode.
 */
#include "cli/view_frames.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>

#include "cli/error.h"

namespace dcli {

std::string ViewSource::NameOf(int frame) const { return pattern ? pattern->Name(frame) : input; }

bool ViewSource::HasFrame(int frame) const { return std::find(frames.begin(), frames.end(), frame) != frames.end(); }

Picture LoadFrame(const ViewSource& source, int frame) {
    // A copy, because the source is shared between threads and only the depth file name differs
    // from frame to frame.
    DepthOptions depth = source.depth;
    if (source.depth_pattern) depth.file = source.depth_pattern->Name(frame);
    return ReadPicture(source.NameOf(frame), depth, source.bits);
}

FrameCache::FrameCache(ViewSource source, size_t budget_bytes) : source_(std::move(source)), budget_(budget_bytes) {}

// The reader uses this object, so it must end before the members go. It looks at stop_ only
// between frames, so the join can wait for one whole read.
FrameCache::~FrameCache() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
}

namespace {

// With 7680 bytes a row, 1080 rows and a depth for each of 1920 x 1080 points, this gives 8294400
// + 8294400 = 16588800 bytes.
size_t BytesOf(const Picture& pic) {
    return pic.image->row_bytes() * size_t(pic.image->height()) + pic.depth.size() * sizeof(float);
}

}  // namespace

// The caller must hold mutex_; taking it here as well would deadlock, as std::mutex is not
// recursive.
size_t FrameCache::HeldLocked() const {
    size_t held = 0;
    for (const auto& [f, p] : frames_) held += BytesOf(*p);
    return held;
}

// A failed read throws before anything is stored, so the next call for that frame tries again.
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
    // Two threads can miss the same frame and both read it. The first to get here stores its
    // picture; the second finds the entry taken, drops its own copy and returns the stored one.
    if (frames_.emplace(frame, pic).second) order_.push_front(frame);
    size_t held = HeldLocked();
    // With a budget of 100 and three pictures of 40, one is dropped and 80 remain. A new frame
    // stands at the front and the loop stops at one entry, so it survives even when larger than
    // the budget. Callers still holding a dropped picture keep it alive through their shared_ptr.
    while (held > budget_ && order_.size() > 1) {
        const int oldest = order_.back();
        order_.pop_back();
        held -= BytesOf(*frames_[oldest]);
        frames_.erase(oldest);
    }
    return frames_[frame];
}

void FrameCache::ReadAhead() {
    // A finished thread stays joinable until it is joined, so the reading ahead starts at most
    // once per cache.
    if (source_.frames.size() < 2 || reader_.joinable()) return;
    reader_ = std::thread([this] {
        for (int frame : source_.frames) {
            if (stop_) return;
            size_t held = 0, each = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (frames_.count(frame)) continue;
                held = HeldLocked();
                // The next frame's size is guessed as the mean of those held. With a budget of 100
                // and three frames of 30, 90 + 30 is over and reading stops; an empty cache
                // guesses 0, so the first frame is tried.
                each = frames_.empty() ? 0 : held / frames_.size();
            }
            if (held + each > budget_) return;  // no room: the rest are read when asked for
            try {
                // The lock above is released by now, as Get takes it itself.
                Get(frame);
            } catch (const std::exception&) {
                // An exception leaving the thread's function would end the whole process.
                return;  // reported when the frame is asked for
            }
        }
    });
}

const char* MimeType(Encoding e) { return e == Encoding::Png ? "image/png" : "image/jpeg"; }

namespace {

// Interleaved RGB(A) samples of `data` (bytes or floats) through the image
// library's writer into memory.
std::string Encode(int width, int height, int channels, OIIO::TypeDesc type, const void* data,
                   Encoding encoding) {
    std::vector<unsigned char> bytes;
    // The writer's output goes into `bytes`. Both are declared before `out`, so they outlive the
    // writer that points to them.
    OIIO::Filesystem::IOVecOutput proxy(bytes);
    // The name only picks the writer by its extension; with the proxy set, no file of that name is
    // made.
    const char* name = encoding == Encoding::Png ? "view.png" : "view.jpg";
    auto out = OIIO::ImageOutput::create(name);
    if (!out) throw Error("the viewer", "no image writer for " + std::string(name));
    OIIO::ImageSpec spec(width, height, channels, OIIO::TypeDesc::UINT8);
    if (channels == 4) spec.alpha_channel = 3;
    if (encoding == Encoding::Jpeg) spec.attribute("Compression", "jpeg:90");
    else spec.attribute("png:compressionLevel", 3);  // fast: pictures travel over loopback
    // The proxy must be set before open. The bytes are complete only after close, so its result is
    // checked too.
    if (!out->set_ioproxy(&proxy) || !out->open(name, spec) || !out->write_image(type, data) || !out->close())
        throw Error("the viewer", "cannot encode a picture: " + out->geterror());
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::string EncodeImage(const kvhost::Image& image, bool alpha, Encoding encoding) {
    const int w = image.width(), h = image.height();
    // JPEG has no alpha channel, so `alpha` is ignored for it.
    const int nch = alpha && encoding == Encoding::Png ? 4 : 3;
    const size_t n = size_t(w) * size_t(h) * size_t(nch);
    if (image.bits() == 8) {
        std::vector<uint8_t> buf(n);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const kv::Pixel8& p = *image.pixel<kv::Pixel8>(x, y);
                // Rows are packed without padding: at width 100 with 3 channels, pixel (2, 1)
                // starts at (100 + 2) * 3 = 306.
                uint8_t* d = &buf[(size_t(y) * size_t(w) + size_t(x)) * size_t(nch)];
                d[0] = p.red, d[1] = p.green, d[2] = p.blue;
                if (nch == 4) d[3] = p.alpha;
            }
        return Encode(w, h, nch, OIIO::TypeDesc::UINT8, buf.data(), encoding);
    }
    if (image.bits() != 32) throw Error("the viewer", "cannot show " + std::to_string(image.bits()) + "-bit images");
    // Display samples: 0..1 clamped and rounded to 8 bits, as the image
    // library does when it writes floats to an 8-bit file.
    auto to8 = [](float v) { return uint8_t(v >= 1.f ? 255 : v > 0.f ? int(v * 255.f + 0.5f) : 0); };
    std::vector<uint8_t> buf(n);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const kv::PixelF& p = *image.pixel<kv::PixelF>(x, y);
            uint8_t* d = &buf[(size_t(y) * size_t(w) + size_t(x)) * size_t(nch)];
            d[0] = to8(p.red), d[1] = to8(p.green), d[2] = to8(p.blue);
            if (nch == 4) d[3] = to8(p.alpha);
        }
    return Encode(w, h, nch, OIIO::TypeDesc::UINT8, buf.data(), encoding);
}

DepthPicture MakeDepthPicture(const Picture& pic) {
    DepthPicture d;
    const int w = pic.image->width(), h = pic.image->height();
    float lo = INFINITY, hi = -INFINITY;
    for (float v : pic.depth)
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    // Without a finite depth, lo is still +infinity and hi -infinity, so this is false.
    d.any = lo <= hi;
    if (d.any) d.near = lo, d.far = hi;
    std::vector<uint8_t> grey(size_t(w) * size_t(h), 0);
    // When the depth count does not match the image, the picture stays black, though the range is
    // still reported.
    if (d.any && pic.depth.size() == grey.size()) {
        // Equal depths would divide by zero; a span of 1 makes them all 255 instead.
        const float span = hi > lo ? hi - lo : 1.f;
        for (size_t i = 0; i < grey.size(); ++i) {
            const float v = pic.depth[i];
            // For a range of 2 to 10, depth 4 gives 255 * (1 - 0.25) = 191.25, stored as 191. The
            // farthest depth gives 0, the same black as a point without one.
            if (std::isfinite(v)) grey[i] = uint8_t(std::lround(255.f * (1.f - (v - lo) / span)));
        }
    }
    d.png = Encode(w, h, 1, OIIO::TypeDesc::UINT8, grey.data(), Encoding::Png);
    return d;
}

}  // namespace dcli
