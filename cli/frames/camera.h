// The camera a file says it was made with, for the lens renderer: the
// OpenEXR standard attributes (aperture, focus, the focal lengths, the
// photosite pitch) and Blender's stamp ("Lens", when its render settings
// stamp it), each with the name it was found under, for -v to say.
#pragma once

#include <optional>
#include <string>

#include "cli/frames/frame.h"

namespace dcli {

struct FileValue {
    double value = 0;
    std::string source;  // "the file's aperture attribute"
};

struct FileCamera {
    std::optional<FileValue> fstop, focal_length_mm, focus_m, sensor_width_mm;
};

// What the header of the part `pic` came from says; nothing for a file
// that is not OpenEXR. Values that are not finite and above 0 are left out.
FileCamera CameraOf(const Frame& frame, const Picture& pic);

}  // namespace dcli
