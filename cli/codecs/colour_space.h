// Colour spaces by name, as the image library and OpenColorIO name them
// ("sRGB", "linear", "Rec709", "Gamma2.2", "ACEScg" ...), and what a file's
// own metadata says of its space. Two names stand for exact curves that
// need no configuration: "linear" and "sRGB" (and their usual spellings).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace dcli {

// A picture's colour space as something told it: the space's name and what
// told it ("the PNG's sRGB chunk", "8-bit PNG by convention", "--input-colorspace").
// An empty name: nothing told it.
struct ColourTag {
    std::string name;
    std::string source;
    bool by_convention = false;  // no file or option said it: the format's convention did
    // What the file said of its colour that was not taken (a gamma no
    // picture is encoded with), for a warning; "": nothing.
    std::string unread{};
    bool known() const { return !name.empty(); }
};

// The transfer a space's name stands for: the exact curves by their usual
// names, anything else a space only a colour configuration (or the image
// library's built-in ones) knows.
enum class Curve { Linear, Srgb, Other };
Curve CurveOf(const std::string& name);

// The space's name as the command shows and tags it: "linear", "sRGB", or
// the name as given.
std::string CanonicalSpace(const std::string& name);

// Whether two names are the same space.
bool SameSpace(const std::string& a, const std::string& b);

// The space an ICC profile's tone curve says: "linear", "sRGB", "Gamma2.2"
// (a pure power), or "" for a curve of another shape or a profile that does
// not read. `what` names the profile in the tag's source.
ColourTag SpaceOfIccProfile(const void* data, size_t size, const std::string& what);

// The gammas pictures are encoded with, as the X.Y of "GammaX.Y" (the
// display's exponent, 2.2 for a 2.2 display). Beyond them a file's tag
// would make a frame blank (a gAMA of 0x7fffffff reads as Gamma0.0: every
// value 1): the tag is taken as none, and such a name is refused.
constexpr double kMinGamma = 0.2, kMaxGamma = 5.0;

// The gamma a space's name stands for, as the image library names such
// spaces ("Gamma2.2", "gamma1.8"); none for a name of another kind.
std::optional<double> GammaOfSpace(const std::string& name);

// Whether a gamma is one pictures are encoded with (NaN is not).
inline bool SaneGamma(double gamma) { return gamma >= kMinGamma && gamma <= kMaxGamma; }

// PNG's gAMA value (the file gamma, 1/2.2 for a 2.2 display) as a space:
// 1.0 is "linear", else "GammaX.Y"; "" for a gamma outside the range
// above (or none at all).
std::string SpaceOfFileGamma(double gamma);

// Why a file's gamma was not taken, for ColourTag::unread: "its gAMA
// chunk (21475) says gamma 4.66e-05, outside 0.2 to 5". `display_gamma` is
// the exponent a display would decode with.
std::string UnreadGamma(const std::string& what, double display_gamma);

}  // namespace dcli
