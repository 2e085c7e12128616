// The viewer's endpoints, one handler each: the page, the session's
// sliders and frames, a frame's windows and depth range, renders (one runs,
// at most one waits), the original, its depth and the focus overlay (each
// the part of the frame the window shows, at the size it shows it),
// clicks and the hover readout, the render command and its job, and the
// counters.
#include <httplib.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "cli/base/error.h"
#include "cli/base/join.h"
#include "cli/base/shell_quote.h"
#include "cli/run/keyframes.h"
#include "cli/run/session.h"
#include "cli/run/sliders.h"
#include "cli/thickness/thickness.h"
#include "cli/view/focus_map.h"
#include "cli/lens/coc.h"
#include "cli/run/layered_view.h"
#include "cli/run/lens_view.h"
#include "cli/view/click.h"
#include "cli/view/connections.h"
#include "cli/view/raster_answers.h"
#include "cli/view/render_line.h"
#include "cli/view/reply.h"
#include "cli/view/server.h"

using nlohmann::json;

namespace dcli {
namespace {

constexpr int kMaxClick = 1'000'000;

// The sliders as the effect declared them, for the page to build its own.
json DeclaredSliders(const std::vector<kv::ParamRecord>& declared) {
    json params = json::array();
    for (size_t i = 0; i < kSliderCount; ++i) {
        const kv::ParamRecord& r = declared[i];
        params.push_back({{"index", int(SliderInSlot(i))},
                          {"name", NameOf(r)},
                          {"valid_min", r.valid_min},
                          {"valid_max", r.valid_max},
                          {"slider_min", r.slider_min},
                          {"slider_max", r.slider_max},
                          {"default", r.default_value},
                          {"precision", r.precision}});
    }
    return params;
}

// The sliders the viewer starts with: a number, or [[frame, value], ...].
json StartValues(const std::array<kvhost::ParamValue, kSliderCount>& start,
                 const std::vector<kv::ParamRecord>& declared) {
    json values = json::array();
    for (size_t i = 0; i < kSliderCount; ++i) {
        const kvhost::ParamValue& v = start[i];
        if (v.keys.empty()) values.push_back(declared[i].default_value);
        else if (v.keys.size() == 1) values.push_back(v.keys[0].second);
        else {
            json keys = json::array();
            for (const auto& [time, value] : v.keys) keys.push_back({int64_t(time) / kTimeStep, value});
            values.push_back(keys);
        }
    }
    return values;
}

// The sliders as the render command names them: --focal-plane ...
json SliderOptionNames() {
    json names = json::array();
    for (const SliderOption& o : SliderOptionTable()) names.push_back(o.name);
    return names;
}

// And what each is, in the command's words: "maximum radius" ...
json SliderWords() {
    json words = json::array();
    for (const SliderOption& o : SliderOptionTable()) words.push_back(o.words);
    return words;
}

json WindowJson(const Box& b) { return json::array({b.x, b.y, b.w, b.h}); }

// A frame's windows, views and depth for the page: where its pixels lie,
// what the focal plane slider should span, and whether it can be blurred.
json FrameJson(const ViewerFrame& f, size_t view) {
    const Picture& pic = f.views[view];
    json views = json::array();
    for (const Picture& p : f.views) views.push_back(p.view);
    const std::optional<std::pair<float, float>> depths = FiniteDepthRange(pic.depth);
    return {{"width", pic.width},
            {"height", pic.height},
            {"data_window", WindowJson(DataWindowOf(pic))},
            {"display_window", WindowJson(f.display[view])},
            {"views", views},
            {"has_depth", !pic.depth.empty()},
            {"depth_range", depths ? json::array({depths->first, depths->second}) : json(nullptr)},
            {"can_blur", CanBlur(pic.width, pic.height)},
            {"warnings", f.warnings}};
}

// A picture's answer: its bytes, and how long it took.
void SendRaster(httplib::Response& res, const Raster& r, bool exact, double made_ms) {
    const auto start = std::chrono::steady_clock::now();
    const Encoded e = EncodeRaster(r, exact);
    res.set_header("X-Make-Ms", Number(std::round(made_ms * 10) / 10));
    res.set_header("X-Encode-Ms",
                   Number(std::round(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() * 10) / 10));
    res.set_content(e.bytes, e.type);
}

double MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// A GET's query as the body of a POST: frame, view, region, out, format.
json QueryJson(const httplib::Request& req) {
    json j = json::object();
    for (const char* name : {"frame", "view"})
        if (req.has_param(name)) j[name] = IntParam(req, name, 0);
    auto numbers = [&](const char* name) {
        json list = json::array();
        std::string text = req.get_param_value(name);
        size_t at = 0;
        while (at <= text.size() && list.size() < 8) {
            const size_t comma = std::min(text.find(',', at), text.size());
            int v = 0;
            const auto r = std::from_chars(text.data() + at, text.data() + comma, v);
            if (r.ec != std::errc() || r.ptr != text.data() + comma) throw UsageError(name, "a list of whole numbers");
            list.push_back(v);
            at = comma + 1;
        }
        return list;
    };
    for (const char* name : {"region", "out"})
        if (req.has_param(name)) j[name] = numbers(name);
    if (req.has_param("format")) j["format"] = req.get_param_value("format");
    return j;
}

}  // namespace

namespace {

// A render a newer request took the place of: no picture, and no error
// either (a browser would log one for every superseded drag step).
void Superseded(httplib::Response& res) {
    res.status = 204;
    res.set_header("X-Superseded", "1");
}

// The page's lens at start: --lens and its values as typed, else what the
// first frame's file says of its camera (the focus in metres, as the file
// holds it).
json LensStart(const LensArgs& a, const FileCamera& file) {
    auto number = [](const std::optional<std::string>& text, const std::optional<FileValue>& from_file) -> json {
        double v = 0;
        if (text && ToDouble(*text, &v)) return v;
        if (from_file) return from_file->value;
        return nullptr;
    };
    return json{{"on", a.on},
                {"fstop", number(a.fstop, file.fstop)},
                {"focal_length", number(a.focal_length, file.focal_length_mm)},
                {"focus_distance", number(a.focus_distance, file.focus_m)},
                {"sensor_width", number(a.sensor_width, file.sensor_width_mm)},
                {"aperture", a.aperture.empty() ? "disc" : a.aperture},
                {"squeeze", a.squeeze.empty() ? json(1.0) : number(a.squeeze, std::nullopt)},
                {"depth_unit", a.depth_unit.empty() ? "m" : a.depth_unit},
                {"bloom", a.bloom}};
}

}  // namespace

struct ViewServer::Answer {
    RenderedView view;
    // The frame read again on the float path whose view it is (a layered
    // render of an 8-bit source); null: the frame's own.
    std::shared_ptr<const ViewerFrame> float_frame;
    std::shared_ptr<const FocusMap> focus;  // a layered render's focus map (its depth layers), over the data window
    std::string legend;                     // and its depth layers as the overlay's legend tells them (JSON)
    std::string notice;
    double render_ms = 0;
    bool superseded = false, reused = false;
};

ViewSettings ViewServer::Settings(const std::string& body) const {
    return ReadSettings(RequestBody(body), config_.source, declared_);
}

ViewSettings ViewServer::QuerySettings(const Request& req) const {
    return ReadSettings(QueryJson(req), config_.source, declared_);
}

ViewServer::Target ViewServer::TargetOf(int frame, int view) {
    Target t;
    t.frame = frames_.Get(frame);
    if (view < 0 || size_t(view) >= t.frame->views.size())
        throw UsageError("view", "frame " + std::to_string(frame) + " has " + std::to_string(t.frame->views.size()) +
                                     " view" + (t.frame->views.size() == 1 ? "" : "s"));
    t.view = size_t(view);
    t.pic = &t.frame->views[t.view];
    t.layer = &t.frame->layers[t.view];
    return t;
}

void ViewServer::SetSliders(const ViewSettings& s) {
    for (size_t i = 0; i < kSliderCount; ++i) session_->SetSlider(SliderInSlot(i), NameOf(declared_[i]), s.params[i]);
}

// The picture of `t` on the float path, as `render --layered` and `render
// --lens` read the frame: an 8-bit source's frame is read again so (the
// answer keeps it, for the colours it shows; a layered answer's notice
// says the plain picture blurs its stored values).
const Picture* ViewServer::OnFloatPath(const ViewSettings& s, const Target& t, Answer& a) {
    if (t.pic->image->bits() == 32) return t.pic;
    if (!float_frame_ || float_frame_number_ != s.frame) {
        ViewerInput on_float = config_.source;
        on_float.read.bits = 32;
        float_frame_ = std::make_shared<const ViewerFrame>(LoadFrame(on_float, s.frame));
        float_frame_number_ = s.frame;
    }
    a.float_frame = float_frame_;
    return &float_frame_->views.at(t.view);
}

ViewServer::Answer ViewServer::RenderAnswer(const ViewSettings& s) {
    Answer a;
    const std::string key = std::to_string(s.frame) + "/" + std::to_string(s.view) + "/" + s.scale_text + "/" +
                            (s.layered ? "layered/" : "") + (s.lens.on ? "lens" + s.lens_key + "/" : "") +
                            s.raw_params.dump();
    auto reuse = [&] {  // under queue_mutex_: the last render, when it had these settings
        if (!last_view_.image || last_key_ != key) return false;
        ++reused_;
        a.view = last_view_, a.notice = last_notice_, a.focus = last_focus_, a.reused = true;
        a.float_frame = last_float_frame_, a.legend = last_legend_;
        return true;
    };
    {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        if (reuse()) return a;
        const uint64_t ticket = ++latest_ticket_;
        queue_cv_.notify_all();  // a request still waiting is superseded now
        queue_cv_.wait(lock, [&] { return !rendering_ || latest_ticket_ != ticket; });
        if (latest_ticket_ != ticket) {
            ++superseded_;
            a.superseded = true;
            return a;
        }
        // The render waited for may have been this very one (a drag's last
        // step, then the slider's change with the same settings).
        if (reuse()) return a;
        rendering_ = true;
    }
    struct Done {
        ViewServer* self;
        ~Done() {
            std::lock_guard<std::mutex> lock(self->queue_mutex_);
            self->rendering_ = false;
            ++self->renders_;
            self->queue_cv_.notify_all();
        }
    } done{this};

    const auto start = std::chrono::steady_clock::now();
    if (config_.render_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config_.render_delay_ms));
    const Target t = TargetOf(s.frame, s.view);
    if (s.lens.on) {
        // The command's own lens, not the effect: no call into the host.
        const std::shared_ptr<const LensSettings> lens = LensOf(s);
        LensRun run;
        run.settings = lens.get();
        const std::string name = config_.source.NameOf(s.frame);
        const Picture* pic = [&] {
            std::lock_guard<std::mutex> lock(host_mutex_);
            return OnFloatPath(s, t, a);
        }();
        LensView v = RenderLensView(
            run, *pic, CocOfCamera(run, t.frame->cameras[t.view], name, t.frame->sensor_px[t.view], *pic, s.frame, name),
            t.frame->room[t.view], s.frame, name);
        float widest = 0.f;
        for (float c : v.coc) widest = std::max(widest, std::fabs(c));
        auto map = std::make_shared<FocusMap>();
        map->width = t.pic->width, map->height = t.pic->height;
        map->focus.resize(v.coc.size()), map->amount.resize(v.coc.size());
        for (size_t i = 0; i < v.coc.size(); ++i) {
            const float c = v.coc[i];
            map->focus[i] = c <= -1.f ? FocusClass::Near : c >= 1.f ? FocusClass::Far : FocusClass::InFocus;
            map->amount[i] = uint8_t(widest > 0.f ? std::lround(255.f * std::fabs(c) / widest) : 0);
        }
        a.focus = std::move(map);
        a.view = std::move(v.rendered);
    } else {
        std::lock_guard<std::mutex> lock(host_mutex_);
        SetSliders(s);
        if (s.layered) {
            const Picture* pic = OnFloatPath(s, t, a);
            // With the room `render` gives it; the viewer shows the data window of it.
            LayeredView v = RenderLayeredView(*session_, layered_, *pic, t.frame->room[t.view], s.frame, {},
                                              config_.source.NameOf(s.frame), &a.notice);
            if (pic != t.pic && a.notice.empty()) a.notice = FloatPathNote("the viewer started with --bits 32");
            const float max_radius = float(session_->SliderAt(kMaxRadius, s.frame));
            a.focus = std::make_shared<const FocusMap>(FocusMapOfDepthLayers(v, DataWindowOf(*t.pic), max_radius));
            a.legend = DepthLayersLegendJson(v, max_radius);
            a.view = std::move(v.rendered);
        } else {
            a.view = {session_->Render(*t.layer, s.scale, s.frame, config_.source.NameOf(s.frame), &a.notice),
                      DataWindowOf(*t.pic), s.scale};
        }
    }
    a.render_ms = MsSince(start);
    std::lock_guard<std::mutex> lock(queue_mutex_);
    last_key_ = key, last_view_ = a.view, last_notice_ = a.notice, last_focus_ = a.focus;
    last_float_frame_ = a.float_frame, last_legend_ = a.legend;
    return a;
}

