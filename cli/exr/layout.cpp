#include "cli/exr/layout.h"

#include <OpenEXR/ImfMultiView.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "cli/base/error.h"
#include "cli/base/join.h"

namespace dcli {
namespace {

// A channel as the rules see it: its view taken out of its name.
struct Logical {
    int part;
    std::string stored, name;  // name: without the view
    std::string layer() const {
        const size_t dot = name.rfind('.');
        return dot == std::string::npos ? std::string() : name.substr(0, dot);
    }
    std::string suffix() const {
        const size_t dot = name.rfind('.');
        return dot == std::string::npos ? name : name.substr(dot + 1);
    }
};

// The channels of one layer of one part.
struct Group {
    int part;
    std::string layer;
    std::map<std::string, const Logical*> by_suffix;
    const Logical* at(const std::string& s) const {
        auto it = by_suffix.find(s);
        return it == by_suffix.end() ? nullptr : it->second;
    }
    // A colour channel by any of the names it goes by: "R", "r", "red".
    const Logical* colour(char c) const {
        static const std::map<char, std::vector<std::string>> names = {
            {'R', {"R", "r", "red"}}, {'G', {"G", "g", "green"}}, {'B', {"B", "b", "blue"}}, {'A', {"A", "a", "alpha"}}};
        for (const std::string& n : names.at(c))
            if (const Logical* l = at(n)) return l;
        return nullptr;
    }
};

bool IEquals(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string LastComponent(const std::string& layer) {
    const size_t dot = layer.rfind('.');
    return dot == std::string::npos ? layer : layer.substr(dot + 1);
}

// The colour layers by name, best first (the README lists them so); after
// them, the only layer with R, G, B.
struct ColourRule {
    const char* names;  // as the README says them
    bool (*match)(const std::string& layer);
};
const ColourRule kColourRules[] = {
    {"unprefixed R, G, B", [](const std::string& l) { return l.empty(); }},
    {"*.Combined", [](const std::string& l) { return !l.empty() && LastComponent(l) == "Combined"; }},
    {"FinalImage", [](const std::string& l) { return IEquals(l, "FinalImage"); }},
    {"Ci", [](const std::string& l) { return l == "Ci"; }},
    {"rgba or beauty", [](const std::string& l) { return IEquals(l, "rgba") || IEquals(l, "beauty"); }},
};
constexpr int kAnyRgbLayer = int(std::size(kColourRules));

// A colour layer's place in the rules: lower is better.
int ColourRank(const Group& g) {
    for (int i = 0; i < kAnyRgbLayer; ++i)
        if (kColourRules[i].match(g.layer)) return i;
    return kAnyRgbLayer;
}

// The depth channels, in order, within the colour's view and layer family
// (`family`: the colour layer without its last component); never one of a
// layer that also carries X or Y (normals, positions, vectors).
struct DepthRule {
    const char* names;  // as the README says them
    bool (*match)(const Logical& c, const std::string& family);
};
const DepthRule kDepthRules[] = {
    {"Z", [](const Logical& c, const std::string&) { return c.name == "Z"; }},
    {"<layer>.Depth.Z",
     [](const Logical& c, const std::string& family) { return c.name == (family.empty() ? "" : family + ".") + "Depth.Z"; }},
    {"depth.Z", [](const Logical& c, const std::string&) { return c.name == "depth.Z"; }},
    {"Pz", [](const Logical& c, const std::string&) { return c.name == "Pz" || c.layer() == "Pz"; }},
    {"*WorldDepth.R", [](const Logical& c, const std::string&) { return EndsWith(c.name, "WorldDepth.R"); }},
    {"z", [](const Logical& c, const std::string&) { return c.name == "z"; }},
    {"older names (depth.V, Depth.R, depth, ZDepth ...)",
     [](const Logical& c, const std::string&) {
         for (const char* n : {"depth.V", "Depth.V", "depth.R", "Depth.R", "depth", "Depth", "zdepth", "ZDepth"})
             if (c.name == n) return true;
         return false;
     }},
};

std::string Shown(const Group& g, const std::vector<PartChannels>& parts) {
    if (!g.layer.empty()) return g.layer;
    const std::string& part = parts[size_t(g.part)].name;
    return part.empty() ? "the unprefixed R, G, B" : "part \"" + part + "\"";
}

// Names as people read them: R, G, B, A first, then the rest in order.
bool NaturalLess(const std::string& a, const std::string& b) {
    auto split = [](const std::string& n) {
        const size_t dot = n.rfind('.');
        const std::string layer = dot == std::string::npos ? "" : n.substr(0, dot);
        const std::string suffix = dot == std::string::npos ? n : n.substr(dot + 1);
        static const std::string order[] = {"R", "G", "B", "A"};
        const int rank = int(std::find(std::begin(order), std::end(order), suffix) - std::begin(order));
        return std::tuple(layer, rank, suffix);
    };
    return split(a) < split(b);
}

std::string ListLayers(const std::vector<Group>& groups) {
    const std::string s = Join(groups, "; ", [](const Group& g) {
        std::vector<std::string> suffixes;
        for (const auto& [suffix, l] : g.by_suffix) suffixes.push_back(suffix);
        std::sort(suffixes.begin(), suffixes.end(), NaturalLess);
        const std::string names = Join(suffixes, ",");
        return g.layer.empty() ? names : g.layer + " (" + names + ")";
    });
    return s.empty() ? "none" : s;
}

}  // namespace

std::pair<std::string, std::string> ViewOfChannel(const std::string& name, const std::vector<std::string>& views) {
    // OpenEXR's own rule: the view is the component just before the last,
    // a name without a dot is the default view's, anything else no view's.
    const std::string view = Imf::viewFromChannelName(name, views);
    return {view, view.empty() ? name : Imf::removeViewName(name, view)};
}

namespace {

// Every channel of the file with its view (a part's "view", or the view its
// name carries in a part with a "multiView" list), and the views in order.
// (A file may have thousands of parts, a view each: nothing here is
// quadratic in them.)
struct ViewedChannels {
    std::vector<std::string> views;
    std::map<std::string, std::vector<Logical>> channels;  // by view, each in the file's order
};

ViewedChannels ChannelsByView(const std::vector<PartChannels>& parts) {
    ViewedChannels out;
    std::set<std::string> seen;
    auto add_view = [&](const std::string& v) {
        if (!v.empty() && seen.insert(v).second) out.views.push_back(v);
    };
    for (size_t p = 0; p < parts.size(); ++p) {
        const PartChannels& part = parts[p];
        if (!part.view.empty()) add_view(part.view);
        for (const std::string& v : part.multi_view) add_view(v);
        for (const std::string& c : part.channels) {
            if (!part.view.empty()) {
                out.channels[part.view].push_back({int(p), c, c});
            } else if (!part.multi_view.empty()) {
                auto [view, rest] = ViewOfChannel(c, part.multi_view);
                out.channels[view].push_back({int(p), c, rest});
            } else {
                out.channels[""].push_back({int(p), c, c});
            }
        }
    }
    if (out.views.empty()) out.views.push_back("");
    return out;
}

// The views to render: every one, or the one asked for.
std::vector<std::string> PickViews(const std::string& path, std::vector<std::string> views, const std::string& asked,
                                   bool first_only) {
    if (asked.empty()) return first_only ? std::vector<std::string>{views.front()} : views;
    if (std::find(views.begin(), views.end(), asked) == views.end()) {
        const std::string names = Join(views, ", ", [](const std::string& v) { return v.empty() ? "none" : v; });
        throw Error(path, "no view \"" + asked + "\" (views: " + names + ")");
    }
    return {asked};
}

std::vector<Group> GroupsOf(const std::vector<const Logical*>& mine) {
    std::vector<Group> groups;
    for (const Logical* l : mine) {
        const std::string layer = l->layer();
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const Group& g) { return g.part == l->part && g.layer == layer; });
        if (it == groups.end()) {
            groups.push_back({l->part, layer, {}});
            it = groups.end() - 1;
        }
        it->by_suffix.emplace(l->suffix(), l);
    }
    return groups;
}

bool Rgb(const Group& g) { return g.colour('R') && g.colour('G') && g.colour('B'); }

// The colour layer of one view: the one asked for, or the best by the rules.
const Group* ChooseColour(const std::string& path, const std::vector<Group>& groups,
                          const std::vector<PartChannels>& parts, const LayoutRequest& request,
                          const std::string& in_view) {
    static const Group kNone{-1, "", {}};
    if (!request.colour) return &kNone;
    if (!request.layer.empty()) {
        for (const Group& g : groups)
            if ((g.layer == request.layer || (g.layer.empty() && parts[size_t(g.part)].name == request.layer)) &&
                (Rgb(g) || g.at("Y")))
                return &g;
        throw Error(path, "no colour layer \"" + request.layer + "\"" + in_view + " (layers: " + ListLayers(groups) + ")");
    }
    std::vector<const Group*> best;
    int best_rank = kAnyRgbLayer + 1;
    for (const Group& g : groups) {
        if (!Rgb(g)) continue;
        const int rank = ColourRank(g);
        if (rank < best_rank) best_rank = rank, best.clear();
        if (rank == best_rank) best.push_back(&g);
    }
    if (best.empty())  // a grey picture
        for (const Group& g : groups)
            if (g.layer.empty() && g.at("Y")) {
                if (g.at("RY") || g.at("BY"))
                    throw Error(path, "stores its colour as luminance and chroma (Y, RY, BY), which is not "
                                      "rendered: convert it to R, G, B first");
                best.push_back(&g);
            }
    if (best.size() > 1) {
        const std::string names = Join(best, ", ", [&](const Group* g) { return Shown(*g, parts); });
        throw Error(path, "more than one layer could be the colour" + in_view + ": " + names + " (--layer picks one)");
    }
    if (best.empty() && request.grey_fallback && !groups.empty()) best.push_back(&groups.front());
    if (best.empty())
        throw Error(path, "no colour channels R, G, B" + in_view + " (layers: " + ListLayers(groups) +
                              "; --layer picks one)");
    return best.front();
}

// The rule that chose `colour`, as the README names it.
std::string ColourRuleOf(const Group& colour, const LayoutRequest& request) {
    if (colour.part < 0) return "";
    if (!request.layer.empty()) return "--layer";
    if (!Rgb(colour)) return colour.at("Y") ? "a grey picture's Y" : "its first channel";
    const int rank = ColourRank(colour);
    return rank < kAnyRgbLayer ? kColourRules[rank].names : "the only layer with R, G, B";
}

ChannelRef RefOf(const Logical* l) { return l ? ChannelRef{l->part, l->stored} : ChannelRef{}; }

// The colour's channels (a grey picture's one channel three times) and alpha.
void TakeColour(ViewSource& src, const Group& colour, const std::vector<PartChannels>& parts) {
    if (colour.part < 0) return;
    if (Rgb(colour)) {
        src.r = RefOf(colour.colour('R'));
        src.g = RefOf(colour.colour('G'));
        src.b = RefOf(colour.colour('B'));
    } else {
        const Logical* grey = colour.at("Y") ? colour.at("Y") : colour.by_suffix.begin()->second;
        src.r = src.g = src.b = RefOf(grey);
    }
    src.layer = colour.layer.empty() ? parts[size_t(colour.part)].name : colour.layer;
    src.a = RefOf(colour.colour('A'));
}

// The depth of one view, in the colour's part first: the channel asked for,
// or the first the rules find.
// `family_of` is the layer whose family the depth is looked for in: the
// colour's, or for a depth file the colour it would have as an input.
ChannelRef ChooseDepth(const std::string& path, const std::vector<const Logical*>& mine,
                       const std::vector<Group>& groups, const Group& colour, const Group& family_of,
                       const LayoutRequest& request, const std::string& in_view, std::string* rule) {
    std::vector<const Logical*> order;
    for (const Logical* l : mine)
        if (l->part == colour.part) order.push_back(l);
    for (const Logical* l : mine)
        if (l->part != colour.part) order.push_back(l);
    auto first = [&](const std::function<bool(const Logical&)>& match) -> const Logical* {
        for (const Logical* l : order)
            if (match(*l)) return l;
        return nullptr;
    };
    if (!request.depth_channel.empty()) {
        const Logical* l = first([&](const Logical& c) { return c.name == request.depth_channel; });
        if (!l) l = first([&](const Logical& c) { return c.stored == request.depth_channel; });
        *rule = "--depth-channel";
        if (l) return RefOf(l);
        std::vector<std::string> sorted;
        for (const Logical* c : mine) sorted.push_back(c->name);
        std::sort(sorted.begin(), sorted.end(), NaturalLess);
        const std::string names = Join(sorted, ", ");
        throw Error(path, "no channel \"" + request.depth_channel + "\"" + in_view + " (channels: " +
                              (names.empty() ? "none" : names) + ")");
    }
    if (!request.depth) return {};
    // Normals, positions and vectors carry a Z beside X and Y.
    auto spatial = [&](const Logical& c) {
        for (const Group& g : groups)
            if (g.part == c.part && g.layer == c.layer()) return bool(g.at("X")) || (!g.layer.empty() && g.at("Y"));
        return false;
    };
    const size_t dot = family_of.layer.rfind('.');
    const std::string family = dot == std::string::npos ? std::string() : family_of.layer.substr(0, dot);
    for (const DepthRule& r : kDepthRules)
        if (const Logical* l = first([&](const Logical& c) { return r.match(c, family) && !spatial(c); })) {
            *rule = r.names;
            return RefOf(l);
        }
    if (request.colour) return {};
    // A depth file: its only channel, or Y or R, when no usual name is there.
    if (mine.size() == 1) {
        *rule = "its only channel";
        return RefOf(mine.front());
    }
    for (const char* name : {"Y", "R"})
        if (const Logical* l = first([&](const Logical& c) { return c.name == name; })) {
            *rule = name;
            return RefOf(l);
        }
    return {};
}

}  // namespace

