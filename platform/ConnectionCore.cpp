#include "platform/ConnectionCore.h"

#include <atomic>
#include <sys/socket.h>

namespace tardigon {

namespace {
// The mark, plus one bit for "set": one atomic word, read for every new socket.
std::atomic<std::uint64_t> markWord{0};
constexpr std::uint64_t markIsSet = std::uint64_t(1) << 32;
} // namespace

void setOutgoingSocketMark(std::optional<std::uint32_t> mark) {
    markWord = mark ? (markIsSet | *mark) : 0;
}

std::optional<std::uint32_t> outgoingSocketMark() {
    std::uint64_t word = markWord;
    if (!(word & markIsSet))
        return std::nullopt;
    return static_cast<std::uint32_t>(word);
}

void applyOutgoingSocketMark(int nativeHandle, asio::error_code& error) {
    auto mark = outgoingSocketMark();
    if (!mark)
        return;
    unsigned int value = *mark;
    if (setsockopt(nativeHandle, SOL_SOCKET, SO_MARK, &value, sizeof value) != 0)
        error = asio::error_code(errno, asio::system_category());
}

PlatformError platformError(const asio::error_code& error) {
    if (error == asio::error::operation_aborted)
        return PlatformError::posix(ECANCELED);
    const auto& category = error.category();
    if (category == asio::system_category())
        return PlatformError::posix(error.value());
    if (category == asio::error::get_netdb_category() ||
        category == asio::error::get_addrinfo_category())
        return {std::string(nameResolutionErrorDomain), error.value(), error.message()};
    // Asio's own conditions (already open, not found...) have no errno of their own.
    return {std::string(posixErrorDomain), EIO, error.message()};
}

} // namespace tardigon
