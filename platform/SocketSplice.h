#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <asio/ip/tcp.hpp>

#include "platform/PlatformError.h"
#include "platform/SerialQueue.h"

namespace tardigon {

// A connected TCP socket that bytes can be moved from or to inside the kernel, with what keeps
// it alive. Handed out by the object that owns the socket, for use on that object's thread.
struct SpliceEnd {
    std::shared_ptr<void> owner;
    asio::ip::tcp::socket* socket = nullptr;
};

// Moves the bytes of one direction of a relay from one socket to another inside the kernel
// (splice(2) through a pipe), for while nothing needs to see or hold back those bytes: no copy
// to user space and no buffer per read.
//
// A run waits until the source is readable, asks `mayMove` whether bytes may still go this way,
// then moves everything the source has, reporting each delivered amount to `moved`, and waits
// again. It ends (its completion called once) when `mayMove` says no, the source ended, a
// socket failed, or no pipe could be had. A run only ends with its pipe empty: every byte
// taken from the source has reached the destination, so the caller can go on with plain reads
// and writes and lose, repeat or reorder nothing. An idle run holds no pipe; pipes are kept per
// thread for the next run.
//
// Everything runs on the queue given to make(), whose thread must own both sockets' contexts.
class SocketSplice : public std::enable_shared_from_this<SocketSplice> {
public:
    enum class End {
        yielded,     // `mayMove` said no
        sourceEnded, // the source finished sending (its end of stream has not been passed on)
        failed,      // a socket failed; the error says how
        unavailable, // no pipe (descriptors short) or the sockets cannot be spliced: nothing moved
    };
    using MayMove = std::function<bool()>;
    using Moved = std::function<void(std::size_t bytes)>;
    using Completion = std::function<void(End end, std::optional<PlatformError> error)>;

    // The pipe is asked for this size; most bytes moved per call.
    static constexpr std::size_t pipeSize = 1 << 20;
    static constexpr std::size_t pipesKeptPerThread = 8;

    // None when either end is missing or closed, or its socket is not on the queue's context.
    static std::shared_ptr<SocketSplice> make(SpliceEnd from, SpliceEnd to,
                                              const SerialQueue& queue);
    ~SocketSplice();
    SocketSplice(const SocketSplice&) = delete;
    SocketSplice& operator=(const SocketSplice&) = delete;

    // Starts a run; one at a time. The completion never runs inside this call.
    void run(MayMove mayMove, Moved moved, Completion completion);
    bool isRunning() const { return running_; }

    // Descriptors of pipes kept on the calling thread, for tests.
    static std::size_t keptPipes();

    struct Private {};
    SocketSplice(Private, SpliceEnd from, SpliceEnd to, SerialQueue::Executor executor);

private:
    struct Pipe {
        int read = -1;
        int write = -1;
    };
    void waitForSource();
    void sourceReadable(const asio::error_code& error);
    // Drains the pipe into the destination; false while the destination has no room (a wait
    // for it is then pending) or after the run ended.
    bool drain();
    void pull();
    void finish(End end, std::optional<PlatformError> error = std::nullopt);
    void reportMoved();

    static std::optional<Pipe> takePipe();
    static void givePipe(Pipe pipe, bool empty);

    SpliceEnd from_, to_;
    SerialQueue::Executor executor_;
    std::optional<Pipe> pipe_;
    std::size_t inPipe_ = 0;
    std::size_t unreported_ = 0;
    bool running_ = false;
    MayMove mayMove_;
    Moved moved_;
    Completion completion_;
};

} // namespace tardigon
