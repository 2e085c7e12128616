#include "cli/run/render_args.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "cli/base/error.h"
#include "cli/codecs/codecs.h"
#include "cli/codecs/colour_space.h"
#include "cli/run/options.h"

namespace fs = std::filesystem;

namespace dcli {

namespace {

// A space named by its gamma ("Gamma2.2") has one pictures are encoded
// with: Gamma0 would make every value 1.
const CLI::Validator& SaneGammaName() {
    static const CLI::Validator v(
        [](const std::string& text) {
            const std::optional<double> gamma = GammaOfSpace(text);
            if (!gamma || SaneGamma(*gamma)) return std::string();
            char range[48];
            std::snprintf(range, sizeof range, "%g to %g", kMinGamma, kMaxGamma);
            return "\"" + OneLine(text) + "\" is a gamma outside " + range + " (Gamma2.2, Gamma1.8 ...)";
        },
        "", "a sane gamma");
    return v;
}

}  // namespace

void AddRenderArgs(CLI::App* cmd, RenderArgs& a) {
    AddFrameOptions(cmd, a.read, a.depth_range);
    AddSliderOptions(cmd, a.sliders);
    cmd->add_flag("--only-color", a.write.only_color, "Write just the rendered RGBA (of every view)");
    cmd->add_option("--output-bits", a.write.output_bits,
                    "Sample bits of a PNG or TIFF output (default: 8 from float input in PNG, else the input's)")
        ->check(CLI::IsMember({8, 16, 32}));
    cmd->add_option("--input-colorspace", a.read.input_colorspace,
                    "The input's colour space whatever the file says (sRGB, linear, or a space of the "
                    "configuration), as oiiotool's --iscolorspace")
        ->check(NonEmpty())
        ->check(SaneGammaName());
    cmd->add_option("--output-colorspace", a.write.output_colorspace,
                    "Colour space of an 8/16-bit output (default: the input's own for an 8/16-bit input, sRGB "
                    "for a float one; linear keeps linear light). OpenEXR output is always linear")
        ->check(NonEmpty())
        ->check(SaneGammaName());
    cmd->add_option("--ocio", a.write.ocio,
                    "An OpenColorIO configuration for colour spaces other than sRGB and linear (default: $OCIO)")
        ->type_name("FILE")
        ->check(NonEmpty());
    CLI::Option* display = cmd->add_option("--ocio-display", a.write.ocio_display,
                                           "Apply this display's --ocio-view of the configuration to a display "
                                           "output (not OpenEXR), as oiiotool's --ociodisplay")
                               ->check(NonEmpty());
    CLI::Option* view =
        cmd->add_option("--ocio-view", a.write.ocio_view, "The view of --ocio-display")->check(NonEmpty());
    display->needs(view);
    view->needs(display);
    cmd->add_option("--ocio-look", a.write.ocio_look, "Looks applied with --ocio-display (comma-separated)")
        ->check(NonEmpty())
        ->needs(display);
    cmd->add_option("--scale", a.scale, "Render scale, as a preview does")
        ->check(CLI::IsMember({"1", "1/2", "1/4"}))
        ->capture_default_str();
    cmd->add_option("--bits", a.read.bits,
                    "Force the 8-bit or the 32-bit float path. An 8-bit file written to an 8-bit one takes the "
                    "8-bit path and blurs its encoded values (as the host's 8-bit path does); --bits 32 blurs in "
                    "linear light. Anything else takes the float path")
        ->check(CLI::IsMember({8, 32}));
    cmd->add_flag("--keep-nonfinite", a.keep_nonfinite,
                  "Pass NaN and infinite colour samples on to the effect (by default they become 0)");
    cmd->add_flag("--layered", a.layered,
                  "Occlusion-aware: the frame cut into depth layers, each rendered by the effect and composited "
                  "back to front (a near blur spreads over what is sharp behind it; slower, and not what the "
                  "host renders)");
    cmd->add_flag("--empty-far", a.empty_far,
                  "With --layered: pixels of alpha 0 whose depth is 0 or not finite are empty, not a depth");
    AddLensArgs(cmd, a.lens);
    AddPngCompressionOption(cmd, a.write.png_compression);
}

RenderArgs WithAbsolutePaths(RenderArgs a) {
    auto full = [](std::string& p) {
        if (!p.empty()) p = fs::absolute(p).lexically_normal().string();
    };
    for (std::string* p : {&a.input, &a.output, &a.read.depth.file, &a.write.ocio, &a.module}) full(*p);
    MakeLensPathsAbsolute(a.lens);
    return a;
}

std::vector<std::string> RenderArgv(const std::string& program, const RenderArgs& a) {
    std::vector<std::string> argv = {program, "render", a.input, a.output};
    auto add = [&](const char* name, const std::string& value) {
        if (!value.empty()) argv.push_back(std::string(name) + "=" + value);
    };
    auto flag = [&](const char* name, bool on) {
        if (on) argv.push_back(name);
    };
    for (const SliderOption& s : SliderOptionTable())
        if (const auto& value = a.sliders.*s.text)
            argv.push_back(std::string(s.name) + "=" + *value);  // also an empty one, which render refuses
    const DepthOptions& d = a.read.depth;
    add("--depth", d.file);
    add("--depth-channel", d.channel);
    add("--depth-range", a.depth_range);
    flag("--depth-invert", d.invert);
    flag("--resample-depth", d.resample);
    add("--layer", a.read.layer);
    add("--view", a.read.view);
    if (a.scale != "1") add("--scale", a.scale);
    if (a.read.bits) add("--bits", std::to_string(a.read.bits));
    flag("--keep-nonfinite", a.keep_nonfinite);
    flag("--layered", a.layered);
    flag("--empty-far", a.empty_far);
    AppendLensArgv(argv, a.lens);
    flag("--only-color", a.write.only_color);
    if (a.write.output_bits) add("--output-bits", std::to_string(a.write.output_bits));
    add("--input-colorspace", a.read.input_colorspace);
    add("--output-colorspace", a.write.output_colorspace);
    add("--ocio", a.write.ocio);
    add("--ocio-display", a.write.ocio_display);
    add("--ocio-view", a.write.ocio_view);
    add("--ocio-look", a.write.ocio_look);
    if (a.write.png_compression >= 0 && a.write.png_compression != kDefaultPngCompression)
        add("--png-compression", std::to_string(a.write.png_compression));
    add("--frames", a.frames);
    add("--module", a.module);
    return argv;
}

}  // namespace dcli
