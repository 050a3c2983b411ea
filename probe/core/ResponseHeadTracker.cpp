#include "ResponseHeadTracker.h"

namespace tardigon {

namespace {

std::string_view trimmedHeadPart(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<int> ResponseHeadTracker::statusOfLine(std::string_view line) {
    if (!line.starts_with("HTTP/"))
        return std::nullopt;
    auto space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4)
        return std::nullopt;
    int code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        char c = line[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        code = code * 10 + (c - '0');
    }
    if (line.size() > space + 4 && line[space + 4] != ' ' && line[space + 4] != '\r' &&
        line[space + 4] != '\n')
        return std::nullopt;
    return code;
}

bool ResponseHeadTracker::beginsNextHop(std::string_view line) const {
    auto code = statusOfLine(line);
    return code && *code >= 200 && status_.has_value();
}

void ResponseHeadTracker::feed(std::string_view line) {
    if (auto code = statusOfLine(line)) {
        informational_ = *code < 200;
        if (!informational_) {
            status_ = *code;
            headers_.clear();
        }
        return;
    }
    if (informational_ || !status_)
        return;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return; // the blank line that ends a head, or a continuation nobody uses any more
    headers_.emplace_back(std::string(trimmedHeadPart(line.substr(0, colon))),
                          std::string(trimmedHeadPart(line.substr(colon + 1))));
}

void ResponseHeadTracker::reset() {
    status_.reset();
    headers_.clear();
    informational_ = false;
}

} // namespace tardigon
