#pragma once

#include <cstdint>
#include <vector>

namespace tardigon {

// Raw bytes: flow payloads, provider messages, stored data values.
using Bytes = std::vector<std::uint8_t>;

} // namespace tardigon
