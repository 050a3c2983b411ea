#include "ReportHTTP.h"

#include <cctype>

namespace tardigon {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::string reportRequest(std::string_view method, std::string_view target, int port,
                          const std::string* jsonBody) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    if (jsonBody) {
        out += "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(jsonBody->size()) + "\r\n\r\n";
        out += *jsonBody;
    } else {
        out += "\r\n";
    }
    return out;
}

std::string percentEncoded(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

ReplyProgress readReportReply(std::string_view bytes, bool closed, std::size_t bodyLimit) {
    constexpr std::size_t headLimit = 64 * 1024;
    ReplyProgress progress;
    auto error = [&] {
        progress.state = ReplyProgress::State::error;
        return progress;
    };
    std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
        if (closed || bytes.size() > headLimit)
            return error();
        return progress;
    }
    std::string_view head = bytes.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.x NNN ..."
    if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ')
        return error();
    long status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(statusLine[i])))
            return error();
        status = status * 10 + (statusLine[i] - '0');
    }
    std::optional<std::size_t> contentLength;
    std::string_view rest =
        lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return error();
        std::string_view name = line.substr(0, colon);
        std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Transfer-Encoding"))
            return error(); // the probe server always says how long its replies are
        if (equalsIgnoringCase(name, "Content-Length")) {
            if (value.empty() || value.size() > 12)
                return error();
            std::size_t length = 0;
            for (char c : value) {
                if (!std::isdigit(static_cast<unsigned char>(c)))
                    return error();
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
            if (contentLength && *contentLength != length)
                return error();
            contentLength = length;
        }
    }
    std::string_view body = bytes.substr(headEnd + 4);
    if (contentLength) {
        if (*contentLength > bodyLimit)
            return error();
        if (body.size() < *contentLength)
            return closed ? error() : progress;
        body = body.substr(0, *contentLength);
    } else {
        if (body.size() > bodyLimit)
            return error();
        if (!closed)
            return progress;
    }
    progress.state = ReplyProgress::State::done;
    progress.reply.status = status;
    progress.reply.body = std::string(body);
    return progress;
}

} // namespace tardigon
