#include "platform/linux/InterceptionSupport.h"

#include <string>

#include "platform/linux/Interception.h"

namespace tardigon::detail {

Logger& hostLog() {
    static Logger logger("com.orvendal.Tardigon.ProxyExtension", "interception");
    return logger;
}

void markSocket(int fd) {
    std::uint32_t mark = Interception::ownSocketMark;
    setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
}

sockaddr_storage storageOf(const asio::ip::address& address, std::uint16_t port) {
    sockaddr_storage storage{};
    if (address.is_v4()) {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        auto bytes = address.to_v4().to_bytes();
        std::memcpy(&a.sin_addr, bytes.data(), 4);
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        auto bytes = address.to_v6().to_bytes();
        std::memcpy(&a.sin6_addr, bytes.data(), 16);
    }
    return storage;
}

HostEndpoint hostEndpointOf(const asio::ip::address& address, std::uint16_t port) {
    auto plain = address;
    if (plain.is_v6() && plain.to_v6().is_v4_mapped())
        plain = asio::ip::make_address_v4(asio::ip::v4_mapped, plain.to_v6());
    return HostEndpoint{plain.to_string(), std::to_string(port)};
}

FlowMetadata metadataOf(const std::optional<ProcessIdentity>& identity) {
    FlowMetadata metadata;
    if (identity) {
        metadata.sourceAppSigningIdentifier = identity->signingIdentifier;
        metadata.sourceAppAuditToken.assign(identity->auditToken.begin(),
                                            identity->auditToken.end());
    }
    return metadata;
}

} // namespace tardigon::detail
