#include "viewmodels/editor/FieldNumber.h"

#include "model/Unicode.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tardigon {

std::string_view trimmedSpacesAndTabs(std::string_view text) {
    return trimming(text, isSpaceOrTab);
}

FieldNumber parseFieldNumber(std::string_view text) {
    text = trimmedSpacesAndTabs(text);
    // from_chars takes a "-" but not a "+"; a second sign after the "+" stays unreadable.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+'))
            return {};
    }
    if (text.empty())
        return {};
    double value = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (stop != end)
        return {};
    if (error == std::errc::result_out_of_range)
        return {FieldNumber::Status::notFinite, 0};
    if (error != std::errc{})
        return {};
    if (!std::isfinite(value))
        return {FieldNumber::Status::notFinite, 0};
    return {FieldNumber::Status::number, value};
}

} // namespace tardigon
