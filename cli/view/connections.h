// The viewer's connections, guarded: a cap on how many are open (from one
// client and in all) and a bound on the time a request may take to arrive,
// so that clients which send slowly, or connect and send nothing, cannot
// hold the server while the page waits.
//
// The library hands every accepted socket to a task queue; ours admits it
// on the listening thread and serves each admitted connection on a thread
// of its own, so a slow one never keeps a good one waiting for a thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace dcli {

struct ConnectionLimits {
    size_t total = 64;       // open connections in all
    size_t per_client = 48;  // from one address
    // A request's head and body must have arrived this long after its first
    // byte; a kept-alive connection waits this long for its next request.
    std::chrono::milliseconds request{5000}, idle{5000};
    std::chrono::milliseconds write{30000};
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits = {});
    ~GuardedServer() override;

    // Once bound: a queue of connections waiting to be accepted as long as
    // the system allows (the library's is 5: a burst of connections would
    // leave a good one waiting a second for the system to try again).
    void LongBacklog();

    struct Counts {
        size_t open = 0, refused = 0, evicted = 0, timed_out = 0;
    };
    Counts counts() const;

private:
    struct Connection;
    // On the listening thread: admits the socket (when the cap is reached,
    // the connection that has waited longest without a whole request makes
    // room; with none, the new one is refused) and starts its thread.
    bool process_and_close_socket(socket_t sock) override;
    void Serve(const std::shared_ptr<Connection>& c);
    bool MakeRoomLocked(const std::string& client);
    void ReapLocked();
    void CloseAll();  // when the server stops: every connection ended, every thread joined

    ConnectionLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable closed_;  // a connection ended
    std::list<std::shared_ptr<Connection>> open_;  // oldest first
    std::list<std::shared_ptr<Connection>> done_;  // their threads to join
    std::map<std::string, size_t> per_client_;
    Counts counts_;
    bool closing_ = false;
};

}  // namespace dcli
