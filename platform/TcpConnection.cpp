#include "platform/TcpConnection.h"

#include <algorithm>
#include <deque>

#include <asio/write.hpp>

#include "platform/BufferPool.h"
#include "platform/ConnectionCore.h"

namespace tardigon {

class TcpConnection::Impl : public ConnectionCore<asio::ip::tcp> {
public:
    explicit Impl(NetworkEndpoint endpoint) : ConnectionCore(std::move(endpoint)) {
        runCallsInline();
    }

    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
        maximum = std::max<std::size_t>(maximum, 1);
        minimum = std::clamp<std::size_t>(minimum, 1, maximum);
        run([self = self(), minimum, maximum, completion = std::move(completion)]() mutable {
            self->receives_.push_back({minimum, maximum, std::move(completion)});
            self->pumpReceives();
        });
    }

    void send(Bytes content, bool isFinal, SendCompletion completion) {
        run([self = self(), content = std::move(content), isFinal,
             completion = std::move(completion)]() mutable {
            self->sends_.push_back({std::move(content), isFinal, std::move(completion)});
            self->pumpSends();
        });
    }

    std::optional<SpliceEnd> spliceEnd() {
        if (!isReady() || isFinished())
            return std::nullopt;
        return SpliceEnd{shared(), &socket()};
    }

private:
    struct PendingReceive {
        std::size_t minimum, maximum;
        ReceiveCompletion completion;
    };
    struct PendingSend {
        Bytes content;
        bool isFinal;
        SendCompletion completion;
    };

    std::shared_ptr<Impl> self() { return std::static_pointer_cast<Impl>(shared()); }

    // Nagle's algorithm would hold back the small paced slices of a shaped relay.
    void configure(asio::ip::tcp::socket& socket, asio::error_code& error) override {
        socket.set_option(asio::ip::tcp::no_delay(true), error);
    }

    void didBecomeReady() override {
        pumpReceives();
        pumpSends();
    }

    void didFinish(const PlatformError& error) override {
        // The read or write in flight completes later as aborted and finds these gone.
        auto receives = std::move(receives_);
        auto sends = std::move(sends_);
        receives_.clear();
        sends_.clear();
        reading_ = writing_ = false;
        for (auto& r : receives)
            if (r.completion)
                deliver([completion = std::move(r.completion), error] {
                    completion(std::nullopt, false, error);
                });
        for (auto& s : sends)
            if (s.completion)
                deliver([completion = std::move(s.completion), error] { completion(error); });
    }

    void pumpReceives() {
        if (isFinished())
            return didFinish(finishedError());
        while (!reading_ && !receives_.empty()) {
            if (peerFinished_) {
                auto r = std::move(receives_.front());
                receives_.pop_front();
                if (r.completion)
                    deliver([completion = std::move(r.completion)] {
                        completion(std::nullopt, true, std::nullopt);
                    });
                continue;
            }
            if (!isReady())
                return;
            auto& r = receives_.front();
            reading_ = true;
            if (collected_ == 0) {
                // An idle connection holds no buffer: wait until bytes are there, then take them.
                socket().async_wait(asio::ip::tcp::socket::wait_read,
                                    [self = self()](const asio::error_code& error) {
                                        self->didBecomeReadable(error);
                                    });
                return;
            }
            if (buffer_.size() < r.maximum)
                buffer_.resize(r.maximum);
            socket().async_read_some(
                asio::buffer(buffer_.data() + collected_, r.maximum - collected_),
                [self = self()](const asio::error_code& error, std::size_t count) {
                    self->didRead(error, count);
                });
        }
    }

    void didBecomeReadable(const asio::error_code& waited) {
        if (isFinished())
            return;
        if (waited)
            return didRead(waited, 0);
        auto& r = receives_.front();
        asio::error_code error;
        // What is queued in the kernel, in one read, without asking first how much it is: the
        // bytes move to a buffer their size when they are handed on.
        buffer_ = BufferPool::take(std::min(r.maximum, BufferPool::largestKept));
        if (!socket().non_blocking())
            socket().non_blocking(true, error);
        std::size_t count = socket().read_some(asio::buffer(buffer_), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            BufferPool::give(std::move(buffer_));
            buffer_ = Bytes();
            reading_ = false;
            return pumpReceives();
        }
        didRead(error, count);
    }

