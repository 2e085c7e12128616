// Where a frame keeps its colour and its depth: the rules that pick them out
// of the channel names, views and parts of a file, apart from any reading.
#pragma once

#include <string>
#include <vector>

namespace dcli {

// One part of a file as far as finding colour and depth goes.
struct PartChannels {
    std::string name;                     // the part's name ("" when it has none)
    std::string view;                     // its "view" attribute ("" when none)
    std::vector<std::string> multi_view;  // its "multiView" list: the first is the default view
    std::vector<std::string> channels;    // as stored
};

// A channel of a part, by its stored name.
struct ChannelRef {
    int part = -1;
    std::string name;
    bool found() const { return part >= 0; }
};

// What one view renders from.
struct ViewSource {
    std::string view;       // "" when the file has no views
    std::string layer;      // the colour's layer as the user names it ("" for unprefixed R,G,B)
    ChannelRef r, g, b, a;  // no alpha: a.part -1; a grey picture: r, g and b the same channel
    ChannelRef z;           // no depth in this view: z.part -1
    std::string layers;     // every layer of the view, for messages
    // Which rule found the colour and the depth, as the README names it
    // ("unprefixed R, G, B", "*.Combined", "--layer"; "Z", "<layer>.Depth.Z",
    // "--depth-channel"); "" for what was not looked for or found.
    std::string colour_rule, depth_rule;
};

struct LayoutRequest {
    std::string layer;          // --layer: the colour's layer; empty: by the rules
    std::string depth_channel;  // --depth-channel; empty: by the rules
    std::string view;           // --view: only this view; empty: every view
    bool first_view_only = false;  // just the first view (the default one) when no view is named
    bool depth = true;          // look for depth in the file (false: it comes from elsewhere)
    bool grey_fallback = false;  // a picture with no named colour is grey in its first channel
    bool colour = true;          // false: a depth file, depth alone is looked for (its only
                                 // channel, or Y or R, when no usual name is there)
};

// Colour, in order: unprefixed R,G,B (or Y); a layer "*.Combined";
// "FinalImage"; "Ci"; "rgba" / "beauty"; the only layer with R,G,B. Alpha
// from the same layer. Depth from the same view: "Z", "<family>.Depth.Z",
// "depth.Z", "Pz", "*WorldDepth.R", "z" (then a few older names), never a
// layer that also carries X or Y. Views come from a part's "view" attribute
// or a part's "multiView" list, never from part names. Throws Error naming
// `path` for two equal colour candidates, a named layer, channel or view
// that is not there, or no colour at all. Views in the file's order.
std::vector<ViewSource> ChooseLayout(const std::string& path, const std::vector<PartChannels>& parts,
                                     const LayoutRequest& request);

// The view a stored channel name belongs to in a part with a "multiView"
// list, by OpenEXR's rule (the component just before the last), and the
// name without it: "left.R" -> {"left", "R"}, "diffuse.left.R" -> {"left",
// "diffuse.R"}, "R" -> {default view, "R"}; "right.diffuse.R" and
// "diffuse.R" belong to no view: {"", name}.
std::pair<std::string, std::string> ViewOfChannel(const std::string& name, const std::vector<std::string>& views);

}  // namespace dcli
