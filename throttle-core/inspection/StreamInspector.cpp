#include "inspection/StreamInspector.h"

#include <algorithm>

#include "inspection/TrafficInspector.h"

namespace tardigon {

namespace {

using Kind = TrafficInspector::Result<std::string>::Kind;

// Appends what fits under the cap; says whether the buffer is now full.
bool gather(Bytes& buffer, std::span<const std::uint8_t> chunk) {
    std::size_t room = TrafficInspector::maximumLength - buffer.size();
    auto taken = chunk.first(std::min(room, chunk.size()));
    buffer.insert(buffer.end(), taken.begin(), taken.end());
    return buffer.size() >= TrafficInspector::maximumLength;
}

void finish(Bytes& buffer, bool& done) {
    done = true;
    Bytes().swap(buffer); // release the storage too
}

// The TLS parser first; the HTTP one only when the bytes cannot be TLS. Each parser's
// needMoreData counts as giving up once the buffer is full.
template <class TLSParse, class HTTPParse, class WriteTLS, class WriteHTTP>
void inspect(Bytes& buffer, bool& done, std::span<const std::uint8_t> chunk, TLSParse tls,
             HTTPParse http, WriteTLS writeTLS, WriteHTTP writeHTTP) {
    if (done)
        return;
    bool full = gather(buffer, chunk);
    auto hello = tls(buffer);
    using TLSKind = typename decltype(hello)::Kind;
    if (hello.kind == TLSKind::found) {
        writeTLS(std::move(*hello.value));
        return finish(buffer, done);
    }
    if (hello.kind == TLSKind::needMoreData && !full)
        return;
    auto line = http(buffer);
    if (line.kind == Kind::found) {
        writeHTTP(std::move(*line.value));
        return finish(buffer, done);
    }
    if (line.kind == Kind::needMoreData && !full)
        return;
    finish(buffer, done);
}

} // namespace

void StreamInspector::sawUpload(std::span<const std::uint8_t> chunk, ConnectionDetails& details) {
    inspect(
        upload, isUploadDone, chunk, TrafficInspector::offeredProtocols,
        TrafficInspector::httpRequest,
        [&](std::vector<std::string> protocols) {
            details.offeredProtocols = std::move(protocols);
        },
        [&](std::string line) { details.httpRequest = std::move(line); });
}

void StreamInspector::sawDownload(std::span<const std::uint8_t> chunk, ConnectionDetails& details) {
    inspect(
        download, isDownloadDone, chunk, TrafficInspector::serverHello,
        TrafficInspector::httpStatus,
        [&](TrafficInspector::ServerHello hello) {
            details.tlsVersion = std::move(hello.version);
            details.negotiatedProtocol = std::move(hello.negotiatedProtocol);
        },
        [&](std::string status) { details.httpStatus = std::move(status); });
}

} // namespace tardigon
