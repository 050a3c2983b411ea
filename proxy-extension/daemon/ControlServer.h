#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "model/Coding.h"
#include "platform/ThreadPool.h"

namespace tardigon {

// The daemon's control socket: a Unix stream socket on which the application sends one JSON
// object per line and gets one per line back. Only root and the one user the daemon serves may
// talk to it (checked with SO_PEERCRED on every connection); anyone else is told so and dropped.
// It runs on the platform's Asio loop: every request goes to the handler as it arrives, and its
// answer is written when the handler replies, in whatever order replies come, matched by "id".
// Lines, clients and the output queued for a client are capped; a client that stops reading is
// dropped, and nothing the clients do blocks the daemon.
class ControlServer {
public:
    using ClientID = std::uint64_t;
    // Takes the answer object (the server puts the request's "id" first). Call once, from any
    // thread, at any time; after the client or the server is gone it does nothing.
    using Reply = std::function<void(Json answer)>;
    // Gets one parsed request; must not block, and replies when the answer is ready. Runs on the
    // server's strand, one request at a time. An exception is answered as the request's error.
    using Handler = std::function<void(ClientID client, const Json& request, Reply reply)>;

    ControlServer(std::string path, std::optional<uid_t> allowedUid, Handler handler,
                  ThreadPool& pool = ThreadPool::shared());
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Binds the socket and starts serving; the error says why not. A socket file with nobody
    // behind it is replaced; while another server answers on it (or holds its lock file,
    // PATH.lock, which the server removes when it stops) the start is refused and that server is
    // left alone.
    std::optional<std::string> start();
    // Closes the listener and every client and waits until the loop let go of them; replies
    // that come later are dropped. Never call it on a thread of the server's pool.
    void stop();

    // Queues one line for a client (an event it subscribed to); false when it is gone.
    bool push(ClientID client, const Json& message);

    // Locks the file at `path` (made when missing) and returns its descriptor once the file it
    // locked is still the one at the path; else -1 with errno (EWOULDBLOCK: another server holds
    // it; ESTALE: it kept being replaced). `locked` runs after each lock is taken, before that
    // check: where a test removes the file as a server stopping meanwhile does.
    static int takeLockFile(const std::string& path, const std::function<void()>& locked = {});

    static constexpr std::size_t maximumLineLength = 16u << 20;
    static constexpr std::size_t maximumClients = 64;
    // Output queued for a client that does not read; beyond it the client is dropped.
    static constexpr std::size_t maximumQueuedOutput = 16u << 20;

    struct Impl;

private:
    std::string alreadyServed() const;
    // Removes the lock file and lets go of its lock, when this server holds it.
    void releaseLock();

    std::string path_;
    std::optional<uid_t> allowedUid_;
    int lockFd_ = -1;
    bool bound_ = false;
    std::shared_ptr<Impl> impl_;
};

} // namespace tardigon
