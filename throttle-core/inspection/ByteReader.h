#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tardigon {

// The TLS record and handshake types that open a ClientHello.
inline constexpr std::uint8_t tlsHandshakeRecord = 22;
inline constexpr std::uint8_t tlsClientHelloType = 1;

// The big-endian 16-bit value at `i`; the caller has checked that two bytes are there.
inline std::int64_t bits16(std::span<const std::uint8_t> b, std::int64_t i) {
    return b[static_cast<std::size_t>(i)] * 256 + b[static_cast<std::size_t>(i) + 1];
}

// A bounded big-endian cursor over outside bytes: a read that would run past `end` fails
// without reading, so no length field can lead outside the bytes.
struct ByteReader {
    std::span<const std::uint8_t> bytes;
    std::int64_t offset = 0;
    std::int64_t end = 0; // exclusive; never beyond bytes.size()

    // Reads a length of `lengthBytes` bytes and steps over that many further bytes. On a length
    // that does not fit, `offset` stays put; on a field that does not fit, it stays just past
    // the length.
    bool skipField(int lengthBytes);
    // 1 to 8 bytes, most significant first; 0 bytes read as 0 without moving.
    std::optional<std::uint64_t> readInteger(int count);
    // Moves past the bytes whenever they fit; a byte above 0x7F makes the result absent.
    std::optional<std::string> readASCII(std::int64_t count);

    bool fits(std::int64_t count) const { return count >= 0 && count <= end - offset; }
};

} // namespace tardigon
