/*
 * Turns the viewer's settings into the argument vector of a render command. RenderArgvFor fills a
 * RenderArgs from the start options and the current sliders, and takes its output path from
 * RenderOutput. That falls back on DefaultOutput's name when no output was given, and picks the
 * folder to put it in.
 */
#include "cli/view/render_line.h"

#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include "cli/run/keyframes.h"
#include "cli/run/render_args.h"
#include "cli/run/sliders.h"
#include "cli/view/reply.h"

namespace fs = std::filesystem;

namespace dcli {
namespace {

// The value as the render command takes it: V, or FRAME:V,...
std::string OptionText(const kvhost::ParamValue& v, bool keyframes) {
    // Without keyframes the first key is the value, and an empty key list throws. Key times are
    // divided by kTimeStep to give the frame number.
    if (!keyframes) return Number(v.keys.at(0).second);
    std::string text;
    for (const auto& [time, value] : v.keys) {
        if (!text.empty()) text += ',';
        text += std::to_string(int64_t(time) / kTimeStep) + ":" + Number(value);
    }
    return text;
}

}  // namespace

std::string DefaultOutput(const ViewerInput& src) {
    if (src.pattern) {
        std::string prefix = src.pattern->prefix, sep;
        // Separators are trimmed from the file name only, never past the last slash, and keep
        // their order: "plates/shot_." becomes "plates/shot" and "_.".
        const size_t base = prefix.find_last_of('/') == std::string::npos ? 0 : prefix.find_last_of('/') + 1;
        while (prefix.size() > base && (prefix.back() == '.' || prefix.back() == '_' || prefix.back() == '-'))
            sep.insert(sep.begin(), prefix.back()), prefix.pop_back();
        return prefix + "-defocused" + (sep.empty() ? "." : sep) + src.pattern->token +
               src.pattern->suffix;
    }
    const fs::path in(src.input);
    return (in.parent_path() / (in.stem().string() + "-defocused" + in.extension().string())).string();
}

std::string RenderOutput(const ViewConfig& config) {
    if (!config.output.empty()) return config.output;
    const fs::path beside = DefaultOutput(config.source);
    if (!config.output_dir.empty()) return (fs::path(config.output_dir) / beside.filename()).string();
    // A bare file name has an empty parent, which access() would reject, so it is tested as ".".
    // Creating a file needs both write and search permission on the folder.
    const fs::path folder = beside.parent_path().empty() ? fs::path(".") : beside.parent_path();
    if (access(folder.c_str(), W_OK | X_OK) == 0) return beside.string();
    return (fs::current_path() / beside.filename()).string();
}

std::vector<std::string> RenderArgvFor(const ViewConfig& config, const ViewSettings& s, const std::string& view) {
    const ViewerInput& src = config.source;
    RenderArgs a;
    a.input = src.input;
    a.output = RenderOutput(config);
    a.read = src.read;
    a.depth_range = config.depth_range;
    a.frames = config.frames;
    for (size_t i = 0; i < kSliderCount; ++i) a.sliders.*SliderOptionTable()[i].text = OptionText(s.params[i], s.keyframed[i]);
    // Set after the read options are copied, so the page's choice replaces a view given at the
    // start.
    if (!view.empty()) a.read.view = view;
    if (config.module_given) a.module = config.module;
    a.layered = s.layered;
    return RenderArgv(config.exe, a);
}

}  // namespace dcli
