// defocara view's server through a real HTTP client: the viewer runs as a
// subprocess on small files made here, as a user starts it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiView.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli/base/spawn.h"
#include "cli/thickness/thickness.h"
#include "tests/support/folder.h"
#include "tests/support/library_image.h"
#include "tests/support/spawn.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing_kv;

namespace {

// Runs the command to its end; its status. What it says on its standard
// error goes to the test's.
int RunCommand(std::vector<std::string> args) {
    // The arguments come in by value, so putting the program's path in front changes only this
    // copy. Callers start with the subcommand, which is why tests that replay a copied argv first
    // erase its leading program name.
    args.insert(args.begin(), DEFOCARA_CLI_PATH);
    const dcli::ProgramResult r = dcli::RunProgram(args);
    std::cerr << r.err;
    return r.status;
}

// The standard output of a finished command.
std::string Output(std::vector<std::string> args) {
    args.insert(args.begin(), DEFOCARA_CLI_PATH);
    const dcli::ProgramResult r = dcli::RunProgram(args);
    // A non-fatal check, because the fatal ASSERT forms need a function that returns void. After a
    // failure the caller still gets whatever was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// An image file of `channels` from value(x, y, channel), as `type`.
void WriteFile(const std::string& path, int w, int h, std::vector<std::string> channels, OIIO::TypeDesc type,
               const std::function<float(int, int, int)>& value) {
    // The channel count comes from the name list, so the third argument of `value` is an index
    // into `channels`: with R, G, B, A, Z, index 4 is the depth.
    OIIO::ImageSpec ispec(w, h, int(channels.size()), type);
    ispec.channelnames = channels;
    WriteWithLibrary(path, ispec, value);
}

// A connection of the test's own to the viewer, for bytes no HTTP client
// sends (a NUL in a header, a head sent a byte at a time).
class RawConnection {
public:
    explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    bool connected() const { return connected_; }
    bool Send(const std::string& bytes) { return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
    // What the server sent until it closed (or `wait` passed).
    std::string Answer(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return got;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, size_t(n));
        }
    }
    // Whether the server has closed its end, after what it said last (a
    // connection it made room for is told why), without waiting.
    bool ClosedByServer() {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

private:
    // Owned by this object from construction until the destructor closes it.
    int fd_;
    bool connected_ = false;
};

// One running viewer: its URL read from its first line of output.
class Viewer {
public:
    // `env`: NAME=value added to the viewer's environment; `cwd` the folder it runs in.
    explicit Viewer(std::vector<std::string> args, std::vector<std::string> env = {}, std::string cwd = "")
        : child_(WithCommand(std::move(args)), {.env = std::move(env), .pipe_stdout = true, .cwd = std::move(cwd)}) {
        const std::string line = child_.ReadLine();
        child_.CloseOutput();
        const std::string head = "http://127.0.0.1:";
        if (line.rfind(head, 0) == 0) {
            port = std::stoi(line.substr(head.size()));
            token = line.substr(line.find("token=") + 6);
        }
    }
    // Ctrl-C ends every viewer cleanly (under the sanitizers: with no error and no leak).
    ~Viewer() { EXPECT_EQ(Stop(), 0) << "the viewer's exit status after Ctrl-C"; }
    // Ctrl-C; the exit status.
    int Stop() {
        child_.Signal(SIGINT);
        const ChildEnd end = child_.Wait();
        return end.exited ? end.status : -1;
    }
    httplib::Client Client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        c.set_default_headers({{"X-Defocara-Token", token}});
        return c;
    }
    httplib::Result Post(const std::string& path, const json& body) const {
        return Client().Post(path.c_str(), body.dump(), "application/json");
    }

    // Stays 0 when the viewer did not announce a URL.
    int port = 0;
    std::string token;

private:
    static std::vector<std::string> WithCommand(std::vector<std::string> args) {
        // Static because it runs in the initialiser list, before child_ exists. The braces keep
        // their order, so the command line becomes program, "view", then the test's own arguments.
        args.insert(args.begin(), {DEFOCARA_CLI_PATH, "view"});
        return args;
    }
    Child child_;
};

// Gives each test a freshly written 96 by 64 frame, `scene`, with colour, alpha and depth. Tests
// that need exact values or other layouts write their own files beside it through P().
class ViewTest : public FolderTest {
protected:
    void SetUp() override {
        // The base class goes first because `dir` is used on the next line. If the demo command
        // then fails, the fatal check keeps the test body from running without its input.
        FolderTest::SetUp();
        scene = (dir / "scene.exr").string();
        ASSERT_EQ(RunCommand({"demo", "--scene-only", scene, "--size", "96,64"}), 0);
    }
    // The image of a render answer, read back through a file.
    LibraryImage Picture(const std::string& body, const std::string& name) const {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read back. Reusing a name overwrites the earlier picture, so
        // callers keep the returned image and not the path.
        std::ofstream(P(name), std::ios::binary) << body;
        return ReadWithLibrary(P(name));
    }

