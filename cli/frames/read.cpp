#include <thread>

#include "cli/frames/frame.h"
#include "cli/frames/read_kinds.h"
#include "threads/pool.h"

namespace dcli {

LayoutRequest LayoutRequestOf(const ReadOptions& o) {
    LayoutRequest req;
    req.layer = o.layer;
    req.depth_channel = o.depth.file.empty() ? o.depth.channel : std::string();
    req.view = o.view;
    req.first_view_only = o.first_view_only;
    req.depth = o.depth.file.empty();
    return req;
}

Frame ReadFrame(const std::string& path, const ReadOptions& options) {
    auto read = [&](DepthAside* aside) {
        return IsOpenExrFile(path) ? ReadExrFrame(path, options, aside) : ReadFlatFrame(path, options, aside);
    };
    if (options.depth.file.empty() || IsOpenExrFile(options.depth.file)) return read(nullptr);
    // The depth file decodes beside the colour when the thread's share has
    // room (a single frame), before it otherwise (the workers of a
    // sequence). Beside it means on a thread of its own that ends with the
    // read: the codecs and the image library's plug-ins keep per-thread
    // state, which would otherwise live on in the host's pool.
    DepthAside aside;
    if (threads::Share::Current() <= 1) {
        aside.Decode(options.depth.file);
        return read(&aside);
    }
    std::thread depth([&] { aside.Decode(options.depth.file); });
    struct Join {
        std::thread& t;
        ~Join() { t.join(); }
    } join{depth};
    return read(&aside);
}

}  // namespace dcli
