#include "viewmodels/common/TextBounds.h"

namespace tardigon {

namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6"; // …

bool isContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The first `bytes` bytes or fewer, ending before a character that would be cut.
std::string_view headOf(std::string_view text, std::size_t bytes) {
    if (bytes >= text.size())
        return text;
    while (bytes > 0 && isContinuation(text[bytes]))
        --bytes;
    return text.substr(0, bytes);
}

// The last `bytes` bytes or fewer, starting at a character's first byte.
std::string_view tailOf(std::string_view text, std::size_t bytes) {
    if (bytes >= text.size())
        return text;
    std::size_t start = text.size() - bytes;
    while (start < text.size() && isContinuation(text[start]))
        ++start;
    return text.substr(start);
}

} // namespace

std::string boundedLine(std::string_view text, std::size_t limit, ElidePosition position) {
    if (text.size() <= limit)
        return std::string(text);
    if (limit < ellipsis.size())
        return std::string();
    const std::size_t room = limit - ellipsis.size();
    std::string out;
    out.reserve(limit);
    if (position == ElidePosition::tail) {
        out.append(headOf(text, room));
        out.append(ellipsis);
        return out;
    }
    out.append(headOf(text, room - room / 2));
    out.append(ellipsis);
    out.append(tailOf(text, room / 2));
    return out;
}

} // namespace tardigon
