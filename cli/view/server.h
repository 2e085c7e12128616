// The viewer's server: one page and a small JSON API over HTTP on a local
// address, driving one loaded effect on the frames it was started on.
//
// Every request must carry the token of the printed URL (the page sends it
// as the X-Defocara-Token header, the URL as ?token=) and a Host header that
// names the address listened on; anything else is answered 403.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/run/session.h"
#include "cli/view/frames.h"
#include "cli/view/job.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace dcli {

struct ViewConfig {
    ViewerInput source;
    std::string module;          // the effect module
    bool module_given = false;   // passed on to the render command
    std::string exe;             // the defocara command that "Render" runs
    std::string output;          // empty: chosen next to the input
    std::string depth_range;     // as typed, for the render command
    std::string frames;          // as typed (--frames), for the render command
    std::array<kvhost::ParamValue, 4> start;  // the sliders at start; empty: the declared default
    std::string drag_scale = "1/2";
    std::string address = "127.0.0.1";
    int port = 0;  // 0: a free one
    int render_delay_ms = 0;  // a pause inside each render, for the tests of superseding
    size_t cache_bytes = size_t(2) << 30;
};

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
    struct Settings;
    struct Answer;
    void Route();
    bool Allowed(const httplib::Request& req, httplib::Response& res) const;
    Settings ParseSettings(const std::string& body) const;
    Answer RenderAnswer(const Settings& s);
    std::vector<std::string> RenderArgv(const Settings& s) const;
    std::string DefaultOutput() const;

    ViewConfig config_;
    std::string token_;
    std::string page_;  // the page with its style and script in place
    FrameCache frames_;
    std::unique_ptr<Session> session_;
    std::mutex host_mutex_;  // one call into the host at a time
    std::vector<kv::ParamRecord> declared_;  // the sliders as the effect declared them
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    RenderJob job_;

    // Renders: one runs, at most one waits; a newer request supersedes it.
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    uint64_t latest_ticket_ = 0;
    bool rendering_ = false;
    uint64_t renders_ = 0, superseded_ = 0;
};

// A random token of 32 hex digits from the system's random source.
std::string RandomToken();

}  // namespace dcli