void ViewServer::GetPage(const Request&, Response& res) { res.set_content(page_, "text/html; charset=utf-8"); }

void ViewServer::GetSession(const Request&, Response& res) {
    const ViewerInput& src = config_.source;
    const auto first = frames_.Get(src.frames.front());
    json s = FrameJson(*first, 0);
    json start = StartValues(config_.start, declared_), given = json::array();
    for (const kvhost::ParamValue& v : config_.start) given.push_back(!v.keys.empty());
    // Without --thickness the viewer starts with the one the command finds.
    const size_t thickness = SlotOf(kThickness);
    if (config_.start[thickness].keys.empty() && start[0].is_number())
        if (const auto t = DefaultThickness(first->views.front().depth, start[0].get<double>())) start[thickness] = *t;
    s.update(json{{"input", src.input},
                  {"frames", src.frames},
                  {"sequence", bool(src.pattern)},
                  {"depth_source", first->views.front().depth_source},
                  {"params", DeclaredSliders(declared_)},
                  {"options", SliderOptionNames()},
                  {"words", SliderWords()},
                  {"given", given},
                  {"start", start},
                  {"drag_scale", config_.drag_scale},
                  {"lens", LensStart(config_.lens, first->cameras.front())},
                  {"output", RenderOutput(config_)}});
    res.set_content(s.dump(), "application/json");
}

