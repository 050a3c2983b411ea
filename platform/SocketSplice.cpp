#include "platform/SocketSplice.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "platform/ConnectionCore.h"

namespace tardigon {

namespace {

// Bytes one wake-up moves before the run lets other work of the thread go first.
constexpr std::size_t movedPerTurn = 4 * SocketSplice::pipeSize;

struct PipeStock {
    std::vector<std::pair<int, int>> pipes;
    ~PipeStock() {
        for (auto [read, write] : pipes) {
            ::close(read);
            ::close(write);
        }
    }
};
thread_local PipeStock stock;

bool onContext(asio::ip::tcp::socket& socket, const SerialQueue::Executor& executor) {
    auto& context = asio::query(socket.get_executor(), asio::execution::context);
    return &context == &static_cast<asio::execution_context&>(executor.context());
}

PlatformError errnoError(int code) {
    return PlatformError::posix(code);
}

} // namespace

std::shared_ptr<SocketSplice> SocketSplice::make(SpliceEnd from, SpliceEnd to,
                                                 const SerialQueue& queue) {
    if (!from.socket || !to.socket || !from.socket->is_open() || !to.socket->is_open())
        return nullptr;
    auto executor = queue.executor();
    if (!onContext(*from.socket, executor) || !onContext(*to.socket, executor))
        return nullptr;
    // splice(2) on a socket waits unless the socket itself is non-blocking. Asio knows when it
    // made the socket so already, for its own waits or at its user's request; a flow starts
    // several runs, and each ioctl is a system call.
    asio::error_code error;
    for (auto* socket : {from.socket, to.socket})
        if (!error && !socket->non_blocking() && !socket->native_non_blocking())
            socket->native_non_blocking(true, error);
    if (error)
        return nullptr;
    return std::make_shared<SocketSplice>(Private{}, std::move(from), std::move(to), executor);
}

SocketSplice::SocketSplice(Private, SpliceEnd from, SpliceEnd to, SerialQueue::Executor executor)
    : from_(std::move(from)), to_(std::move(to)), executor_(std::move(executor)) {}

SocketSplice::~SocketSplice() {
    if (pipe_)
        givePipe(*pipe_, inPipe_ == 0);
}

std::size_t SocketSplice::keptPipes() {
    return stock.pipes.size();
}

std::optional<SocketSplice::Pipe> SocketSplice::takePipe() {
    if (!stock.pipes.empty()) {
        auto [read, write] = stock.pipes.back();
        stock.pipes.pop_back();
        return Pipe{read, write};
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::nullopt;
    // A larger pipe moves more per call; the default size still works.
    ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(pipeSize));
    return Pipe{fds[0], fds[1]};
}

void SocketSplice::givePipe(Pipe pipe, bool empty) {
    // A pipe that still holds bytes (a run that failed mid-way) is of no use to anyone.
    if (empty && stock.pipes.size() < pipesKeptPerThread) {
        stock.pipes.emplace_back(pipe.read, pipe.write);
        return;
    }
    ::close(pipe.read);
    ::close(pipe.write);
}

void SocketSplice::run(MayMove mayMove, Moved moved, Completion completion) {
    running_ = true;
    mayMove_ = std::move(mayMove);
    moved_ = std::move(moved);
    completion_ = std::move(completion);
    waitForSource();
}

void SocketSplice::waitForSource() {
    // Idle, the run holds no pipe.
    if (pipe_) {
        givePipe(*pipe_, inPipe_ == 0);
        pipe_.reset();
    }
    from_.socket->async_wait(
        asio::ip::tcp::socket::wait_read,
        asio::bind_executor(executor_, [self = shared_from_this()](const asio::error_code& error) {
            self->sourceReadable(error);
        }));
}

void SocketSplice::sourceReadable(const asio::error_code& error) {
    if (!running_)
        return;
    if (error)
        return finish(End::failed, platformError(error));
    if (!mayMove_())
        return finish(End::yielded);
    if (!pipe_)
        pipe_ = takePipe();
    if (!pipe_)
        return finish(End::unavailable);
    pull();
}

void SocketSplice::pull() {
    std::size_t budget = movedPerTurn;
    for (;;) {
        if (inPipe_ > 0 && !drain())
            return;
        if (budget == 0) {
            // Other flows of the thread go first; the run asks again before going on.
            reportMoved();
            asio::post(executor_, [self = shared_from_this()] { self->sourceReadable({}); });
            return;
        }
        ssize_t n = ::splice(from_.socket->native_handle(), nullptr, pipe_->write, nullptr,
                             pipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            inPipe_ += static_cast<std::size_t>(n);
            budget -= std::min(budget, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return finish(End::sourceEnded);
        const int code = errno;
        if (code == EINTR)
            continue;
        if (code == EAGAIN) {
            reportMoved();
            return waitForSource();
        }
        // Sockets that cannot be spliced say so before any byte was taken.
        if (code == EINVAL && budget == movedPerTurn)
            return finish(End::unavailable);
        return finish(End::failed, errnoError(code));
    }
}

bool SocketSplice::drain() {
    while (inPipe_ > 0) {
        ssize_t n = ::splice(pipe_->read, nullptr, to_.socket->native_handle(), nullptr, inPipe_,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            inPipe_ -= static_cast<std::size_t>(n);
            unreported_ += static_cast<std::size_t>(n);
            continue;
        }
        const int code = n == 0 ? EIO : errno;
        if (code == EINTR)
            continue;
        if (code == EAGAIN) {
            reportMoved();
            to_.socket->async_wait(
                asio::ip::tcp::socket::wait_write,
                asio::bind_executor(executor_,
                                    [self = shared_from_this()](const asio::error_code& error) {
                                        if (!self->running_)
                                            return;
                                        if (error)
                                            return self->finish(End::failed, platformError(error));
                                        self->pull();
                                    }));
            return false;
        }
        finish(End::failed, errnoError(code));
        return false;
    }
    return true;
}

void SocketSplice::reportMoved() {
    if (unreported_ == 0)
        return;
    auto bytes = std::exchange(unreported_, 0);
    moved_(bytes);
}

void SocketSplice::finish(End end, std::optional<PlatformError> error) {
    running_ = false;
    reportMoved();
    if (pipe_) {
        givePipe(*pipe_, inPipe_ == 0);
        pipe_.reset();
        inPipe_ = 0;
    }
    mayMove_ = nullptr;
    moved_ = nullptr;
    auto completion = std::exchange(completion_, nullptr);
    completion(end, std::move(error));
}

} // namespace tardigon
