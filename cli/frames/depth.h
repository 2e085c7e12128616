// A view's depth: from a channel of the frame or from a separate depth file,
// placed on the colour's data window, stored 0..1 maps mapped to distances
// and every background kept infinitely far.
#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "cli/codecs/raster.h"
#include "cli/exr/layout.h"
#include "cli/frames/frame.h"
#include "cli/frames/geometry.h"

namespace dcli {

// Stored 0..1 mapped to NEAR..FAR (and inverted), and every background
// (infinite, 1e10 and beyond, the float maximum) kept infinitely far.
void FinishDepth(Plane& depth, const DepthOptions& opt);

// A separate depth picture (not OpenEXR) decoded beside the colour (or
// before it), and taken where the colour's reading comes to need it: a
// failure of the colour is still the one reported first.
class DepthAside {
public:
    void Decode(const std::string& path);
    // The decoded picture (once; a second view asks the file again).
    std::optional<Raster> Take();

private:
    std::mutex mutex_;
    std::condition_variable decoded_;
    bool done_ = false, taken_ = false;
    Raster raster_;
    std::exception_ptr error_;
};

// The depth of a view from the separate file `opt.file`, on the colour's
// data window. `colour_views` lists the input's views ("" for none); a
// depth file of views gives the view of `pic`.
void DepthFromFile(Picture& pic, const Geometry& colour, const std::string& colour_views, const DepthOptions& opt,
                   DepthAside* aside);

// The error for a view with no depth, listing its layers (a `flat`
// picture's channels), and how to give it one.
[[noreturn]] void NoDepth(const std::string& path, const ViewSource& src, bool flat);

}  // namespace dcli
