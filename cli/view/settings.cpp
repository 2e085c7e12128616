/*
 * Turns the JSON body of a viewer request into a ViewSettings, or throws at the first value it
 * cannot accept. ReadSettings fills in the frame and view itself, then has ReadScale, ReadSliders
 * and ReadLens fill their parts of the same struct in turn. Frames and the view index must be JSON
 * integers, and other numbers go through FiniteNumber. The clash between layers and lens, and the
 * forced full scale, are settled last because they depend on the parts read before.
 */
#include "cli/view/settings.h"

#include <cmath>
#include <cstring>

#include "cli/base/error.h"
#include "cli/run/keyframes.h"

using nlohmann::json;

namespace dcli {
namespace {

constexpr size_t kMaxKeys = 1000;

// JSON 12.0 is held as a float and so is refused, though its value is whole. The number is read as
// 64 bits so that the range is tested before the narrowing to int.
int ToFrame(const json& v, const std::string& what) {
    if (!v.is_number_integer()) throw UsageError(what, "a frame must be a whole number");
    const int64_t f = v.get<int64_t>();
    if (f < -kMaxFrame || f > kMaxFrame) throw UsageError(what, "frame " + std::to_string(f) + " is out of range");
    return int(f);
}

// A slider's value as the page sends it: a number, or [[frame, value], ...].
kvhost::ParamValue ToParamValue(const json& v, const std::string& what) {
    if (!v.is_array()) return kvhost::ParamValue(FiniteNumber(v, what));
    if (v.empty()) throw UsageError(what, "keyframes need at least one key");
    // Counted before any key is converted: 1000 keys pass, 1001 are refused.
    if (v.size() > kMaxKeys) throw UsageError(what, "more than " + std::to_string(kMaxKeys) + " keyframes");
    std::vector<std::pair<double, double>> keys;
    for (const json& k : v) {
        // [12, 0.5] passes; [12] fails here, and [12.5, 0.5] fails in ToFrame.
        if (!k.is_array() || k.size() != 2) throw UsageError(what, "a keyframe is [frame, value]");
        keys.emplace_back(double(TimeOfFrame(ToFrame(k[0], what)).time), FiniteNumber(k[1], what));
    }
    return kvhost::ParamValue::Keyframes(std::move(keys));
}

// "1", "1/2" or "1/4" of the full size.
void ReadScale(const json& j, ViewSettings& s) {
    if (j.contains("scale")) {
        if (!j["scale"].is_string()) throw UsageError("scale", "use \"1\", \"1/2\" or \"1/4\"");
        s.scale_text = j["scale"].get<std::string>();
        if (s.scale_text != "1" && s.scale_text != "1/2" && s.scale_text != "1/4")
            throw UsageError("scale", "use \"1\", \"1/2\" or \"1/4\"");
    }
    // Reached for a missing scale too, with the text still "1". "1/4" gives den 4 and the scale
    // {1, 4, 1, 4}.
    const uint32_t den = s.scale_text == "1/4" ? 4 : s.scale_text == "1/2" ? 2 : 1;
    s.scale = {1, den, 1, den};
}

// `declared` must hold a record for each of the kSliderCount slots, in slot order, since it is
// indexed directly. A short list or a null entry falls back to the default: [5, null] sets slot 0
// and leaves the other slots at their defaults.
void ReadSliders(const json& j, const std::vector<kv::ParamRecord>& declared, ViewSettings& s) {
    const json params = j.contains("params") ? j["params"] : json::array();
    if (!params.is_array() || params.size() > kSliderCount)
        throw UsageError("params", "a list of the four sliders' values");
    s.raw_params = json::array();
    for (size_t i = 0; i < kSliderCount; ++i) {
        const kv::ParamRecord& r = declared[i];
        const std::string name = NameOf(r);
        if (i < params.size() && !params[i].is_null()) {
            s.params[i] = ToParamValue(params[i], name);
            // An array counts as keyframed even when it has a single key.
            s.keyframed[i] = params[i].is_array();
            CheckRange(name, s.params[i], r.valid_min, r.valid_max);
            s.raw_params.push_back(params[i]);
        } else {
            s.params[i] = kvhost::ParamValue(double(r.default_value));
            // The default is written out as well, so raw_params has an entry for each slot however
            // short the list sent was.
            s.raw_params.push_back(double(r.default_value));
        }
    }
}

// The lens as the page sends it: {"on": true, "fstop": 2.8, "focal_length":
// 50, "focus_distance": 4, "sensor_width": 36, "aperture": "blades:6",
// "squeeze": 1, "depth_unit": "m", "bloom": "0.9,4"}; the values as render
// takes them, checked by ParseLensArgs as render checks them.
void ReadLens(const json& j, ViewSettings& s) {
    if (!j.contains("lens")) return;
    const json& l = j["lens"];
    if (!l.is_object()) throw UsageError("lens", "an object of the lens's settings");
    if (l.contains("on")) {
        if (!l["on"].is_boolean()) throw UsageError("lens", "on is true or false");
        s.lens.on = l["on"].get<bool>();
    }
    // A lens that is off ends here: its other members are neither checked nor stored, and lens_key
    // stays empty.
    if (!s.lens.on) return;
    // Null counts as absent, and an absent member leaves the field as it was.
    auto number = [&](const char* key, std::optional<std::string>& to) {
        if (l.contains(key) && !l[key].is_null()) to = Show(FiniteNumber(l[key], std::string("lens ") + key));
    };
    auto text = [&](const char* key, std::string& to) {
        if (!l.contains(key) || l[key].is_null()) return;
        if (!l[key].is_string()) throw UsageError(std::string("lens ") + key, "a text");
        to = l[key].get<std::string>();
    };
    number("fstop", s.lens.fstop);
    number("focal_length", s.lens.focal_length);
    number("focus_distance", s.lens.focus_distance);
    number("sensor_width", s.lens.sensor_width);
    std::optional<std::string> squeeze;
    number("squeeze", squeeze);
    // Read into a local first, so that a squeeze of 1 leaves the lens as if none had been sent.
    if (squeeze && *squeeze != "1") s.lens.squeeze = *squeeze;
    text("aperture", s.lens.aperture);
    text("depth_unit", s.lens.depth_unit);
    text("bloom", s.lens.bloom);
    if (s.lens.aperture == "disc") s.lens.aperture.clear();
    // The library keeps an object's members sorted by name, so their order in the request does not
    // change the key, but 1 and 1.0 give different keys.
    s.lens_key = l.dump();
}

}  // namespace

// A name may fill its whole array with no terminator, so the array's size bounds the search for
// one.
std::string NameOf(const kv::ParamRecord& r) { return std::string(r.name, strnlen(r.name, sizeof r.name)); }

double FiniteNumber(const json& v, const std::string& what) {
    if (!v.is_number()) throw UsageError(what, "not a number");
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw UsageError(what, "not a finite number");
    return d;
}

json RequestBody(const std::string& body) {
    json j = json::parse(body);
    if (!j.is_object()) throw UsageError("request", "the body must be a JSON object");
    return j;
}

ViewSettings ReadSettings(const json& j, const ViewerInput& source, const std::vector<kv::ParamRecord>& declared) {
    ViewSettings s;
    // The viewer must have at least one frame, since front() needs a list that is not empty.
    s.frame = j.contains("frame") ? ToFrame(j["frame"], "frame") : source.frames.front();
    if (!source.HasFrame(s.frame))
        throw UsageError("frame", "frame " + std::to_string(s.frame) + " is not one of the viewer's");
    if (j.contains("view")) {
        // The type is tested first, because reading a string as an integer would throw the
        // library's own exception instead of a usage error. The 1000 is only a bound; the frame's
        // real number of views is not looked at here.
        if (!j["view"].is_number_integer() || j["view"].get<int64_t>() < 0 || j["view"].get<int64_t>() > 1000)
            throw UsageError("view", "the index of one of the frame's views");
        s.view = int(j["view"].get<int64_t>());
    }
    ReadScale(j, s);
    ReadSliders(j, declared, s);
    if (j.contains("layered")) {
        if (!j["layered"].is_boolean()) throw UsageError("layered", "true or false");
        s.layered = j["layered"].get<bool>();
    }
    ReadLens(j, s);
    if (s.layered && s.lens.on) throw UsageError("lens", "and layered are two renderers: give one");
    // A smaller scale sent along has already been checked and is replaced here, text and fraction
    // together so that they agree.
    if (s.layered || s.lens.on) s.scale_text = "1", s.scale = {1, 1, 1, 1};  // layers render at full scale
    return s;
}

}  // namespace dcli
