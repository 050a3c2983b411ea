#pragma once

// Byte-level helpers for the passive parsers. They work on the raw bytes rather than on
// decoded text: replacing ill-formed UTF-8 never swallows an ASCII byte, so an ASCII search
// over the bytes finds what a search over the decoded text would, without decoding per call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/Unicode.h"

namespace tardigon {

inline std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether the first up to 8 bytes (the head) could begin `full`: either the head begins with
// the first `required` characters of `full`, or `full` begins with the whole head.
inline bool startsLike(std::span<const std::uint8_t> bytes, std::string_view full,
                       std::size_t required) {
    std::string_view head = asText(bytes.first(std::min<std::size_t>(bytes.size(), 8)));
    return head.starts_with(full.substr(0, required)) || full.starts_with(head);
}

template <class Words>
bool startsLikeAnyOf(std::span<const std::uint8_t> bytes, const Words& words) {
    return std::any_of(std::begin(words), std::end(words),
                       [&](std::string_view word) { return startsLike(bytes, word, word.size()); });
}

inline std::optional<std::size_t> findBytes(std::span<const std::uint8_t> bytes,
                                            std::string_view needle) {
    if (bytes.empty())
        return std::nullopt;
    const void* found = memmem(bytes.data(), bytes.size(), needle.data(), needle.size());
    if (!found)
        return std::nullopt;
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes.data());
}

inline bool equalsIgnoringASCIICase(std::string_view text, std::string_view lowerWord) {
    return text.size() == lowerWord.size() &&
           std::equal(text.begin(), text.end(), lowerWord.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// Lower-cases text already known to be ASCII without a copy.
inline void lowercaseASCII(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
}

// Bytes read as UTF-8 text (ill-formed parts replaced) and lower-cased; ASCII stays in place.
inline std::string lowercasedText(std::string&& bytes) {
    if (std::all_of(bytes.begin(), bytes.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        lowercaseASCII(bytes);
        return std::move(bytes);
    }
    return lowercased(replacingInvalidUTF8(bytes));
}

} // namespace tardigon
