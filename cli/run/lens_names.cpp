// The lens's names (lens_args.h): apertures by shape and the depth's units,
// no file read, for the command and the Python module alike.
#include <stdexcept>

#include "cli/base/error.h"
#include "cli/base/join.h"
#include "cli/run/keyframes.h"
#include "cli/run/lens_args.h"

namespace dcli {
namespace {

// The same pairs as the table in lens_args.cpp. A unit added or changed has to be changed in both,
// or the command and the other callers would disagree about a depth.
struct Unit {
    const char* name;
    double metres;
};
constexpr Unit kUnits[] = {{"m", 1.0}, {"cm", 0.01}, {"mm", 0.001}, {"km", 1000.0}, {"in", 0.0254}, {"ft", 0.3048}};

// "blades:N[,ROTATION[,ROUNDNESS]]".
lens::ApertureShape BladesOf(const std::string& option, const std::string& text, double squeeze) {
    // Drops the seven characters of "blades:", matched by ApertureShapeOf. The errors below name
    // the `option` passed in, so each caller sees its own name for the argument.
    const std::vector<std::string> parts = Split(text.substr(7), ',');
    lens::ApertureShape shape;
    shape.squeeze = squeeze;
    int blades = 0;
    if (parts.empty() || parts.size() > 3 || !ToInt(parts[0], &blades) || blades < 3 || blades > 64)
        throw UsageError(option, "\"" + text + "\" is not blades:N[,ROTATION[,ROUNDNESS]] with N 3..64");
    shape.blades = blades;
    if (parts.size() > 1 && !ToDouble(parts[1], &shape.rotation))
        throw UsageError(option, "the rotation \"" + parts[1] + "\" is not a number of degrees");
    if (parts.size() > 2 && (!ToDouble(parts[2], &shape.roundness) || shape.roundness < 0 || shape.roundness > 1))
        throw UsageError(option, "the roundness \"" + parts[2] + "\" is not a number from 0 to 1");
    return shape;
}

}  // namespace

// Null means that the text is neither "disc" nor a "blades:" shape, and the caller decides what
// else it may be. A "blades:" text with bad numbers throws and does not return null.
std::shared_ptr<const lens::Aperture> ApertureShapeOf(const std::string& option, const std::string& text,
                                                      double squeeze) {
    if (text == "disc") {
        lens::ApertureShape disc;
        disc.squeeze = squeeze;
        return std::make_shared<lens::Aperture>(disc);
    }
    if (text.rfind("blades:", 0) == 0) return std::make_shared<lens::Aperture>(BladesOf(option, text, squeeze));
    return nullptr;
}

double MetresPerUnit(const std::string& unit) {
    for (const Unit& u : kUnits)
        if (unit == u.name) return u.metres;
    return 0.0;
}

// Gives "m, cm, mm, km, in, ft", in the table's order.
std::string DepthUnitNames() {
    std::vector<std::string> names;
    for (const Unit& u : kUnits) names.push_back(u.name);
    return Join(names, ", ");
}

}  // namespace dcli
