/*
 * Reads the viewer's frames from disk and keeps recent ones in memory within a byte budget.
 * FrameCache::Get serves a held frame or calls LoadFrame, then drops the least recently used ones.
 * ReadAhead fills the cache through Get on a background thread, so the mutex guards the map and
 * the order list they share.
 */
#include "cli/view/frames.h"

#include <algorithm>
#include <cmath>

#include "cli/exr/exr.h"
#include "cli/frames/geometry.h"
#include "cli/run/lens_view.h"
#include "cli/run/session.h"
#include "cli/base/error.h"

namespace dcli {

std::string ViewerInput::NameOf(int frame) const { return pattern ? pattern->Name(frame) : input; }

bool ViewerInput::HasFrame(int frame) const { return std::find(frames.begin(), frames.end(), frame) != frames.end(); }

// The vectors of a ViewerFrame run in parallel: index i in each one describes the same view, so
// every pass of the loop must push to all of them.
ViewerFrame LoadFrame(const ViewerInput& source, int frame) {
    ReadOptions read = source.read;
    if (source.depth_pattern) read.depth.file = source.depth_pattern->Name(frame);
    Frame f = ReadFrame(source.NameOf(frame), read);  // --view: that view alone
    ViewerFrame v;
    for (Picture& pic : f.views) {
        const bool exr = f.exr && size_t(pic.part) < f.exr->headers.size();
        v.display.push_back(exr ? GeometryOf(f.exr->headers[size_t(pic.part)]).display : DataWindowOf(pic));
        v.room.push_back(RoomAround(f, pic));
        v.cameras.push_back(CameraOf(f, pic));
        v.sensor_px.push_back(SensorPixels(f, pic));
        v.layers.push_back(LayerOf(pic));
        // Moved last, because the calls above still read the picture.
        v.views.push_back(std::move(pic));
    }
    v.warnings = std::move(f.warnings);
    return v;
}

FrameCache::FrameCache(ViewerInput source, size_t budget_bytes) : source_(std::move(source)), budget_(budget_bytes) {}

// The thread uses this object's members, so it must end before they do. A read already under way
// is finished first.
FrameCache::~FrameCache() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
}

namespace {

size_t BytesOf(const ViewerFrame& f) {
    size_t bytes = 0;
    for (const Picture& pic : f.views)
        bytes += pic.image->row_bytes() * size_t(pic.image->height()) + 2 * pic.depth.size() * sizeof(float);
    return bytes;
}

}  // namespace

// The caller must hold mutex_; locking it here as well would deadlock.
size_t FrameCache::HeldLocked() const {
    size_t held = 0;
    for (const auto& [f, p] : frames_) held += BytesOf(*p);
    return held;
}

std::shared_ptr<const ViewerFrame> FrameCache::Get(int frame) {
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
    auto pic = std::make_shared<const ViewerFrame>(LoadFrame(source_, frame));
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have stored the frame during the read. Then emplace keeps the earlier
    // copy and order_ gets no second entry.
    if (frames_.emplace(frame, pic).second) order_.push_front(frame);
    size_t held = HeldLocked();
    // With a budget of 100 and frames of 40, a third makes 120 and the oldest goes, leaving 80. A
    // lone frame stays even when over budget.
    while (held > budget_ && order_.size() > 1) {
        const int oldest = order_.back();
        order_.pop_back();
        held -= BytesOf(*frames_[oldest]);
        // Callers still holding the shared pointer keep the frame alive.
        frames_.erase(oldest);
    }
    return frames_[frame];
}

void FrameCache::ReadAhead() {
    // The thread stays joinable after it finishes, so later calls do nothing.
    if (source_.frames.size() < 2 || reader_.joinable()) return;
    reader_ = std::thread([this] {
        for (int frame : source_.frames) {
            if (stop_) return;
            size_t held = 0, each = 0;
            {
                // This lock must end before Get, which takes the same mutex.
                std::lock_guard<std::mutex> lock(mutex_);
                if (frames_.count(frame)) continue;
                held = HeldLocked();
                each = frames_.empty() ? 0 : held / frames_.size();
            }
            // The mean size of the held frames stands in for the next one: three frames totalling
            // 300 under a budget of 350 stop here, since 400 would not fit.
            if (held + each > budget_) return;  // no room: the rest are read when asked for
            try {
                Get(frame);
            } catch (const std::exception&) {
                return;  // reported when the frame is asked for
            }
        }
    });
}

}  // namespace dcli
