// The viewer's server: one page and a small JSON API over HTTP on a local
// address, driving one loaded effect on the frames it was started on.
//
// Every request must carry the token of the printed URL (the page sends it
// as the X-Defocara-Token header, the URL as ?token=) and a Host header that
// names the address listened on, and a request that changes something must
// not come from another site (Origin, Sec-Fetch-Site); anything else is
// answered 403. Connections are capped and must send their requests in
// time (cli/view/connections.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/run/session.h"
#include "cli/view/config.h"
#include "cli/layered/layered.h"
#include "cli/view/focus_map.h"
#include "cli/view/frames.h"
#include "cli/view/job.h"
#include "cli/view/settings.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace dcli {

class GuardedServer;

class ViewServer {
public:
    // Loads the module and reads the first frame; throws Error.
    explicit ViewServer(ViewConfig config);
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Binds the address and port (a free one for 0); throws Error.
    void Bind();
    std::string Url() const;
    void Run();   // serves until Stop
    void Stop();  // from any thread or a signal-waiting thread

private:
    struct Answer;
    using Request = httplib::Request;
    using Response = httplib::Response;
    void Route();
    // Every request: the safety headers, then the Host header and the token.
    bool Admit(const Request& req, Response& res) const;

    // One handler each endpoint (Route says which).
    void GetPage(const Request& req, Response& res);
    void GetSession(const Request& req, Response& res);
    void PostRender(const Request& req, Response& res);
    void GetFrame(const Request& req, Response& res);
    void GetOriginal(const Request& req, Response& res);
    void GetDepth(const Request& req, Response& res);
    void PostOverlay(const Request& req, Response& res);
    void PostClick(const Request& req, Response& res);
    void PostThickness(const Request& req, Response& res);
    std::string ChosenView(const std::string& body);
    void PostCommand(const Request& req, Response& res);
    void PostJob(const Request& req, Response& res);
    void GetJob(const Request& req, Response& res);
    void GetStatus(const Request& req, Response& res);

    ViewSettings Settings(const std::string& body) const;
    // The frame and view a request names, checked (?frame=&view= or the body's).
    struct Target {
        std::shared_ptr<const ViewerFrame> frame;
        const Picture* pic;
        const kvhost::Layer* layer;
        size_t view;
    };
    Target TargetOf(int frame, int view);
    ViewSettings QuerySettings(const Request& req) const;  // a GET's ?frame=&view=
    void SetSliders(const ViewSettings& s);  // with host_mutex_ held
    // The render for the settings, in turn (superseded by a newer request);
    // the last one is kept, so that a pan or zoom renders nothing.
    Answer RenderAnswer(const ViewSettings& s);

    ViewConfig config_;
    std::string token_;
    std::string page_;  // the page with its style and script in place
    FrameCache frames_;
    std::unique_ptr<Session> session_;
    std::mutex host_mutex_;  // one call into the host at a time
    std::vector<kv::ParamRecord> declared_;  // the sliders as the effect declared them
    std::unique_ptr<GuardedServer> server_;
    int port_ = 0;
    RenderJob job_;

    // Renders: one runs, at most one waits; a newer request supersedes it.
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    uint64_t latest_ticket_ = 0;
    bool rendering_ = false;
    uint64_t renders_ = 0, superseded_ = 0, reused_ = 0;
    std::string last_key_;  // the settings the last render was made with
    RenderedView last_view_;
    std::string last_notice_;
    std::shared_ptr<const std::vector<FocusClass>> last_focus_;  // a layered render's focus map
    layered::LayeredRenderer layered_;  // with host_mutex_ held
};

// A random token of 32 hex digits from the system's random source.
std::string RandomToken();

}  // namespace dcli
