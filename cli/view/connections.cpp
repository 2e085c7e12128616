#include "cli/view/connections.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace dcli {
namespace {

using Clock = std::chrono::steady_clock;

int MillisUntil(Clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return ms <= 0 ? 0 : int(std::min<int64_t>(ms, int64_t(1) << 30));
}

// Whether `fd` becomes ready for `events` within the time.
bool WaitFor(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int n;
    do n = ::poll(&p, 1, timeout_ms);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

std::string AddressOf(int fd, bool peer, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    port = 0;
    if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0 ||
        getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "";
    port = std::atoi(serv);
    return host;
}

// One request read from a socket and its answer written: every read ends
// at the request's deadline, so a head sent a byte at a time is cut off.
// A NUL byte in the head ends the reading there too (the library would cut
// a header's value at it and read "Host: 127.0.0.1:1234\0..." as the
// viewer's own address), and the request is answered as malformed.
class RequestStream final : public httplib::Stream {
public:
    RequestStream(int fd, Clock::time_point deadline, std::chrono::milliseconds write)
        : fd_(fd), deadline_(deadline), write_(write) {}

    bool timed_out() const { return timed_out_; }
    bool nul_in_head() const { return nul_; }

    bool is_readable() const override { return begin_ < end_ || WaitFor(fd_, POLLIN, MillisUntil(deadline_)); }
    bool is_writable() const override { return WaitFor(fd_, POLLOUT, int(write_.count())); }

    ssize_t read(char* ptr, size_t size) override {
        if (begin_ == end_) {
            if (!WaitFor(fd_, POLLIN, MillisUntil(deadline_))) {
                timed_out_ = true;
                return -1;
            }
            ssize_t n;
            do n = ::recv(fd_, buf_, sizeof buf_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            begin_ = 0, end_ = size_t(n);
        }
        size_t n = std::min(size, end_ - begin_);
        if (in_head_) n = HeadBytes(n);
        if (n == 0) return -1;
        std::memcpy(ptr, buf_ + begin_, n);
        begin_ += n;
        return ssize_t(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = AddressOf(fd_, true, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { ip = AddressOf(fd_, false, port); }
    socket_t socket() const override { return fd_; }

private:
    // How many of the next `n` bytes belong to the head up to a NUL byte;
    // the blank line that ends the head ends the count.
    size_t HeadBytes(size_t n) {
        static constexpr char kEnd[] = "\r\n\r\n";
        for (size_t i = 0; i < n; ++i) {
            const char c = buf_[begin_ + i];
            if (c == '\0') {
                nul_ = true;
                return i;
            }
            matched_ = c == kEnd[matched_] ? matched_ + 1 : c == '\r' ? 1 : 0;
            if (matched_ == 4) {
                in_head_ = false;
                return i + 1;
            }
        }
        return n;
    }

    int fd_;
    Clock::time_point deadline_;
    std::chrono::milliseconds write_;
    char buf_[4096];
    size_t begin_ = 0, end_ = 0;
    bool in_head_ = true, timed_out_ = false, nul_ = false;
    int matched_ = 0;
};

// The library's task queue, made to run each accepted socket's task at
// once on the listening thread: that task is our admission, which returns
// as soon as the connection has a thread or has been refused.
class AdmittingQueue final : public httplib::TaskQueue {
public:
    explicit AdmittingQueue(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { on_shutdown_(); }

private:
    std::function<void()> on_shutdown_;
};

constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 47\r\n"
    "Connection: close\r\n\r\n{\"error\":\"the viewer has too many connections\"}";

}  // namespace

struct GuardedServer::Connection {
    int fd = -1;
    std::string client;
    Clock::time_point since;  // when it began waiting for its next request
    bool handling = false;    // its head has arrived: it is being answered
    bool evicted = false;
    std::thread worker;
};

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
    new_task_queue = [this] { return new AdmittingQueue([this] { CloseAll(); }); };
    set_keep_alive_max_count(100);
}

GuardedServer::~GuardedServer() { CloseAll(); }

void GuardedServer::LongBacklog() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

GuardedServer::Counts GuardedServer::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Counts c = counts_;
    c.open = open_.size();
    return c;
}

bool GuardedServer::MakeRoomLocked(const std::string& client) {
    for (;;) {
        size_t live = 0, from_client = 0;
        for (const auto& o : open_)
            if (!o->evicted) ++live, from_client += o->client == client;
        const bool client_full = from_client >= limits_.per_client;
        if (!client_full && live < limits_.total) return true;
        Connection* victim = nullptr;
        for (const auto& o : open_)
            if (!o->handling && !o->evicted && (!client_full || o->client == client) &&
                (!victim || o->since < victim->since))
                victim = o.get();
        if (!victim) return false;
        victim->evicted = true;
        // Told why, as a refused one is (a request may be on its way): its
        // thread is not writing, it has no whole request to answer.
        (void)::send(victim->fd, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(victim->fd, SHUT_RDWR);  // its thread wakes and ends it
        ++counts_.evicted;
    }
}

void GuardedServer::ReapLocked() {
    for (auto& c : done_)
        if (c->worker.joinable()) c->worker.join();
    done_.clear();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    int port = 0;
    const std::string client = AddressOf(sock, true, port);
    std::lock_guard<std::mutex> lock(mutex_);
    ReapLocked();
    if (closing_ || !MakeRoomLocked(client)) {
        ++counts_.refused;
        (void)::send(sock, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return false;
    }
    auto c = std::make_shared<Connection>();
    c->fd = sock;
    c->client = client;
    c->since = Clock::now();
    open_.push_back(c);
    // Started under the lock: the thread's last step takes it, so it ends
    // only once `worker` holds it.
    c->worker = std::thread([this, c] { Serve(c); });
    return true;
}

void GuardedServer::Serve(const std::shared_ptr<Connection>& c) {
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!WaitFor(c->fd, POLLIN, int(limits_.idle.count()))) break;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (closing_ || c->evicted) break;
        }
        RequestStream stream(c->fd, Clock::now() + limits_.request, limits_.write);
        bool closed = false;
        const bool ok = process_request(stream, left == 1, closed, [&](httplib::Request&) {
            std::lock_guard<std::mutex> lock(mutex_);
            c->handling = true;
        });
        std::lock_guard<std::mutex> lock(mutex_);
        c->handling = false;
        c->since = Clock::now();
        if (stream.timed_out()) ++counts_.timed_out;
        if (!ok || closed || closing_ || stream.nul_in_head()) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ::shutdown(c->fd, SHUT_RDWR);
    ::close(c->fd);  // under the lock: no eviction reaches a number the system gave out again
    open_.remove(c);
    done_.push_back(c);
    closed_.notify_all();
}

void GuardedServer::CloseAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    for (const auto& o : open_) ::shutdown(o->fd, SHUT_RDWR);
    closed_.wait(lock, [&] { return open_.empty(); });
    ReapLocked();
}

}  // namespace dcli