void ViewServer::GetFrame(const Request& req, Response& res) {
    const ViewSettings s = QuerySettings(req);
    const Target t = TargetOf(s.frame, s.view);
    res.set_content(FrameJson(*t.frame, t.view).dump(), "application/json");
}

void ViewServer::PostRender(const Request& req, Response& res) {
    const json j = RequestBody(req.body);
    const ViewSettings s = ReadSettings(j, config_.source, declared_);
    const Target t = TargetOf(s.frame, s.view);
    RasterAsk ask = ReadRasterAsk(j, t.pic->width, t.pic->height);
    if (!j.contains("out")) {  // the render's own pixels
        ask.out_w = std::max(1, ask.w / int(s.scale.x_den));
        ask.out_h = std::max(1, ask.h / int(s.scale.y_den));
    }
    const Answer a = RenderAnswer(s);
    if (a.superseded) return Superseded(res);
    const auto start = std::chrono::steady_clock::now();
    const Raster r = ColourRaster(a.view, a.float_frame ? a.float_frame->views.at(t.view) : *t.pic, ask);
    res.set_header("X-Render-Ms", Number(std::round(a.render_ms * 10) / 10));
    res.set_header("X-Reused", a.reused ? "1" : "0");
    if (!a.notice.empty()) res.set_header("X-Notice", HeaderSafe(a.notice));
    SendRaster(res, r, ask.exact, MsSince(start));
}

