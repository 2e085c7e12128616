#include "cli/run/options.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "cli/codecs/codecs.h"
#include "cli/base/error.h"
#include "cli/base/memory.h"
#include "cli/run/keyframes.h"

namespace dcli {

const CLI::Validator& NonEmpty() {
    // CLI11 takes an empty returned string as acceptance and any other text as the error message.
    static const CLI::Validator v([](const std::string& text) { return text.empty() ? std::string("an empty value") : std::string(); },
                                  "", "non-empty");
    return v;
}

void AddModuleOption(CLI::App* cmd, std::string& module) {
    cmd->add_option("--module", module,
                    "The effect module to load (default: libdefocara.so beside the command, or in its "
                    "../lib/defocara)")
        ->type_name("FILE")
        ->check(NonEmpty());
}

void AddDepthOptions(CLI::App* cmd, DepthOptions& d, std::string& range) {
    cmd->add_option("--depth", d.file, "Depth from this image (or sequence) instead of the input's channel")
        ->type_name("FILE")
        ->check(NonEmpty());
    cmd->add_option("--depth-channel", d.channel,
                    "The depth channel's name (e.g. Z, ViewLayer.Depth.Z); also a pass that is no distance, "
                    "such as Mist, mapped by --depth-range")
        ->check(NonEmpty());
    cmd->add_option("--depth-range", range, "NEAR,FAR: stored 0..1 depth maps to NEAR..FAR")->check(NonEmpty());
    cmd->add_flag("--depth-invert", d.invert, "Stored depth has near as 1 (white)");
    cmd->add_flag("--resample-depth", d.resample, "Resample a depth image of another size");
}

void AddFrameOptions(CLI::App* cmd, ReadOptions& r, std::string& range) {
    AddDepthOptions(cmd, r.depth, range);
    cmd->add_option("--layer", r.layer, "The colour's layer (e.g. ViewLayer.Combined) when the rules find several")
        ->check(NonEmpty());
    cmd->add_option("--view", r.view, "Only this view of a stereo (multi-view) frame")->check(NonEmpty());
}

void ParseDepthRange(DepthOptions& d, const std::string& range) {
    if (range.empty()) return;
    d.range = ParsePair("--depth-range", range, false);
    // Negated so that equal ends are refused too, as would be a NaN: "5,5" fails because 5 < 5 is
    // false.
    if (!(d.range->first < d.range->second))
        throw UsageError("--depth-range", "NEAR must be less than FAR in \"" + range +
                                              "\" (--depth-invert reads maps that store near as 1)");
}

void AddMemoryOption(CLI::App* cmd) {
    cmd->add_option_function<std::string>(
        "--max-memory", [](const std::string& text) { SetMemoryLimit(ParseMemorySize("--max-memory", text)); },
        "The most memory frames may take, e.g. 8G (default: half of this machine's memory, or three "
        "quarters of its control group's limit where that is smaller)");
}

void AddPngCompressionOption(CLI::App* cmd, int& png_compression) {
    // Set before the option is registered, since capture_default_str copies the variable's value
    // at that moment into the help text.
    png_compression = kDefaultPngCompression;
    cmd->add_option("--png-compression", png_compression,
                    "zlib level of PNG output: 0 none .. 9 smallest and slowest")
        ->check(CLI::Range(0, 9))
        ->capture_default_str();
}

namespace {
// Only ever switched on, so -v before and again after the subcommand counts as once, while -v in
// one place and -q in the other still meet in CurrentVerbosity.
bool verbose_flag = false, quiet_flag = false;
}  // namespace

void AddVerbosityFlags(CLI::App* app) {
    app->add_flag_callback("-v,--verbose", [] { verbose_flag = true; },
                           "Say more: for each frame its time, the frames in flight, its sliders, the layout chosen and the "
                           "colour spaces");
    app->add_flag_callback("-q,--quiet", [] { quiet_flag = true; }, "No progress (a failed frame is still one line)");
}

Verbosity CurrentVerbosity() {
    if (verbose_flag && quiet_flag) throw UsageError("-q", "and -v ask for opposites: give one");
    return quiet_flag ? Verbosity::Quiet : verbose_flag ? Verbosity::Verbose : Verbosity::Normal;
}

// Text other than the two fractions gives full scale, so refusing a bad value is left to the
// option's own check. "1/4" gives {1, 4, 1, 4}, the same fraction for both pairs.
kvhost::RenderScale ScaleOf(const std::string& s) {
    const uint32_t den = s == "1/4" ? 4 : s == "1/2" ? 2 : 1;
    return {1, den, 1, den};
}

}  // namespace dcli
