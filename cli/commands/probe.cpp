// defocara probe: what a render would use of an image (its parts, views
// and layers, the colour and depth chosen and by which rule, the depths,
// the colour space, the windows; a sequence's frames on disk), or a click
// on it and the two info-area lines the effect shows for it.
#include <OpenEXR/ImfChannelList.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "cli/base/error.h"
#include "cli/codecs/raster.h"
#include "cli/commands.h"
#include "cli/commands/focus.h"
#include "cli/exr/exr.h"
#include "cli/frames/frame.h"
#include "cli/frames/geometry.h"
#include "cli/run/frame_pattern.h"
#include "cli/run/keyframes.h"
#include "cli/run/options.h"
#include "cli/run/session.h"
#include "cli/thickness/thickness.h"

namespace dcli {
namespace {

// A click is made when `at` is set, else the image is described; `window` and `scale` matter to
// the click alone. `depth_range` stays text until Probe parses it into `read.depth`.
struct ProbeOptions {
    std::string input, at, window = "layer", scale = "1", depth_range;
    ReadOptions read;
};

// "R, G, B, A": a list as the lines show it.
std::string Listed(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

// A sequence's frames on disk and its holes; the frame to describe.
int SayFrames(const std::string& input, const FramePattern& pattern) {
    const std::vector<int> frames = FramesOnDisk(pattern);
    // The front() and back() calls below need at least one frame.
    if (frames.empty()) throw NoFramesOnDisk(input, pattern);
    int64_t missing = 0;
    const std::vector<std::pair<int, int>> holes = MissingFrames(frames, &missing);
    // The span is made of the first and last elements, so it relies on FramesOnDisk giving the
    // frames in ascending order. The count is of the frames found: 1, 2 and 5 make a span from 1
    // to 5, a count of 3 and a hole from 3 to 4.
    std::printf("frames on disk: %s (%zu)%s\n", RunsText({{frames.front(), frames.back()}}).c_str(), frames.size(),
                holes.empty() ? "" : ("; not on disk: " + RunsText(holes)).c_str());
    std::printf("frame %d: %s\n", frames.front(), Shown(pattern.Name(frames.front())).c_str());
    return frames.front();
}

// Every part of an OpenEXR file: its name, view, kind, windows, channels.
void SayParts(const ExrFile& f) {
    for (size_t i = 0; i < f.headers.size(); ++i) {
        const Imf::Header& h = f.headers[i];
        const Geometry g = GeometryOf(h);
        std::vector<std::string> channels;
        for (auto c = h.channels().begin(); c != h.channels().end(); ++c) channels.push_back(c.name());
        // Name and view are optional in a header, so each is asked for before it is read. The
        // temporary strings behind the c_str() calls live until the end of this printf.
        std::printf("part %zu%s%s%s: data window %s, display window %s; channels %s\n", i,
                    h.hasName() ? (" \"" + OneLine(h.name()) + "\"").c_str() : "",
                    h.hasView() ? (" (view " + OneLine(h.view()) + ")").c_str() : "", f.deep(int(i)) ? ", deep" : "",
                    g.data.Text().c_str(), g.display.Text().c_str(), OneLine(Listed(channels)).c_str());
    }
}

// What a render takes of one view: colour and depth and by which rule,
// the finite depths, the colour space.
void SayView(const Picture& pic, bool flat) {
    const std::string colour = Listed({pic.r, pic.g, pic.b}) + (pic.has_alpha ? ", " + pic.a : std::string());
    std::printf("%scolour %s", pic.view.empty() ? "" : ("view " + OneLine(pic.view) + ": ").c_str(),
                OneLine(colour).c_str());
    // Layer and rule share one pair of brackets, with a comma only between the two; when both are
    // empty the brackets go too.
    if (!pic.channel_layer.empty() || !pic.colour_rule.empty())
        std::printf(" (%s%s%s)", pic.channel_layer.empty() ? "" : ("layer " + OneLine(pic.channel_layer)).c_str(),
                    !pic.channel_layer.empty() && !pic.colour_rule.empty() ? ", " : "",
                    pic.colour_rule.empty() ? "" : ("rule: " + OneLine(pic.colour_rule)).c_str());
    std::printf("; colour space %s%s\n", OneLine(pic.colour.name.empty() ? "as stored" : pic.colour.name).c_str(),
                pic.colour.source.empty() ? "" : (" (" + OneLine(pic.colour.source) + ")").c_str());
    if (pic.depth.empty()) {
        // The advice depends on the kind of input: --depth-channel is offered for an OpenEXR file
        // alone.
        std::printf("  depth: none (%s)\n", flat ? "--depth FILE takes it from a depth image"
                                                 : "--depth FILE takes it from another image, --depth-channel names one");
        return;
    }
    std::printf("  depth %s (rule: %s)", OneLine(pic.depth_source).c_str(), OneLine(pic.depth_rule).c_str());
    size_t far = 0;
    // Infinity and NaN are counted together, which is why the line below names both. Depths 1, 4
    // and infinity print as "finite depths 1 to 4, 1 pixel infinitely far (or not a number)".
    for (const float d : pic.depth) far += !std::isfinite(d);
    if (const auto range = FiniteDepthRange(pic.depth))
        std::printf(": finite depths %.6g to %.6g", double(range->first), double(range->second));
    else
        std::printf(": no finite depth");
    if (far) std::printf(", %zu pixel%s infinitely far (or not a number)", far, far == 1 ? "" : "s");
    std::printf("\n");
}

// `read` is a copy because a depth pattern in it is replaced by the file name of one frame.
int Describe(const ProbeOptions& o, ReadOptions read) {
    std::string input = o.input, frames;
    // Frames written into the names are taken out before the patterns are parsed; the frame
    // described is still the first one on disk.
    TakeNamedFrames({&input, &read.depth.file}, frames);
    std::string path = input;
    if (const std::optional<FramePattern> pattern = ParsePattern(input)) {
        const int frame = SayFrames(input, *pattern);
        path = pattern->Name(frame);
        // The depth follows the input's frame number; a depth file without a pattern serves as it
        // is.
        if (const auto depth = ParsePattern(read.depth.file)) read.depth.file = depth->Name(frame);
    }
    const Frame frame = ReadFrame(path, read);
    const bool flat = !frame.exr;
    if (frame.exr) {
        std::printf("%s: OpenEXR, %zu part%s\n", Shown(path).c_str(), frame.exr->headers.size(),
                    frame.exr->headers.size() == 1 ? "" : "s");
        SayParts(*frame.exr);
    } else {
        const Picture& pic = frame.views.front();
        std::string kind = std::filesystem::path(path).extension().string();
        // toupper is undefined for negative values, which a plain char can hold for bytes beyond
        // ASCII.
        for (char& c : kind) c = char(std::toupper(static_cast<unsigned char>(c)));
        // Indexed by the picture's type, so the order here must match the values of that enum.
        const char* bits[] = {"8-bit", "16-bit", "half-float", "float"};
        std::printf("%s: %s, %s, %dx%d\n", Shown(path).c_str(), kind.empty() ? "an image" : kind.substr(1).c_str(),
                    bits[int(pic.type)], pic.width, pic.height);
    }
    for (const Picture& pic : frame.views) SayView(pic, flat);
    std::fflush(stdout);
    return 0;
}

int Probe(const ProbeOptions& o, const std::string& module) {
    ReadOptions read = o.read;
    // Parsed before the branch, so that a click and a description both get the range.
    ParseDepthRange(read.depth, o.depth_range);
    if (o.at.empty()) return Describe(o, read);
    read.first_view_only = true;  // the click lands on the first view
    const auto [x, y] = ParsePair("--at", o.at, true);
    // A frame without depth is clicked on all the same: the effect says so.
    const Frame frame = ReadFrame(o.input, read);
    Session session(module);
    for (const std::string& line : ClickReadout(session, frame.views.front(), int(x), int(y), ScaleOf(o.scale),
                                                o.window == "comp", o.input))
        std::printf("%s\n", line.c_str());
    // Flushed so that the effect's lines come out ahead of the warning on stderr.
    std::fflush(stdout);
    // A click off the pixels only draws a warning here and the status stays 0; --focus-at throws
    // for the same point, because it cannot go on without a depth.
    if (const std::string off = OffThePixels(frame, frame.views.front(), int(x), int(y)); !off.empty())
        std::fprintf(StdErr(), "defocara: warning: --at %s %s of %s: the effect shows no depth there\n",
                     o.at.c_str(), off.c_str(), Shown(o.input).c_str());
    return 0;
}

}  // namespace

Subcommand AddProbeCommand(CLI::App& parent, std::string& module) {
    // The fields are filled when the command line is parsed, after this function has returned, so
    // they live on the heap and the returned action shares their ownership. `module` is held by
    // reference and must outlive the action.
    auto o = std::make_shared<ProbeOptions>();
    CLI::App* cmd = parent.add_subcommand(
        "probe", "What a render would use of an image, or a click on it and what the effect says (--at)");
    cmd->add_option("INPUT", o->input, "Input image, or a sequence with a frame pattern")->required()->check(NonEmpty());
    cmd->add_option("--at", o->at,
                    "X,Y: click there, in the file's pixel coordinates (the display window's, y down, as "
                    "oiiotool addresses pixels), and print the effect's two info lines; the readout names the "
                    "layer's own");
    cmd->add_option("--window", o->window, "The window clicked in")
        ->check(CLI::IsMember({"comp", "layer"}))
        ->capture_default_str();
    AddFrameOptions(cmd, o->read, o->depth_range);
    cmd->add_option("--scale", o->scale, "Render scale")->check(CLI::IsMember({"1", "1/2", "1/4"}));
    AddMemoryOption(cmd);
    AddModuleOption(cmd, module);
    return {cmd, [o, &module] { return Probe(*o, module); }};
}

}  // namespace dcli
