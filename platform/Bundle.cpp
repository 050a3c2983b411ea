#include "platform/Bundle.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "platform/Logger.h"

namespace tardigon {

namespace fs = std::filesystem;

namespace {
bool isFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool isExecutable(const fs::path& path) {
    return isFile(path) && access(path.c_str(), X_OK) == 0;
}
} // namespace

Bundle::Bundle(fs::path executableDirectory, fs::path resourcePath)
    : executableDirectory_(std::move(executableDirectory)), resourcePath_(std::move(resourcePath)) {
    if (resourcePath_.empty())
        return;
    fs::path file = resourcePath_ / infoFileName;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        loadProblem_ = "The information file " + file.string() + " cannot be opened.";
        return;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        Json json = Json::parse(text.str());
        if (!json.is_object())
            throw std::runtime_error("it is not a JSON object");
        info_ = std::move(json);
    } catch (const std::exception& e) {
        loadProblem_ = "The information file " + file.string() + " is not valid: " + e.what();
    }
}

Bundle Bundle::forExecutable(const fs::path& executable) {
    fs::path directory = executable.parent_path();
    const fs::path candidates[] = {
        directory / "resources",
        directory.parent_path() / "resources",
        directory.parent_path() / "share" / "tardigon",
    };
    for (const auto& candidate : candidates)
        if (isFile(candidate / infoFileName))
            return Bundle(directory, candidate.lexically_normal());
    return Bundle(directory, {});
}

const Bundle& Bundle::main() {
    // Never destroyed: threads that outlive main() (an activation request still running at exit)
    // may still read it, and nothing in it needs tearing down.
    static const Bundle& bundle = *new Bundle([] {
        std::error_code error;
        fs::path executable = fs::read_symlink("/proc/self/exe", error);
        Bundle found = forExecutable(executable);
        if (found.resourcePath().empty())
            Logger("com.orvendal.Tardigon", "bundle")
                .error("No resource folder was found for " + executable.string() + ".");
        else if (found.loadProblem())
            Logger("com.orvendal.Tardigon", "bundle").error(*found.loadProblem());
        return found;
    }());
    return bundle;
}

std::optional<Json> Bundle::object(std::string_view key) const {
    auto it = info_.find(std::string(key));
    if (it == info_.end())
        return std::nullopt;
    return *it;
}

std::string Bundle::bundleIdentifier() const {
    auto value = object("identifier");
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string Bundle::version() const {
    auto value = object("version");
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<fs::path> Bundle::pathForResource(std::string_view name,
                                                std::string_view type) const {
    if (resourcePath_.empty() || name.empty() || name.find('/') != std::string_view::npos ||
        type.find('/') != std::string_view::npos)
        return std::nullopt;
    std::string fileName(name);
    if (!type.empty())
        fileName += "." + std::string(type);
    fs::path path = resourcePath_ / fileName;
    if (!isFile(path))
        return std::nullopt;
    return path;
}

std::optional<fs::path> Bundle::pathForAuxiliaryExecutable(std::string_view name) const {
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    const fs::path candidates[] = {
        executableDirectory_ / name,
        executableDirectory_.parent_path() / "helper" / name,
        executableDirectory_.parent_path() / "libexec" / "tardigon" / name,
        // The build tree keeps the MCP server in its own folder.
        executableDirectory_.parent_path().parent_path() / "mcp-server" / name,
    };
    for (const auto& candidate : candidates)
        if (isExecutable(candidate))
            return candidate.lexically_normal();
    return std::nullopt;
}

int compareVersions(std::string_view a, std::string_view b) {
    auto next = [](std::string_view& text) -> unsigned long long {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
        unsigned long long value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        return error == std::errc{} && end == part.data() + part.size() ? value : 0;
    };
    while (!a.empty() || !b.empty()) {
        auto x = next(a), y = next(b);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

} // namespace tardigon
