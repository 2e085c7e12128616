// The viewer's endpoints, one handler each: the page, the session's
// sliders and frames, renders (one runs, at most one waits), the original
// and its depth, clicks, the render command and its job, and the counters.
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "cli/base/error.h"
#include "cli/base/shell_quote.h"
#include "cli/run/keyframes.h"
#include "cli/view/click.h"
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
    for (size_t i = 0; i < 4; ++i) {
        const kv::ParamRecord& r = declared[i];
        params.push_back({{"index", i + 1},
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
json StartValues(const std::array<kvhost::ParamValue, 4>& start, const std::vector<kv::ParamRecord>& declared) {
    json values = json::array();
    for (size_t i = 0; i < 4; ++i) {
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

}  // namespace

struct ViewServer::Answer {
    std::string body, notice;
    double render_ms = 0, encode_ms = 0;
    bool superseded = false;
};

ViewSettings ViewServer::Settings(const std::string& body) const {
    return ReadSettings(RequestBody(body), config_.source, declared_);
}

int ViewServer::FrameParam(const Request& req) const {
    const int frame = IntParam(req, "frame", config_.source.frames.front());
    if (!config_.source.HasFrame(frame)) throw UsageError("frame", "not one of the viewer's frames");
    return frame;
}

void ViewServer::SetSliders(const ViewSettings& s) {
    for (size_t i = 0; i < 4; ++i) session_->SetSlider(Slider(i + 1), NameOf(declared_[i]), s.params[i]);
}

ViewServer::Answer ViewServer::RenderAnswer(const ViewSettings& s) {
    Answer a;
    {
        std::unique_lock<std::mutex> lock(queue_mutex_);
        const uint64_t ticket = ++latest_ticket_;
        queue_cv_.notify_all();  // a request still waiting is superseded now
        queue_cv_.wait(lock, [&] { return !rendering_ || latest_ticket_ != ticket; });
        if (latest_ticket_ != ticket) {
            ++superseded_;
            a.superseded = true;
            return a;
        }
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
    const std::shared_ptr<const Picture> pic = frames_.Get(s.frame);
    std::shared_ptr<kvhost::Image> out;
    {
        std::lock_guard<std::mutex> lock(host_mutex_);
        SetSliders(s);
        out = session_->Render(*pic, s.scale, s.frame, config_.source.NameOf(s.frame), &a.notice);
    }
    const auto rendered = std::chrono::steady_clock::now();
    a.body = EncodeImage(*out, *pic);
    a.render_ms = std::chrono::duration<double, std::milli>(rendered - start).count();
    a.encode_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - rendered).count();
    return a;
}

void ViewServer::GetPage(const Request&, Response& res) { res.set_content(page_, "text/html; charset=utf-8"); }

void ViewServer::GetSession(const Request&, Response& res) {
    const ViewerInput& src = config_.source;
    const auto first = frames_.Get(src.frames.front());
    res.set_content(json{{"input", src.input},
                         {"width", first->image->width()},
                         {"height", first->image->height()},
                         {"frames", src.frames},
                         {"sequence", bool(src.pattern)},
                         {"has_depth", !first->depth.empty()},
                         {"depth_source", first->depth_source},
                         {"params", DeclaredSliders(declared_)},
                         {"start", StartValues(config_.start, declared_)},
                         {"drag_scale", config_.drag_scale},
                         {"output", config_.output.empty() ? DefaultOutput(src) : config_.output}}
                        .dump(),
                    "application/json");
}

void ViewServer::PostRender(const Request& req, Response& res) {
    const Answer a = RenderAnswer(Settings(req.body));
    if (a.superseded) return Fail(res, 409, "superseded by a newer request");
    res.set_header("X-Render-Ms", Number(std::round(a.render_ms * 10) / 10));
    res.set_header("X-Encode-Ms", Number(std::round(a.encode_ms * 10) / 10));
    if (!a.notice.empty()) res.set_header("X-Notice", HeaderSafe(a.notice));
    res.set_content(a.body, "image/png");
}

void ViewServer::GetOriginal(const Request& req, Response& res) {
    const auto pic = frames_.Get(FrameParam(req));
    res.set_content(EncodeImage(*pic->image, *pic), "image/png");
}

void ViewServer::GetDepth(const Request& req, Response& res) {
    const DepthPicture d = MakeDepthPicture(*frames_.Get(FrameParam(req)));
    res.set_header("X-Depth-Any", d.any ? "1" : "0");
    res.set_header("X-Depth-Near", Number(d.near));
    res.set_header("X-Depth-Far", Number(d.far));
    res.set_content(d.png, "image/png");
}

// A click on the picture, as the host delivers it to the effect in the
// layer window; with "focus", the focal plane takes the depth there.
void ViewServer::PostClick(const Request& req, Response& res) {
    const json j = RequestBody(req.body);
    const ViewSettings s = ReadSettings(j, config_.source, declared_);
    const double fx = FiniteNumber(j.at("x"), "x"), fy = FiniteNumber(j.at("y"), "y");
    if (std::abs(fx) > kMaxClick || std::abs(fy) > kMaxClick)
        throw UsageError("x, y", "the click lies far outside the picture");
    const int x = int(std::floor(fx)), y = int(std::floor(fy));
    const auto pic = frames_.Get(s.frame);
    std::optional<std::array<std::string, 2>> lines;
    {
        std::lock_guard<std::mutex> lock(host_mutex_);
        SetSliders(s);
        lines = LayerClick(*session_, *pic, s.frame, x, y);
    }
    json answer = {{"lines", lines ? json(*lines) : json::array()}, {"params", s.raw_params}};
    const float depth = DepthAt(*pic, x, y);
    answer["depth"] = std::isfinite(depth) ? json(depth) : json(nullptr);
    if (j.value("focus", false)) {
        if (!std::isfinite(depth))
            answer["focus_error"] = "no depth at " + std::to_string(x) + ", " + std::to_string(y);
        else
            answer["params"][0] = FocusedAt(answer["params"][0], s.keyframed[0], s.frame, depth, declared_[0]);
    }
    res.set_content(answer.dump(), "application/json");
}

void ViewServer::PostCommand(const Request& req, Response& res) {
    std::vector<std::string> argv = RenderArgvFor(config_, Settings(req.body));
    argv[0] = "defocara";
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + ShellQuote(a, true);
    res.set_content(json{{"argv", argv}, {"line", line}}.dump(), "application/json");
}

void ViewServer::PostJob(const Request& req, Response& res) {
    const std::vector<std::string> argv = RenderArgvFor(config_, Settings(req.body));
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
    std::lock_guard<std::mutex> lock(queue_mutex_);
    res.set_content(json{{"renders", renders_}, {"superseded", superseded_}}.dump(), "application/json");
}

}  // namespace dcli
