// The demo: a scene made in code (textured balls at several depths over a
// receding checkered floor, with its depth), and the picture that shows it
// sharp, its depth, and defocused, side by side.
#pragma once

#include "cli/frames/frame.h"

namespace dcli {

// Focus settings that suit the scene at a given width.
struct DemoFocus {
    double focal_plane, thickness, max_radius, bias;
};
DemoFocus DemoFocusFor(int width);

// The scene at width x height, 32-bit float with depth; `phase` in 0..1
// moves the camera sideways and the balls a little, for sequences.
Picture MakeDemoScene(int width, int height, double phase = 0.0);

// sharp | depth | defocused, each width x height, as one 32-bit image.
std::shared_ptr<kvhost::Image> SideBySide(const Picture& sharp, const kvhost::Image& defocused);

}  // namespace dcli
