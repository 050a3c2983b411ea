#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/Bytes.h"
#include "model/Coding.h"

namespace tardigon {

// One stored user default: a bool, an integer, a double, a text, bytes ("data"), an array or a
// dictionary of such values. Integers and doubles are kept apart the way JSON keeps them: 3 is
// an integer, 3.5 a double.
class DefaultsValue {
public:
    using Array = std::vector<DefaultsValue>;
    using Dictionary = std::map<std::string, DefaultsValue>;
    enum class Kind { boolean, integer, real, string, data, array, dictionary };

    DefaultsValue(bool value) : value_(value) {}
    DefaultsValue(std::int64_t value) : value_(value) {}
    DefaultsValue(int value) : value_(std::int64_t{value}) {}
    DefaultsValue(double value) : value_(value) {}
    DefaultsValue(std::string value) : value_(std::move(value)) {}
    DefaultsValue(const char* value) : value_(std::string(value)) {}
    DefaultsValue(Bytes value) : value_(std::move(value)) {}
    DefaultsValue(Array value) : value_(std::move(value)) {}
    DefaultsValue(Dictionary value) : value_(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // Each is none when the value is of another kind. A whole double does not pass for an
    // integer unless it was stored as one; an integer does pass for a double.
    std::optional<bool> boolValue() const;
    std::optional<std::int64_t> integerValue() const;
    std::optional<double> doubleValue() const;
    const std::string* stringValue() const { return std::get_if<std::string>(&value_); }
    const Bytes* dataValue() const { return std::get_if<Bytes>(&value_); }
    const Array* arrayValue() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionaryValue() const { return std::get_if<Dictionary>(&value_); }

    // The file form: plain JSON, except data, which is {"data":"<base64>"}. Throws
    // EncodingError for a non-finite double.
    Json toJSON() const;
    // Null has no value form; an object whose only member "data" is valid Base64 is data.
    static std::optional<DefaultsValue> fromJSON(const Json& json);

    bool operator==(const DefaultsValue&) const = default;

private:
    std::variant<bool, std::int64_t, double, std::string, Bytes, Array, Dictionary> value_;
};

// A domain of user defaults: one JSON object in $XDG_CONFIG_HOME/tardigon/<domain>.json
// (~/.config when the variable is unset or not absolute). The file is read once, when the
// domain is opened, and written whole after every change: a temporary file, fsync, rename, so
// a crash leaves the old or the new file and never a mix. A file that cannot be read is moved
// aside (to <domain>.json.unreadable-<time>) and reported, never overwritten; when it cannot be
// moved, changes are kept in memory only. Safe to use from any thread.
class Defaults {
public:
    // The application's own domain, "com.orvendal.Tardigon", opened on first use.
    static std::shared_ptr<Defaults> standard();
    static constexpr std::string_view standardDomain = "com.orvendal.Tardigon";

    // $XDG_CONFIG_HOME/tardigon, or ~/.config/tardigon.
    static std::filesystem::path configurationDirectory();

    explicit Defaults(std::string domain);
    Defaults(std::string domain, std::filesystem::path directory);
    Defaults(const Defaults&) = delete;
    Defaults& operator=(const Defaults&) = delete;

    const std::string& domain() const { return domain_; }
    std::filesystem::path filePath() const;

    // None when the key is absent. Use it to tell an absent value from one of the wrong kind.
    std::optional<DefaultsValue> object(std::string_view key) const;
    bool contains(std::string_view key) const { return object(key).has_value(); }
    std::vector<std::string> keys() const;

    // None when absent or of another kind (see DefaultsValue).
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Bytes> data(std::string_view key) const;
    std::optional<DefaultsValue::Array> array(std::string_view key) const;
    std::optional<DefaultsValue::Dictionary> dictionary(std::string_view key) const;

    // Stores the value and writes the file. False when the value cannot be stored (a
    // non-finite double anywhere in it) or the file could not be written; the value is then
    // kept in memory for this run only when it was valid.
    bool set(std::string_view key, DefaultsValue value);
    // Stores several values with one write of the file, so they land together or not at all.
    // Values that cannot be stored are left out (and make the result false).
    bool set(std::vector<std::pair<std::string, DefaultsValue>> values);
    bool remove(std::string_view key);

    // Why the file was not read as it stood when the domain was opened (its old copy's path
    // included), or none.
    const std::optional<std::string>& loadProblem() const { return loadProblem_; }

private:
    void load();
    void removeAbandonedTemporaryFiles() const;
    bool write(const Json& file); // with mutex_ held

    std::string domain_;
    std::filesystem::path directory_;
    std::optional<std::string> loadProblem_;
    bool writable_ = true;     // false while an unreadable file could not be moved aside
    mutable std::mutex mutex_; // guards values_
    std::map<std::string, DefaultsValue, std::less<>> values_;
};

} // namespace tardigon
