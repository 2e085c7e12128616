// The viewer's frames: read once and kept in memory, and the pictures of
// them it sends to the page (PNG or JPEG, encoded in memory).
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

#include "cli/image_io.h"
#include "cli/sequence.h"

namespace dcli {

// What the viewer was started on: one file, or a sequence by its pattern.
struct ViewSource {
    std::string input;  // a file, or a name with #### or %04d
    std::optional<FramePattern> pattern, depth_pattern;
    std::vector<int> frames;  // {0} for a single file
    DepthOptions depth;       // depth.file may hold a pattern
    int bits = 0;
    std::string NameOf(int frame) const;
    bool HasFrame(int frame) const;
};

// The one place the viewer reads a frame (colour and depth) from disk.
Picture LoadFrame(const ViewSource& source, int frame);

// Frames read on demand and kept, the least recently used dropped once
// they hold more than the budget (the newest one is always kept). A
// sequence's frames are also read ahead on a thread of their own, as many
// as the budget holds, so the frame slider finds them in memory.
class FrameCache {
public:
    FrameCache(ViewSource source, size_t budget_bytes);
    ~FrameCache();
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;
    const ViewSource& source() const { return source_; }
    // Throws Error when the frame cannot be read; from any thread.
    std::shared_ptr<const Picture> Get(int frame);
    // Starts reading the frames ahead, in order, while they fit.
    void ReadAhead();

private:
    size_t HeldLocked() const;

    ViewSource source_;
    size_t budget_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::list<int> order_;  // most recent first
    std::map<int, std::shared_ptr<const Picture>> frames_;
};

enum class Encoding { Png, Jpeg };
const char* MimeType(Encoding e);

// The image as a PNG (with alpha when `alpha`) or a JPEG, 8 bits a channel.
std::string EncodeImage(const kvhost::Image& image, bool alpha, Encoding encoding);

// The depth as a grey picture, near light and far dark over the finite
// depths' range [near, far]; points without a finite depth are black.
struct DepthPicture {
    std::string png;
    bool any = false;  // false: no finite depth at all
    float near = 0, far = 0;
};
DepthPicture MakeDepthPicture(const Picture& pic);

}  // namespace dcli
