// The viewer's frames: read once and kept in memory, every view of each.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/frames/camera.h"
#include "cli/frames/frame.h"
#include "cli/frames/geometry.h"
#include "cli/run/frame_pattern.h"
#include "kvhost/kvhost.h"

namespace dcli {

// What the viewer was started on: one file, or a sequence by its pattern.
struct ViewerInput {
    std::string input;  // a file, or a name with a frame pattern (# or %04d)
    std::optional<FramePattern> pattern, depth_pattern;
    std::vector<int> frames;  // {0} for a single file
    ReadOptions read;         // read.depth.file may hold a pattern
    std::string NameOf(int frame) const;
    bool HasFrame(int frame) const;
};

// A frame as the viewer keeps it: every view (all of them unless --view
// names one), each with the display window its data window lies in and the
// room a layered render of it grows into, as `render` gives it.
struct ViewerFrame {
    std::vector<Picture> views;
    std::vector<kvhost::Layer> layers;  // one per view, made once for the host's renders and clicks
    std::vector<Box> display;           // one per view, in the file's pixel coordinates
    std::vector<Margins> room;          // one per view (RoomAround)
    std::vector<FileCamera> cameras;    // one per view: what the file says of the camera (the lens's)
    std::vector<int> sensor_px;         // one per view: the width the sensor spans (SensorPixels)
    std::vector<std::string> warnings;
};

// The one place the viewer reads a frame (colour and depth) from disk.
ViewerFrame LoadFrame(const ViewerInput& source, int frame);

// Frames read on demand and kept, the least recently used dropped once
// they hold more than the budget (the newest one is always kept). A
// sequence's frames are also read ahead on a thread of their own, as many
// as the budget holds, so the frame slider finds them in memory.
class FrameCache {
public:
    FrameCache(ViewerInput source, size_t budget_bytes);
    ~FrameCache();
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;
    const ViewerInput& source() const { return source_; }
    // Throws Error when the frame cannot be read; from any thread.
    std::shared_ptr<const ViewerFrame> Get(int frame);
    // Starts reading the frames ahead, in order, while they fit.
    void ReadAhead();

private:
    size_t HeldLocked() const;

    ViewerInput source_;
    size_t budget_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::list<int> order_;  // most recent first
    std::map<int, std::shared_ptr<const ViewerFrame>> frames_;
};

}  // namespace dcli
