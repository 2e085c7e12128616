/*
 * Carries the lens options of a render command through three steps: AddLensArgs binds them to a
 * command as text, AppendLensArgv writes that text back out as command-line words, and
 * ParseLensArgs turns it into checked LensSettings. LensArgs keeps the values as typed in between,
 * so numbers, units and shapes get their meaning at the parse, where a bad one becomes a
 * UsageError naming its option. MakeLensPathsAbsolute edits the same struct in place and has to
 * run before the text is used from another directory. The unit table feeds the help text, the
 * lookup and the error for an unknown unit.
 */
#include "cli/run/lens_args.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "cli/base/error.h"
#include "cli/base/join.h"
#include "cli/frames/frame.h"
#include "cli/run/keyframes.h"
#include "cli/run/options.h"

namespace fs = std::filesystem;

namespace dcli {
namespace {

// A depth unit as typed and its length in metres: a depth of 250 in "cm" is 250 x 0.01 = 2.5 m.
struct Unit {
    const char* name;
    double metres;
};
// The order here is the order shown in the help and in errors. No entry may be 0 metres, since
// MetresPerUnit returns 0 for an unknown name.
constexpr Unit kUnits[] = {{"m", 1.0}, {"cm", 0.01}, {"mm", 0.001}, {"km", 1000.0}, {"in", 0.0254}, {"ft", 0.3048}};

std::string UnitNames() {
    std::vector<std::string> names;
    for (const Unit& u : kUnits) names.push_back(u.name);
    return Join(names, ", ");
}

// A number or keyframes, each value above 0.
kvhost::ParamValue Positive(const char* option, const std::optional<std::string>& text) {
    // An option not given yields a value without keys, which CameraAt reads as "take it from the
    // file". Empty text is not the same as no text: it goes on to the parser.
    if (!text) return {};
    const kvhost::ParamValue v = ParseParamValue(option, *text);
    // Every key is checked, so "1:2.8,24:0" is refused for its second value. The test is negated
    // so that a NaN, which compares false with everything, is refused too.
    for (const auto& [time, value] : v.keys)
        if (!(value > 0.0)) throw UsageError(option, Show(value) + " is not above 0");
    return v;
}

// For options that take one number and no keyframes: the sensor's width and the squeeze. The two
// errors are kept apart so that the user learns whether the text or the value is wrong.
double PositiveNumber(const char* option, const std::string& text) {
    double v = 0;
    if (!ToDouble(text, &v)) throw UsageError(option, "\"" + text + "\" is not a number");
    if (!(v > 0.0)) throw UsageError(option, Show(v) + " is not above 0");
    return v;
}

// "blades:N[,ROTATION[,ROUNDNESS]]".
lens::ApertureShape BladesOf(const std::string& text, double squeeze) {
    // 7 is the length of "blades:", which the caller has already matched. "blades:6,15,0.5" leaves
    // "6", "15" and "0.5".
    const std::vector<std::string> parts = Split(text.substr(7), ',');
    lens::ApertureShape shape;
    shape.squeeze = squeeze;
    int blades = 0;
    // The order of the tests matters: the count guards parts[0], and ToInt fills blades before its
    // range is compared. "blades:2" parses and then fails on the range.
    if (parts.empty() || parts.size() > 3 || !ToInt(parts[0], &blades) || blades < 3 || blades > 64)
        throw UsageError("--aperture", "\"" + text + "\" is not blades:N[,ROTATION[,ROUNDNESS]] with N 3..64");
    shape.blades = blades;
    // A part left out keeps the default that ApertureShape gives it. The rotation has no range
    // check, unlike the roundness after it, where 0 and 1 themselves are accepted.
    if (parts.size() > 1 && !ToDouble(parts[1], &shape.rotation))
        throw UsageError("--aperture", "the rotation \"" + parts[1] + "\" is not a number of degrees");
    if (parts.size() > 2 && (!ToDouble(parts[2], &shape.roundness) || shape.roundness < 0 || shape.roundness > 1))
        throw UsageError("--aperture", "the roundness \"" + parts[2] + "\" is not a number from 0 to 1");
    return shape;
}

// An image aperture from a picture file: its colour, in linear light, as
// weights (a transparent pixel weighs nothing).
lens::ApertureImage ApertureImageOf(const std::string& path) {
    Frame f;
    try {
        ReadOptions o;
        o.bits = 32;  // weights in linear light, whatever the file's depth
        f = ReadFrame(path, o);
    } catch (const Error& e) {
        // A reading error is thrown again as a usage error, so the message points at --aperture
        // and not just at a file.
        throw UsageError("--aperture", e.what());
    }
    // Only the first view of the file is used as the aperture.
    const Picture& pic = f.views.front();
    // This has to come before the loop, which reads the pixels as PixelF and so depends on a
    // 32-bit picture.
    if (!pic.image || pic.image->bits() != 32)
        throw UsageError("--aperture", Shown(path) + " is not a picture the command reads in float");
    lens::ApertureImage img;
    img.width = pic.image->width(), img.height = pic.image->height();
    // Row by row, so the weight of pixel (x, y) lands at index y * width + x.
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const kv::PixelF p = *pic.image->pixel<kv::PixelF>(x, y);
            // The three colours are kept apart, so a coloured picture weighs each channel by
            // itself. The alpha is not copied.
            img.pixels.push_back({p.red, p.green, p.blue});
        }
    return img;
}

}  // namespace

