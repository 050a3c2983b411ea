#include "platform/UdpConnection.h"

#include <deque>

#include "platform/ConnectionCore.h"

namespace tardigon {

class UdpConnection::Impl : public ConnectionCore<asio::ip::udp> {
public:
    using ConnectionCore::ConnectionCore;

    void receive(ReceiveCompletion completion) {
        run([self = self(), completion = std::move(completion)]() mutable {
            self->receives_.push_back(std::move(completion));
            self->pumpReceives();
        });
    }

    void send(Bytes datagram, SendCompletion completion) {
        run([self = self(), datagram = std::move(datagram),
             completion = std::move(completion)]() mutable {
            self->sends_.push_back({std::move(datagram), std::move(completion)});
            self->pumpSends();
        });
    }

private:
    struct PendingSend {
        Bytes datagram;
        SendCompletion completion;
    };

    // The largest UDP payload over IPv4 or IPv6 without jumbograms.
    static constexpr std::size_t maximumDatagram = 65535;

    std::shared_ptr<Impl> self() { return std::static_pointer_cast<Impl>(shared()); }

    void didBecomeReady() override {
        pumpReceives();
        pumpSends();
    }

    void didFinish(const PlatformError& error) override {
        auto receives = std::move(receives_);
        auto sends = std::move(sends_);
        receives_.clear();
        sends_.clear();
        reading_ = writing_ = false;
        for (auto& completion : receives)
            if (completion)
                completion(std::nullopt, false, error);
        for (auto& s : sends)
            if (s.completion)
                s.completion(error);
    }

    void pumpReceives() {
        if (isFinished())
            return didFinish(finishedError());
        if (reading_ || receives_.empty() || !isReady())
            return;
        buffer_.resize(maximumDatagram);
        reading_ = true;
        socket().async_receive(asio::buffer(buffer_),
                               [self = self()](const asio::error_code& error, std::size_t count) {
                                   self->didReceive(error, count);
                               });
    }

    void didReceive(const asio::error_code& error, std::size_t count) {
        if (isFinished())
            return;
        reading_ = false;
        auto completion = std::move(receives_.front());
        receives_.pop_front();
        if (error) {
            auto failure = platformError(error);
            if (completion)
                completion(std::nullopt, false, failure);
            return fail(failure);
        }
        if (completion)
            completion(Bytes(buffer_.begin(), buffer_.begin() + static_cast<long>(count)), true,
                       std::nullopt);
        pumpReceives();
    }

    void pumpSends() {
        if (isFinished())
            return didFinish(finishedError());
        if (writing_ || sends_.empty() || !isReady())
            return;
        writing_ = true;
        socket().async_send(
            asio::buffer(sends_.front().datagram),
            [self = self()](const asio::error_code& error, std::size_t) { self->didSend(error); });
    }

    void didSend(const asio::error_code& error) {
        if (isFinished())
            return;
        writing_ = false;
        auto done = std::move(sends_.front().completion);
        sends_.pop_front();
        if (error) {
            auto failure = platformError(error);
            if (done)
                done(failure);
            // Only this datagram was at fault; anything else means the path is gone.
            if (error != asio::error::message_size && error != asio::error::no_buffer_space &&
                error != asio::error::would_block)
                return fail(failure);
        } else if (done) {
            done(std::nullopt);
        }
        pumpSends();
    }

    // Touched only on the queue.
    std::deque<ReceiveCompletion> receives_;
    std::deque<PendingSend> sends_;
    Bytes buffer_;
    bool reading_ = false;
    bool writing_ = false;
};

UdpConnection::UdpConnection(NetworkEndpoint endpoint)
    : impl_(std::make_shared<Impl>(std::move(endpoint))) {}

UdpConnection::~UdpConnection() {
    impl_->abandon();
}

const NetworkEndpoint& UdpConnection::endpoint() const {
    return impl_->endpoint();
}
void UdpConnection::setStateHandler(StateHandler handler) {
    impl_->setStateHandler(std::move(handler));
}
void UdpConnection::start(const SerialQueue& queue) {
    impl_->start(queue);
}
void UdpConnection::receiveMessage(ReceiveCompletion completion) {
    impl_->receive(std::move(completion));
}
void UdpConnection::send(Bytes datagram, SendCompletion completion) {
    impl_->send(std::move(datagram), std::move(completion));
}
void UdpConnection::cancel() {
    impl_->cancel();
}
ConnectionState UdpConnection::state() const {
    return impl_->state();
}
std::optional<NetworkEndpoint> UdpConnection::remoteEndpoint() const {
    return impl_->remoteEndpoint();
}

} // namespace tardigon
