#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/Bytes.h"

namespace tardigon {

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
// Strict: only the standard alphabet, length a multiple of four, "=" only as the final padding.
std::optional<Bytes> base64Decode(std::string_view text);
// The decoded bytes as text, only when the Base64 is valid and the bytes are UTF-8.
std::optional<std::string> base64DecodeText(std::string_view text);

} // namespace tardigon
