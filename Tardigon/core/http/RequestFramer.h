#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Coding.h"

namespace tardigon {

// One request as the local HTTP server hands it to its handler.
struct LocalHTTPRequest {
    std::string method; // the first word of the request line, exactly as sent
    std::string target; // path and query, undecoded; "/" when the line has no second word
    std::map<std::string, std::string> headers; // names lower-cased, values trimmed, last wins
    std::string body;                           // exactly Content-Length bytes

    bool operator==(const LocalHTTPRequest&) const = default;
};

// One reply: a status and a JSON value written as the body.
struct LocalHTTPResponse {
    int status = 200;
    Json json = Json::object();

    bool operator==(const LocalHTTPResponse&) const = default;
};

// Cuts one request out of the bytes of a connection as they arrive. The end of the head is
// searched only in the bytes not searched before, so a request that drips in byte by byte costs
// linear time; the head is capped, and a body length that cannot be honoured ends the
// connection instead of guessing.
class RequestFramer {
public:
    static constexpr std::size_t largestHead = 65536;
    static constexpr std::size_t largestBufferedRequest = 4194304;
    static constexpr std::size_t largestRead = 65536;

    enum class Outcome {
        incomplete, // read more
        complete,   // request() holds the request
        close,      // end the connection without a reply
    };

    // Appends the bytes and says what the connection must do next.
    Outcome append(std::string_view bytes);
    // The request once append() said complete.
    const LocalHTTPRequest& request() const { return request_; }
    // Moves the request out and lets go of the buffered bytes.
    LocalHTTPRequest takeRequest();
    std::size_t bufferedBytes() const { return buffer_.size(); }

    // The whole framing of one buffer at once: the request, or nothing while it is incomplete
    // or when the connection would be closed.
    static std::optional<LocalHTTPRequest> parseRequest(std::string_view buffer);

private:
    Outcome parseHead(std::size_t headEnd);

    std::string buffer_;
    std::size_t searchedUpTo_ = 0;
    std::optional<std::size_t> bodyStart_;
    std::size_t contentLength_ = 0;
    LocalHTTPRequest request_;
};

// How a server words the refusals it gives before its handler runs. A protocol that checks the
// method before anything else lists the methods it takes: any other is refused first, with 405,
// whatever its Host.
struct RequestRefusals {
    Json forbidden = Json::object();  // 403
    Json badRequest = Json::object(); // 400
    std::vector<std::string> methods; // empty: every method goes on to the checks below
    Json methodNotAllowed = Json::object();
};

// The refusal the server gives instead of calling its handler, or nothing when the request may
// be handled: a method outside `refusals.methods` when that list is given (405), an Origin header
// (403; a web page, never a local tool), a Host other than 127.0.0.1 or localhost with or without
// `port` (403; DNS rebinding), a Transfer-Encoding (400; a chunked body would otherwise be read as
// empty), a target that is not a path (400).
std::optional<LocalHTTPResponse> requestRefusal(const LocalHTTPRequest& request, std::uint16_t port,
                                                const RequestRefusals& refusals);

// The whole reply: status line, Content-Type, Content-Length and Connection headers in this
// order, and the JSON pretty-printed with sorted keys. Ill-formed UTF-8 in texts is replaced;
// a value JSON cannot carry (a non-finite number) gives the body "{}".
std::string responseBytes(const LocalHTTPResponse& response);
std::string_view reasonPhrase(int status);

} // namespace tardigon
