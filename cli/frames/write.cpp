#include <filesystem>

#include "cli/base/error.h"
#include "cli/codecs/library/image_library.h"
#include "cli/frames/display.h"
#include "cli/frames/frame.h"
#include "cli/frames/geometry.h"
#include "cli/frames/write_exr.h"

namespace dcli {

void WriteFrame(const std::string& path, const Frame& frame, const std::vector<RenderedView>& rendered,
                const WriteOptions& options) {
    const std::string format = CheckOutputKind(path);
    if (format == "openexr")
        WriteExrFrame(path, frame, rendered, options);
    else
        WriteDisplay(path, format, frame.views.front(), *rendered.front().image, options);
}

std::string CheckOutputKind(const std::string& path) {
    const std::string format = OutputFormatOf(path);
    if (format.empty()) {
        if (!std::filesystem::path(path).extension().empty()) ImageLibrary(path);  // a missing plug-in says so itself
        std::string known;
        for (const std::string& e : OutputExtensions()) known += (known.empty() ? "" : " ") + e;
        throw UsageError(path, "cannot write this kind of file (it writes " + known + ")");
    }
    return format;
}

}  // namespace dcli
