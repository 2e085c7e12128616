#include "cli/run/options.h"

#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "cli/codecs/codecs.h"
#include "cli/base/error.h"
#include "cli/base/memory.h"
#include "cli/run/keyframes.h"

namespace fs = std::filesystem;

namespace dcli {

void AddModuleOption(CLI::App* cmd, std::string& module) {
    cmd->add_option("--module", module, "The effect module to load")->capture_default_str();
}

namespace {

constexpr SliderOption kSliderOptions[] = {
    {kFocalPlane, "--focal-plane", "Focal Plane, in depth units: V or FRAME:V,FRAME:V,...",
     &SliderOptions::focal_plane},
    {kMaxRadius, "--max-radius", "Maximum blur radius in pixels at full size: V or keyframes",
     &SliderOptions::max_radius},
    {kThickness, "--thickness", "Focal plane thickness, in depth units: V or keyframes",
     &SliderOptions::thickness},
    {kBias, "--bias", "Focal bias 0..100 (50: a linear ramp): V or keyframes", &SliderOptions::bias},
};

constexpr bool InTheEffectsOrder() {
    if (std::size(kSliderOptions) != std::size(kv::kSliders)) return false;
    for (size_t i = 0; i < std::size(kSliderOptions); ++i)
        if (kSliderOptions[i].slider != kv::kSliders[i].index) return false;
    return true;
}
static_assert(InTheEffectsOrder(), "one option for each of the effect's sliders, in its order");

// Every slider the user gave, parsed; the first bad one throws a usage Error.
std::vector<std::pair<const SliderOption*, kvhost::ParamValue>> ParseSliders(const SliderOptions& s) {
    std::vector<std::pair<const SliderOption*, kvhost::ParamValue>> values;
    for (const SliderOption& o : kSliderOptions)
        if (s.*o.text) values.emplace_back(&o, ParseParamValue(o.name, *(s.*o.text)));
    return values;
}

}  // namespace

std::span<const SliderOption> SliderOptionTable() { return kSliderOptions; }

void AddSliderOptions(CLI::App* cmd, SliderOptions& s) {
    for (const SliderOption& o : kSliderOptions) cmd->add_option(o.name, s.*o.text, o.help);
}

void ApplySliders(Session& session, const SliderOptions& s) {
    for (const auto& [o, value] : ParseSliders(s)) session.SetSlider(o->slider, o->name, value);
}

void CheckSliderSyntax(const SliderOptions& s) { ParseSliders(s); }

void AddDepthOptions(CLI::App* cmd, DepthOptions& d, std::string& range) {
    cmd->add_option("--depth", d.file, "Depth from this image (or sequence) instead of the input's channel");
    cmd->add_option("--depth-channel", d.channel,
                    "The depth channel's name (e.g. Z, ViewLayer.Depth.Z); also a pass that is no distance, "
                    "such as Mist, mapped by --depth-range");
    cmd->add_option("--depth-range", range, "NEAR,FAR: stored 0..1 depth maps to NEAR..FAR");
    cmd->add_flag("--depth-invert", d.invert, "Stored depth has near as 1 (white)");
    cmd->add_flag("--resample-depth", d.resample, "Resample a depth image of another size");
}

void AddFrameOptions(CLI::App* cmd, ReadOptions& r, std::string& range) {
    AddDepthOptions(cmd, r.depth, range);
    cmd->add_option("--layer", r.layer, "The colour's layer (e.g. ViewLayer.Combined) when the rules find several");
    cmd->add_option("--view", r.view, "Only this view of a stereo (multi-view) frame");
}

void ParseDepthRange(DepthOptions& d, const std::string& range) {
    if (range.empty()) return;
    d.range = ParsePair("--depth-range", range, false);
    if (!(d.range->first < d.range->second))
        throw UsageError("--depth-range", "NEAR must be less than FAR in \"" + range +
                                              "\" (--depth-invert reads maps that store near as 1)");
}

void AddMemoryOption(CLI::App* cmd) {
    cmd->add_option_function<std::string>(
        "--max-memory", [](const std::string& text) { SetMemoryLimit(ParseMemorySize("--max-memory", text)); },
        "The most memory frames may take, e.g. 8G (default: half of this machine's, " + ShowBytes(MemoryLimit()) +
            ")");
}

void AddPngCompressionOption(CLI::App* cmd, int& png_compression) {
    png_compression = kDefaultPngCompression;
    cmd->add_option("--png-compression", png_compression,
                    "zlib level of PNG output: 0 none .. 9 smallest and slowest")
        ->check(CLI::Range(0, 9))
        ->capture_default_str();
}

kvhost::RenderScale ScaleOf(const std::string& s) {
    const uint32_t den = s == "1/4" ? 4 : s == "1/2" ? 2 : 1;
    return {1, den, 1, den};
}

std::string FolderOf(const std::string& path) {
    const fs::path p(path);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

void CheckFolderWritable(const std::string& output) {
    const fs::path dir = FolderOf(output);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Error(output, "folder " + dir.string() + " does not exist");
    if (access(dir.c_str(), W_OK) != 0) throw Error(output, "folder " + dir.string() + " cannot be written");
}

}  // namespace dcli
