// --focus-at: the focal plane where the effect's click readout puts points
// of the frames, as a click in the layer window shows their depth. Points
// are the file's pixel coordinates (ClickReadout).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/frames/frame.h"
#include "cli/run/session.h"

namespace dcli {

// "X,Y" on the first frame, or keyframes "FRAME:X,Y,FRAME:X,Y".
struct FocusPoint {
    std::optional<int> frame;
    int x = 0, y = 0;
};
// A usage Error for anything else.
std::vector<FocusPoint> ParseFocusAt(const std::string& text);

// Where a point in the file's pixel coordinates lies off `pic`'s pixels: ""
// within its data window, else what it misses ("lies outside the frame
// (1920x1080)", "lies outside the data window (800x600 at 100,50), where the
// file holds no pixels").
std::string OffThePixels(const Frame& frame, const Picture& pic, int x, int y);

// The focal plane's option text for the points: the depth under each as the
// readout shows it, "D" or "FRAME:D,...". `first_frame` is the frame a
// point without one lies on; `read_frame` reads a frame; `name_of` names its
// file. Prints a line for each point; throws a usage Error for a point off
// the frame's pixels, an Error where there is no depth.
std::string FocalPlaneAt(Session& session, const std::vector<FocusPoint>& points, int first_frame,
                         const std::function<const Frame&(int frame)>& read_frame,
                         const std::function<std::string(int frame)>& name_of);

}  // namespace dcli
