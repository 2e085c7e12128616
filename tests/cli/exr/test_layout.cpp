// The rules that find colour and depth, over the channel lists real
// renderers and compositors write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/base/error.h"
#include "cli/exr/layout.h"

namespace {

using dcli::ChooseLayout;
using dcli::LayoutRequest;
using dcli::PartChannels;
using dcli::ViewSource;

// Puts the channels first because every case gives them, while most leave out the view, the view
// list and the part name. The braces fill PartChannels by position, so their order has to follow
// the order of its fields, not that of these parameters.
PartChannels Part(std::vector<std::string> channels, std::string view = "", std::vector<std::string> multi = {},
                  std::string name = "") {
    return {std::move(name), std::move(view), std::move(multi), std::move(channels)};
}

// Writes one view's choice as a line that a case can spell out: the view, a bar, then red, green,
// blue, alpha and depth, each as part index and channel name, with "-" for a channel not found.
// Colour without alpha or depth in an unnamed view reads "|0:R 0:G 0:B - z=-".
std::string Taken(const ViewSource& v) {
    auto at = [](const dcli::ChannelRef& c) { return c.found() ? std::to_string(c.part) + ":" + c.name : "-"; };
    return v.view + "|" + at(v.r) + " " + at(v.g) + " " + at(v.b) + " " + at(v.a) + " z=" + at(v.z);
}

// Holds several tempting wrong answers. AO has R, G and B and sorts before Combined, Denoising
// Depth.Z sorts before Depth.Z, and Mist and Normal end in Z as well, so neither the first match
// nor the last letter alone finds the right channels.
const std::vector<std::string> kBlender = {
    "ViewLayer.AO.B", "ViewLayer.AO.G", "ViewLayer.AO.R", "ViewLayer.Combined.A", "ViewLayer.Combined.B",
    "ViewLayer.Combined.G", "ViewLayer.Combined.R", "ViewLayer.Denoising Depth.Z", "ViewLayer.Depth.Z",
    "ViewLayer.Mist.Z", "ViewLayer.Normal.X", "ViewLayer.Normal.Y", "ViewLayer.Normal.Z"};

// Each case compares the whole list of views, so a missing view, an extra one or a changed order
// fails as surely as a wrong channel.
TEST(Layout, ColourAndDepthByTheRules) {
    struct Case {
        const char* what;
        std::vector<PartChannels> parts;
        LayoutRequest request;
        std::vector<std::string> taken;  // one per view
    };
    LayoutRequest by_rules;
    LayoutRequest other_layer;
    other_layer.layer = "Other.Combined";
    LayoutRequest mist;
    mist.depth_channel = "ViewLayer.Mist.Z";
    LayoutRequest left_only;
    left_only.view = "left";
    LayoutRequest depth_file;
    // With colour off only the depth is looked for, so the four colour places in the expected line
    // are all "-".
    depth_file.colour = false;
    // The second layer has a depth of its own but no alpha. Naming Other.Combined must therefore
    // bring Other.Depth.Z, not ViewLayer.Depth.Z, and leave the alpha place at "-".
    std::vector<std::string> two_layers = kBlender;
    for (const char* c : {"Other.Combined.R", "Other.Combined.G", "Other.Combined.B", "Other.Depth.Z"})
        two_layers.push_back(c);
    // The number before a colon is the index of the part in the case's list. In the case of parts
    // with views, "left|2:R 2:G 2:B 2:A z=3:Z" means that the left view takes its colour from the
    // third part and its depth from the fourth. A single Y fills red, green and blue alike, which
    // is why the grey picture reads "0:Y 0:Y 0:Y".
    const Case cases[] = {
        {"plain RGBA and Z", {Part({"A", "B", "G", "R", "Z"})}, by_rules, {"|0:R 0:G 0:B 0:A z=0:Z"}},
        {"Blender passes sorting before Combined, depth by its layer",
         {Part(kBlender)},
         by_rules,
         {"|0:ViewLayer.Combined.R 0:ViewLayer.Combined.G 0:ViewLayer.Combined.B 0:ViewLayer.Combined.A "
          "z=0:ViewLayer.Depth.Z"}},
        {"a Mist pass is taken only when named",
         {Part({"ViewLayer.Combined.R", "ViewLayer.Combined.G", "ViewLayer.Combined.B", "ViewLayer.Mist.Z"})},
         by_rules,
         {"|0:ViewLayer.Combined.R 0:ViewLayer.Combined.G 0:ViewLayer.Combined.B - z=-"}},
        {"a named pass",
         {Part(kBlender)},
         mist,
         {"|0:ViewLayer.Combined.R 0:ViewLayer.Combined.G 0:ViewLayer.Combined.B 0:ViewLayer.Combined.A "
          "z=0:ViewLayer.Mist.Z"}},
        {"the layer asked for, and the depth of its family",
         {Part(two_layers)},
         other_layer,
         {"|0:Other.Combined.R 0:Other.Combined.G 0:Other.Combined.B - z=0:Other.Depth.Z"}},
        {"normals' Z is no depth", {Part({"R", "G", "B", "N.X", "N.Y", "N.Z"})}, by_rules, {"|0:R 0:G 0:B - z=-"}},
        {"beauty, and depth.Z", {Part({"beauty.R", "beauty.G", "beauty.B", "depth.Z", "P.X", "P.Y", "P.Z"})},
         by_rules, {"|0:beauty.R 0:beauty.G 0:beauty.B - z=0:depth.Z"}},
        {"the only layer with colour; Pz", {Part({"diffuse.R", "diffuse.G", "diffuse.B", "Pz"})}, by_rules,
         {"|0:diffuse.R 0:diffuse.G 0:diffuse.B - z=0:Pz"}},
        {"a grey picture", {Part({"Y", "Z"})}, by_rules, {"|0:Y 0:Y 0:Y - z=0:Z"}},
        {"Ci by its lower-case names", {Part({"Ci.a", "Ci.b", "Ci.g", "Ci.r", "z"})}, by_rules,
         {"|0:Ci.r 0:Ci.g 0:Ci.b 0:Ci.a z=0:z"}},
        {"rgba by its long names, and FinalImage before it",
         {Part({"rgba.red", "rgba.green", "rgba.blue", "FinalImage.R", "FinalImage.G", "FinalImage.B"})}, by_rules,
         {"|0:FinalImage.R 0:FinalImage.G 0:FinalImage.B - z=-"}},
        {"one part with views: the default view's names carry none",
         {Part({"A", "B", "G", "R", "Z", "left.A", "left.B", "left.G", "left.R", "left.Z", "forward.u"}, "",
               {"right", "left"})},
         by_rules,
         {"right|0:R 0:G 0:B 0:A z=0:Z", "left|0:left.R 0:left.G 0:left.B 0:left.A z=0:left.Z"}},
        {"parts with views: colour and depth paired by view, never by part name",
         {Part({"A", "B", "G", "R"}, "right", {}, "rgba_right"), Part({"Z"}, "right", {}, "depth_right"),
          Part({"A", "B", "G", "R"}, "left", {}, "rgba_left"), Part({"Z"}, "left", {}, "depth_left"),
          Part({"forward.u", "forward.v"}, "", {}, "vectors")},
         by_rules,
         {"right|0:R 0:G 0:B 0:A z=1:Z", "left|2:R 2:G 2:B 2:A z=3:Z"}},
        {"a multilayer frame with both views named in every channel",
         {Part({"ViewLayer.Combined.left.B", "ViewLayer.Combined.left.G", "ViewLayer.Combined.left.R",
                "ViewLayer.Combined.right.B", "ViewLayer.Combined.right.G", "ViewLayer.Combined.right.R",
                "ViewLayer.Depth.left.Z", "ViewLayer.Depth.right.Z"},
               "", {"left", "right"})},
         by_rules,
         {"left|0:ViewLayer.Combined.left.R 0:ViewLayer.Combined.left.G 0:ViewLayer.Combined.left.B - "
          "z=0:ViewLayer.Depth.left.Z",
          "right|0:ViewLayer.Combined.right.R 0:ViewLayer.Combined.right.G 0:ViewLayer.Combined.right.B - "
          "z=0:ViewLayer.Depth.right.Z"}},
        {"--view", {Part({"R", "G", "B", "Z", "left.R", "left.G", "left.B", "left.Z"}, "", {"right", "left"})},
         left_only, {"left|0:left.R 0:left.G 0:left.B - z=0:left.Z"}},
        // A depth file by an input's rules: a render's depth in its colour's family.
        {"a Blender render as a depth file", {Part(kBlender)}, depth_file, {"|- - - - z=0:ViewLayer.Depth.Z"}},
        {"a depth file of one channel", {Part({"distance"})}, depth_file, {"|- - - - z=0:distance"}},
        {"a depth file's Z beside colour", {Part({"R", "G", "B", "Z"})}, depth_file, {"|- - - - z=0:Z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file name passed here is only a label: the channel lists come from the case itself,
        // and no file is written or opened.
        const std::vector<ViewSource> got = ChooseLayout("f.exr", c.parts, c.request);
        std::vector<std::string> taken;
        for (const ViewSource& v : got) taken.push_back(Taken(v));
        EXPECT_EQ(taken, c.taken);
    }
}

// Refusals are held to their full text, since the message has to tell the user what the file
// offers (its layers, parts or views) and, where a choice would help, which option makes it.
TEST(Layout, RefusesWhatItCannotTell) {
    std::vector<std::string> two_layers = kBlender;
    // Appended after the Blender names, so the message lists ViewLayer.Combined first: candidates
    // are named in the order in which the channels are given, not sorted.
    for (const char* c : {"Other.Combined.R", "Other.Combined.G", "Other.Combined.B"}) two_layers.push_back(c);
    LayoutRequest by_rules;
    LayoutRequest missing;
    missing.layer = "Nope";
    LayoutRequest no_view;
    // The views a file does have are listed in the file's own order, here right before left.
    no_view.view = "centre";
    struct Case {
        std::vector<PartChannels> parts;
        LayoutRequest request;
        std::string message;
    };
    const Case cases[] = {
        {{Part(two_layers)}, by_rules,
         "f.exr: more than one layer could be the colour: ViewLayer.Combined, Other.Combined (--layer picks one)"},
        {{Part({"R", "G", "B"}, "", {}, "a"), Part({"R", "G", "B"}, "", {}, "b")}, by_rules,
         "f.exr: more than one layer could be the colour: part \"a\", part \"b\" (--layer picks one)"},
        {{Part({"u", "v"})}, by_rules, "f.exr: no colour channels R, G, B (layers: u,v; --layer picks one)"},
        {{Part({"BY", "RY", "Y"})}, by_rules,
         "f.exr: stores its colour as luminance and chroma (Y, RY, BY), which is not rendered: convert it to R, G, B "
         "first"},
        {{Part({"R", "G", "B"})}, missing, "f.exr: no colour layer \"Nope\" (layers: R,G,B)"},
        {{Part({"R", "G", "B", "left.R", "left.G", "left.B"}, "", {"right", "left"})}, no_view,
         "f.exr: no view \"centre\" (views: right, left)"},
        // A view's name first is no view's (OpenEXR's rule): the left view has no colour.
        {{Part({"R", "G", "B", "left.beauty.R", "left.beauty.G", "left.beauty.B"}, "", {"right", "left"})}, by_rules,
         "f.exr: no colour channels R, G, B in view \"left\" (layers: none; --layer picks one)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            ChooseLayout("f.exr", c.parts, c.request);
            // Reached only if nothing was thrown. It records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const dcli::Error& e) {
            // The text must match exactly, from the file's label at the front to the hint at the
            // end; a change of wording in the layout rules has to be made here too.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The result is a pair: the view, and the channel's name with the view's component taken out. With
// that component gone, the channels of different views can be compared under the same name.
TEST(Layout, ViewOfAChannelName) {
    // The order matters: the first entry is the default view, so a bare "R" belongs to "right".
    const std::vector<std::string> views = {"right", "left"};
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(dcli::ViewOfChannel("R", views), (P{"right", "R"}));
    EXPECT_EQ(dcli::ViewOfChannel("left.R", views), (P{"left", "R"}));
    // The view is cut out of the middle and the rest joined again: "diffuse.left.R" becomes
    // "diffuse.R" in view "left".
    EXPECT_EQ(dcli::ViewOfChannel("diffuse.left.R", views), (P{"left", "diffuse.R"}));
    EXPECT_EQ(dcli::ViewOfChannel("right.Z", views), (P{"right", "Z"}));
    // OpenEXR's rule: the view is the component just before the last, or
    // the default view for a name without a dot; any other name is in no view.
    EXPECT_EQ(dcli::ViewOfChannel("leftover.R", views), (P{"", "leftover.R"}));
    // Here the component before the last is "diffuse", which is no view, so the leading "right"
    // does not count. The view comes back empty and the name whole.
    EXPECT_EQ(dcli::ViewOfChannel("right.diffuse.R", views), (P{"", "right.diffuse.R"}));
    EXPECT_EQ(dcli::ViewOfChannel("diffuse.R", views), (P{"", "diffuse.R"}));
    EXPECT_EQ(dcli::ViewOfChannel("a.b.left.R", views), (P{"left", "a.b.R"}));
}

}  // namespace