void ViewServer::GetOriginal(const Request& req, Response& res) {
    const json j = QueryJson(req);
    const ViewSettings s = ReadSettings(j, config_.source, declared_);
    const Target t = TargetOf(s.frame, s.view);
    const RasterAsk ask = ReadRasterAsk(j, t.pic->width, t.pic->height);
    const auto start = std::chrono::steady_clock::now();
    // The picture as it came in: a render of nothing, over its data window.
    SendRaster(res, ColourRaster({t.pic->image, DataWindowOf(*t.pic), {}}, *t.pic, ask), ask.exact, MsSince(start));
}

void ViewServer::GetDepth(const Request& req, Response& res) {
    const json j = QueryJson(req);
    const ViewSettings s = ReadSettings(j, config_.source, declared_);
    const Target t = TargetOf(s.frame, s.view);
    const std::optional<std::pair<float, float>> depths = FiniteDepthRange(t.pic->depth);
    const float near = depths ? depths->first : 0, far = depths ? depths->second : 0;
    res.set_header("X-Depth-Any", depths ? "1" : "0");
    res.set_header("X-Depth-Near", Number(near));
    res.set_header("X-Depth-Far", Number(far));
    const auto start = std::chrono::steady_clock::now();
    const RasterAsk ask = ReadRasterAsk(j, t.pic->width, t.pic->height);
    SendRaster(res, DepthRaster(*t.pic, near, far, ask), ask.exact, MsSince(start));
}

