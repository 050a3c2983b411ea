#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "requests/EventBounds.h"

namespace tardigon {

// Bodies are kept to the request log's bounds: what is sent is what the log keeps.
constexpr std::size_t responseCaptureLimit = EventBounds::responseBodyBytes; // per request
constexpr std::size_t requestBodyLimit = EventBounds::requestBodyBytes;      // largest one sent
constexpr std::size_t streamChunkSize = 16'384; // libcurl hands bodies over in such chunks at most

// Counts every byte of a body and keeps the first `limit` of them.
class BodyCapture {
public:
    explicit BodyCapture(std::size_t limit) : limit_(limit) {}

    void append(const char* bytes, std::size_t count);
    void append(std::string_view bytes) { append(bytes.data(), bytes.size()); }
    void clear() { captured_.clear(), total_ = 0; }

    std::int64_t total() const { return total_; }
    const std::string& captured() const { return captured_; }
    bool truncated() const { return total_ > static_cast<std::int64_t>(captured_.size()); }

private:
    std::size_t limit_;
    std::string captured_;
    std::int64_t total_ = 0;
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// Everything one request event says; `finished` decides which keys it carries.
struct TransferEvent {
    std::string id;
    bool finished = false;
    std::string bundleID;
    std::optional<std::string> device;
    std::string method = "GET";
    std::string url;
    double startedAt = 0; // seconds since 1970
    HeaderFields requestHeaders;
    std::optional<std::string> requestBody; // whole body when known; also when over the limit
    std::int64_t bytesSent = 0;             // request body length, also when it is not kept
    // finished only
    double duration = 0;
    std::int64_t bytesReceived = 0;
    std::optional<int> status;
    HeaderFields responseHeaders;
    std::string responseBody; // captured bytes
    bool responseTruncated = false;
    std::optional<std::string> error;
    std::optional<int> errorCode;
    std::optional<std::string> injected;
};

// The event object of POST /events. Header fields named twice are joined with ", ". Its texts
// and header fields are cut to the request log's bounds (EventBounds), what was cut listed under
// "cut" with the size it had, so that a report carries nothing the log would throw away.
nlohmann::json buildEvent(const TransferEvent& event);

// One POST /events body. Bytes that are not UTF-8 (header values, URLs) become U+FFFD rather
// than making the whole batch unwritable.
std::string serializeBatch(const std::vector<nlohmann::json>& events);

// A JSON object written compactly, with the same replacement of bytes that are not UTF-8.
std::string serializeObject(const nlohmann::json& object);

} // namespace tardigon
