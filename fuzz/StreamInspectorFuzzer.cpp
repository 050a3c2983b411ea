// Input: one byte choosing the chunk size, two bytes giving the length of the upload bytes,
// the upload bytes, then the download bytes. Cut into chunks, the two directions must give
// the details they give in one piece, and never buffer more than the cap.

#include <algorithm>
#include <cstdlib>
#include <span>

#include "inspection/StreamInspector.h"
#include "inspection/TrafficInspector.h"

using namespace tardigon;

namespace {

ConnectionDetails inspect(std::span<const std::uint8_t> up, std::span<const std::uint8_t> down,
                          std::size_t chunk) {
    StreamInspector inspector;
    ConnectionDetails details;
    for (std::size_t at = 0; at < std::max(up.size(), down.size()); at += chunk) {
        if (at < up.size())
            inspector.sawUpload(up.subspan(at, std::min(chunk, up.size() - at)), details);
        if (at < down.size())
            inspector.sawDownload(down.subspan(at, std::min(chunk, down.size() - at)), details);
        if (inspector.upload.size() > TrafficInspector::maximumLength ||
            inspector.download.size() > TrafficInspector::maximumLength)
            std::abort();
    }
    return details;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    std::size_t chunk = data[0] + 1u;
    std::size_t uploadLength = std::min<std::size_t>(data[1] * 256u + data[2], size - 3);
    std::span<const std::uint8_t> rest(data + 3, size - 3);
    auto up = rest.first(uploadLength);
    auto down = rest.subspan(uploadLength);
    auto whole = inspect(up, down, std::max<std::size_t>(std::max(up.size(), down.size()), 1));
    if (!(inspect(up, down, chunk) == whole))
        std::abort();
    return 0;
}
