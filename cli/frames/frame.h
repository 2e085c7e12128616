// Frames in and out: the colour and depth of every view of a file found by
// the layout rules, assembled into what the host renders (read*.cpp), and
// the results written back with the input's structure (write*.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/codecs/raster.h"
#include "kvhost/image.h"

namespace dcli {

struct ExrFile;
struct RenderedView;  // geometry.h

struct DepthOptions {
    std::string file;     // a separate depth image; empty: a channel of the input
    std::string channel;  // the channel to use; empty: by the rules
    std::optional<std::pair<double, double>> range;  // NEAR,FAR for stored 0..1
    bool invert = false;   // stored near as 1 (white)
    bool resample = false;  // a depth image of another size is resampled
};

// What to take from a frame.
struct ReadOptions {
    DepthOptions depth;
    std::string layer;  // --layer: the colour's channel layer; empty: by the rules
    std::string view;   // --view: only this view; empty: every view
    bool first_view_only = false;  // when no view is named, just the first (probe clicks on it)
    // 0 follows the file and the output: an 8-bit file written to an 8-bit
    // one takes the 8-bit path, anything else the float path; 8 or 32 force one.
    int bits = 0;
    bool wide_output = false;  // the output holds more than 8 bits (OpenEXR, 16-bit, float)
    std::string input_colorspace;  // --input-colorspace: the colour's space whatever the file says; "" : the file's
    std::string ocio;              // --ocio: the configuration for spaces other than linear and sRGB ("" : $OCIO)
    // No depth anywhere is an error naming the file and its layers; when
    // false the view has no depth and the effect says so.
    bool need_depth = false;
};

// One view of a frame as the host renders it.
struct Picture {
    std::shared_ptr<kvhost::Image> image;  // ARGB, 8 or 32 bits: the colour's data window
    bool has_alpha = false;
    SampleType type = SampleType::Float;  // of the colour as stored
    // The colour's space as stored ("linear", "sRGB", another space's name)
    // and how it is known. The float path holds linear light in `image`
    // (decoded from this space); the 8-bit path the file's own values.
    ColourTag colour{"linear", ""};
    bool linear = true;                   // `image` holds linear light
    std::vector<float> depth;             // width * height; empty: no depth. Infinitely far stays +inf
    std::string depth_source;             // "FILE: CHANNEL" when depth was found
    std::string colour_rule, depth_rule;  // the layout rules that found them (ViewSource's)
    std::string view;                     // "" when the file has no views
    std::string channel_layer;            // the colour's channel layer ("" for unprefixed R,G,B)
    int x = 0, y = 0;                     // the data window's corner in the file's pixel coordinates
    int width = 0, height = 0;            // the data window's size (kept when the image is let go)
    // Where the colour came from: a part of the file and its channels.
    int part = 0;
    std::string r, g, b, a;  // a: "" without alpha
};

// A frame as read: every view asked for, and what the output keeps of it.
struct Frame {
    std::string path;
    std::vector<Picture> views;
    std::shared_ptr<ExrFile> exr;  // the structure of an OpenEXR input; null for other formats
    bool more_than_colour = false;  // the file holds channels, views or parts beyond the colour rendered
    std::vector<std::string> warnings;  // said once per run by the caller
};

// Reads a frame into what the host renders, one Picture per view. Throws
// Error naming the file.
Frame ReadFrame(const std::string& path, const ReadOptions& options);

struct WriteOptions {
    bool only_color = false;       // just the rendered RGBA
    int output_bits = 0;           // 8, 16 or 32; 0: by the input and the format
    // The space of a display format's 8/16-bit output; "" : the input's own
    // for an integer input, sRGB for a half or float one. Float outputs
    // (OpenEXR always, float TIFF and HDR unless named here) are linear.
    std::string output_colorspace;
    std::string ocio;              // an OpenColorIO configuration; "" : $OCIO, else the image library's own
    std::string ocio_display, ocio_view, ocio_look;  // a display/view transform (and looks) for display outputs
    int png_compression = -1;      // zlib level of a PNG output; -1: our default
};

// Writes `frame` with every view's render (`rendered[i]` for frame.views[i])
// by the path's extension, through a temporary file in the same folder
// renamed into place. An OpenEXR output keeps the input's structure, each
// rendered part's data window the render's (geometry.h); other formats
// hold the first view's colour.
void WriteFrame(const std::string& path, const Frame& frame, const std::vector<RenderedView>& rendered,
                const WriteOptions& options);

}  // namespace dcli