    std::string scene;
};

// The order is the one the session lists: focal plane, maximum radius, thickness, bias. Requests
// carry settings by position, so a new setting or a changed order would touch every literal like
// this one.
const json kParams = {9.5, 6.0, 1.0, 50.0};

TEST_F(ViewTest, RefusesRequestsWithoutTokenOrForeignHostAndBadOnesAndKeepsRunning) {
    Viewer v({scene});
    ASSERT_GT(v.port, 0);
    // Has the right address but no token header, so the first cases fail on the token alone.
    httplib::Client bare("127.0.0.1", v.port);
    struct Case {
        const char* what;
        std::function<httplib::Result()> send;
        int status;
        const char* says;
    };
    // 70 * 1024 = 71680 spaces, which is not JSON either. Expecting 413 and not 400 shows that the
    // size is judged before the body is parsed.
    const std::string big(70 * 1024, ' ');
    // Every case runs against the same viewer, so a refusal that brought it down would show in the
    // next one. `says` ties each refusal to its cause: a 400 for the wrong reason fails even
    // though its status fits.
    const Case cases[] = {
        {"no token", [&] { return bare.Get("/api/session"); }, 403, "token"},
        {"no token for the page", [&] { return bare.Get("/"); }, 403, "token"},
        {"a wrong token", [&] { return bare.Get(("/api/session?token=" + std::string(32, '0')).c_str()); }, 403, "token"},
        {"a foreign Host", [&] { return v.Client().Get("/api/session", {{"Host", "attacker.example:" + std::to_string(v.port)}}); }, 403, "Host"},
        {"another port in Host", [&] { return v.Client().Get("/api/session", {{"Host", "127.0.0.1:1"}}); }, 403, "Host"},
        {"a radius above its range", [&] { return v.Post("/api/render", {{"params", {9.5, 1001, 1, 50}}}); }, 400, "Maximun Radius: 1001 is outside 0 to 1000"},
        {"a negative thickness", [&] { return v.Post("/api/render", {{"params", {9.5, 5, -1, 50}}}); }, 400, "Focal Plane Thickness"},
        {"a keyed bias out of range", [&] { return v.Post("/api/render", {{"params", {9.5, 5, 1, {{0, 50}, {10, 101}}}}}); }, 400, "Focal Bias: 101"},
        {"a value that is no number", [&] { return v.Post("/api/render", {{"params", {"near", 5, 1, 50}}}); }, 400, "not a number"},
        {"a frame it was not started on", [&] { return v.Post("/api/render", {{"frame", 3}, {"params", kParams}}); }, 400, "frame 3"},
        {"a frame beyond the host's time", [&] { return v.Post("/api/render", {{"frame", 30'000'000}, {"params", kParams}}); }, 400, "frame 30000000 is out of range"},
        {"another scale", [&] { return v.Post("/api/render", {{"scale", "1/3"}, {"params", kParams}}); }, 400, "scale"},
        {"broken JSON", [&] { return v.Client().Post("/api/render", "{\"params\": [", "application/json"); }, 400, "bad request"},
        {"a click without a place", [&] { return v.Post("/api/click", {{"params", kParams}}); }, 400, "bad request"},
        {"a click far outside", [&] { return v.Post("/api/click", {{"x", 1e12}, {"y", 0}}); }, 400, "outside"},
        {"a body too large", [&] { return v.Client().Post("/api/render", big, "application/json"); }, 413, "too large"},
        {"a path on disk", [&] { return v.Client().Get("/../../etc/passwd"); }, 404, "no such page"},
        {"the input's name", [&] { return v.Client().Get("/scene.exr"); }, 404, "no such page"},
    };
    for (const Case& c : cases) {
        const auto r = c.send();
        // An empty result means the connection broke without an answer, which is a different
        // failure from a wrong status.
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
        EXPECT_NE(r->body.find(c.says), std::string::npos) << c.what << ": " << r->body;
        // A Unix password file has a line starting with "root:", so finding it would mean the path
        // case had been served from disk.
        EXPECT_EQ(r->body.find("root:"), std::string::npos) << c.what;
    }
    // The token in the query must work without the header, since a browser opening the printed URL
    // can't add headers of its own.
    const auto page = bare.Get(("/?token=" + v.token).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<script>"), std::string::npos);
    EXPECT_EQ(v.Client().Get("/api/session")->status, 200);
}

// Second lines of defence: a state-changing request from another site
// (which could only have the token if the URL leaked) and a head with a
// NUL byte (which the library would cut to "Host: 127.0.0.1:PORT").
TEST_F(ViewTest, RefusesRequestsFromAnotherSiteAndHeadsWithANulByte) {
    Viewer v({scene});
    const std::string own = "http://127.0.0.1:" + std::to_string(v.port);
    const std::string job = "/api/job?token=" + v.token;
    httplib::Client bare("127.0.0.1", v.port);
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
        std::string says = "";  // how the refusal names what told it
    };
    const Case cases[] = {
        {"a foreign Origin", {{"Origin", "http://attacker.example"}}, 403, "(Origin http://attacker.example)"},
        {"Origin null", {{"Origin", "null"}}, 403, "(Origin null)"},
        {"a cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403, "(Sec-Fetch-Site cross-site)"},
        {"a same-site fetch from another port", {{"Origin", "http://127.0.0.1:1"}, {"Sec-Fetch-Site", "same-site"}}, 403,
         "(Origin http://127.0.0.1:1, Sec-Fetch-Site same-site)"},
        {"the page's Origin, fetched from another site", {{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}}, 403,
         "(Origin " + own + ", Sec-Fetch-Site cross-site)"},
        {"the page itself", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
    };
    for (const Case& c : cases) {
        const auto r = bare.Post(job.c_str(), c.headers, json{{"params", kParams}}.dump(), "text/plain");
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
        if (c.status == 403) {
            EXPECT_NE(r->body.find("a request from another site " + c.says), std::string::npos) << c.what << ": " << r->body;
            EXPECT_EQ(json::parse(v.Client().Get("/api/job")->body)["state"], "idle") << c.what << ": no render started";
        }
    }
    // Reading stays open to any page's links (the browser opener's among them).
    EXPECT_EQ(v.Client().Get("/api/status", {{"Sec-Fetch-Site", "cross-site"}})->status, 200);

    for (const std::string& host : {"127.0.0.1:" + std::to_string(v.port) + std::string("\0", 1) + "attacker.example",
                                    "127.0.0.1:" + std::to_string(v.port) + std::string("\0", 1)}) {
        RawConnection raw(v.port);
        ASSERT_TRUE(raw.connected());
        raw.Send("GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nX-Defocara-Token: " + v.token +
                 "\r\nConnection: close\r\n\r\n");
        const std::string answer = raw.Answer();
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
        EXPECT_EQ(answer.find("renders"), std::string::npos) << answer;
    }
}

// Clients that send a request head a byte at a time, or connect and say
// nothing, more of them than the server has threads and than its cap on
// connections: every good request is still answered at once, and the slow
// ones are cut off once the time to send a request has passed.
TEST_F(ViewTest, SlowClientsCannotHoldTheViewer) {
    Viewer v({scene});
    std::vector<std::unique_ptr<RawConnection>> slow;
    // All 80 are open before the first good request is made, so that request has to get past
    // connections that are already waiting.
    for (int i = 0; i < 80; ++i) slow.push_back(std::make_unique<RawConnection>(v.port));
    const std::string head = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(v.port) + "\r\nX-Slow: ";
    const auto start = std::chrono::steady_clock::now();
    // Sixteen bytes are exactly "GET /api/status " with its trailing space, so even the request
    // line is never completed and these connections stay unfinished requests throughout.
    for (size_t byte = 0; byte < 16; ++byte) {
        // The step of 2 makes 40 connections send a byte per round while the other 40 stay silent.
        // The result of Send is ignored because the server may already have cut the connection
        // off.
        for (size_t i = 0; i < slow.size(); i += 2) slow[i]->Send(std::string(1, (head + "aaaaaaaaaaaaaaaa")[byte]));
        const auto asked = std::chrono::steady_clock::now();
        const auto r = v.Client().Get("/api/status");
        ASSERT_TRUE(r) << "a good request after " << byte << " slow bytes";
        EXPECT_EQ(r->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3)) << "answered at once, not after the slow ones";
        // Sixteen pauses of half a second take at least 8 seconds, which satisfies the 6 second
        // check below and gives the server's time limit room to pass before the closed connections
        // are counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    size_t closed = 0;
    // Each true adds 1. ClosedByServer() does not wait, so the count is only meaningful after the
    // rounds above.
    for (auto& c : slow) closed += c->ClosedByServer();
    EXPECT_EQ(closed, slow.size()) << "every slow or silent connection is cut off in time";
    EXPECT_EQ(v.Client().Get("/api/status")->status, 200);
}

// More clients at once than the viewer takes connections from one
// address, each asking for full-frame PNGs: every request is answered, with
// its picture or with 503, never closed on without a word (a connection
// made room for was).
TEST_F(ViewTest, EveryRequestIsAnsweredWhenTooManyComeAtOnce) {
    Viewer v({scene});
    constexpr int kClients = 200, kEach = 3;
    std::vector<std::future<std::vector<int>>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::async(std::launch::async, [&v] {
            std::vector<int> statuses;
            for (int k = 0; k < kEach; ++k) {
                const auto r = v.Client().Get("/api/original?format=png");
                statuses.push_back(r ? r->status : -int(r.error()));
            }
            return statuses;
        }));
    std::map<int, int> seen;
    for (auto& c : clients)
        for (int status : c.get()) ++seen[status];
    int answered = 0;
    for (const auto& [status, n] : seen) {
        EXPECT_TRUE(status == 200 || status == 503) << n << " requests ended " << status << " (negative: no answer)";
        answered += status > 0 ? n : 0;
    }
    EXPECT_EQ(answered, kClients * kEach);
    EXPECT_GT(seen[200], 0);
    EXPECT_EQ(v.Client().Get("/api/status")->status, 200);
}

TEST_F(ViewTest, SessionHandsOutTheSlidersTheEffectDeclared) {
    Viewer v({scene, "--thickness", "2"});
    const auto r = v.Client().Get("/api/session");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const json s = json::parse(r->body);
    EXPECT_EQ(s["width"], 96);
    EXPECT_EQ(s["height"], 64);
    EXPECT_TRUE(s["has_depth"]);
    ASSERT_EQ(s["params"].size(), 4u);
    const json& names = s["params"];
    EXPECT_EQ(names[0]["name"], "Focal Plane");
    EXPECT_EQ(names[1]["name"], "Maximun Radius");
    // Two separate limits: a request may go up to 1000, while the slider itself ends at 100. The
    // first test relies on the larger one when it expects 1001 to be refused.
    EXPECT_EQ(names[1]["valid_max"], 1000.0);
    EXPECT_EQ(names[1]["slider_max"], 100.0);
    EXPECT_EQ(names[3]["default"], 50.0);
    // Only the third value differs from its default, through --thickness 2 on the command line.
    EXPECT_EQ(s["start"], json({0.0, 0.0, 2.0, 50.0})) << "the declared defaults, and what the command line set";
}

TEST_F(ViewTest, ClickAnswersTheEffectsOwnLinesAndFocusTakesTheDepthThere) {
    Viewer v({scene});
    const LibraryImage depth = ReadWithLibrary(scene);
    // Fatal because the depth is read below as channel 4, which must exist and be the last one.
    ASSERT_EQ(depth.ispec.nchannels, 5);  // R G B A Z
    for (const auto& [x, y] : {std::pair{48, 30}, {5, 60}, {90, 10}}) {
        const std::string probe = Output({"probe", scene, "--at", std::to_string(x) + "," + std::to_string(y)});
        // The half addresses the pixel's centre, so a click at 48.5 has to answer for the same
        // pixel as `probe --at 48`. The focus click below passes the whole number and must find
        // that pixel too.
        const auto r = v.Post("/api/click", {{"x", x + 0.5}, {"y", y + 0.5}, {"params", kParams}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        const json a = json::parse(r->body);
        // The probe prints two lines, each ended by a newline. Putting the two JSON strings
        // together the same way makes the comparison exact, character by character.
        EXPECT_EQ(a["lines"][0].get<std::string>() + "\n" + a["lines"][1].get<std::string>() + "\n", probe);
        EXPECT_EQ(a["params"], kParams) << "a plain click changes nothing";

        const float z = depth.at(x, y, 4);
        const auto f = v.Post("/api/click", {{"x", x}, {"y", y}, {"focus", true}, {"params", kParams}});
        ASSERT_TRUE(f);
        const json fa = json::parse(f->body);
        // The focal plane, setting 0, takes the depth stored in the file at that pixel, while the
        // radius must come back as it was sent.
        EXPECT_FLOAT_EQ(fa["params"][0].get<float>(), z);
        EXPECT_EQ(fa["params"][1], kParams[1]);
        // Keyed, the key at the clicked frame takes it and the others stay.
        const auto k = v.Post("/api/click", {{"x", x}, {"y", y}, {"focus", true},
                                             {"params", {json{{-5, 3.0}, {0, 7.0}, {20, 9.0}}, 6, 1, 50}}});
        const json ka = json::parse(k->body);
        // Three keys went in and three must come back: the value at frame 0, the frame of a single
        // still, is replaced and no fourth key is added. In the indices, [0] is the setting, [1]
        // the middle key and the last [1] its value.
        ASSERT_EQ(ka["params"][0].size(), 3u) << k->body;
        EXPECT_EQ(ka["params"][0][0], json({-5, 3.0}));
        EXPECT_FLOAT_EQ(ka["params"][0][1][1].get<float>(), z);
        EXPECT_EQ(ka["params"][0][2], json({20, 9.0}));
    }
    // Outside the picture: the effect says so, and there is nothing to focus on.
    const json out = json::parse(v.Post("/api/click", {{"x", -3}, {"y", 2}, {"focus", true}, {"params", kParams}})->body);
    EXPECT_EQ(out["lines"][1], "Depth not available");
    EXPECT_TRUE(out.contains("focus_error"));
    // Although focus was asked for, a click without depth must leave the settings alone.
    EXPECT_EQ(out["params"], kParams);
}

// The largest difference of RGB between `a`'s pixels from (ax, ay) and
// `b`'s from (bx, by) over w x h.
double WorstDifference(const LibraryImage& a, int ax, int ay, const LibraryImage& b, int bx, int by, int w, int h) {
    // Alpha and depth are left out. Both rectangles must lie inside their images. An empty one
    // gives 0, so callers check the picture's size first where it could differ.
    double worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, double(std::abs(a.at(ax + x, ay + y, c) - b.at(bx + x, by + y, c))));
    return worst;
}

// A file of one part, `header`'s windows, and float channels of these
// names, each sample value(x, y, channel's index) over the data window.
void WriteFloats(const std::string& path, Imf::Header header, const std::vector<std::string>& names,
                 const std::function<float(int, int, int)>& value) {
    const Imath::Box2i dw = header.dataWindow();
    const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
    for (const std::string& n : names) header.channels().insert(n, Imf::Channel(Imf::FLOAT));
    std::vector<std::vector<float>> planes(names.size(), std::vector<float>(size_t(w) * size_t(h)));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (size_t c = 0; c < names.size(); ++c) planes[c][size_t(y) * size_t(w) + size_t(x)] = value(x, y, int(c));
    Imf::FrameBuffer fb;
    for (size_t c = 0; c < names.size(); ++c)
        fb.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(planes[c].data()), sizeof(float), sizeof(float) * size_t(w)));
    Imf::OutputFile out(path.c_str(), header);
    out.setFrameBuffer(fb);
    out.writePixels(h);
}

// A stereo frame in one part: the left view unprefixed, the right one as
// right.*, each with its own depth, in a display window wider than the data.
void WriteStereo(const std::string& path, int w, int h) {
    Imf::Header header(Imath::Box2i({-8, -4}, {w + 7, h + 3}), Imath::Box2i({0, 0}, {w - 1, h - 1}));
    Imf::addMultiView(header, {"left", "right"});
    WriteFloats(path, header, {"R", "G", "B", "Z", "right.R", "right.G", "right.B", "right.Z"}, [&](int x, int y, int c) {
        const float check = float(((x / 6 + y / 6) % 2)) * 0.8f + 0.1f;
        if (c < 3) return check * (0.5f + 0.2f * float(c));
        if (c == 3) return 2.f + float(x) * 0.1f;      // left: depth grows to the right
        if (c < 7) return (1.f - check) * 0.7f;
        return 2.f + float(w - x) * 0.1f;              // right: to the left
    });
}

// The picture the viewer shows is the one `defocara render` writes with the
// line "Copy command" gives, on the 8-bit path (exact) and the float one.
TEST_F(ViewTest, ShownPictureEqualsWhatTheCopiedCommandWrites) {
    const std::string png = P("plate.png"), depth = P("plate-depth.exr");
    WriteFile(png, 80, 48, {"R", "G", "B"}, OIIO::TypeDesc::UINT8,
              [](int x, int y, int c) { return float(((x / 4 + y / 4) % 2) * 0.7 + 0.1 * c); });
    WriteFile(depth, 80, 48, {"Z"}, OIIO::TypeDesc::FLOAT, [](int x, int, int) { return 2.f + float(x) * 0.25f; });
    struct Case {
        std::vector<std::string> view;
        json params;
        double tolerance;
    };
    const Case cases[] = {
        {{png, "--depth", depth}, {10.0, 8.0, 1.5, 30.0}, 0.0},
        {{png, "--depth", depth}, {json{{0, 6.0}}, 12.0, 0.5, 70.0}, 0.0},
        {{scene}, kParams, 1.0 / 255},  // float: the command writes 16-bit PNG
    };
    for (const Case& c : cases) {
        Viewer v(c.view);
        const auto r = v.Post("/api/render", {{"params", c.params}, {"format", "png"}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
        const LibraryImage shown = Picture(r->body, "shown.png");

        const json cmd = json::parse(v.Post("/api/command", {{"params", c.params}})->body);
        std::vector<std::string> argv = cmd["argv"];
        ASSERT_EQ(argv[0], "defocara");
        ASSERT_EQ(argv[1], "render");
        EXPECT_EQ(argv[2], c.view[0]);  // as the viewer was given it
        argv[3] = P("rendered.png");
        argv.erase(argv.begin());
        ASSERT_EQ(RunCommand(argv), 0) << cmd["line"];
        const LibraryImage rendered = ReadWithLibrary(P("rendered.png"));
        ASSERT_EQ(shown.ispec.width, rendered.ispec.width);
        ASSERT_EQ(shown.ispec.height, rendered.ispec.height);
        double worst = 0;
        for (int y = 0; y < shown.ispec.height; ++y)
            for (int x = 0; x < shown.ispec.width; ++x)
                for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, double(std::abs(shown.at(x, y, ch) - rendered.at(x, y, ch))));
        EXPECT_LE(worst, c.tolerance + 1e-6) << cmd["line"];

        // Not a copy of the input: the settings blurred it.
        const LibraryImage sharp = Picture(v.Client().Get("/api/original?format=png")->body, "sharp.png");
        double moved = 0;
        for (size_t i = 0; i < shown.px.size() && i < sharp.px.size(); ++i) moved += std::abs(shown.px[i] - sharp.px[i]);
        EXPECT_GT(moved, 1.0);

        const auto half = v.Post("/api/render", {{"params", c.params}, {"format", "png"}, {"scale", "1/2"}});
        const LibraryImage small = Picture(half->body, "half.png");
        EXPECT_EQ(small.ispec.width, shown.ispec.width / 2);

        // At 1:1 a region is the same crop of what the command writes; smaller, the region's means.
        const auto crop = v.Post("/api/render", {{"params", c.params}, {"format", "png"}, {"region", {13, 7, 30, 20}}});
        ASSERT_EQ(crop->status, 200) << crop->body;
        const LibraryImage tile = Picture(crop->body, "tile.png");
        ASSERT_EQ(tile.ispec.width, 30);
        ASSERT_EQ(tile.ispec.height, 20);
        EXPECT_LE(WorstDifference(tile, 0, 0, rendered, 13, 7, 30, 20), c.tolerance + 1e-6) << cmd["line"];
        const auto jpeg = v.Post("/api/render", {{"params", c.params}, {"region", {13, 7, 30, 20}}, {"out", {15, 10}}});
        EXPECT_EQ(jpeg->get_header_value("Content-Type"), "image/jpeg");
        const LibraryImage shrunk = Picture(jpeg->body, "shrunk.jpg");
        EXPECT_EQ(shrunk.ispec.width, 15);
        EXPECT_EQ(shrunk.ispec.height, 10);
        auto mean_rgb = [](const LibraryImage& im) {
            double sum = 0;
            for (int y = 0; y < im.ispec.height; ++y)
                for (int x = 0; x < im.ispec.width; ++x)
                    for (int ch = 0; ch < 3; ++ch) sum += im.at(x, y, ch);
            return sum / (3.0 * im.ispec.width * im.ispec.height);
        };
        const double mean_tile = mean_rgb(tile), mean_shrunk = mean_rgb(shrunk);
        EXPECT_NEAR(mean_shrunk, mean_tile, 0.03) << "the region's means, within the codec's loss";
        const json status = json::parse(v.Client().Get("/api/status")->body);
        EXPECT_GE(status["reused"], 1) << "a new region of the same settings renders nothing";
    }
}

// A stereo frame: every view is offered and renders as `render --view`
// renders it, and the display window comes with the data window.
TEST_F(ViewTest, EveryViewOfAStereoFrameRendersAsTheCommandRendersIt) {
    const std::string stereo = P("stereo.exr");
    WriteStereo(stereo, 72, 40);
    Viewer v({stereo});
    const json s = json::parse(v.Client().Get("/api/session")->body);
    EXPECT_EQ(s["views"], json({"left", "right"}));
    EXPECT_EQ(s["data_window"], json({0, 0, 72, 40}));
    EXPECT_EQ(s["display_window"], json({-8, -4, 88, 48}));
    const json params = {4.5, 5.0, 0.5, 50.0};
    // The view index in a request counts in the order of the session's list, while the command
    // takes the name. Pairing them here checks that both mean the same picture.
    for (const auto& [index, name] : {std::pair{0, "left"}, {1, "right"}}) {
        const auto r = v.Post("/api/render", {{"view", index}, {"params", params}, {"format", "png"}});
        ASSERT_EQ(r->status, 200) << r->body;
        const LibraryImage shown = Picture(r->body, "shown.png");
        // These flags repeat `params` one for one except the bias, which is left to its default of
        // 50.
        ASSERT_EQ(RunCommand({"render", stereo, P(std::string(name) + ".png"), "--view", name, "--focal-plane", "4.5",
                              "--max-radius", "5", "--thickness", "0.5"}),
                  0);
        const LibraryImage rendered = ReadWithLibrary(P(std::string(name) + ".png"));
        ASSERT_EQ(shown.ispec.width, rendered.ispec.width);
        EXPECT_LE(WorstDifference(shown, 0, 0, rendered, 0, 0, 72, 40), 1.0 / 255 + 1e-6) << name;
        const json frame = json::parse(v.Client().Get(("/api/frame?view=" + std::to_string(index)).c_str())->body);
        EXPECT_NEAR(frame["depth_range"][0].get<double>(), index == 0 ? 2.0 : 2.1, 1e-6) << name;
    }
    // Two views have the indices 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(v.Post("/api/render", {{"view", 2}, {"params", params}})->status, 400);
}

// The overlay tints by the amount the sliders give each depth: in focus
// within the thickness, near in front, far behind; all in focus at radius 0
// (the output is the input) and on a frame too small to blur.
TEST_F(ViewTest, TheOverlayTintsNearInFocusAndFar) {
    const std::string png = P("ramp.png"), depth = P("ramp-depth.exr");
    WriteFile(png, 60, 8, {"R", "G", "B"}, OIIO::TypeDesc::UINT8, [](int, int, int) { return 0.5f; });
    WriteFile(depth, 60, 8, {"Z"}, OIIO::TypeDesc::FLOAT, [](int x, int, int) { return 1.f + float(x) * 0.1f; });
    WriteFile(P("tiny.png"), 4, 4, {"R", "G", "B"}, OIIO::TypeDesc::UINT8, [](int, int, int) { return 0.5f; });
    WriteFile(P("tiny-depth.exr"), 4, 4, {"Z"}, OIIO::TypeDesc::FLOAT, [](int x, int, int) { return float(x); });
    Viewer v({png, "--depth", depth});
    // Depth at x is 1 + x/10: the focal plane at 4 (x = 30), thickness 0.5.
    const LibraryImage o = Picture(v.Post("/api/overlay", {{"params", {4.0, 10.0, 0.5, 50.0}}})->body, "overlay.png");
    ASSERT_EQ(o.ispec.nchannels, 4);
    // Reads row 4, but any row would do, since colour and depth change only along x.
    auto tint = [&](int x) { return std::array<float, 4>{o.at(x, 4, 0), o.at(x, 4, 1), o.at(x, 4, 2), o.at(x, 4, 3)}; };
    EXPECT_GT(tint(30)[1], tint(30)[0]) << "in focus: green";
    EXPECT_GT(tint(2)[2], tint(2)[0]) << "near: blue";
    EXPECT_GT(tint(58)[0], tint(58)[2]) << "far: orange";
    EXPECT_GT(tint(58)[3], tint(38)[3]) << "the more blurred, the more opaque (x = 38 is on the ramp)";
    // At x = 38 the depth is 4.8, which is 0.3 beyond the thickness and 0.6 of the ramp. At x = 50
    // it is 6.0, past the ramp's end, so the tint there is at full amount.
    EXPECT_LT(tint(38)[3], tint(50)[3]);
    const LibraryImage still = Picture(v.Post("/api/overlay", {{"params", {4.0, 0.0, 0.5, 50.0}}})->body, "still.png");
    // The same column was blue above, at radius 10; only the radius has changed.
    EXPECT_GT(still.at(2, 4, 1), still.at(2, 4, 2)) << "radius 0: everything in focus";
    // Depth 4.7: 0.2 beyond the thickness, 0.4 of the ramp (linear at bias 50).
    const json hover = json::parse(v.Post("/api/click", {{"x", 37}, {"y", 4}, {"params", {4.0, 10.0, 0.5, 50.0}}})->body);
    EXPECT_NEAR(hover["amount"].get<double>(), 0.4, 1e-5) << hover.dump();
    // The radius is the amount times the maximum: 0.4 * 10 = 4. The colour is the plate's 0.5,
    // which an 8-bit file can hold only to within a step, hence the looser bound.
    EXPECT_NEAR(hover["radius"].get<double>(), 4.0, 1e-4) << hover.dump();
    EXPECT_NEAR(hover["colour"][0].get<double>(), 0.5, 1.0 / 255) << hover.dump();
    Viewer tiny({P("tiny.png"), "--depth", P("tiny-depth.exr")});
    const json t = json::parse(tiny.Client().Get("/api/session")->body);
    EXPECT_FALSE(t["can_blur"]);
}

// The Layered toggle: the picture is what `render --layered` writes (the
// copied line says --layered), and the overlay shows each pixel's layer.
TEST_F(ViewTest, TheLayeredToggleShowsWhatTheLayeredCommandWrites) {
    const std::string exr = P("near.exr");
    // A square of 12 by 12 pixels. It lies at depth 2 while the background lies at 10, the focal
    // plane used below, so the square is blurred in front of a sharp background.
    auto near = [](int x, int y) { return x >= 20 && x < 32 && y >= 10 && y < 22; };
    WriteFile(exr, 64, 32, {"R", "G", "B", "A", "Z"}, OIIO::TypeDesc::FLOAT, [&](int x, int y, int c) {
        if (c == 4) return near(x, y) ? 2.f : 10.f;
        if (c == 3) return 1.f;
        return near(x, y) ? 1.f : float(((x / 2 + y / 2 + c) % 2) * 0.8 + 0.1);
    });
    Viewer v({exr});
    const json params = {10.0, 6.0, 1.0, 50.0};
    const auto r = v.Post("/api/render", {{"params", params}, {"format", "png"}, {"layered", true}});
    ASSERT_EQ(r->status, 200) << r->body;
    const LibraryImage shown = Picture(r->body, "layered.png");
    const json cmd = json::parse(v.Post("/api/command", {{"params", params}, {"layered", true}})->body);
    std::vector<std::string> argv = cmd["argv"];
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--layered"), argv.end()) << cmd["line"];
    argv[3] = P("rendered.png");
    argv.erase(argv.begin());
    ASSERT_EQ(RunCommand(argv), 0) << cmd["line"];
    const LibraryImage rendered = ReadWithLibrary(P("rendered.png"));
    EXPECT_LE(WorstDifference(shown, 0, 0, rendered, 0, 0, 64, 32), 1.0 / 255 + 1e-6) << cmd["line"];
    const LibraryImage plain = Picture(v.Post("/api/render", {{"params", params}, {"format", "png"}})->body, "plain.png");
    // Agreement with the command would also hold if both ignored the layered setting, so the two
    // modes must differ visibly on this image.
    EXPECT_GT(WorstDifference(shown, 0, 0, plain, 0, 0, 64, 32), 0.1) << "the near square's blur over the sharp one";
    const LibraryImage o =
        Picture(v.Post("/api/overlay", {{"params", params}, {"layered", true}})->body, "layers.png");
    // (26, 16) is inside the square and (50, 16) is background to the right of it.
    EXPECT_GT(o.at(26, 16, 2), o.at(26, 16, 0)) << "the near layer: blue";
    EXPECT_GT(o.at(50, 16, 1), o.at(50, 16, 0)) << "the in-focus layer: green";
}

// The Lens toggle: the command's own lens renderer, its picture what
// `render --lens` writes (the copied line says --lens and the camera, and
// not the effect's sliders), the aperture shown, the CoC under the cursor,
// and the overlay by each pixel's CoC.
TEST_F(ViewTest, TheLensShowsWhatTheLensCommandWritesAndTheCocUnderTheCursor) {
    const std::string exr = P("lens.exr");
    auto near = [](int x, int y) { return x >= 20 && x < 32 && y >= 10 && y < 22; };
    WriteFile(exr, 64, 32, {"R", "G", "B", "A", "Z"}, OIIO::TypeDesc::FLOAT, [&](int x, int y, int c) {
        if (c == 4) return near(x, y) ? 2.f : 10.f;
        if (c == 3) return 1.f;
        return near(x, y) ? 1.f : float(((x / 2 + y / 2 + c) % 2) * 0.8 + 0.1);
    });
    Viewer v({exr, "--lens", "--fstop", "0.7", "--focal-length", "50", "--focus-distance", "10"});
    const json session = json::parse(v.Client().Get("/api/session")->body);
    EXPECT_EQ(session["lens"]["on"], true);
    EXPECT_EQ(session["lens"]["fstop"], 0.7);
    const json lens = session["lens"];
    const auto r = v.Post("/api/render", {{"lens", lens}, {"format", "png"}});
    ASSERT_EQ(r->status, 200) << r->body;
    const LibraryImage shown = Picture(r->body, "lens.png");
    const json cmd = json::parse(v.Post("/api/command", {{"lens", lens}})->body);
    std::vector<std::string> argv = cmd["argv"];
    for (const char* word : {"--lens", "--fstop=0.7", "--focal-length=50", "--focus-distance=10"})
        EXPECT_NE(std::find(argv.begin(), argv.end(), word), argv.end()) << word << ": " << cmd["line"];
    EXPECT_EQ(cmd["line"].get<std::string>().find("--max-radius"), std::string::npos) << cmd["line"];
    argv[3] = P("rendered.png");
    argv.erase(argv.begin());
    ASSERT_EQ(RunCommand(argv), 0) << cmd["line"];
    const LibraryImage rendered = ReadWithLibrary(P("rendered.png"));
    EXPECT_LE(WorstDifference(shown, 0, 0, rendered, 0, 0, 64, 32), 1.0 / 255 + 1e-6) << cmd["line"];
    // The CoC under the cursor: 50 mm at f/0.7 over 36 mm and 64 px, focus
    // at 10: 3.175 px*m x |1/10 - 1/2| in front of it.
    const json hover = json::parse(v.Post("/api/click", {{"lens", lens}, {"x", 25}, {"y", 15}})->body);
    EXPECT_NEAR(hover["coc"].get<double>(), -0.05 * 0.05 / 1.4 * 64 / 0.036 * 0.4, 1e-6);
    // A focus click focuses the lens there, where the CoC is then none.
    const json click = json::parse(v.Post("/api/click", {{"lens", lens}, {"x", 25}, {"y", 15}, {"focus", true}})->body);
    EXPECT_EQ(click["focus_distance"], 2.0);
    EXPECT_EQ(click["coc"], 0.0);
    // The aperture, as a picture: six blades, a corner up.
    const auto ap = v.Client().Get("/api/aperture?lens=" + httplib::detail::encode_query_param(R"({"aperture":"blades:6"})"));
    ASSERT_EQ(ap->status, 200) << ap->body;
    const LibraryImage shape = Picture(ap->body, "aperture.png");
    EXPECT_GT(shape.at(32, 2, 0), 0.5f) << "a corner up";
    EXPECT_LT(shape.at(2, 32, 0), 0.1f) << "a flat side at the left";
    // A page names no picture file for the aperture.
    EXPECT_EQ(v.Post("/api/render", {{"lens", {{"on", true}, {"fstop", 2}, {"focal_length", 50}, {"focus_distance", 10},
                                                {"aperture", "/etc/passwd"}}}})
                  ->status,
              400);
    const LibraryImage o = Picture(v.Post("/api/overlay", {{"lens", lens}})->body, "cocs.png");
    EXPECT_GT(o.at(26, 16, 2), o.at(26, 16, 0)) << "in front of the focus: blue";
    EXPECT_GT(o.at(50, 16, 1), o.at(50, 16, 0)) << "in focus: green";
}

// The layered overlay tints each layer the render cut as the legend the
// overlay sends (X-Layers) tells it: two far layers (radii 5.25 and 30,
// which meet with a seam) get tints of their own.
TEST_F(ViewTest, TheLayeredOverlayTintsEachLayerAsItsLegendTells) {
    const std::string exr = P("layers.exr");
    auto depth = [](int x) { return x < 32 ? 12.35f : x < 64 ? 14.f : 6.f; };  // far (5.25), far (30), near (30)
    WriteFile(exr, 96, 32, {"R", "G", "B", "A", "Z"}, OIIO::TypeDesc::FLOAT, [&](int x, int y, int c) {
        if (c == 4) return depth(x);
        if (c == 3) return 1.f;
        return float(((x / 2 + y / 2 + c) % 2) * 0.8 + 0.1);
    });
    Viewer v({exr});
    const json params = {10.0, 30.0, 2.0, 50.0};
    const auto r = v.Post("/api/overlay", {{"params", params}, {"layered", true}});
    ASSERT_EQ(r->status, 200) << r->body;
    const json legend = json::parse(r->get_header_value("X-Layers"));
    ASSERT_EQ(legend.size(), 3u) << legend.dump();
    EXPECT_EQ(legend[0]["kind"], "near");
    EXPECT_EQ(legend[1]["kind"], "far");
    EXPECT_EQ(legend[2]["kind"], "far");
    EXPECT_EQ(legend[1]["pixels"], 32 * 32);
    EXPECT_FLOAT_EQ(legend[1]["depth"][0].get<float>(), 12.35f);
    EXPECT_NE(legend[1]["tint"], legend[2]["tint"]);
    const LibraryImage o = Picture(r->body, "layers.png");
    for (const auto& [x, layer] : {std::pair{10, 1}, {48, 2}, {80, 0}}) {
        SCOPED_TRACE(x);
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(o.at(x, 16, c) * 255.f, legend[size_t(layer)]["tint"][size_t(c)].get<float>(), 1.5f);  // PNG: straight alpha
    }
    // Without the layered render, no legend.
    EXPECT_EQ(v.Post("/api/overlay", {{"params", params}})->get_header_value("X-Layers"), "");
}

// A 64x32 8-bit checker with a bright near square, and its depth.
void WriteEightBitPair(const std::string& picture, const std::string& depth) {
    auto near = [](int x, int y) { return x >= 20 && x < 32 && y >= 10 && y < 22; };
    WriteFile(picture, 64, 32, {"R", "G", "B"}, OIIO::TypeDesc::UINT8, [&](int x, int y, int c) {
        return near(x, y) ? 1.f : float(((x / 2 + y / 2 + c) % 2) * 0.8 + 0.1);
    });
    WriteFile(depth, 64, 32, {"Z"}, OIIO::TypeDesc::FLOAT, [&](int x, int y, int) { return near(x, y) ? 2.f : 10.f; });
}

// An 8-bit file to an 8-bit picture: the plain picture blurs its stored
// values (the host's 8-bit path), the layered one reads it on the float
// path as `render --layered` does, says so, and is what that writes.
TEST_F(ViewTest, TheLayeredToggleOnAnEightBitFileTakesTheFloatPathAndSaysSo) {
    WriteEightBitPair(P("eight.png"), P("eight-depth.exr"));
    Viewer v({P("eight.png"), "--depth", P("eight-depth.exr")});
    const json params = {10.0, 6.0, 1.0, 50.0};
    const auto r = v.Post("/api/render", {{"params", params}, {"format", "png"}, {"layered", true}});
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->get_header_value("X-Notice").find("--layered blurs on the float path, in linear light"),
              std::string::npos);
    std::vector<std::string> argv = json::parse(v.Post("/api/command", {{"params", params}, {"layered", true}})->body)["argv"];
    argv.erase(argv.begin());
    argv[2] = P("rendered.png");
    ASSERT_EQ(RunCommand(argv), 0);
    EXPECT_LE(WorstDifference(Picture(r->body, "layered.png"), 0, 0, ReadWithLibrary(P("rendered.png")), 0, 0, 64, 32),
              1.0 / 255 + 1e-6);
    const auto plain = v.Post("/api/render", {{"params", params}, {"format", "png"}});
    ASSERT_EQ(plain->status, 200);
    EXPECT_EQ(plain->get_header_value("X-Notice"), "");
}

// An 8-bit file with the lens: read again on the float path, as `render
// --lens` reads it, and the picture is what that writes.
TEST_F(ViewTest, TheLensOnAnEightBitFileTakesTheFloatPath) {
    WriteEightBitPair(P("eight.png"), P("eight-depth.exr"));
    Viewer v({P("eight.png"), "--depth", P("eight-depth.exr")});
    const json lens = {{"on", true}, {"fstop", 1}, {"focal_length", 50}, {"focus_distance", 10}};
    const auto r = v.Post("/api/render", {{"lens", lens}, {"format", "png"}});
    ASSERT_EQ(r->status, 200) << r->body;
    std::vector<std::string> argv = json::parse(v.Post("/api/command", {{"lens", lens}})->body)["argv"];
    argv.erase(argv.begin());
    argv[2] = P("rendered.png");
    ASSERT_EQ(RunCommand(argv), 0);
    EXPECT_LE(WorstDifference(Picture(r->body, "lens8.png"), 0, 0, ReadWithLibrary(P("rendered.png")), 0, 0, 64, 32),
              1.0 / 255 + 1e-6);
}

// Where the display window reaches beyond the data window, a layered
// render grows into it, so that a blur is not cut at the data window's
// edge: the viewer renders with the same room, and its exact picture is
// the data window of what `render --layered` writes.
TEST_F(ViewTest, TheLayeredPictureHasTheRoomTheLayeredCommandGives) {
    const std::string exr = P("framed.exr");
    auto near = [](int x, int y) { return x < 14 && y >= 6 && y < 20; };  // at the left edge
    // A display window 8 and 4 pixels beyond the data window on each side.
    WriteFloats(exr, Imf::Header(Imath::Box2i({-8, -4}, {71, 35}), Imath::Box2i({0, 0}, {63, 31})),
                {"R", "G", "B", "A", "Z"}, [&](int x, int y, int c) {
        if (c == 4) return near(x, y) ? 2.f : 10.f;
        if (c == 3) return 1.f;
        return near(x, y) ? 1.f : float(((x / 2 + y / 2 + c) % 2) * 0.8 + 0.1);
    });
    Viewer v({exr});
    const json params = {10.0, 6.0, 1.0, 50.0};
    const auto r = v.Post("/api/render", {{"params", params}, {"format", "png"}, {"layered", true}});
    ASSERT_EQ(r->status, 200) << r->body;
    const LibraryImage shown = Picture(r->body, "layered.png");
    ASSERT_EQ(shown.ispec.width, 64);
    ASSERT_EQ(shown.ispec.height, 32);
    std::vector<std::string> argv = json::parse(v.Post("/api/command", {{"params", params}, {"layered", true}})->body)["argv"];
    argv.erase(argv.begin());
    argv[2] = P("rendered.exr");
    ASSERT_EQ(RunCommand(argv), 0);
    const LibraryImage grown = ReadWithLibrary(P("rendered.exr"));
    ASSERT_EQ(grown.ispec.width, 80) << "the render grew into the display window";
    ASSERT_EQ(grown.ispec.height, 40);
    // A display format holds the data window, as the plain pass writes it.
    argv[2] = P("rendered.png");
    ASSERT_EQ(RunCommand(argv), 0);
    const LibraryImage rendered = ReadWithLibrary(P("rendered.png"));
    ASSERT_EQ(rendered.ispec.width, 64);
    ASSERT_EQ(rendered.ispec.height, 32);
    EXPECT_LE(WorstDifference(shown, 0, 0, rendered, 0, 0, 64, 32), 1.0 / 255 + 1e-6);
    const LibraryImage o =
        Picture(v.Post("/api/overlay", {{"params", params}, {"layered", true}})->body, "layers.png");
    ASSERT_EQ(o.ispec.width, 64);
    EXPECT_GT(o.at(2, 12, 2), o.at(2, 12, 0)) << "the near layer: blue, where the data window has it";
    EXPECT_GT(o.at(50, 12, 1), o.at(50, 12, 0)) << "the in-focus layer: green";
}

// A sequence: its frames, a focus pull keyed at two frames, and the line
// that renders every frame with the pull, beside the input by default.
TEST_F(ViewTest, SequenceShowsAnyFrameAndItsKeyedLineRendersTheSame) {
    ASSERT_EQ(RunCommand({"demo", "--scene-only", P("seq.####.exr"), "--frames", "1-3", "--size", "48,32"}), 0);
    Viewer v({P("seq.####.exr")});
    const json s = json::parse(v.Client().Get("/api/session")->body);
    EXPECT_EQ(s["frames"], json({1, 2, 3}));
    EXPECT_TRUE(s["sequence"]);
    EXPECT_EQ(s["output"], P("seq-defocused.####.exr"));
    // Frame 2 has no key of its own, so its focal plane comes from the keys at 1 and 3. The viewer
    // and the command have to derive the same value for the pictures to match.
    const json params = {json{{1, 5.0}, {3, 9.0}}, 6.0, 1.0, 50.0};
    const json cmd = json::parse(v.Post("/api/command", {{"params", params}})->body);
    EXPECT_NE(cmd["line"].get<std::string>().find("--focal-plane=1:5,3:9"), std::string::npos) << cmd["line"];
    std::vector<std::string> argv = cmd["argv"];
    // A single # in the output becomes a four-digit frame number, as the names read back below
    // show.
    argv[3] = P("out.#.png");
    argv.erase(argv.begin());
    ASSERT_EQ(RunCommand(argv), 0) << cmd["line"];
    for (int frame : {1, 2, 3}) {
        const auto r = v.Post("/api/render", {{"frame", frame}, {"params", params}, {"format", "png"}});
        ASSERT_EQ(r->status, 200) << r->body;
        const LibraryImage shown = Picture(r->body, "shown.png");
        const LibraryImage rendered = ReadWithLibrary(P("out.000" + std::to_string(frame) + ".png"));
        ASSERT_EQ(shown.ispec.width, rendered.ispec.width);
        double worst = 0;
        for (int y = 0; y < shown.ispec.height; ++y)
            for (int x = 0; x < shown.ispec.width; ++x)
                for (int ch = 0; ch < 3; ++ch) worst = std::max(worst, double(std::abs(shown.at(x, y, ch) - rendered.at(x, y, ch))));
        EXPECT_LE(worst, 1.0 / 255 + 1e-6) << "frame " << frame;
    }
    EXPECT_EQ(v.Post("/api/render", {{"frame", 4}, {"params", params}})->status, 400);
}

TEST_F(ViewTest, ANewerRequestSupersedesOneStillWaiting) {
    // The delay keeps the first render busy for at least 600 ms. The others are sent about 200 and
    // 400 ms after it, so both arrive while it is still running.
    Viewer v({scene, "--render-delay", "600"});
    auto render = [&](double focal) {
        // `focal` is copied because the parameter is gone once the outer lambda returns. The
        // viewer is held by reference and outlives the requests, since each future is waited for
        // before the test ends.
        return std::async(std::launch::async, [&v, focal] {
            const auto r = v.Post("/api/render", {{"params", {focal, 6, 1, 50}}});
            return r ? r->status : -1;
        });
    };
    auto first = render(5);  // renders
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto second = render(6);  // waits behind it ...
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto third = render(7);  // ... and is superseded by this one
    EXPECT_EQ(first.get(), 200);
    EXPECT_EQ(second.get(), 204) << "superseded: no picture, and no error";
    EXPECT_EQ(third.get(), 200);
    const json status = json::parse(v.Client().Get("/api/status")->body);
    // The renders are those for focal planes 5 and 7; the request for 6 is counted as superseded
    // and never rendered.
    EXPECT_EQ(status["renders"], 2);
    EXPECT_EQ(status["superseded"], 1);
}

// A drag's last step and the slider's change that follows ask for the same
// settings: the one that waited behind the render takes its picture.
TEST_F(ViewTest, ARequestWaitingBehindTheSameRenderTakesItsPicture) {
    Viewer v({scene, "--render-delay", "400"});
    auto render = [&] {
        return std::async(std::launch::async, [&v] {
            const auto r = v.Post("/api/render", {{"params", {5, 6, 1, 50}}});
            return r ? r->status : -1;
        });
    };
    auto first = render();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Sent 150 ms into a delay of 400, so the first picture is not ready yet. The settings are
    // identical, which is why it gets 200 here where the previous test expects 204.
    auto second = render();
    EXPECT_EQ(first.get(), 200);
    EXPECT_EQ(second.get(), 200);
    const json status = json::parse(v.Client().Get("/api/status")->body);
    EXPECT_EQ(status["renders"], 1);
    EXPECT_EQ(status["reused"], 1);
}

TEST_F(ViewTest, TheButtonRunsTheCommandBesideTheInputWithProgress) {
    Viewer v({scene});
    const auto r = v.Post("/api/job", {{"params", kParams}, {"output", "/tmp/elsewhere.exr"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string expected = P("scene-defocused.exr");
    EXPECT_EQ(json::parse(r->body)["output"], expected) << "the server chooses the output, not the request";
    json job;
    // Polls for about 30 seconds at most, 600 times 50 ms. Any state other than "running" ends the
    // loop, so a failed job is reported at once by the check below together with its JSON.
    for (int i = 0; i < 600; ++i) {
        job = json::parse(v.Client().Get("/api/job")->body);
        if (job["state"] != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(job["state"], "done") << job.dump();
    EXPECT_EQ(job["done"], job["total"]);
    EXPECT_TRUE(fs::exists(expected));
    EXPECT_FALSE(fs::exists("/tmp/elsewhere.exr"));

    // With --output at start, that is where it goes.
    Viewer w({scene, "--output", P("chosen.exr")});
    ASSERT_EQ(w.Post("/api/job", {{"params", kParams}})->status, 200);
    for (int i = 0; i < 600 && json::parse(w.Client().Get("/api/job")->body)["state"] == "running"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(P("chosen.exr")));
}

// A Shift-click focuses as the command does: a thickness the user chose
// not is found so that the plane clicked on is sharp, the readout there
// says so, and the line carries it; started without --thickness the viewer
// shows the one the command would take. The line carries --view when the
// page chose a view, and the input as the viewer was given it.
TEST_F(ViewTest, FocusKeepsThePlaneSharpAndTheLineCarriesWhatWasChosen) {
    Viewer v({"scene.exr", "--focal-plane", "5.5", "--max-radius", "8"}, {}, dir.string());
    const json s = json::parse(v.Client().Get("/api/session")->body);
    EXPECT_EQ(s["given"], json({true, true, false, false}));
    EXPECT_GT(s["start"][2].get<double>(), 0) << s["start"];
    EXPECT_EQ(s["words"], json({"focal plane", "maximum radius", "thickness", "bias"}));
    const json zero = {5.5, 8.0, 0.0, 50.0};
    // At the ball in front: focused, and sharp there at once.
    const json focused = json::parse(v.Post("/api/click", {{"x", 48}, {"y", 26}, {"params", zero}, {"focus", true},
                                                           {"choose_thickness", true}})->body);
    const double thickness = focused["params"][2].get<double>();
    EXPECT_GT(thickness, 0) << focused.dump();
    const json there = json::parse(v.Post("/api/click", {{"x", 48}, {"y", 26}, {"params", focused["params"]}})->body);
    EXPECT_EQ(there["amount"], 0.0) << there.dump();
    // A thickness chosen (or asked to stay) is left as it is.
    const json kept = json::parse(v.Post("/api/click", {{"x", 48}, {"y", 26}, {"params", zero}, {"focus", true}})->body);
    EXPECT_EQ(kept["params"][2], 0.0);
    const json found = json::parse(v.Post("/api/thickness", {{"params", focused["params"]}})->body);
    EXPECT_EQ(found["thickness"], thickness);
    const json cmd = json::parse(v.Post("/api/command", {{"params", focused["params"]}})->body);
    const std::vector<std::string> argv = cmd["argv"];
    EXPECT_EQ(argv[2], "scene.exr");
    EXPECT_EQ(argv[3], "scene-defocused.exr");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--thickness=" + dcli::ThicknessText(thickness)), argv.end())
        << cmd["line"];

    const std::string stereo = P("stereo.exr");
    WriteStereo(stereo, 72, 40);
    Viewer w({stereo});
    auto line = [&](const json& body) { return json::parse(w.Post("/api/command", body)->body)["line"].get<std::string>(); };
    EXPECT_EQ(line({{"view", 1}, {"params", kParams}}).find("--view"), std::string::npos);
    EXPECT_NE(line({{"view", 1}, {"view_chosen", true}, {"params", kParams}}).find(" --view=right"), std::string::npos);
}

// The depth shown ramps in 1/depth: near depths apart, not all white
// before a far background.
TEST_F(ViewTest, TheDepthViewSeparatesTheNearDepths) {
    const std::string bands = P("bands.exr");
    WriteFile(bands, 48, 16, {"R", "G", "B", "Z"}, OIIO::TypeDesc::FLOAT,
              [](int x, int, int c) { return c < 3 ? 0.5f : x < 16 ? 2.f : x < 32 ? 3.f : 400.f; });
    Viewer v({bands});
    const LibraryImage depth = Picture(v.Client().Get("/api/depth?format=png")->body, "depth.png");
    EXPECT_NEAR(depth.at(8, 8, 0), 1.0, 1e-6);      // the nearest, white
    EXPECT_NEAR(depth.at(24, 8, 0), 0.664, 0.01);   // 3: a third of the way (a linear ramp had it at 0.997)
    EXPECT_NEAR(depth.at(40, 8, 0), 0.0, 1e-6);     // the farthest, black
}

// "Render" writes into --output-dir when given, and says where it writes.
TEST_F(ViewTest, RenderWritesIntoTheOutputFolder) {
    // The folder must exist before the viewer starts; the end of this test shows that a missing
    // one is refused.
    fs::create_directories(dir / "renders");
    Viewer v({scene, "--output-dir", P("renders")});
    EXPECT_EQ(json::parse(v.Client().Get("/api/session")->body)["output"], P("renders/scene-defocused.exr"));
    const auto r = v.Post("/api/job", {{"params", kParams}});
    ASSERT_EQ(r->status, 200) << r->body;
    for (int i = 0; i < 600 && json::parse(v.Client().Get("/api/job")->body)["state"] == "running"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(P("renders/scene-defocused.exr")));
    // RunCommand returns only when the command ends, so a viewer that accepted these arguments
    // would keep serving and hold up the test. The second line shows that the two output options
    // exclude each other.
    EXPECT_EQ(RunCommand({"view", scene, "--output-dir", P("nowhere")}), 2);
    EXPECT_EQ(RunCommand({"view", scene, "--output-dir", P("renders"), "--output", P("x.exr")}), 2);
}

// --open hands the browser a private page that forwards to the URL, so the
// token never shows in a command line other users could read.
TEST_F(ViewTest, OpenKeepsTheTokenOutOfTheBrowsersCommandLine) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    {
        std::ofstream script(bin / "xdg-open");
        // The mode last, and whole (renamed into place): the test reads all three once it is there.
        script << "#!/bin/sh\necho \"$@\" > '" << P("args") << "'\ncp \"$1\" '" << P("page.html") << "'\n"
               << "stat -c %a \"$1\" > '" << P("mode.part") << "' && mv '" << P("mode.part") << "' '" << P("mode")
               << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    Viewer v({scene, "--open"}, {"PATH=" + bin.string() + ":" + path});
    ASSERT_GT(v.port, 0);
    for (int i = 0; i < 200 && !fs::exists(P("mode")); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Slurp(P("args")).find(v.token), std::string::npos) << Slurp(P("args"));
    EXPECT_NE(Slurp(P("page.html")).find("http://127.0.0.1:" + std::to_string(v.port) + "/?token=" + v.token),
              std::string::npos);
    EXPECT_EQ(Slurp(P("mode")), "600\n");
    const fs::path page = Slurp(P("args")).substr(0, Slurp(P("args")).size() - 1);
    EXPECT_EQ(v.Stop(), 0);
    EXPECT_FALSE(fs::exists(page.parent_path())) << "the private page goes when the viewer stops";
}

TEST_F(ViewTest, RefusesToStartOnEveryAddressOrToWriteOverItsInput) {
    EXPECT_EQ(RunCommand({"view", scene, "--listen", "0.0.0.0"}), 2);
    EXPECT_EQ(RunCommand({"view", scene, "--listen", "::"}), 2);
    EXPECT_EQ(RunCommand({"view", scene, "--listen", "localhost; rm -rf /"}), 2);
    // The extra "." spells the input's path differently, so comparing the two paths as plain text
    // would not notice that they name the same file.
    EXPECT_EQ(RunCommand({"view", scene, "--output", (dir / "." / "scene.exr").string()}), 2);
}

}  // namespace
