#include "cli/exr/layout.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <tuple>

#include "cli/base/error.h"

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

// How good a colour layer is: lower is better, -1 not by name.
int ColourRank(const Group& g) {
    if (g.layer.empty()) return 0;
    const std::string last = LastComponent(g.layer);
    if (last == "Combined") return 1;
    if (IEquals(g.layer, "FinalImage")) return 2;
    if (g.layer == "Ci") return 3;
    if (IEquals(g.layer, "rgba") || IEquals(g.layer, "beauty")) return 4;
    return -1;
}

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
    std::string s;
    for (const Group& g : groups) {
        std::vector<std::string> suffixes;
        for (const auto& [suffix, l] : g.by_suffix) suffixes.push_back(suffix);
        std::sort(suffixes.begin(), suffixes.end(), NaturalLess);
        std::string names;
        for (const std::string& suffix : suffixes) names += (names.empty() ? "" : ",") + suffix;
        s += (s.empty() ? "" : "; ") + (g.layer.empty() ? names : g.layer + " (" + names + ")");
    }
    return s.empty() ? "none" : s;
}

}  // namespace

std::pair<std::string, std::string> ViewOfChannel(const std::string& name, const std::vector<std::string>& views) {
    const std::string deflt = views.empty() ? std::string() : views.front();
    // The view is a component before the last: "left.R", "diffuse.left.R".
    size_t start = 0;
    for (size_t dot = name.find('.'); dot != std::string::npos; start = dot + 1, dot = name.find('.', start)) {
        const std::string component = name.substr(start, dot - start);
        if (std::find(views.begin(), views.end(), component) != views.end())
            return {component, name.substr(0, start) + name.substr(dot + 1)};
    }
    return {deflt, name};
}

