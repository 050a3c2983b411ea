#include "platform/linux/TcpPassthrough.h"
#include "platform/CloseOnExec.h"

#include <asio/bind_executor.hpp>
#include <asio/write.hpp>

namespace tardigon::detail {

TcpPassthrough::TcpPassthrough(tcp::socket app, tcp::endpoint destination,
                               std::shared_ptr<void> held)
    : strand_(app.get_executor()), app_(std::move(app)), remote_(strand_),
      destination_(destination), held_(std::move(held)) {}

void TcpPassthrough::start() {
    asio::error_code error;
    remote_.open(destination_.protocol(), error);
    if (error)
        return resetSocket(app_);
    setCloseOnExec(remote_.native_handle());
    markSocket(remote_.native_handle());
    remote_.async_connect(
        destination_,
        asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& error) {
            if (error)
                return self->fail();
            self->pump(self->app_, self->remote_, self->upload_);
            self->pump(self->remote_, self->app_, self->download_);
        }));
}

void TcpPassthrough::pump(tcp::socket& from, tcp::socket& to, Direction& direction) {
    from.async_read_some(
        asio::buffer(direction.buffer),
        asio::bind_executor(strand_, [self = shared_from_this(), &from, &to,
                                      &direction](const asio::error_code& error, std::size_t n) {
            if (error == asio::error::eof) {
                asio::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
                direction.done = true;
                if (self->upload_.done && self->download_.done)
                    self->closeBoth();
                return;
            }
            if (error)
                return self->fail();
            asio::async_write(
                to, asio::buffer(direction.buffer.data(), n),
                asio::bind_executor(self->strand_, [self, &from, &to, &direction](
                                                       const asio::error_code& error, std::size_t) {
                    if (error)
                        return self->fail();
                    self->pump(from, to, direction);
                }));
        }));
}

void TcpPassthrough::fail() {
    resetSocket(app_);
    resetSocket(remote_);
}

void TcpPassthrough::closeBoth() {
    asio::error_code ignored;
    app_.close(ignored);
    remote_.close(ignored);
}

} // namespace tardigon::detail
