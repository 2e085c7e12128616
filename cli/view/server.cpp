// The server's life: the effect loaded and the page put together, the
// address bound, every request admitted or refused, and each endpoint
// handed to its handler (cli/view/endpoints.cpp).
#include "cli/view/server.h"

#include <httplib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "cli/base/error.h"
#include "cli/run/sliders.h"
#include "cli/view/connections.h"
#include "cli/view/page.h"
#include "cli/view/reply.h"

namespace dcli {
namespace {

constexpr size_t kMaxBody = 64 * 1024;

std::string PageFile(const unsigned char* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

// The page with its style and script in place.
std::string AssembledPage() {
    std::string page = PageFile(page::k_index_html, page::k_index_html_size);
    auto put = [&](const std::string& marker, const std::string& text) {
        const size_t at = page.find(marker);
        if (at != std::string::npos) page.replace(at, marker.size(), text);
    };
    put("/*VIEW_CSS*/", PageFile(page::k_view_css, page::k_view_css_size));
    put("/*VIEW_JS*/", PageFile(page::k_view_js, page::k_view_js_size));
    return page;
}

std::string HostPart(const std::string& address) {
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

void AnswerUnexpected(const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    Fail(res, 500, "the viewer met an unexpected problem");
}

// An error the server itself answers (no such page, a body too large), in
// the API's JSON form.
void AnswerError(const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 404) Fail(res, 404, "no such page: " + Shown(req.path.substr(0, 100)));
    else if (res.status == 413) Fail(res, 413, "the request is too large");
    else if (res.status >= 400) Fail(res, res.status, "bad request");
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

ViewServer::ViewServer(ViewConfig config)
    : config_(std::move(config)), token_(RandomToken()), frames_(config_.source, config_.cache_bytes) {
    if (config_.source.frames.empty()) throw Error(config_.source.input, "no frames to show");
    frames_.Get(config_.source.frames.front());  // a file that cannot be read fails now
    frames_.ReadAhead();
    session_ = std::make_unique<Session>(config_.module);
    for (const kvhost::ParamDecl& d : session_->host().params()) declared_.push_back(d.record);
    if (declared_.size() < kSliderCount) throw Error(config_.module, "the effect declared fewer than four sliders");
    for (size_t i = 0; i < kSliderCount; ++i)
        if (!config_.start[i].keys.empty())
            session_->SetSlider(SliderOptionTable()[i].slider, SliderOptionTable()[i].name, config_.start[i]);
    page_ = AssembledPage();

    server_ = std::make_unique<GuardedServer>();
    server_->set_payload_max_length(kMaxBody);
    server_->set_tcp_nodelay(true);  // small answers leave at once, not after a delayed ACK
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
    server_->LongBacklog();
}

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

bool ViewServer::Admit(const Request& req, Response& res) const {
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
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
    // A request that changes something comes from the page itself: a page
    // of another site could send one (a form, a fetch without preflight),
    // though only with the token, which lives in the URL.
    if (req.method != "GET" && req.method != "HEAD") {
        const std::string origin = req.get_header_value("Origin"), site = req.get_header_value("Sec-Fetch-Site");
        const bool foreign_origin = !origin.empty() && origin != "http://" + host,
                   foreign_site = !site.empty() && site != "same-origin";
        if (foreign_origin || foreign_site) {
            // Named by what told it: a browser sends either, or both.
            std::string told = origin.empty() ? "" : "Origin " + Shown(origin);
            if (foreign_site) told += (told.empty() ? "" : ", ") + std::string("Sec-Fetch-Site ") + Shown(site);
            Fail(res, 403, "refused: a request from another site (" + told + ")");
            return false;
        }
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

void ViewServer::Route() {
    httplib::Server& svr = *server_;
    svr.set_pre_routing_handler([this](const Request& req, Response& res) {
        return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
    });
    svr.set_exception_handler(AnswerUnexpected);
    svr.set_error_handler(AnswerError);

    // Each handler guarded: a bad request is answered with its reason.
    using Handler = void (ViewServer::*)(const Request&, Response&);
    auto to = [this](Handler handler) {
        return [this, handler](const Request& req, Response& res) { Guard(res, [&] { (this->*handler)(req, res); }); };
    };
    svr.Get("/", to(&ViewServer::GetPage));
    svr.Get("/api/session", to(&ViewServer::GetSession));
    svr.Post("/api/render", to(&ViewServer::PostRender));
    svr.Get("/api/frame", to(&ViewServer::GetFrame));
    svr.Get("/api/original", to(&ViewServer::GetOriginal));
    svr.Get("/api/depth", to(&ViewServer::GetDepth));
    svr.Post("/api/overlay", to(&ViewServer::PostOverlay));
    svr.Post("/api/click", to(&ViewServer::PostClick));
    svr.Post("/api/thickness", to(&ViewServer::PostThickness));
    svr.Post("/api/command", to(&ViewServer::PostCommand));
    svr.Post("/api/job", to(&ViewServer::PostJob));
    svr.Get("/api/job", to(&ViewServer::GetJob));
    svr.Get("/api/status", to(&ViewServer::GetStatus));
}

}  // namespace dcli
