#include "cli/view/server.h"

#include <httplib.h>
#include <sys/random.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/base/error.h"
#include "cli/base/shell_quote.h"
#include "cli/run/keyframes.h"
#include "cli/run/render_args.h"
#include "cli/run/sliders.h"
#include "cli/view/page.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace dcli {

namespace {

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxKeys = 1000;
constexpr int kMaxFrame = 10'000'000;
constexpr int kMaxClick = 1'000'000;

// The render command's option for each slider, in the effect's order.
const char* SliderName(size_t i) { return SliderOptionTable()[i].name; }

std::string PageFile(const unsigned char* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

std::string Number(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string NameOf(const kv::ParamRecord& r) { return std::string(r.name, strnlen(r.name, sizeof r.name)); }

// A header value from text the effect or a library wrote: printable only.
std::string HeaderSafe(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c >= 0x20 && c < 0x7f) out += c;
    return out.substr(0, 500);
}

void Fail(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(json{{"error", message}}.dump(), "application/json");
}

// Runs a handler; a bad request becomes a 4xx with its reason, anything
// else a 500, and the server goes on.
template <typename F>
void Guard(httplib::Response& res, F&& f) {
    try {
        f();
    } catch (const json::exception& e) {
        Fail(res, 400, std::string("bad request: ") + e.what());
    } catch (const Error& e) {
        Fail(res, e.status() == kUsageFailure ? 400 : 500, e.what());
    } catch (const std::exception& e) {
        Fail(res, 500, e.what());
    }
}

int IntParam(const httplib::Request& req, const std::string& name, int fallback) {
    if (!req.has_param(name.c_str())) return fallback;
    const std::string text = req.get_param_value(name.c_str());
    int v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || text.empty())
        throw UsageError(name, "\"" + text.substr(0, 40) + "\" is not a whole number");
    return v;
}

double ToFinite(const json& v, const std::string& what) {
    if (!v.is_number()) throw UsageError(what, "not a number");
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw UsageError(what, "not a finite number");
    return d;
}

int ToFrame(const json& v, const std::string& what) {
    if (!v.is_number_integer()) throw UsageError(what, "a frame must be a whole number");
    const int64_t f = v.get<int64_t>();
    if (f < -kMaxFrame || f > kMaxFrame) throw UsageError(what, "frame " + std::to_string(f) + " is out of range");
    return int(f);
}

// A slider's value as the page sends it: a number, or [[frame, value], ...].
kvhost::ParamValue ToParamValue(const json& v, const std::string& what) {
    if (!v.is_array()) return kvhost::ParamValue(ToFinite(v, what));
    if (v.empty()) throw UsageError(what, "keyframes need at least one key");
    if (v.size() > kMaxKeys) throw UsageError(what, "more than " + std::to_string(kMaxKeys) + " keyframes");
    std::vector<std::pair<double, double>> keys;
    for (const json& k : v) {
        if (!k.is_array() || k.size() != 2) throw UsageError(what, "a keyframe is [frame, value]");
        keys.emplace_back(double(TimeOfFrame(ToFrame(k[0], what)).time), ToFinite(k[1], what));
    }
    return kvhost::ParamValue::Keyframes(std::move(keys));
}

// The value as the render command takes it: V, or FRAME:V,...
std::string OptionText(const kvhost::ParamValue& v, bool keyframes) {
    if (!keyframes) return Number(v.keys.at(0).second);
    std::string text;
    for (const auto& [time, value] : v.keys) {
        if (!text.empty()) text += ',';
        text += std::to_string(int64_t(time) / kTimeStep) + ":" + Number(value);
    }
    return text;
}

}  // namespace

std::string RandomToken() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("the viewer", std::string("no random source: ") + std::strerror(errno));
        got += size_t(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) token += hex[b >> 4], token += hex[b & 15];
    return token;
}

// One request's settings, checked against the frames and the declarations.
struct ViewServer::Settings {
    int frame = 0;
    std::string scale_text = "1";
    kvhost::RenderScale scale;
    std::array<kvhost::ParamValue, 4> params;
    std::array<bool, 4> keyframed{};
    json raw_params;  // as sent, for answers that hand them back
};

