#pragma once

// Small builders of TLS hellos and DNS messages for the parser tests: each test states the
// one field it breaks, and the rest is well-formed.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "model/Bytes.h"
#include "model/ConnectionDetails.h"

// GCC 12 at -O3 reports vector inserts of these small builders as out of bounds (a known false
// positive of its inlined memmove); the builders are checked by the sanitizer build instead.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

namespace tardigon::test_support {

inline void append16(Bytes& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes tlsExtension(std::uint16_t type, const Bytes& data) {
    Bytes out;
    append16(out, type);
    append16(out, data.size());
    return concat({out, data});
}

inline Bytes serverNameExtension(std::string_view name, std::uint8_t nameType = 0) {
    Bytes entry{nameType};
    append16(entry, name.size());
    entry = concat({entry, bytesOf(name)});
    Bytes list;
    append16(list, entry.size());
    return tlsExtension(0, concat({list, entry}));
}

inline Bytes alpnExtension(std::initializer_list<std::string_view> names) {
    Bytes entries;
    for (auto name : names) {
        entries.push_back(static_cast<std::uint8_t>(name.size()));
        entries.insert(entries.end(), name.begin(), name.end());
    }
    Bytes list;
    append16(list, entries.size());
    return tlsExtension(16, concat({list, entries}));
}

// One handshake message in one TLS record.
inline Bytes handshakeRecord(std::uint8_t type, const Bytes& body) {
    Bytes out{22, 3, 1};
    append16(out, body.size() + 4);
    out.push_back(type);
    out.push_back(0);
    append16(out, body.size());
    return concat({out, body});
}

inline Bytes clientHello(std::initializer_list<Bytes> extensions, std::uint8_t type = 1) {
    Bytes body{3, 3};
    body.resize(2 + 32, 0xAB); // random
    body.push_back(0);         // session id
    append16(body, 4);         // cipher suites
    body.insert(body.end(), {0x13, 0x01, 0xC0, 0x2F});
    body.insert(body.end(), {1, 0}); // compression methods
    Bytes all = concat(extensions);
    append16(body, all.size());
    return handshakeRecord(type, concat({body, all}));
}

inline Bytes serverHello(std::uint16_t legacyVersion, std::initializer_list<Bytes> extensions) {
    Bytes body;
    append16(body, legacyVersion);
    body.resize(2 + 32, 0xCD);
    body.push_back(0);
    body.insert(body.end(), {0x13, 0x01, 0}); // cipher suite, compression
    Bytes all = concat(extensions);
    append16(body, all.size());
    return handshakeRecord(2, concat({body, all}));
}

inline Bytes dnsName(std::string_view name) {
    if (name == ".")
        return {0};
    Bytes out;
    while (!name.empty()) {
        auto dot = name.find('.');
        auto label = name.substr(0, dot);
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    out.push_back(0);
    return out;
}

struct DNSRecord {
    Bytes name;
    std::uint16_t type;
    Bytes data;
};

inline Bytes dnsRecordBytes(const DNSRecord& record) {
    Bytes out = record.name;
    append16(out, record.type);
    append16(out, 1);
    out.insert(out.end(), {0, 0, 0, 60});
    append16(out, record.data.size());
    return concat({out, record.data});
}

// A message with one question (none when `name` is empty) and the given answers.
inline Bytes dnsMessage(std::uint16_t id, bool response, int rcode, std::string_view name,
                        std::uint16_t type, std::initializer_list<DNSRecord> answers = {}) {
    Bytes out;
    append16(out, id);
    append16(out, (response ? 0x8180 : 0x0100) | rcode);
    append16(out, name.empty() ? 0 : 1);
    append16(out, answers.size());
    append16(out, 0);
    append16(out, 0);
    if (!name.empty()) {
        out = concat({out, dnsName(name)});
        append16(out, type);
        append16(out, 1);
    }
    for (const auto& answer : answers)
        out = concat({out, dnsRecordBytes(answer)});
    return out;
}

inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

} // namespace tardigon::test_support

namespace tardigon {
inline void PrintTo(const ConnectionDetails& details, std::ostream* out) {
    *out << encodeText(details);
}
} // namespace tardigon

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
