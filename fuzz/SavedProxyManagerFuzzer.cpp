// Input: the daemon's saved-manager file. What reads must write back as text that reads as the
// same manager.

#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/SavedProxyManager.h"

using namespace tardigon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SavedProxyManager manager;
    try {
        manager = decodeText<SavedProxyManager>(
            std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const DecodingError&) {
        return 0;
    }
    std::string text = encodeText(manager);
    if (decodeText<SavedProxyManager>(text) != manager)
        std::abort();
    return 0;
}
