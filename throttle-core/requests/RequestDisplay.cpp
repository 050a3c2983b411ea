#include <array>
#include <cmath>

#include "model/Base64.h"
#include "model/Numbers.h"
#include "model/Unicode.h"
#include "requests/JSONValue.h"
#include "requests/RequestEvent.h"

namespace tardigon {

namespace {

// A size in binary units: "512 bytes", "2 KB", "1.5 MB".
std::string byteCountText(std::size_t bytes) {
    if (bytes == 1)
        return "1 byte";
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    static constexpr std::array<const char*, 5> units{"KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    std::string number = formatFixed(value, unit == 0 ? 0 : unit == 1 ? 1 : 2);
    if (auto point = number.find('.'); point != std::string::npos) {
        number.erase(number.find_last_not_of('0') + 1);
        if (number.back() == '.')
            number.pop_back();
    }
    return number + " " + units[unit];
}

// Containers nested deeper than this are shown as text: writing them back recurses. Numbers
// beyond the range of a double are too, as JSON cannot carry them.
constexpr int maximumDisplayDepth = JSONValue::maximumDepth;

std::optional<std::string> prettyJSON(const std::string& text) {
    bool writable = true;
    SortedJson value;
    try {
        value = SortedJson::parse(
            text,
            [&](int depth, SortedJson::parse_event_t, SortedJson& parsed) {
                if (depth > maximumDisplayDepth ||
                    (parsed.is_number_float() && !std::isfinite(parsed.get<double>())))
                    writable = false;
                return writable;
            },
            true);
    } catch (const SortedJson::exception&) {
        return std::nullopt;
    }
    if (!writable || !(value.is_object() || value.is_array()))
        return std::nullopt;
    try {
        return encodeSortedJSONText(value);
    } catch (const EncodingError&) {
        return std::nullopt;
    }
}

bool isBinaryContentType(const std::string& lowered) {
    static constexpr std::array<std::string_view, 7> binary{
        "image/",          "video/",          "audio/",  "application/octet-stream",
        "application/pdf", "application/zip", "protobuf"};
    for (auto marker : binary)
        if (lowered.find(marker) != std::string::npos)
            return true;
    return false;
}

std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

} // namespace

std::optional<std::string>
RequestEvent::displayText(const std::optional<std::string>& body,
                          const std::optional<std::string>& contentType) {
    if (!body)
        return std::nullopt;
    auto bytes = base64Decode(*body);
    if (!bytes || bytes->empty())
        return std::nullopt;
    std::string text(bytes->begin(), bytes->end());

    if (auto pretty = prettyJSON(text))
        return pretty;

    std::string type = lowercased(contentType.value_or(""));
    auto sizeText = [&] {
        return byteCountText(text.size()) + " of " + (type.empty() ? "binary data" : type);
    };
    if (isBinaryContentType(type))
        return sizeText();
    if (isValidUTF8(text))
        return text;
    return sizeText();
}

std::string RequestEvent::curlCommand() const {
    std::vector<std::string> parts{"curl"};
    std::string upperMethod = uppercased(method);
    if (upperMethod != "GET")
        parts.push_back("-X " + singleQuoted(upperMethod));
    parts.push_back(singleQuoted(url));
    if (requestHeaders) {
        // The map keeps its names in byte order: upper-case letters before lower-case ones.
        for (const auto& [name, value] : *requestHeaders)
            parts.push_back("-H " + singleQuoted(name + ": " + value));
    }
    if (requestBody) {
        if (auto bytes = base64Decode(*requestBody); bytes && !bytes->empty()) {
            std::string text(bytes->begin(), bytes->end());
            if (isValidUTF8(text)) {
                parts.push_back("--data-binary " + singleQuoted(text));
            } else {
                parts.push_back("--data-binary @body.bin  # " + std::to_string(bytes->size()) +
                                " bytes of binary data");
            }
        }
    }
    std::string command;
    for (const auto& part : parts) {
        if (!command.empty())
            command += " \\\n  ";
        command += part;
    }
    return command;
}

} // namespace tardigon
