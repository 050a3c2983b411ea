#include "core/http/RequestFramer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "model/Unicode.h"

namespace tardigon {

namespace {

constexpr std::string_view headEnd = "\r\n\r\n";

bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpaceOrTab(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpaceOrTab(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

enum class LengthReading { value, unreadable, refused };

// A decimal integer with an optional sign and digits only. Unreadable text counts as no
// length; a negative or overflowing one cannot be honoured.
LengthReading readContentLength(std::string_view text, std::size_t& length) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return LengthReading::unreadable;
    for (char c : text)
        if (c < '0' || c > '9')
            return LengthReading::unreadable;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return LengthReading::refused;
    if (negative && value != 0)
        return LengthReading::refused;
    if (value > RequestFramer::largestBufferedRequest)
        return LengthReading::refused;
    length = static_cast<std::size_t>(value);
    return LengthReading::value;
}

} // namespace

RequestFramer::Outcome RequestFramer::append(std::string_view bytes) {
    buffer_.append(bytes);
    if (!bodyStart_) {
        // A match may straddle the previous end, so step back by the marker's length less one.
        std::size_t from =
            searchedUpTo_ >= headEnd.size() - 1 ? searchedUpTo_ - (headEnd.size() - 1) : 0;
        std::size_t at = std::string_view(buffer_).find(headEnd, from);
        if (at == std::string_view::npos) {
            searchedUpTo_ = buffer_.size();
            return buffer_.size() > largestHead + headEnd.size() - 1 ? Outcome::close
                                                                     : Outcome::incomplete;
        }
        if (at > largestHead)
            return Outcome::close;
        if (parseHead(at) == Outcome::close)
            return Outcome::close;
    }
    if (buffer_.size() - *bodyStart_ >= contentLength_) {
        request_.body = buffer_.substr(*bodyStart_, contentLength_);
        return Outcome::complete;
    }
    // Tested only after parsing, so a request completed by the read that crosses the limit is
    // still handed over.
    return buffer_.size() > largestBufferedRequest ? Outcome::close : Outcome::incomplete;
}

RequestFramer::Outcome RequestFramer::parseHead(std::size_t at) {
    std::string text = replacingInvalidUTF8(std::string_view(buffer_).substr(0, at));
    std::string_view rest = text;
    bool first = true;
    while (true) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        if (first) {
            std::vector<std::string_view> words;
            std::size_t i = 0;
            while (i < line.size()) {
                std::size_t space = line.find(' ', i);
                if (space == std::string_view::npos)
                    space = line.size();
                if (space > i)
                    words.push_back(line.substr(i, space - i));
                i = space + 1;
            }
            request_.method = words.empty() ? std::string() : std::string(words[0]);
            request_.target = words.size() < 2 ? std::string("/") : std::string(words[1]);
            first = false;
        } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            request_.headers[lowercased(line.substr(0, colon))] =
                std::string(trimmed(line.substr(colon + 1)));
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 2);
    }
    contentLength_ = 0;
    if (auto it = request_.headers.find("content-length"); it != request_.headers.end()) {
        std::size_t length = 0;
        switch (readContentLength(it->second, length)) {
        case LengthReading::value:
            contentLength_ = length;
            break;
        case LengthReading::unreadable:
            break;
        case LengthReading::refused:
            return Outcome::close;
        }
    }
    bodyStart_ = at + headEnd.size();
    return Outcome::incomplete;
}

LocalHTTPRequest RequestFramer::takeRequest() {
    std::string().swap(buffer_);
    return std::move(request_);
}

std::optional<LocalHTTPRequest> RequestFramer::parseRequest(std::string_view buffer) {
    RequestFramer framer;
    if (framer.append(buffer) != Outcome::complete)
        return std::nullopt;
    return framer.request_;
}

std::optional<LocalHTTPResponse> requestRefusal(const LocalHTTPRequest& request, std::uint16_t port,
                                                const RequestRefusals& refusals) {
    const auto& methods = refusals.methods;
    if (!methods.empty() &&
        std::find(methods.begin(), methods.end(), request.method) == methods.end())
        return LocalHTTPResponse{405, refusals.methodNotAllowed};
    const Json& forbidden = refusals.forbidden;
    const auto& headers = request.headers;
    if (headers.contains("origin"))
        return LocalHTTPResponse{403, forbidden};
    auto host = headers.find("host");
    if (host == headers.end())
        return LocalHTTPResponse{403, forbidden};
    std::string name = asciiLowercased(host->second);
    std::string withPort(1, ':');
    withPort += std::to_string(port);
    bool allowed = false;
    for (std::string_view accepted : {"127.0.0.1", "localhost"})
        allowed = allowed || name == accepted || name == std::string(accepted) + withPort;
    if (!allowed)
        return LocalHTTPResponse{403, forbidden};
    if (headers.contains("transfer-encoding") || !request.target.starts_with('/'))
        return LocalHTTPResponse{400, refusals.badRequest};
    return std::nullopt;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

namespace {

// Sorted keys at every level, numbers in the shortest exact form; nothing when a number cannot
// be written.
std::optional<SortedJson> sortedCopy(const Json& value) {
    if (value.is_object()) {
        SortedJson out = SortedJson::object();
        for (const auto& [key, element] : value.items()) {
            auto copy = sortedCopy(element);
            if (!copy)
                return std::nullopt;
            out[key] = std::move(*copy);
        }
        return out;
    }
    if (value.is_array()) {
        SortedJson out = SortedJson::array();
        for (const auto& element : value) {
            auto copy = sortedCopy(element);
            if (!copy)
                return std::nullopt;
            out.push_back(std::move(*copy));
        }
        return out;
    }
    if (value.is_number_float()) {
        // Whole values are written without a fraction (780, not 780.0), as every model type is.
        double number = value.get<double>();
        if (!std::isfinite(number))
            return std::nullopt;
        return SortedJson(encodeNumber(number));
    }
    if (value.is_binary() || value.is_discarded())
        return std::nullopt;
    return SortedJson(value);
}

} // namespace

std::string responseBytes(const LocalHTTPResponse& response) {
    std::string body = "{}";
    if (auto sorted = sortedCopy(response.json))
        body = sorted->dump(2, ' ', false, SortedJson::error_handler_t::replace);
    std::string out = "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reasonPhrase(response.status);
    out += "\r\nContent-Type: application/json\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

} // namespace tardigon