struct ViewServer::Answer {
    std::string body, notice;
    double render_ms = 0, encode_ms = 0;
    bool superseded = false;
};

ViewServer::ViewServer(ViewConfig config)
    : config_(std::move(config)), token_(RandomToken()), frames_(config_.source, config_.cache_bytes) {
    if (config_.source.frames.empty()) throw Error(config_.source.input, "no frames to show");
    frames_.Get(config_.source.frames.front());  // a file that cannot be read fails now
    frames_.ReadAhead();
    session_ = std::make_unique<Session>(config_.module);
    for (const kvhost::ParamDecl& d : session_->host().params()) declared_.push_back(d.record);
    if (declared_.size() < 4) throw Error(config_.module, "the effect declared fewer than four sliders");
    for (int i = 0; i < 4; ++i)
        if (!config_.start[size_t(i)].keys.empty())
            session_->SetSlider(SliderOptionTable()[size_t(i)].slider, SliderName(size_t(i)),
                                config_.start[size_t(i)]);

    page_ = PageFile(page::k_index_html, page::k_index_html_size);
    auto put = [&](const std::string& marker, const std::string& text) {
        const size_t at = page_.find(marker);
        if (at != std::string::npos) page_.replace(at, marker.size(), text);
    };
    put("/*VIEW_CSS*/", PageFile(page::k_view_css, page::k_view_css_size));
    put("/*VIEW_JS*/", PageFile(page::k_view_js, page::k_view_js_size));

    server_ = std::make_unique<httplib::Server>();
    server_->set_payload_max_length(kMaxBody);
    server_->set_tcp_nodelay(true);  // small answers leave at once, not after a delayed ACK
    server_->set_read_timeout(10, 0);
    server_->set_write_timeout(30, 0);
    Route();
}

ViewServer::~ViewServer() {
    job_.Stop();
    if (server_) server_->stop();
}

void ViewServer::Bind() {
    const int port = config_.port > 0 ? server_->bind_to_port(config_.address.c_str(), config_.port) ? config_.port : -1
                                      : server_->bind_to_any_port(config_.address.c_str());
    if (port <= 0)
        throw Error(config_.address + (config_.port > 0 ? ":" + std::to_string(config_.port) : std::string()),
                    "cannot listen there");
    port_ = port;
}

namespace {
std::string HostPart(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}
}  // namespace

std::string ViewServer::Url() const {
    return "http://" + HostPart(config_.address) + ":" + std::to_string(port_) + "/?token=" + token_;
}

void ViewServer::Run() {
    if (!server_->listen_after_bind() && server_->is_running()) throw Error("the viewer", "the server stopped");
}

void ViewServer::Stop() {
    job_.Stop();
    server_->stop();
}

bool ViewServer::Allowed(const httplib::Request& req, httplib::Response& res) const {
    // The Host header names the address listened on: a page from another
    // site that had its name resolved to this address is refused.
    const std::string host = req.get_header_value("Host");
    const std::string port = ":" + std::to_string(port_);
    const bool host_ok = host == HostPart(config_.address) + port ||
                         (config_.address == "127.0.0.1" && host == "localhost" + port);
    if (!host_ok) {
        Fail(res, 403, "refused: the Host header must be " + HostPart(config_.address) + port);
        return false;
    }
    std::string token = req.get_header_value("X-Defocara-Token");
    if (token.empty() && req.has_param("token")) token = req.get_param_value("token");
    unsigned diff = token.size() == token_.size() ? 0u : 1u;
    for (size_t i = 0; i < token.size() && i < token_.size(); ++i) diff |= unsigned(token[i] ^ token_[i]);
    if (diff != 0) {
        Fail(res, 403, "refused: this request lacks the viewer's token (open the URL the viewer printed)");
        return false;
    }
    return true;
}

