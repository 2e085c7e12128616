/*
 * Sends a rendered frame to the writer for its path's format: OpenEXR gets every view, any other
 * format only the first.
 */
#include "cli/frames/display.h"
#include "cli/frames/frame.h"
#include "cli/frames/geometry.h"
#include "cli/frames/write_exr.h"

namespace dcli {

// `rendered` runs parallel to `frame.views`, and neither may be empty, since front() on an empty
// vector is undefined.
void WriteFrame(const std::string& path, const Frame& frame, const std::vector<RenderedView>& rendered,
                const WriteOptions& options) {
    const std::string format = CheckOutputKind(path);
    if (format == "openexr")
        WriteExrFrame(path, frame, rendered, options);
    else
        WriteDisplay(path, format, frame.views.front(), *rendered.front().image, options);
}

}  // namespace dcli
