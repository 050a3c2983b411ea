#include "platform/Defaults.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "model/Base64.h"
#include "platform/AtomicFile.h"
#include "platform/Logger.h"

namespace tardigon {

namespace fs = std::filesystem;

namespace {
const Logger& defaultsLog() {
    static const Logger logger("com.orvendal.Tardigon", "defaults");
    return logger;
}

std::string errnoText() {
    return std::strerror(errno);
}

std::string timestamp() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}
} // namespace

std::optional<bool> DefaultsValue::boolValue() const {
    if (auto* v = std::get_if<bool>(&value_))
        return *v;
    return std::nullopt;
}

std::optional<std::int64_t> DefaultsValue::integerValue() const {
    if (auto* v = std::get_if<std::int64_t>(&value_))
        return *v;
    return std::nullopt;
}

std::optional<double> DefaultsValue::doubleValue() const {
    if (auto* v = std::get_if<double>(&value_))
        return *v;
    if (auto* v = std::get_if<std::int64_t>(&value_))
        return static_cast<double>(*v);
    return std::nullopt;
}

Json DefaultsValue::toJSON() const {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, double>) {
                return encodeNumber(v);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                Json data = Json::object();
                data["data"] = base64Encode(v);
                return data;
            } else if constexpr (std::is_same_v<T, Array>) {
                Json array = Json::array();
                for (const auto& element : v)
                    array.push_back(element.toJSON());
                return array;
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                Json object = Json::object();
                for (const auto& [key, element] : v)
                    object[key] = element.toJSON();
                return object;
            } else {
                return Json(v);
            }
        },
        value_);
}

std::optional<DefaultsValue> DefaultsValue::fromJSON(const Json& json) {
    switch (json.type()) {
    case Json::value_t::boolean:
        return DefaultsValue(json.get<bool>());
    case Json::value_t::number_integer:
        return DefaultsValue(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
        auto v = json.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX))
            return DefaultsValue(static_cast<double>(v));
        return DefaultsValue(static_cast<std::int64_t>(v));
    }
    case Json::value_t::number_float:
        return DefaultsValue(json.get<double>());
    case Json::value_t::string:
        return DefaultsValue(json.get<std::string>());
    case Json::value_t::array: {
        Array array;
        for (const auto& element : json)
            if (auto value = fromJSON(element))
                array.push_back(std::move(*value));
        return DefaultsValue(std::move(array));
    }
    case Json::value_t::object: {
        if (json.size() == 1 && json.contains("data") && json["data"].is_string())
            if (auto bytes = base64Decode(json["data"].get<std::string>()))
                return DefaultsValue(std::move(*bytes));
        Dictionary dictionary;
        for (const auto& [key, element] : json.items())
            if (auto value = fromJSON(element))
                dictionary.emplace(key, std::move(*value));
        return DefaultsValue(std::move(dictionary));
    }
    default:
        return std::nullopt;
    }
}

std::filesystem::path Defaults::configurationDirectory() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return std::filesystem::path(xdg) / "tardigon";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) {
        home = entry->pw_dir;
    }
    return std::filesystem::path(home) / ".config" / "tardigon";
}

std::shared_ptr<Defaults> Defaults::standard() {
    static const std::shared_ptr<Defaults> defaults =
        std::make_shared<Defaults>(std::string(standardDomain));
    return defaults;
}

Defaults::Defaults(std::string domain) : Defaults(std::move(domain), configurationDirectory()) {}

Defaults::Defaults(std::string domain, std::filesystem::path directory)
    : domain_(std::move(domain)), directory_(std::move(directory)) {
    load();
}

std::filesystem::path Defaults::filePath() const {
    return directory_ / (domain_ + ".json");
}

