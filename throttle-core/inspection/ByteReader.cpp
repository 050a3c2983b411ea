#include "inspection/ByteReader.h"

namespace tardigon {

bool ByteReader::skipField(int lengthBytes) {
    auto length = readInteger(lengthBytes);
    if (!length)
        return false;
    if (*length > static_cast<std::uint64_t>(INT64_MAX) ||
        !fits(static_cast<std::int64_t>(*length)))
        return false;
    offset += static_cast<std::int64_t>(*length);
    return true;
}

std::optional<std::uint64_t> ByteReader::readInteger(int count) {
    if (count < 0 || count > 8 || !fits(count))
        return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[static_cast<std::size_t>(offset + i)];
    offset += count;
    return value;
}

std::optional<std::string> ByteReader::readASCII(std::int64_t count) {
    if (!fits(count))
        return std::nullopt;
    auto start = static_cast<std::size_t>(offset);
    offset += count;
    std::string text;
    text.reserve(static_cast<std::size_t>(count));
    for (std::size_t i = start; i < static_cast<std::size_t>(offset); ++i) {
        if (bytes[i] > 0x7F)
            return std::nullopt;
        text.push_back(static_cast<char>(bytes[i]));
    }
    return text;
}

} // namespace tardigon