// An optional counts as given even when it holds empty text, a plain string only when it is not
// empty. A new lens option belongs here, in AppendLensArgv and in the chain of names in
// ParseLensArgs.
bool LensArgs::any_but_on() const {
    return fstop || focal_length || focus_distance || sensor_width || !depth_unit.empty() || !coc_map.empty() ||
           !coc_channel.empty() || coc_normalized || !aperture.empty() || !squeeze.empty() || !bloom.empty();
}

// The name must match exactly, case included: "cm" gives 0.01, "CM" gives 0.
double MetresPerUnit(const std::string& unit) {
    for (const Unit& u : kUnits)
        if (unit == u.name) return u.metres;
    return 0.0;
}

// CLI11 keeps references to the fields of `a` and fills them when the command line is parsed, so
// `a` must outlive that parse. Numbers are bound as text too, because some of them may be
// keyframes and ParseLensArgs words the errors.
void AddLensArgs(CLI::App* cmd, LensArgs& a) {
    cmd->add_flag("--lens", a.on,
                  "The command's own lens renderer instead of the effect: a camera's defocus by the thin lens "
                  "(the CoC grows as |1/focus - 1/depth|), each pixel's light spread whole over the aperture's "
                  "shape, nearer things covering farther ones (not what the host renders)");
    cmd->add_option("--fstop", a.fstop, "With --lens: the f-number, V or FRAME:V,... (default: the file's)")
        ->check(NonEmpty());
    cmd->add_option("--focal-length", a.focal_length,
                    "With --lens: the focal length in mm, V or keyframes (default: the file's)")
        ->check(NonEmpty());
    cmd->add_option("--sensor-width", a.sensor_width, "With --lens: the sensor's width in mm (default: 36)")
        ->check(NonEmpty());
    cmd->add_option("--focus-distance", a.focus_distance,
                    "With --lens: the distance in focus, in the depth's unit, V or keyframes (default: the "
                    "file's; or --focus-at)")
        ->check(NonEmpty());
    cmd->add_option("--depth-unit", a.depth_unit, "With --lens: the depth's unit: " + UnitNames() + " (default: m, as Blender writes Z)")
        ->check(NonEmpty());
    cmd->add_option("--coc-map", a.coc_map,
                    "With --lens: each pixel's CoC radius in pixels from this picture (or sequence) instead of the "
                    "camera; its first channel")
        ->type_name("FILE")
        ->check(NonEmpty());
    cmd->add_option("--coc-channel", a.coc_channel, "With --lens: the CoC radius from this channel of the input")
        ->check(NonEmpty());
    cmd->add_flag("--coc-normalized", a.coc_normalized,
                  "With --coc-map or --coc-channel: the map holds 0..1, times --max-radius");
    cmd->add_option("--aperture", a.aperture,
                    "With --lens: disc (the default), blades:N[,ROTATION[,ROUNDNESS]] (degrees; roundness 0..1), "
                    "or a picture of any shape and colour")
        ->check(NonEmpty());
    cmd->add_option("--squeeze", a.squeeze, "With --lens: an anamorphic squeeze: the aperture's width divided by this")
        ->check(NonEmpty());
    cmd->add_option("--bloom", a.bloom,
                    "With --lens: THRESHOLD,GAIN: light above THRESHOLD multiplied by 1 + GAIN x the excess (for "
                    "display-referred plates whose highlights were clipped: a creative control)")
        ->check(NonEmpty());
}

void AppendLensArgv(std::vector<std::string>& argv, const LensArgs& a) {
    // For the plain strings, where empty means not given. Name and value form one word, so a value
    // that begins with a dash stays attached to its option.
    auto add = [&](const char* name, const std::string& value) {
        if (!value.empty()) argv.push_back(std::string(name) + "=" + value);
    };
    auto opt = [&](const char* name, const std::optional<std::string>& value) {
        if (value) argv.push_back(std::string(name) + "=" + *value);  // also an empty one, which render refuses
    };
    if (a.on) argv.push_back("--lens");
    opt("--fstop", a.fstop);
    opt("--focal-length", a.focal_length);
    opt("--sensor-width", a.sensor_width);
    opt("--focus-distance", a.focus_distance);
    add("--depth-unit", a.depth_unit);
    add("--coc-map", a.coc_map);
    add("--coc-channel", a.coc_channel);
    if (a.coc_normalized) argv.push_back("--coc-normalized");
    add("--aperture", a.aperture);
    add("--squeeze", a.squeeze);
    add("--bloom", a.bloom);
}

