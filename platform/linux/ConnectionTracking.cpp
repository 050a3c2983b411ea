#include "platform/linux/ConnectionTracking.h"

#include <cstdint>
#include <cstring>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>

#include "platform/linux/NetlinkSocket.h"

namespace tardigon {

namespace {

// A netlink request built in place, with nested attributes.
class Request {
public:
    explicit Request(std::uint16_t type, std::uint8_t family) {
        header()->nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
        header()->nlmsg_type = type;
        header()->nlmsg_flags = NLM_F_REQUEST;
        auto* message = static_cast<nfgenmsg*>(NLMSG_DATA(header()));
        message->nfgen_family = family;
        message->version = NFNETLINK_V0;
    }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_); }

    void add(std::uint16_t type, const void* data, std::size_t size) {
        auto* attribute = append(type, size);
        std::memcpy(reinterpret_cast<char*>(attribute) + NLA_HDRLEN, data, size);
    }
    std::size_t begin(std::uint16_t type) {
        std::size_t at = header()->nlmsg_len;
        append(type | NLA_F_NESTED, 0);
        return at;
    }
    void end(std::size_t at) {
        reinterpret_cast<nlattr*>(buffer_ + at)->nla_len =
            static_cast<std::uint16_t>(header()->nlmsg_len - at);
    }

private:
    nlattr* append(std::uint16_t type, std::size_t size) {
        auto* attribute = reinterpret_cast<nlattr*>(buffer_ + header()->nlmsg_len);
        attribute->nla_type = type;
        attribute->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + size);
        header()->nlmsg_len += NLA_ALIGN(attribute->nla_len);
        return attribute;
    }

    alignas(nlmsghdr) char buffer_[256] = {};
};

// The attribute of `type` among those in [begin, end), or null.
const nlattr* find(const char* begin, const char* end, std::uint16_t type) {
    while (begin + NLA_HDRLEN <= end) {
        const auto* attribute = reinterpret_cast<const nlattr*>(begin);
        if (attribute->nla_len < NLA_HDRLEN || begin + attribute->nla_len > end)
            return nullptr;
        if ((attribute->nla_type & NLA_TYPE_MASK) == type)
            return attribute;
        begin += NLA_ALIGN(attribute->nla_len);
    }
    return nullptr;
}
const char* payload(const nlattr* attribute) {
    return reinterpret_cast<const char*>(attribute) + NLA_HDRLEN;
}
const char* payloadEnd(const nlattr* attribute) {
    return reinterpret_cast<const char*>(attribute) + attribute->nla_len;
}

// Address and port of one end of a socket address, in network order.
struct End {
    const void* address = nullptr;
    std::size_t size = 0;
    std::uint16_t port = 0;
};
End endOf(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
        return {&a.sin_addr, 4, a.sin_port};
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    return {&a.sin6_addr, 16, a.sin6_port};
}

void addTuple(Request& request, std::uint16_t type, int family, int protocol, const End& source,
              const End& destination) {
    const bool v4 = family == AF_INET;
    auto tuple = request.begin(type);
    auto ip = request.begin(CTA_TUPLE_IP);
    request.add(v4 ? CTA_IP_V4_SRC : CTA_IP_V6_SRC, source.address, source.size);
    request.add(v4 ? CTA_IP_V4_DST : CTA_IP_V6_DST, destination.address, destination.size);
    request.end(ip);
    auto proto = request.begin(CTA_TUPLE_PROTO);
    const auto number = static_cast<std::uint8_t>(protocol);
    request.add(CTA_PROTO_NUM, &number, 1);
    request.add(CTA_PROTO_SRC_PORT, &source.port, 2);
    request.add(CTA_PROTO_DST_PORT, &destination.port, 2);
    request.end(proto);
    request.end(tuple);
}

// One end of a tuple attribute as a socket address.
bool readEnd(const nlattr* ip, const nlattr* proto, int family, bool source,
             sockaddr_storage& out) {
    const bool v4 = family == AF_INET;
    const auto* address = find(payload(ip), payloadEnd(ip),
                               v4 ? (source ? CTA_IP_V4_SRC : CTA_IP_V4_DST)
                                  : (source ? CTA_IP_V6_SRC : CTA_IP_V6_DST));
    const auto* port =
        find(payload(proto), payloadEnd(proto), source ? CTA_PROTO_SRC_PORT : CTA_PROTO_DST_PORT);
    const std::size_t size = v4 ? 4 : 16;
    if (!address || !port || address->nla_len < NLA_HDRLEN + size || port->nla_len < NLA_HDRLEN + 2)
        return false;
    out = {};
    if (v4) {
        auto& a = reinterpret_cast<sockaddr_in&>(out);
        a.sin_family = AF_INET;
        std::memcpy(&a.sin_addr, payload(address), 4);
        std::memcpy(&a.sin_port, payload(port), 2);
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(out);
        a.sin6_family = AF_INET6;
        std::memcpy(&a.sin6_addr, payload(address), 16);
        std::memcpy(&a.sin6_port, payload(port), 2);
    }
    return true;
}

} // namespace

std::optional<ConnectionTracking::Addresses>
ConnectionTracking::original(int protocol, const sockaddr_storage& local,
                             const sockaddr_storage& peer) {
    const int family = local.ss_family;
    if ((family != AF_INET && family != AF_INET6) || peer.ss_family != family)
        return std::nullopt;
    Request request((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET,
                    static_cast<std::uint8_t>(family));
    addTuple(request, CTA_TUPLE_REPLY, family, protocol, endOf(local), endOf(peer));

    thread_local NetlinkSocket socket(NETLINK_NETFILTER);
    alignas(nlmsghdr) char answer[4096];
    ssize_t n = socket.ask(request.header(), answer, sizeof answer);
    if (n <= 0)
        return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (header->nlmsg_type != ((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW) ||
        header->nlmsg_len > static_cast<std::uint32_t>(n) ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg)))
        return std::nullopt;
    const char* attributes =
        static_cast<const char*>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(nfgenmsg));
    const char* end = answer + header->nlmsg_len;
    const auto* tuple = find(attributes, end, CTA_TUPLE_ORIG);
    if (!tuple)
        return std::nullopt;
    const auto* ip = find(payload(tuple), payloadEnd(tuple), CTA_TUPLE_IP);
    const auto* proto = find(payload(tuple), payloadEnd(tuple), CTA_TUPLE_PROTO);
    if (!ip || !proto)
        return std::nullopt;
    Addresses addresses;
    if (!readEnd(ip, proto, family, true, addresses.source) ||
        !readEnd(ip, proto, family, false, addresses.destination))
        return std::nullopt;
    return addresses;
}

} // namespace tardigon