std::vector<ViewSource> ChooseLayout(const std::string& path, const std::vector<PartChannels>& parts,
                                     const LayoutRequest& request) {
    const ViewedChannels all = ChannelsByView(parts);
    std::vector<ViewSource> out;
    for (const std::string& view : PickViews(path, all.views, request.view, request.first_view_only)) {
        std::vector<const Logical*> mine;
        if (auto it = all.channels.find(view); it != all.channels.end())
            for (const Logical& l : it->second) mine.push_back(&l);
        const std::vector<Group> groups = GroupsOf(mine);
        const std::string in_view = view.empty() ? std::string() : " in view \"" + view + "\"";
        const Group* colour = ChooseColour(path, groups, parts, request, in_view);
        ViewSource src;
        src.view = view;
        src.layers = ListLayers(groups);
        TakeColour(src, *colour, parts);
        // A depth file is searched by an input's rules: a render given as
        // --depth has its depth in its colour's family (ViewLayer.Depth.Z).
        const Group* family_of = colour;
        if (!request.colour) {
            LayoutRequest as_input = request;
            as_input.colour = true;
            try {
                family_of = ChooseColour(path, groups, parts, as_input, in_view);
            } catch (const Error&) {
                // no colour to go by: the depth by the rules alone
            }
        }
        src.colour_rule = ColourRuleOf(*colour, request);
        src.z = ChooseDepth(path, mine, groups, *colour, *family_of, request, in_view, &src.depth_rule);
        if (!src.z.found()) src.depth_rule.clear();
        out.push_back(std::move(src));
    }
    return out;
}

}  // namespace dcli
