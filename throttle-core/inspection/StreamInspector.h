#pragma once

#include <cstdint>
#include <span>

#include "model/Bytes.h"
#include "model/ConnectionDetails.h"

namespace tardigon {

// Watches the first bytes of one TCP flow in each direction and fills the TLS or HTTP details
// of its connection. One per flow, used on the relay's queue only.
struct StreamInspector {
    Bytes upload;   // from the app, at most TrafficInspector::maximumLength
    Bytes download; // from the server, likewise
    bool isUploadDone = false;
    bool isDownloadDone = false;

    bool isDone() const { return isUploadDone && isDownloadDone; }

    void sawUpload(std::span<const std::uint8_t> chunk, ConnectionDetails& details);
    void sawDownload(std::span<const std::uint8_t> chunk, ConnectionDetails& details);
};

} // namespace tardigon