void MakeLensPathsAbsolute(LensArgs& a) {
    // Both calls work on the path's text and the current directory, so a frame pattern that names
    // no real file passes through as well. From /job/a, "../maps/./coc.exr" becomes
    // "/job/maps/coc.exr".
    if (!a.coc_map.empty()) a.coc_map = fs::absolute(a.coc_map).lexically_normal().string();
    // A shape's name stays as it is; a picture's path is made absolute.
    if (!a.aperture.empty() && a.aperture != "disc" && a.aperture.rfind("blades:", 0) != 0)
        a.aperture = fs::absolute(a.aperture).lexically_normal().string();
}

// Without --lens the result is a default LensSettings with both aperture pointers null. With it,
// exactly one of aperture and image_aperture is set, which OptionsOf relies on when it asks for
// the reach.
LensSettings ParseLensArgs(const LensArgs& a) {
    if (!a.on) {
        if (a.any_but_on()) {
            // Names one offending option for the message. "--bloom" needs no test of its own,
            // since any_but_on was true and the others have been ruled out; a new option has to be
            // tested before it or it would be reported as --bloom.
            const char* first = a.fstop ? "--fstop" : a.focal_length ? "--focal-length" : a.sensor_width ? "--sensor-width"
                                : a.focus_distance ? "--focus-distance" : !a.depth_unit.empty() ? "--depth-unit"
                                : !a.coc_map.empty() ? "--coc-map" : !a.coc_channel.empty() ? "--coc-channel"
                                : a.coc_normalized ? "--coc-normalized" : !a.aperture.empty() ? "--aperture"
                                : !a.squeeze.empty() ? "--squeeze" : "--bloom";
            throw UsageError(first, "goes with --lens");
        }
        return {};
    }
    LensSettings s;
    s.fstop = Positive("--fstop", a.fstop);
    s.focal_length = Positive("--focal-length", a.focal_length);
    s.focus_distance = Positive("--focus-distance", a.focus_distance);
    if (a.sensor_width) s.sensor_width_mm = PositiveNumber("--sensor-width", *a.sensor_width);
    if (!a.depth_unit.empty()) {
        s.metres_per_unit = MetresPerUnit(a.depth_unit);
        // An exact comparison is enough: 0.0 is the literal that the lookup returns for an unknown
        // name, not a computed value.
        if (s.metres_per_unit == 0.0)
            throw UsageError("--depth-unit", "\"" + a.depth_unit + "\" is none of " + UnitNames());
        s.unit_name = a.depth_unit;
    }
    if (!a.coc_map.empty() && !a.coc_channel.empty())
        throw UsageError("--coc-map", "and --coc-channel both give the CoC: give one");
    // The flag only scales a map, so without a map or channel it would have nothing to act on.
    if (a.coc_normalized && a.coc_map.empty() && a.coc_channel.empty())
        throw UsageError("--coc-normalized", "goes with --coc-map or --coc-channel");
    s.coc_normalized = a.coc_normalized;
    s.coc_map = a.coc_map, s.coc_channel = a.coc_channel;
    // Parsed before the aperture because the shapes and the image alike take the squeeze when they
    // are built.
    const double squeeze = a.squeeze.empty() ? 1.0 : PositiveNumber("--squeeze", a.squeeze);
    // Text that is neither "disc" nor begins with "blades:" is taken as a picture's path, so a
    // misspelt "disk" is looked for as a file.
    const std::string shape = a.aperture.empty() ? "disc" : a.aperture;
    try {
        if (shape == "disc") {
            lens::ApertureShape disc;
            disc.squeeze = squeeze;
            s.aperture = std::make_shared<lens::Aperture>(disc);
        } else if (shape.rfind("blades:", 0) == 0) {
            s.aperture = std::make_shared<lens::Aperture>(BladesOf(shape, squeeze));
        } else {
            s.image_aperture = std::make_shared<lens::ImageAperture>(ApertureImageOf(shape), squeeze);
        }
    } catch (const std::invalid_argument& e) {
        // An aperture class refuses its input with std::invalid_argument; here that becomes a
        // usage error which also shows the shape as typed.
        throw UsageError("--aperture", std::string(e.what()) + " (" + Shown(shape) + ")");
    }
    // RenderLensView puts this text in the view's description. A squeeze of 1 changes nothing and
    // is left out.
    s.aperture_text = shape + (squeeze != 1.0 ? ", squeezed " + Show(squeeze) : std::string());
    if (!a.bloom.empty()) {
        const std::vector<std::string> parts = Split(a.bloom, ',');
        double threshold = 0, gain = 0;
        // The negated comparisons refuse NaN too. A gain of 0 is allowed and multiplies by 1. With
        // "1,2", a light of 1.5 exceeds the threshold by 0.5 and is multiplied by 1 + 2 x 0.5 = 2,
        // giving 3.
        if (parts.size() != 2 || !ToDouble(parts[0], &threshold) || !ToDouble(parts[1], &gain) ||
            !(threshold > 0.0) || !(gain >= 0.0))
            throw UsageError("--bloom", "\"" + a.bloom + "\" is not THRESHOLD,GAIN (THRESHOLD above 0, GAIN 0 or more)");
        s.bloom = Bloom{threshold, gain};
    }
    return s;
}

}  // namespace dcli