    void didRead(const asio::error_code& error, std::size_t count) {
        if (isFinished())
            return;
        reading_ = false;
        collected_ += count;
        auto& r = receives_.front();
        bool atEnd = error == asio::error::eof;
        if (!error && collected_ < r.minimum)
            return pumpReceives();
        std::optional<Bytes> content;
        if (collected_ > 0) {
            // The buffer goes with the bytes; the next read makes its own when bytes are there.
            content.emplace(BufferPool::fit(std::move(buffer_), collected_));
        } else {
            BufferPool::give(std::move(buffer_));
        }
        buffer_ = Bytes();
        collected_ = 0;
        auto completion = std::move(r.completion);
        receives_.pop_front();
        if (atEnd)
            peerFinished_ = true;
        if (error && !atEnd) {
            auto failure = platformError(error);
            if (completion)
                completion(std::move(content), false, failure);
            return fail(failure);
        }
        if (completion)
            completion(std::move(content), atEnd, std::nullopt);
        pumpReceives();
    }

    void pumpSends() {
        if (isFinished())
            return didFinish(finishedError());
        while (!writing_ && !sends_.empty() && isReady()) {
            auto& s = sends_.front();
            if (sentFinal_) {
                auto done = std::move(s.completion);
                sends_.pop_front();
                if (done)
                    deliver([done = std::move(done)] { done(PlatformError::posix(EPIPE)); });
                continue;
            }
            if (s.content.empty()) {
                finishSend();
                continue;
            }
            writing_ = true;
            asio::async_write(socket(), asio::buffer(s.content),
                              [self = self()](const asio::error_code& error, std::size_t) {
                                  self->didWrite(error);
                              });
        }
    }

    void didWrite(const asio::error_code& error) {
        if (isFinished())
            return;
        writing_ = false;
        if (error) {
            auto failure = platformError(error);
            auto done = std::move(sends_.front().completion);
            sends_.pop_front();
            if (done)
                done(failure);
            return fail(failure);
        }
        finishSend();
        pumpSends();
    }

    // The front send has gone out: close the direction if it was the last, then report.
    void finishSend() {
        auto s = std::move(sends_.front());
        sends_.pop_front();
        BufferPool::give(std::move(s.content));
        if (s.isFinal) {
            sentFinal_ = true;
            asio::error_code error;
            socket().shutdown(asio::ip::tcp::socket::shutdown_send, error);
            if (error) {
                if (s.completion)
                    deliver([completion = std::move(s.completion), failure = platformError(error)] {
                        completion(failure);
                    });
                return fail(platformError(error));
            }
        }
        if (s.completion)
            deliver([completion = std::move(s.completion)] { completion(std::nullopt); });
    }

    // Touched only on the queue.
    std::deque<PendingReceive> receives_;
    std::deque<PendingSend> sends_;
    Bytes buffer_;
    std::size_t collected_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool peerFinished_ = false;
    bool sentFinal_ = false;
};

TcpConnection::TcpConnection(NetworkEndpoint endpoint)
    : impl_(std::make_shared<Impl>(std::move(endpoint))) {}

TcpConnection::~TcpConnection() {
    impl_->abandon();
}

const NetworkEndpoint& TcpConnection::endpoint() const {
    return impl_->endpoint();
}
void TcpConnection::setStateHandler(StateHandler handler) {
    impl_->setStateHandler(std::move(handler));
}
void TcpConnection::start(const SerialQueue& queue) {
    impl_->start(queue);
}
void TcpConnection::receive(std::size_t minimumLength, std::size_t maximumLength,
                            ReceiveCompletion completion) {
    impl_->receive(minimumLength, maximumLength, std::move(completion));
}
void TcpConnection::send(Bytes content, SendCompletion completion) {
    impl_->send(std::move(content), false, std::move(completion));
}
void TcpConnection::sendFinal(Bytes content, SendCompletion completion) {
    impl_->send(std::move(content), true, std::move(completion));
}
void TcpConnection::cancel() {
    impl_->cancel();
}
std::optional<SpliceEnd> TcpConnection::spliceEnd() {
    return impl_->spliceEnd();
}
ConnectionState TcpConnection::state() const {
    return impl_->state();
}
std::optional<NetworkEndpoint> TcpConnection::remoteEndpoint() const {
    return impl_->remoteEndpoint();
}

} // namespace tardigon