ViewServer::Settings ViewServer::ParseSettings(const std::string& body) const {
    const json j = json::parse(body);
    if (!j.is_object()) throw UsageError("request", "the body must be a JSON object");
    Settings s;
    s.frame = j.contains("frame") ? ToFrame(j["frame"], "frame") : config_.source.frames.front();
    if (!config_.source.HasFrame(s.frame)) throw UsageError("frame", "frame " + std::to_string(s.frame) + " is not one of the viewer's");
    if (j.contains("scale")) {
        if (!j["scale"].is_string()) throw UsageError("scale", "use \"1\", \"1/2\" or \"1/4\"");
        s.scale_text = j["scale"].get<std::string>();
        if (s.scale_text != "1" && s.scale_text != "1/2" && s.scale_text != "1/4")
            throw UsageError("scale", "use \"1\", \"1/2\" or \"1/4\"");
    }
    const uint32_t den = s.scale_text == "1/4" ? 4 : s.scale_text == "1/2" ? 2 : 1;
    s.scale = {1, den, 1, den};
    const json params = j.contains("params") ? j["params"] : json::array();
    if (!params.is_array() || params.size() > 4) throw UsageError("params", "a list of the four sliders' values");
    s.raw_params = json::array();
    for (size_t i = 0; i < 4; ++i) {
        const kv::ParamRecord& r = declared_[i];
        const std::string name = NameOf(r);
        if (i < params.size() && !params[i].is_null()) {
            s.params[i] = ToParamValue(params[i], name);
            s.keyframed[i] = params[i].is_array();
            CheckRange(name, s.params[i], r.valid_min, r.valid_max);
            s.raw_params.push_back(params[i]);
        } else {
            s.params[i] = kvhost::ParamValue(double(r.default_value));
            s.raw_params.push_back(double(r.default_value));
        }
    }
    return s;
}

ViewServer::Answer ViewServer::RenderAnswer(const Settings& s) {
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
        for (size_t i = 0; i < 4; ++i) session_->SetSlider(Slider(i + 1), NameOf(declared_[i]), s.params[i]);
        out = session_->Render(*pic, s.scale, s.frame, config_.source.NameOf(s.frame), &a.notice);
    }
    const auto rendered = std::chrono::steady_clock::now();
    a.body = EncodeImage(*out, *pic);
    a.render_ms = std::chrono::duration<double, std::milli>(rendered - start).count();
    a.encode_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - rendered).count();
    return a;
}

std::string ViewServer::DefaultOutput() const {
    const ViewerInput& src = config_.source;
    if (src.pattern) {
        // shot.####.exr -> shot-defocused.####.exr
        std::string prefix = src.pattern->prefix, sep;
        const size_t base = prefix.find_last_of('/') == std::string::npos ? 0 : prefix.find_last_of('/') + 1;
        while (prefix.size() > base && (prefix.back() == '.' || prefix.back() == '_' || prefix.back() == '-'))
            sep.insert(sep.begin(), prefix.back()), prefix.pop_back();
        return prefix + "-defocused" + (sep.empty() ? "." : sep) + std::string(size_t(std::max(1, src.pattern->pad)), '#') +
               src.pattern->suffix;
    }
    const fs::path in(src.input);
    return (in.parent_path() / (in.stem().string() + "-defocused" + in.extension().string())).string();
}

std::vector<std::string> ViewServer::RenderArgv(const Settings& s) const {
    const ViewerInput& src = config_.source;
    RenderArgs a;
    a.input = src.input;
    a.output = config_.output.empty() ? DefaultOutput() : config_.output;
    a.read = src.read;
    a.depth_range = config_.depth_range;
    a.frames = config_.frames;
    for (size_t i = 0; i < 4; ++i) a.sliders.*SliderOptionTable()[i].text = OptionText(s.params[i], s.keyframed[i]);
    if (config_.module_given) a.module = config_.module;
    // Full paths, so the line renders the shot from any folder.
    return dcli::RenderArgv(config_.exe, WithAbsolutePaths(a));
}

