// A frame's colour between its file and the host: the space each input is
// in (what the file says, else its format's convention, or
// --input-colorspace), linear light for the float path, and the space a
// display output is written in. "linear" and "sRGB" are exact curves of our
// own; any other space goes through the image library or OpenColorIO.
#pragma once

#include <string>
#include <vector>

#include "cli/codecs/colour_space.h"
#include "cli/codecs/samples.h"
#include "kvhost/image.h"

namespace dcli {

// The names of the attributes in which tools say an OpenEXR part's colour
// space; an output part written in linear light loses the one that named
// another space.
inline constexpr const char* kExrColourAttributes[] = {"colorInteropID", "oiio:ColorSpace", "colorSpace", "colorspace",
                                                       "ocio:colorspace"};

// The OpenColorIO configuration in force: `option` (--ocio), else $OCIO,
// else "" (the image library's own spaces).
std::string OcioConfig(const std::string& option);
// Where that configuration came from, for -v: "--ocio FILE", "$OCIO FILE", "".
std::string OcioConfigSource(const std::string& option);

// The space of an input's colour: `option` (--input-colorspace) when given,
// else what the file says (`tag`), else its format's convention: integer
// samples sRGB, half and float linear. `kind` names the file's format in
// the convention's words ("PNG", "OpenEXR").
ColourTag InputColour(const ColourTag& tag, SampleType type, const std::string& kind, const std::string& option);

// A 32-bit host picture whose values are in `space` made linear light in
// place: the sRGB curve exactly (each integer code of `type` by its table
// entry where the pixel is opaque), colour divided by alpha first where
// alpha is between 0 and 1. Any other space through `ocio`'s configuration.
void Linearise(kvhost::Image& image, bool alpha, SampleType type, const std::string& space, const std::string& ocio);

// An 8-bit picture of codes in `space` as linear light, 32 bits.
std::shared_ptr<kvhost::Image> LinearCopy(const kvhost::Image& codes, bool alpha, const std::string& space,
                                          const std::string& ocio);

// Interleaved pixels (`channels` each, alpha at `alpha` or -1, colour
// associated with it) converted from `from` to `to` with the colour divided
// by alpha first and multiplied again after, as oiiotool converts.
void ConvertStraight(std::vector<float>& px, int channels, int alpha, const std::string& from, const std::string& to,
                     const std::string& ocio);
// The same through an OpenColorIO display and view (and looks).
void DisplayStraight(std::vector<float>& px, int channels, int alpha, const std::string& from,
                     const std::string& display, const std::string& view, const std::string& looks,
                     const std::string& ocio);

}  // namespace dcli
