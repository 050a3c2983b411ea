#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/linux/InterceptionSupport.h"

namespace tardigon::detail {

// A connection the provider declined goes out as it came: one marked socket to the original
// destination and a copy in each direction, with half-closes passed on and failures as resets.
class TcpPassthrough : public std::enable_shared_from_this<TcpPassthrough> {
public:
    TcpPassthrough(tcp::socket app, tcp::endpoint destination,
                   std::shared_ptr<void> held = nullptr);

    void start();

private:
    struct Direction {
        std::array<std::uint8_t, readSize> buffer{};
        bool done = false;
    };

    void pump(tcp::socket& from, tcp::socket& to, Direction& direction);
    void fail();
    void closeBoth();

    Strand strand_;
    tcp::socket app_;
    tcp::socket remote_;
    tcp::endpoint destination_;
    Direction upload_, download_;
    std::shared_ptr<void> held_; // counts the connection on its thread of the pool
};

} // namespace tardigon::detail