// The overlay: the focus classes of the frame for these sliders, as tints.
void ViewServer::PostOverlay(const Request& req, Response& res) {
    const json j = RequestBody(req.body);
    const ViewSettings s = ReadSettings(j, config_.source, declared_);
    const Target t = TargetOf(s.frame, s.view);
    RasterAsk ask = ReadRasterAsk(j, t.pic->width, t.pic->height);
    ask.exact = true;  // tints with alpha
    FocusMap map = FocusMapOf(*t.pic, s);
    if (s.lens.on) {
        // Each pixel's CoC as the lens has it: its side of the focus, how wide.
        const Answer a = RenderAnswer(s);
        if (a.superseded) return Superseded(res);
        if (a.focus && a.focus->focus.size() == map.focus.size()) map = *a.focus;
    } else if (s.layered) {
        // The depth layer the render put each pixel in, each tinted as the
        // legend (X-Layers) tells it.
        const Answer a = RenderAnswer(s);
        if (a.superseded) return Superseded(res);
        if (a.focus && a.focus->focus.size() == map.focus.size()) map = *a.focus;
        res.set_header("X-Layers", a.legend);
    }
    const auto start = std::chrono::steady_clock::now();
    const Raster r = OverlayRaster(map, ask);
    SendRaster(res, r, true, MsSince(start));
}