std::vector<ViewSource> ChooseLayout(const std::string& path, const std::vector<PartChannels>& parts,
                                     const LayoutRequest& request) {
    // Every channel with its view.
    std::vector<std::string> views;
    std::vector<std::pair<std::string, Logical>> all;
    auto add_view = [&](const std::string& v) {
        if (!v.empty() && std::find(views.begin(), views.end(), v) == views.end()) views.push_back(v);
    };
    for (size_t p = 0; p < parts.size(); ++p) {
        const PartChannels& part = parts[p];
        if (!part.view.empty()) add_view(part.view);
        for (const std::string& v : part.multi_view) add_view(v);
        for (const std::string& c : part.channels) {
            if (!part.view.empty()) {
                all.push_back({part.view, {int(p), c, c}});
            } else if (!part.multi_view.empty()) {
                auto [view, rest] = ViewOfChannel(c, part.multi_view);
                all.push_back({view, {int(p), c, rest}});
            } else {
                all.push_back({"", {int(p), c, c}});
            }
        }
    }
    if (views.empty()) views.push_back("");
    if (!request.view.empty()) {
        if (std::find(views.begin(), views.end(), request.view) == views.end()) {
            std::string names;
            for (const std::string& v : views) names += (names.empty() ? "" : ", ") + (v.empty() ? "none" : v);
            throw Error(path, "no view \"" + request.view + "\" (views: " + names + ")");
        }
        views = {request.view};
    }

    std::vector<ViewSource> out;
    for (const std::string& view : views) {
        std::vector<const Logical*> mine;
        for (const auto& [v, l] : all)
            if (v == view) mine.push_back(&l);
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
        const std::string in_view = view.empty() ? std::string() : " in view \"" + view + "\"";
        auto rgb = [](const Group& g) { return g.colour('R') && g.colour('G') && g.colour('B'); };

        // The colour.
        const Group* colour = nullptr;
        static const Group kNone{-1, "", {}};
        if (!request.colour) {
            colour = &kNone;
        } else if (!request.layer.empty()) {
            for (const Group& g : groups)
                if ((g.layer == request.layer || (g.layer.empty() && parts[size_t(g.part)].name == request.layer)) &&
                    (rgb(g) || g.at("Y"))) {
                    colour = &g;
                    break;
                }
            if (!colour)
                throw Error(path, "no colour layer \"" + request.layer + "\"" + in_view +
                                      " (layers: " + ListLayers(groups) + ")");
        } else {
            std::vector<const Group*> best;
            int best_rank = 99;
            for (const Group& g : groups) {
                if (!rgb(g)) continue;
                int rank = ColourRank(g);
                if (rank < 0) rank = 10;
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
                std::string names;
                for (const Group* g : best) names += (names.empty() ? "" : ", ") + Shown(*g, parts);
                throw Error(path, "more than one layer could be the colour" + in_view + ": " + names +
                                      " (--layer picks one)");
            }
            if (best.empty() && request.grey_fallback && !groups.empty()) best.push_back(&groups.front());
            if (best.empty())
                throw Error(path, "no colour channels R, G, B" + in_view + " (layers: " + ListLayers(groups) +
                                      "; --layer picks one)");
            colour = best.front();
        }
        ViewSource src;
        src.view = view;
        src.layers = ListLayers(groups);
        auto ref = [](const Logical* l) { return l ? ChannelRef{l->part, l->stored} : ChannelRef{}; };
        if (colour->part < 0) {
        } else if (rgb(*colour)) {
            src.r = ref(colour->colour('R'));
            src.g = ref(colour->colour('G'));
            src.b = ref(colour->colour('B'));
        } else {
            const Logical* grey = colour->at("Y") ? colour->at("Y") : colour->by_suffix.begin()->second;
            src.r = src.g = src.b = ref(grey);
        }
        if (colour->part >= 0) {
            src.layer = colour->layer.empty() ? parts[size_t(colour->part)].name : colour->layer;
            src.a = ref(colour->colour('A'));
        }

        // The depth, in the colour's part first.
        std::vector<const Logical*> order;
        for (const Logical* l : mine)
            if (l->part == colour->part) order.push_back(l);
        for (const Logical* l : mine)
            if (l->part != colour->part) order.push_back(l);
        auto first = [&](const std::function<bool(const Logical&)>& match) -> const Logical* {
            for (const Logical* l : order)
                if (match(*l)) return l;
            return nullptr;
        };
        if (!request.depth_channel.empty()) {
            const Logical* l = first([&](const Logical& c) { return c.name == request.depth_channel; });
            if (!l) l = first([&](const Logical& c) { return c.stored == request.depth_channel; });
            if (!l) {
                std::vector<std::string> sorted;
                for (const Logical* c : mine) sorted.push_back(c->name);
                std::sort(sorted.begin(), sorted.end(), NaturalLess);
                std::string names;
                for (const std::string& c : sorted) names += (names.empty() ? "" : ", ") + c;
                throw Error(path, "no channel \"" + request.depth_channel + "\"" + in_view + " (channels: " +
                                      (names.empty() ? "none" : names) + ")");
            }
            src.z = ref(l);
        } else if (request.depth) {
            // Normals, positions and vectors carry a Z beside X and Y.
            auto spatial = [&](const Logical& c) {
                for (const Group& g : groups)
                    if (g.part == c.part && g.layer == c.layer())
                        return bool(g.at("X")) || (!g.layer.empty() && g.at("Y"));
                return false;
            };
            const size_t dot = colour->layer.rfind('.');
            const std::string family = dot == std::string::npos ? std::string() : colour->layer.substr(0, dot);
            const std::vector<std::function<bool(const Logical&)>> rules = {
                [](const Logical& c) { return c.name == "Z"; },
                [&](const Logical& c) { return c.name == (family.empty() ? "" : family + ".") + "Depth.Z"; },
                [](const Logical& c) { return c.name == "depth.Z"; },
                [](const Logical& c) { return c.name == "Pz" || c.layer() == "Pz"; },
                [](const Logical& c) { return EndsWith(c.name, "WorldDepth.R"); },
                [](const Logical& c) { return c.name == "z"; },
                [](const Logical& c) {
                    for (const char* n : {"depth.V", "Depth.V", "depth.R", "Depth.R", "depth", "Depth", "zdepth",
                                          "ZDepth"})
                        if (c.name == n) return true;
                    return false;
                },
            };
            for (const auto& rule : rules) {
                if (const Logical* l = first([&](const Logical& c) { return rule(c) && !spatial(c); })) {
                    src.z = ref(l);
                    break;
                }
            }
            if (!request.colour && !src.z.found()) {
                if (mine.size() == 1) src.z = ref(mine.front());
                for (const char* name : {"Y", "R"})
                    if (!src.z.found())
                        if (const Logical* l = first([&](const Logical& c) { return c.name == name; })) src.z = ref(l);
            }
        }
        out.push_back(std::move(src));
    }
    return out;
}

}  // namespace dcli
