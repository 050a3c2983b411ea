#include "core/simulator/InfoPlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

namespace tardigon {

namespace {
// Nesting deeper than any real bundle has is refused rather than followed.
constexpr int maximumDepth = 64;

Json toJson(plist_t node, int depth) {
    if (depth > maximumDepth)
        return nullptr;
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        Json object = Json::object();
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        while (iterator) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            if (!key)
                break;
            object[key] = value ? toJson(value, depth + 1) : Json(nullptr);
            free(key);
        }
        free(iterator);
        return object;
    }
    case PLIST_ARRAY: {
        Json array = Json::array();
        uint32_t size = plist_array_get_size(node);
        for (uint32_t i = 0; i < size; ++i)
            array.push_back(toJson(plist_array_get_item(node, i), depth + 1));
        return array;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return text ? Json(std::string(text, length)) : Json(nullptr);
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return Json(value != 0);
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return Json(value);
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return Json(value);
    }
    default:
        return nullptr;
    }
}
} // namespace

std::optional<Json> decodePropertyListDictionary(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX)
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root)
        return std::nullopt;
    std::optional<Json> result;
    if (plist_get_node_type(root) == PLIST_DICT)
        result = toJson(root, 0);
    plist_free(root);
    return result;
}

std::optional<Json> readInfoPlist(const std::string& bundlePath, std::size_t sizeLimit) {
    std::string path = bundlePath + "/Info.plist";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::string bytes;
    bool fits = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                static_cast<std::size_t>(info.st_size) <= sizeLimit;
    if (fits) {
        // Read one byte past the limit so that a file grown since fstat is still refused.
        bytes.resize(sizeLimit + 1);
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + filled, bytes.size() - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            filled += static_cast<std::size_t>(n);
        }
        bytes.resize(filled);
        fits = filled <= sizeLimit;
    }
    close(fd);
    if (!fits)
        return std::nullopt;
    return decodePropertyListDictionary(bytes);
}

} // namespace tardigon
