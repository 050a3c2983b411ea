#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include "model/Coding.h"

namespace tardigon {

// The daemon's control socket: a Unix stream socket on which the application sends one JSON
// object per line and gets one per line back. Only root and the one user the daemon serves may
// talk to it (checked with SO_PEERCRED on every connection); anyone else is told so and dropped.
// One thread polls the listener and every client; answers and pushed events are queued and
// written by that thread, so a slow reader never blocks the daemon.
class ControlServer {
public:
    using ClientID = std::uint64_t;
    // Answers one request object (already parsed); the answer's "id" is filled in by the server.
    using Handler = std::function<Json(ClientID client, const Json& request)>;

    ControlServer(std::string path, std::optional<uid_t> allowedUid, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds the socket and starts serving; the error says why not. A socket file with nobody
    // behind it is replaced; while another server answers on it (or holds its lock file,
    // PATH.lock) the start is refused and that server is left alone.
    std::optional<std::string> start();
    void stop();

    // Queues one line for a client (an event it subscribed to); false when it is gone.
    bool push(ClientID client, const Json& message);

    static constexpr std::size_t maximumLineLength = 64u << 20;

private:
    struct Client {
        int fd = -1;
        std::string input;
        std::string output;
    };

    void run();
    void accept();
    void readFrom(ClientID id, Client& client);
    void answer(ClientID id, Client& client, std::string_view line);
    void wake();
    std::string alreadyServed() const;

    std::string path_;
    std::optional<uid_t> allowedUid_;
    Handler handler_;
    int listener_ = -1;
    int wakeFd_ = -1;
    int lockFd_ = -1;
    bool bound_ = false;
    bool stopping_ = false;
    std::thread thread_;

    std::mutex mutex_; // guards clients_, nextID_ and stopping_
    std::unordered_map<ClientID, Client> clients_;
    ClientID nextID_ = 1;
};

} // namespace tardigon
