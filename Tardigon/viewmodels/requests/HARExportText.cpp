#include "viewmodels/requests/HARExportText.h"

#include "model/Unicode.h"

namespace tardigon {

std::string harFileName(std::string_view title, std::string_view dateText) {
    std::string cleaned = isValidUTF8(title) ? std::string(title) : replacingInvalidUTF8(title);
    for (char& c : cleaned) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/')
            c = '-';
        else if (byte < 0x20 || byte == 0x7f)
            c = ' ';
    }
    // C1 controls (U+0080–U+009F) are two bytes in UTF-8: C2 80 to C2 9F.
    for (std::size_t i = 0; i + 1 < cleaned.size(); ++i) {
        if (static_cast<unsigned char>(cleaned[i]) == 0xC2 &&
            static_cast<unsigned char>(cleaned[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(cleaned[i + 1]) <= 0x9F)
            cleaned.replace(i, 2, " ");
    }
    // Appended, not added: GCC 12 at -O3 reports a false overlap in `" " + std::string(...)`.
    std::string suffix = " ";
    suffix.append(dateText).append(".har");
    if (cleaned.size() + suffix.size() > fileNameByteLimit) {
        std::size_t room =
            suffix.size() >= fileNameByteLimit ? 0 : fileNameByteLimit - suffix.size();
        // Back up to the start of a character.
        while (room > 0 && (static_cast<unsigned char>(cleaned[room]) & 0xC0) == 0x80)
            --room;
        cleaned.resize(room);
    }
    return cleaned + suffix;
}

std::string harExportMessage(std::size_t count) {
    return std::to_string(count) + " request" + (count == 1 ? "" : "s") +
           ". HAR files open in Proxyman, Charles and browser developer tools.";
}

} // namespace tardigon
