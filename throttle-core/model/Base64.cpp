#include "model/Base64.h"

#include <array>
#include <cstring>

#include "model/Unicode.h"

namespace tardigon {

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto decodeTable = makeTable();

// Every pair of output characters for each 12 bits of input: one look-up per two characters
// instead of one per character. Captured bodies of half a megabyte pass through here.
constexpr std::array<std::array<char, 2>, 4096> makePairs() {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (int i = 0; i < 4096; ++i)
        pairs[static_cast<std::size_t>(i)] = {alphabet[i >> 6], alphabet[i & 63]};
    return pairs;
}
constexpr auto base64Pairs = makePairs();

std::string encode(const std::uint8_t* data, std::size_t size) {
    std::string out((size + 2) / 3 * 4, '=');
    char* p = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3, p += 4) {
        std::uint32_t n =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        std::memcpy(p, base64Pairs[n >> 12].data(), 2);
        std::memcpy(p + 2, base64Pairs[n & 0xFFF].data(), 2);
    }
    if (size - i == 1) {
        std::uint32_t n = std::uint32_t{data[i]} << 16;
        p[0] = alphabet[(n >> 18) & 63];
        p[1] = alphabet[(n >> 12) & 63];
    } else if (size - i == 2) {
        std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        p[0] = alphabet[(n >> 18) & 63];
        p[1] = alphabet[(n >> 12) & 63];
        p[2] = alphabet[(n >> 6) & 63];
    }
    return out;
}

// Into any byte container, so text is decoded straight into a string.
template <typename Out> std::optional<Out> decoded(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = (text[text.size() - 2] == '=') ? 2 : 1;
    Out out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (last && k >= 4 - padding) {
                if (c != '=')
                    return std::nullopt;
                n <<= 6;
                continue;
            }
            int v = decodeTable[c];
            if (v < 0)
                return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<typename Out::value_type>(n >> 16));
        if (!last || padding < 2)
            out.push_back(static_cast<typename Out::value_type>(n >> 8));
        if (!last || padding < 1)
            out.push_back(static_cast<typename Out::value_type>(n));
    }
    return out;
}

} // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes.data(), bytes.size());
}

std::string base64Encode(std::string_view bytes) {
    return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<Bytes> base64Decode(std::string_view text) {
    return decoded<Bytes>(text);
}

std::optional<std::string> base64DecodeText(std::string_view text) {
    auto out = decoded<std::string>(text);
    if (!out || !isValidUTF8(*out))
        return std::nullopt;
    return out;
}

} // namespace tardigon