void ViewServer::Route() {
    httplib::Server& svr = *server_;
    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        return Allowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                 : httplib::Server::HandlerResponse::Handled;
    });
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Fail(res, 500, "the viewer met an unexpected problem");
    });
    svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        if (res.status == 404) Fail(res, 404, "no such page: " + HeaderSafe(req.path.substr(0, 100)));
        else if (res.status == 413) Fail(res, 413, "the request is too large");
        else if (res.status >= 400) Fail(res, res.status, "bad request");
    });

    svr.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(page_, "text/html; charset=utf-8");
    });

    svr.Get("/api/session", [this](const httplib::Request&, httplib::Response& res) {
        Guard(res, [&] {
            const ViewerInput& src = config_.source;
            const auto first = frames_.Get(src.frames.front());
            json params = json::array();
            for (size_t i = 0; i < 4; ++i) {
                const kv::ParamRecord& r = declared_[i];
                params.push_back({{"index", i + 1},
                                  {"name", NameOf(r)},
                                  {"valid_min", r.valid_min},
                                  {"valid_max", r.valid_max},
                                  {"slider_min", r.slider_min},
                                  {"slider_max", r.slider_max},
                                  {"default", r.default_value},
                                  {"precision", r.precision}});
            }
            json start = json::array();
            for (size_t i = 0; i < 4; ++i) {
                const kvhost::ParamValue& v = config_.start[i];
                if (v.keys.empty()) start.push_back(declared_[i].default_value);
                else if (v.keys.size() == 1) start.push_back(v.keys[0].second);
                else {
                    json keys = json::array();
                    for (const auto& [time, value] : v.keys) keys.push_back({int64_t(time) / kTimeStep, value});
                    start.push_back(keys);
                }
            }
            res.set_content(json{{"input", src.input},
                                 {"width", first->image->width()},
                                 {"height", first->image->height()},
                                 {"frames", src.frames},
                                 {"sequence", bool(src.pattern)},
                                 {"has_depth", !first->depth.empty()},
                                 {"depth_source", first->depth_source},
                                 {"params", params},
                                 {"start", start},
                                 {"drag_scale", config_.drag_scale},
                                 {"output", config_.output.empty() ? DefaultOutput() : config_.output}}
                                .dump(),
                            "application/json");
        });
    });

    svr.Post("/api/render", [this](const httplib::Request& req, httplib::Response& res) {
        Guard(res, [&] {
            const Settings s = ParseSettings(req.body);
            const Answer a = RenderAnswer(s);
            if (a.superseded) return Fail(res, 409, "superseded by a newer request");
            res.set_header("X-Render-Ms", Number(std::round(a.render_ms * 10) / 10));
            res.set_header("X-Encode-Ms", Number(std::round(a.encode_ms * 10) / 10));
            if (!a.notice.empty()) res.set_header("X-Notice", HeaderSafe(a.notice));
            res.set_content(a.body, "image/png");
        });
    });

    svr.Get("/api/original", [this](const httplib::Request& req, httplib::Response& res) {
        Guard(res, [&] {
            const int frame = IntParam(req, "frame", config_.source.frames.front());
            if (!config_.source.HasFrame(frame)) throw UsageError("frame", "not one of the viewer's frames");
            const auto pic = frames_.Get(frame);
            res.set_content(EncodeImage(*pic->image, *pic), "image/png");
        });
    });

    svr.Get("/api/depth", [this](const httplib::Request& req, httplib::Response& res) {
        Guard(res, [&] {
            const int frame = IntParam(req, "frame", config_.source.frames.front());
            if (!config_.source.HasFrame(frame)) throw UsageError("frame", "not one of the viewer's frames");
            const DepthPicture d = MakeDepthPicture(*frames_.Get(frame));
            res.set_header("X-Depth-Any", d.any ? "1" : "0");
            res.set_header("X-Depth-Near", Number(d.near));
            res.set_header("X-Depth-Far", Number(d.far));
            res.set_content(d.png, "image/png");
        });
    });

    // A click on the picture, as the host delivers it to the effect in the
    // layer window; with "focus", the focal plane takes the depth there.
    svr.Post("/api/click", [this](const httplib::Request& req, httplib::Response& res) {
        Guard(res, [&] {
            Settings s = ParseSettings(req.body);
            const json j = json::parse(req.body);
            const double fx = ToFinite(j.at("x"), "x"), fy = ToFinite(j.at("y"), "y");
            if (std::abs(fx) > kMaxClick || std::abs(fy) > kMaxClick) throw UsageError("x, y", "the click lies far outside the picture");
            const int x = int(std::floor(fx)), y = int(std::floor(fy));
            const bool focus = j.value("focus", false);
            const auto pic = frames_.Get(s.frame);
            const kvhost::Layer layer = LayerOf(*pic);
            std::array<std::string, 2> lines;
            bool shown = false;
            {
                std::lock_guard<std::mutex> lock(host_mutex_);
                kvhost::Host& host = session_->host();
                for (size_t i = 0; i < 4; ++i) session_->SetSlider(Slider(i + 1), NameOf(declared_[i]), s.params[i]);
                host.in().current_time = TimeOfFrame(s.frame).time;
                host.in().time_step = kTimeStep;
                host.in().time_scale = kTimeScale;
                host.SetWindowView(1.0, 0.0, 0.0);
                host.SetEventLayer(&layer, {});
                host.ClearOutRecord();
                const int before = host.info_updates();
                kvhost::ClickRequest click;
                click.window_type = kv::kWindowLayer;
                click.x = x;
                click.y = y;
                const kvhost::ClickResult r = host.Click(click);
                host.SetEventLayer(nullptr);
                if (!r.delivered) throw Error("click", "the effect does not take clicks in the layer window");
                shown = host.info_updates() != before;
                lines = host.info_text();
            }
            json answer = {{"lines", shown ? json(lines) : json::array()}, {"params", s.raw_params}};
            const int w = pic->image->width(), h = pic->image->height();
            const bool inside = x >= 0 && y >= 0 && x < w && y < h && !pic->depth.empty();
            const float depth = inside ? pic->depth[size_t(y) * size_t(w) + size_t(x)] : NAN;
            answer["depth"] = std::isfinite(depth) ? json(depth) : json(nullptr);
            if (focus) {
                if (!std::isfinite(depth)) {
                    answer["focus_error"] = "no depth at " + std::to_string(x) + ", " + std::to_string(y);
                } else {
                    const kv::ParamRecord& r = declared_[0];
                    // The depth as its shortest text, so the render line reads as the info line does.
                    char text[32];
                    const auto end = std::to_chars(text, text + sizeof text, depth).ptr;
                    const double v = std::clamp(std::strtod(std::string(text, end).c_str(), nullptr),
                                                double(r.valid_min), double(r.valid_max));
                    json& focal = answer["params"][0];
                    if (s.keyframed[0]) {
                        // A key at this frame, replacing one already there.
                        json keys = json::array();
                        for (const json& k : focal)
                            if (k[0].get<int64_t>() != s.frame) keys.push_back(k);
                        keys.push_back({s.frame, v});
                        std::sort(keys.begin(), keys.end(),
                                  [](const json& a, const json& b) { return a[0].get<int64_t>() < b[0].get<int64_t>(); });
                        focal = keys;
                    } else {
                        focal = v;
                    }
                }
            }
            res.set_content(answer.dump(), "application/json");
        });
    });

    svr.Post("/api/command", [this](const httplib::Request& req, httplib::Response& res) {
        Guard(res, [&] {
            std::vector<std::string> argv = RenderArgv(ParseSettings(req.body));
            argv[0] = "defocara";
            std::string line;
            for (const std::string& a : argv) line += (line.empty() ? "" : " ") + ShellQuote(a, true);
            res.set_content(json{{"argv", argv}, {"line", line}}.dump(), "application/json");
        });
    });

    svr.Post("/api/job", [this](const httplib::Request& req, httplib::Response& res) {
        Guard(res, [&] {
            const Settings s = ParseSettings(req.body);
            const std::vector<std::string> argv = RenderArgv(s);
            if (!job_.Start(argv, int(config_.source.frames.size()), argv[3]))
                return Fail(res, 409, "a render is still running");
            res.set_content(json{{"started", true}, {"output", argv[3]}}.dump(), "application/json");
        });
    });

    svr.Get("/api/job", [this](const httplib::Request&, httplib::Response& res) {
        const RenderJob::Status st = job_.status();
        res.set_content(json{{"state", st.state},
                             {"done", st.done},
                             {"total", st.total},
                             {"message", st.message},
                             {"output", st.output}}
                            .dump(),
                        "application/json");
    });

    svr.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        res.set_content(json{{"renders", renders_}, {"superseded", superseded_}}.dump(), "application/json");
    });
}

}  // namespace dcli