// A click on the picture, as the host delivers it to the effect in the
// layer window; with "focus", the focal plane takes the depth there. The
// hover readout is the same click: the effect's own lines, with the
// colour there and the blur the sliders give its depth.
void ViewServer::PostClick(const Request& req, Response& res) {
    const json j = RequestBody(req.body);
    const ViewSettings s = ReadSettings(j, config_.source, declared_);
    const double fx = FiniteNumber(j.at("x"), "x"), fy = FiniteNumber(j.at("y"), "y");
    if (std::abs(fx) > kMaxClick || std::abs(fy) > kMaxClick)
        throw UsageError("x, y", "the click lies far outside the picture");
    const int x = int(std::floor(fx)), y = int(std::floor(fy));
    const Target t = TargetOf(s.frame, s.view);
    std::optional<std::array<std::string, 2>> lines;
    {
        std::lock_guard<std::mutex> lock(host_mutex_);
        SetSliders(s);
        lines = LayerClick(*session_, *t.layer, s.frame, x, y);
    }
    json answer = {{"lines", lines ? json(*lines) : json::array()}, {"params", s.raw_params}};
    const Picture& pic = *t.pic;
    const float depth = DepthAt(pic, x, y);
    answer["depth"] = std::isfinite(depth) ? json(depth) : json(nullptr);
    if (x >= 0 && y >= 0 && x < pic.width && y < pic.height) {
        const kvhost::Image& im = *pic.image;
        const kv::PixelF p = im.bits() == 8 ? kvhost::FloatPixel(*im.pixel<kv::Pixel8>(x, y)) : *im.pixel<kv::PixelF>(x, y);
        answer["colour"] = {p.red, p.green, p.blue, p.alpha};
    }
    if (s.lens.on && !pic.depth.empty() && x >= 0 && y >= 0 && x < pic.width && y < pic.height) {
        // The lens's CoC there, by the camera the render uses.
        const std::shared_ptr<const LensSettings> lens = LensOf(s);
        LensRun run;
        run.settings = lens.get();
        const std::string name = config_.source.NameOf(s.frame);
        const LensCamera cam = CameraAt(run, t.frame->cameras[t.view], name, t.frame->sensor_px[t.view], s.frame);
        const double c = lens::CocLaw(cam.lens, cam.width_px).Signed(double(pic.depth[size_t(y) * size_t(pic.width) + size_t(x)]));
        answer["coc"] = c;
    } else if (!pic.depth.empty() && x >= 0 && y >= 0 && x < pic.width && y < pic.height) {
        const double amount = BlurAmountAt(pic.depth[size_t(y) * size_t(pic.width) + size_t(x)], s);
        const double radius = ValueAtFrame(s.params[SlotOf(kMaxRadius)], s.frame);
        const bool blurs = radius > 0 && CanBlur(pic.width, pic.height);
        answer["amount"] = blurs ? amount : 0.0;
        answer["radius"] = blurs ? amount * radius : 0.0;
    }
    if (j.value("focus", false)) {
        if (!std::isfinite(depth)) {
            answer["focus_error"] = "no depth at " + std::to_string(x) + ", " + std::to_string(y);
        } else if (s.lens.on) {
            answer["focus_distance"] = depth;  // the lens focuses there: no CoC
            answer["coc"] = 0.0;
        } else {
            answer["params"][0] = FocusedAt(answer["params"][0], s.keyframed[0], s.frame, depth, declared_[0]);
            // A thickness the user has not chosen is found as the command
            // finds it, so that the plane clicked on is sharp.
            if (j.value("choose_thickness", false))
                if (const auto thickness =
                        DefaultThickness(pic.depth, FocusedAt(0, false, 0, depth, declared_[0]).get<double>()))
                    answer["params"][SlotOf(kThickness)] = *thickness;
        }
    }
    res.set_content(answer.dump(), "application/json");
}

// The thickness the command finds for these sliders at this frame (the
// page asks when it starts a blur and the user chose none); null where the
// frame has no finite depth.
void ViewServer::PostThickness(const Request& req, Response& res) {
    const ViewSettings s = Settings(req.body);
    const Target t = TargetOf(s.frame, s.view);
    const double focal_plane = ValueAtFrame(s.params[SlotOf(kFocalPlane)], s.frame);
    const std::optional<double> found = DefaultThickness(t.pic->depth, focal_plane);
    res.set_content(json{{"thickness", found ? json(*found) : json(nullptr)}}.dump(), "application/json");
}