void Defaults::load() {
    removeAbandonedTemporaryFiles();
    const std::string path = filePath();
    std::string problem;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 && errno == ENOENT)
        return;
    {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            problem = "cannot be opened: " + errnoText();
        } else {
            std::stringstream text;
            text << file.rdbuf();
            if (file.bad()) {
                problem = "cannot be read";
            } else {
                try {
                    Json json = Json::parse(text.str());
                    if (!json.is_object())
                        throw std::runtime_error("it is not a JSON object");
                    for (const auto& [key, element] : json.items())
                        if (auto value = DefaultsValue::fromJSON(element))
                            values_.emplace(key, std::move(*value));
                    return;
                } catch (const std::exception& e) {
                    problem = std::string("is not valid: ") + e.what();
                }
            }
        }
    }
    values_.clear();
    std::string aside = path + ".unreadable-" + timestamp();
    for (int n = 2; std::filesystem::exists(aside); ++n)
        aside = path + ".unreadable-" + timestamp() + "-" + std::to_string(n);
    if (std::rename(path.c_str(), aside.c_str()) == 0) {
        loadProblem_ =
            "The preferences file " + path + " " + problem + "; it was kept as " + aside + ".";
    } else {
        writable_ = false;
        loadProblem_ = "The preferences file " + path + " " + problem +
                       "; it could not be moved aside (" + errnoText() +
                       "), so changes are not saved.";
    }
    defaultsLog().error(*loadProblem_);
}

// A writer killed between creating its temporary file and renaming it leaves the file behind;
// one untouched for a minute belongs to nobody any more.
void Defaults::removeAbandonedTemporaryFiles() const {
    std::error_code error;
    const std::string prefix = "." + domain_ + ".json.";
    auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    for (fs::directory_iterator it(directory_, error), end; !error && it != end;
         it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
            continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored) && it->last_write_time(ignored) < cutoff)
            fs::remove(it->path(), ignored);
    }
}

std::optional<DefaultsValue> Defaults::object(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> Defaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> keys;
    for (const auto& [key, value] : values_)
        keys.push_back(key);
    return keys;
}

std::optional<bool> Defaults::boolValue(std::string_view key) const {
    auto value = object(key);
    return value ? value->boolValue() : std::nullopt;
}

std::optional<std::int64_t> Defaults::integer(std::string_view key) const {
    auto value = object(key);
    return value ? value->integerValue() : std::nullopt;
}

std::optional<double> Defaults::doubleValue(std::string_view key) const {
    auto value = object(key);
    return value ? value->doubleValue() : std::nullopt;
}

std::optional<std::string> Defaults::string(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->stringValue())
        return std::nullopt;
    return *value->stringValue();
}

std::optional<Bytes> Defaults::data(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->dataValue())
        return std::nullopt;
    return *value->dataValue();
}

std::optional<DefaultsValue::Array> Defaults::array(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->arrayValue())
        return std::nullopt;
    return *value->arrayValue();
}

std::optional<DefaultsValue::Dictionary> Defaults::dictionary(std::string_view key) const {
    auto value = object(key);
    if (!value || !value->dictionaryValue())
        return std::nullopt;
    return *value->dictionaryValue();
}

bool Defaults::set(std::string_view key, DefaultsValue value) {
    try {
        // A non-finite double or text that is not UTF-8 cannot be written, so it is not taken.
        (void)value.toJSON().dump();
    } catch (const std::exception& e) {
        defaultsLog().error("Not storing \"" + std::string(key) + "\": " + e.what());
        return false;
    }
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
    Json file = Json::object();
    for (const auto& [k, v] : values_)
        file[k] = v.toJSON();
    return write(file);
}

bool Defaults::set(std::vector<std::pair<std::string, DefaultsValue>> values) {
    bool allTaken = true;
    std::erase_if(values, [&](const auto& entry) {
        try {
            (void)entry.second.toJSON().dump();
            return false;
        } catch (const std::exception& e) {
            defaultsLog().error("Not storing \"" + entry.first + "\": " + e.what());
            allTaken = false;
            return true;
        }
    });
    std::lock_guard lock(mutex_);
    for (auto& [key, value] : values)
        values_.insert_or_assign(std::move(key), std::move(value));
    Json file = Json::object();
    for (const auto& [k, v] : values_)
        file[k] = v.toJSON();
    return write(file) && allTaken;
}

bool Defaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return true;
    values_.erase(it);
    Json file = Json::object();
    for (const auto& [k, v] : values_)
        file[k] = v.toJSON();
    return write(file);
}

bool Defaults::write(const Json& file) {
    if (!writable_)
        return false;
    const std::string path = filePath();
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    if (error) {
        defaultsLog().error("Cannot create " + directory_.string() + ": " + error.message());
        return false;
    }
    if (auto why = writeFileAtomically(path, file.dump(2) + "\n", 0600)) {
        defaultsLog().error("Cannot write " + path + ": " + *why);
        return false;
    }
    return true;
}

} // namespace tardigon
