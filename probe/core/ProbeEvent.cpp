#include "ProbeEvent.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "model/Base64.h"

namespace tardigon {

void BodyCapture::append(const char* bytes, std::size_t count) {
    total_ += static_cast<std::int64_t>(count);
    if (captured_.size() < limit_)
        captured_.append(bytes, std::min(count, limit_ - captured_.size()));
}

namespace {

RequestEvent::Headers joined(const HeaderFields& fields) {
    RequestEvent::Headers headers;
    for (const auto& [name, value] : fields) {
        auto [field, added] = headers.try_emplace(name, value);
        if (!added)
            field->second += ", " + value;
    }
    return headers;
}

} // namespace

nlohmann::json buildEvent(const TransferEvent& event) {
    // The texts and header fields as the log keeps them, and what it would have cut of them.
    RequestEvent kept;
    kept.method = event.method.empty() ? "GET" : event.method;
    kept.url = event.url;
    if (!event.requestHeaders.empty())
        kept.requestHeaders = joined(event.requestHeaders);
    if (event.finished) {
        if (event.status)
            kept.responseHeaders = joined(event.responseHeaders);
        if (event.error)
            kept.error = event.error->empty() ? "Failed" : *event.error;
        kept.injected = event.injected;
    }
    const EventBounds::Cuts cuts = EventBounds::cutTextsAndHeaders(kept);

    nlohmann::json j = nlohmann::json::object();
    j["id"] = event.id;
    j["state"] = event.finished ? "finished" : "started";
    j["bundleID"] = event.bundleID;
    j["method"] = std::move(kept.method);
    j["url"] = std::move(kept.url);
    j["startedAt"] = event.startedAt;
    if (event.device)
        j["device"] = *event.device;
    if (kept.requestHeaders)
        j["requestHeaders"] = std::move(*kept.requestHeaders);
    if (event.bytesSent > 0) {
        j["bytesSent"] = event.bytesSent;
        if (event.requestBody &&
            event.requestBody->size() == static_cast<std::size_t>(event.bytesSent) &&
            event.requestBody->size() <= requestBodyLimit)
            j["requestBody"] = base64Encode(*event.requestBody);
    }
    if (!cuts.empty()) {
        auto& cut = j[EventBounds::reportKey];
        for (const auto& [part, bytes] : cuts)
            cut[EventBounds::key(part)] = bytes;
    }
    if (!event.finished)
        return j;
    j["duration"] = event.duration;
    j["bytesReceived"] = event.bytesReceived;
    if (event.status) {
        j["status"] = *event.status;
        j["responseHeaders"] = std::move(*kept.responseHeaders);
    }
    if (!event.responseBody.empty()) {
        j["responseBody"] = base64Encode(event.responseBody);
        if (event.responseTruncated)
            j["responseBodyTruncated"] = true;
    }
    if (kept.error) {
        j["error"] = std::move(*kept.error);
        j["errorCode"] = event.errorCode.value_or(-1);
    }
    if (kept.injected)
        j["injected"] = std::move(*kept.injected);
    return j;
}

namespace {

std::string dumped(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isPlainByte(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// Whether the text needs no escaping, eight bytes at a time: a captured body runs to 700 KB of
// Base64. Each term marks a byte that is zero after the XOR, below 0x20 or above 0x7E; a borrow
// or carry can only add marks above a byte that is marked already, so "any mark" is exact.
bool isPlain(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        std::uint64_t marks = hasZero(w ^ (ones * '"')) | hasZero(w ^ (ones * '\\')) |
                              ((w - ones * 0x20) & ~w & highs) | ((w + ones) | w);
        if (marks & highs)
            return false;
    }
    for (; i < text.size(); ++i)
        if (!isPlainByte(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// The same text as the general writer, with strings that need no escaping (Base64 bodies,
// nearly every key and value) copied as they are instead of decoded byte by byte.
void write(const nlohmann::json& value, std::string& out) {
    auto writeString = [&](const std::string& text) {
        if (!isPlain(text)) {
            out += dumped(nlohmann::json(text));
            return;
        }
        out += '"';
        out += text;
        out += '"';
    };
    if (value.is_object()) {
        out += '{';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin())
                out += ',';
            writeString(it.key());
            out += ':';
            write(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin())
                out += ',';
            write(*it, out);
        }
        out += ']';
    } else if (value.is_string()) {
        writeString(value.get_ref<const std::string&>());
    } else {
        out += dumped(value);
    }
}

} // namespace

std::string serializeObject(const nlohmann::json& object) {
    std::string out;
    write(object, out);
    return out;
}

std::string serializeBatch(const std::vector<nlohmann::json>& events) {
    std::string out = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0)
            out += ',';
        write(events[i], out);
    }
    out += ']';
    return out;
}

} // namespace tardigon