std::shared_ptr<const LensSettings> ViewServer::LensOf(const ViewSettings& s) {
    const std::string& shape = s.lens.aperture;
    if (!shape.empty() && shape.rfind("blades:", 0) != 0 && shape != config_.lens.aperture)
        throw UsageError("lens aperture", "\"" + shape + "\": a disc, blades:N[,ROTATION[,ROUNDNESS]], or the aperture the "
                                          "viewer was started with");
    const LensArgs& args = s.lens;
    std::lock_guard<std::mutex> lock(lens_mutex_);
    auto found = lenses_.find(s.lens_key);
    if (found != lenses_.end()) return found->second;
    if (lenses_.size() > 64) lenses_.clear();  // a page that tries many: they are cheap to make again
    auto made = std::make_shared<const LensSettings>(ParseLensArgs(args));
    lenses_.emplace(s.lens_key, made);
    return made;
}

// The aperture the settings' lens spreads light over, as a grey picture
// the page shows beside its settings.
void ViewServer::GetAperture(const Request& req, Response& res) {
    json j = QueryJson(req);
    json asked = req.has_param("lens") ? json::parse(req.get_param_value("lens")) : json::object();
    if (!asked.is_object()) throw UsageError("lens", "an object of the lens's settings");
    asked["on"] = true;
    j["lens"] = asked;
    const ViewSettings s = ReadSettings(j, config_.source, declared_);
    const std::shared_ptr<const LensSettings> lens = LensOf(s);
    constexpr int kSize = 64;
    const std::vector<float> picture =
        lens->image_aperture ? lens->image_aperture->Picture(kSize) : lens->aperture->Picture(kSize);
    Raster r;
    r.width = r.height = kSize, r.channels = 4, r.type = SampleType::U8, r.alpha = 3;
    r.names = {"R", "G", "B", "A"};
    for (float v : picture) {
        const auto g = static_cast<unsigned char>(std::lround(std::clamp(v, 0.f, 1.f) * 255.f));
        r.pixels.insert(r.pixels.end(), {g, g, g, 255});  // light on black
    }
    SendRaster(res, r, true, 0);
}

// The view the page chose, by its name, for the render line; "" when the
// page chose none (the line renders every view).
std::string ViewServer::ChosenView(const std::string& body) {
    const json j = RequestBody(body);
    if (!j.value("view_chosen", false)) return "";
    const ViewSettings s = Settings(body);
    return TargetOf(s.frame, s.view).pic->view;
}

void ViewServer::PostCommand(const Request& req, Response& res) {
    std::vector<std::string> argv = RenderArgvFor(config_, Settings(req.body), ChosenView(req.body));
    argv[0] = "defocara";
    const std::string line = Join(argv, " ", [](const std::string& a) { return ShellQuote(a, true); });
    res.set_content(json{{"argv", argv}, {"line", line}}.dump(), "application/json");
}

void ViewServer::PostJob(const Request& req, Response& res) {
    const std::vector<std::string> argv = RenderArgvFor(config_, Settings(req.body), ChosenView(req.body));
    if (!job_.Start(argv, int(config_.source.frames.size()), argv[3])) return Fail(res, 409, "a render is still running");
    res.set_content(json{{"started", true}, {"output", argv[3]}}.dump(), "application/json");
}

void ViewServer::GetJob(const Request&, Response& res) {
    const RenderJob::Status st = job_.status();
    res.set_content(json{{"state", st.state},
                         {"done", st.done},
                         {"total", st.total},
                         {"message", st.message},
                         {"output", st.output}}
                        .dump(),
                    "application/json");
}

void ViewServer::GetStatus(const Request&, Response& res) {
    const GuardedServer::Counts c = server_->counts();
    std::lock_guard<std::mutex> lock(queue_mutex_);
    res.set_content(json{{"renders", renders_},
                         {"superseded", superseded_},
                         {"reused", reused_},
                         {"connections", {{"open", c.open}, {"refused", c.refused}, {"evicted", c.evicted}, {"timed_out", c.timed_out}}}}
                        .dump(),
                    "application/json");
}

}  // namespace dcli
