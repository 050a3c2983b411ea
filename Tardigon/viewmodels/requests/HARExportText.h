#pragma once

// The texts of the HAR save flow: the proposed file name and the dialog's message. Qt-free.

#include <cstddef>
#include <string>
#include <string_view>

namespace tardigon {

// File names are at most this many bytes on Linux file systems.
inline constexpr std::size_t fileNameByteLimit = 255;

// "<title> <dateText>.har". The title comes from typed text or a rule name: "/" becomes "-",
// control characters become spaces, and it is cut at a character boundary so that the whole
// name fits in 255 bytes.
std::string harFileName(std::string_view title, std::string_view dateText);

// "N request(s). HAR files open in Proxyman, Charles and browser developer tools."
std::string harExportMessage(std::size_t count);

} // namespace tardigon
