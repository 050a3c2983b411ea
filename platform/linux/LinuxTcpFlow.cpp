#include "platform/linux/LinuxTcpFlow.h"

#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "platform/BufferPool.h"
#include "platform/ConnectionCore.h"

namespace tardigon::detail {

LinuxTcpFlow::LinuxTcpFlow(tcp::socket socket, FlowMetadata metadata, HostEndpoint remote,
                           std::shared_ptr<void> held)
    : strand_(socket.get_executor()), socket_(std::move(socket)), metadata_(std::move(metadata)),
      remote_(std::move(remote)), held_(std::move(held)) {}

template <class Work> void LinuxTcpFlow::enter(Work&& work) {
    // From the flow's own work (a completion whose caller asks again) it waits for the next
    // turn, so that nothing re-enters a handler of the flow half-way.
    if (strand_.running_in_this_thread())
        asio::post(strand_, std::forward<Work>(work));
    else
        asio::dispatch(strand_, std::forward<Work>(work));
}

template <class Completion, class... Args>
void LinuxTcpFlow::later(Completion completion, Args... args) {
    asio::post(strand_,
               [completion = std::move(completion), args...]() mutable { completion(args...); });
}

void LinuxTcpFlow::open(std::optional<HostEndpoint>, OpenCompletion completion) {
    // Outside the strand, as it touches nothing of the flow: a caller that reads or writes from
    // the completion then does so at once instead of at the next turn.
    asio::post(socket_.get_executor(), [completion = std::move(completion)] {
        if (completion)
            completion(std::nullopt);
    });
}

void LinuxTcpFlow::read(ReadCompletion completion) {
    enter([self = shared_from_this(), completion = std::move(completion)]() mutable {
        if (self->readClosed_ || !self->socket_.is_open())
            return self->later(
                std::move(completion), std::optional<Bytes>(),
                std::optional(PlatformError::appProxy(AppProxyErrorCode::notConnected)));
        self->readWhenReady(std::move(completion));
    });
}

void LinuxTcpFlow::write(Bytes data, WriteCompletion completion) {
    enter([self = shared_from_this(), data = std::move(data),
           completion = std::move(completion)]() mutable {
        if (self->writeClosed_ || !self->socket_.is_open()) {
            if (completion)
                self->later(std::move(completion), std::optional(PlatformError::appProxy(
                                                       AppProxyErrorCode::notConnected)));
            return;
        }
        self->writes_.emplace_back(std::move(data), std::move(completion));
        if (!self->writing_)
            self->writeNext();
    });
}

void LinuxTcpFlow::closeRead(std::optional<PlatformError> error) {
    enter([self = shared_from_this(), error] {
        self->readClosed_ = true;
        if (error)
            return self->abort();
        // With the sending side closed too, the socket closes next, which stops receiving.
        asio::error_code ignored;
        if (!self->writeClosed_)
            self->socket_.shutdown(tcp::socket::shutdown_receive, ignored);
        self->finishIfDone();
    });
}

void LinuxTcpFlow::closeWrite(std::optional<PlatformError> error) {
    enter([self = shared_from_this(), error] {
        self->writeClosed_ = true;
        if (error)
            return self->abort();
        if (!self->writing_)
            self->shutdownSending();
        self->finishIfDone();
    });
}

std::optional<SpliceEnd> LinuxTcpFlow::spliceEnd() {
    if (!socket_.is_open())
        return std::nullopt;
    return SpliceEnd{shared_from_this(), &socket_};
}

void LinuxTcpFlow::readWhenReady(ReadCompletion completion) {
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_executor(strand_, [self = shared_from_this(),
                                                     completion = std::move(completion)](
                                                        const asio::error_code& waited) mutable {
                           if (waited)
                               return completion(std::nullopt, platformError(waited));
                           asio::error_code error;
                           // Read whole, without asking first how much is queued: the bytes
                           // then move to a buffer their size.
                           Bytes buffer = BufferPool::take(readSize);
                           if (!self->socket_.non_blocking())
                               self->socket_.non_blocking(true, error);
                           std::size_t n = self->socket_.read_some(asio::buffer(buffer), error);
                           if (error)
                               BufferPool::give(std::move(buffer));
                           if (error == asio::error::would_block || error == asio::error::try_again)
                               return self->readWhenReady(std::move(completion));
                           if (error == asio::error::eof)
                               return completion(Bytes{}, std::nullopt);
                           if (error)
                               return completion(std::nullopt, platformError(error));
                           completion(BufferPool::fit(std::move(buffer), n), std::nullopt);
                       }));
}

void LinuxTcpFlow::writeNext() {
    if (writes_.empty()) {
        writing_ = false;
        if (writeClosed_)
            shutdownSending();
        finishIfDone();
        return;
    }
    writing_ = true;
    auto& front = writes_.front();
    asio::async_write(
        socket_, asio::buffer(front.first),
        asio::bind_executor(
            strand_, [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                std::vector<WriteCompletion> done{std::move(self->writes_.front().second)};
                BufferPool::give(std::move(self->writes_.front().first));
                self->writes_.pop_front();
                if (error) {
                    for (auto& pending : self->writes_)
                        done.push_back(std::move(pending.second));
                    self->writes_.clear();
                }
                // The flow is in order before anyone hears of it: a completion may write or
                // close again at once.
                self->writeNext();
                std::optional<PlatformError> failure;
                if (error)
                    failure = platformError(error);
                for (auto& completion : done)
                    if (completion)
                        completion(failure);
            }));
}

void LinuxTcpFlow::shutdownSending() {
    asio::error_code ignored;
    if (socket_.is_open())
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void LinuxTcpFlow::abort() {
    resetSocket(socket_);
    // The write in flight completes (cancelled) through its own handler, which owns the
    // front of the queue; only the ones behind it are failed here.
    std::size_t keep = writing_ ? 1 : 0;
    std::deque<std::pair<Bytes, WriteCompletion>> failed(writes_.begin() + keep, writes_.end());
    writes_.resize(keep);
    // Never inside the call that closed the flow.
    for (auto& pending : failed)
        if (pending.second)
            later(std::move(pending.second),
                  std::optional(PlatformError::appProxy(AppProxyErrorCode::notConnected)));
}

void LinuxTcpFlow::finishIfDone() {
    if (readClosed_ && writeClosed_ && !writing_) {
        asio::error_code ignored;
        socket_.close(ignored);
    }
}

} // namespace tardigon::detail
