#include "StandInResponse.h"

#include <cmath>
#include <string_view>

namespace tardigon {

namespace {

bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9')
        return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view name) {
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!isTokenChar(c))
            return false;
    return true;
}

bool isSafeValue(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

const char* reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "";
    }
}

std::string statusLine(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
}

} // namespace

std::string statusResponse(int status) {
    if (status < 100 || status > 999)
        status = 200;
    return statusLine(status) + "Content-Length: 0\r\nX-Tardigon: endpoint-failure\r\n\r\n";
}

int mockStatus(const nlohmann::json& mock) {
    if (!mock.is_object())
        return 200;
    auto it = mock.find("status");
    if (it == mock.end() || !it->is_number())
        return 200;
    double value = it->get<double>();
    if (!std::isfinite(value))
        return 200;
    double whole = std::trunc(value);
    return whole >= 100 && whole <= 999 ? static_cast<int>(whole) : 200;
}

std::string mockResponse(const nlohmann::json& mock) {
    std::string body;
    std::string head = statusLine(mockStatus(mock));
    if (mock.is_object()) {
        if (auto it = mock.find("body"); it != mock.end() && it->is_string())
            body = it->get<std::string>();
        if (auto it = mock.find("headers"); it != mock.end() && it->is_object()) {
            for (const auto& [name, value] : it->items()) {
                if (!value.is_string() || !isToken(name) ||
                    equalsIgnoringCase(name, "Content-Length") ||
                    equalsIgnoringCase(name, "X-Tardigon") ||
                    equalsIgnoringCase(name, "Transfer-Encoding"))
                    continue;
                const auto& text = value.get_ref<const std::string&>();
                if (!isSafeValue(text))
                    continue;
                head += name + ": " + text + "\r\n";
            }
        }
    }
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nX-Tardigon: mock\r\n\r\n";
    return head + body;
}

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    double seconds) {
    using namespace std::chrono;
    if (!(seconds > 0)) // also NaN
        return now;
    double left = duration<double>(steady_clock::time_point::max() - now).count();
    if (seconds >= left / 2) // far beyond any wait; also keeps the conversion in range
        return steady_clock::time_point::max();
    return now + duration_cast<steady_clock::duration>(duration<double>(seconds));
}

} // namespace tardigon
