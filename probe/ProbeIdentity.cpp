#include "ProbeIdentity.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <type_traits>

#include <plist/plist.h>

namespace tardigon {

namespace {

// libplist is loaded only for the rare app that has an Info.plist beside it: linking it made
// every probed process pay for loading it.
struct Plist {
    decltype(&plist_from_memory) fromMemory;
    decltype(&plist_get_node_type) nodeType;
    decltype(&plist_dict_get_item) dictItem;
    decltype(&plist_get_string_val) stringValue;
    decltype(&plist_free) free;
};

std::optional<Plist> loadPlist() {
    void* library = dlopen("libplist-2.0.so.3", RTLD_LAZY | RTLD_LOCAL);
    if (!library)
        return std::nullopt;
    auto find = [library](auto& function, const char* name) {
        function =
            reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
        return function != nullptr;
    };
    Plist plist{};
    if (!find(plist.fromMemory, "plist_from_memory") ||
        !find(plist.nodeType, "plist_get_node_type") ||
        !find(plist.dictItem, "plist_dict_get_item") ||
        !find(plist.stringValue, "plist_get_string_val") || !find(plist.free, "plist_free"))
        return std::nullopt;
    return plist;
}

std::string executablePath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> bundleIdentifierIn(const std::string& plistPath) {
    std::ifstream file(plistPath, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::string bytes;
    constexpr std::size_t limit = 1 << 20; // an Info.plist is small; do not read a huge file
    bytes.resize(limit);
    file.read(bytes.data(), static_cast<std::streamsize>(limit));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    auto plist = loadPlist();
    if (!plist)
        return std::nullopt;
    plist_t root = nullptr;
    plist->fromMemory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (root == nullptr)
        return std::nullopt;
    std::optional<std::string> identifier;
    if (plist->nodeType(root) == PLIST_DICT) {
        plist_t node = plist->dictItem(root, "CFBundleIdentifier");
        if (node != nullptr && plist->nodeType(node) == PLIST_STRING) {
            char* text = nullptr;
            plist->stringValue(node, &text);
            if (text != nullptr && *text != '\0')
                identifier = text;
            free(text);
        }
    }
    plist->free(root);
    return identifier;
}

} // namespace

ProbeIdentity ProbeIdentity::current() {
    ProbeIdentity identity;
    std::string exe = executablePath();
    auto slash = exe.rfind('/');
    std::string directory = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
    std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    if (auto identifier = bundleIdentifierIn(directory + "/Info.plist"))
        identity.bundleID = *identifier;
    else if (!name.empty())
        identity.bundleID = name;
    else
        identity.bundleID = program_invocation_short_name;
    if (const char* udid = std::getenv("SIMULATOR_UDID"))
        identity.device = udid;
    return identity;
}

std::string randomUUIDText() {
    std::uint8_t bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        std::random_device device;
        for (auto& byte : bytes)
            byte = static_cast<std::uint8_t>(device());
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

void logLine(const std::string& text) {
    std::string line = text + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace tardigon
