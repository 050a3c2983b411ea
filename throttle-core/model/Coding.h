#pragma once

// The JSON conventions that every model type follows, written once:
// - keys are the field names in field order; optional fields are left out when absent and read
//   as absent when missing or null; unknown keys are ignored;
// - a tagged union is {"case":{labelled values}} ("_0" for an unlabelled value, {} for none);
// - doubles are written in the shortest form that reads back exactly, whole values without a
//   fraction; non-finite numbers are never written;
// - integer fields take only whole numbers in range; a Boolean is never a number.
//
// A type T takes part by declaring, next to itself:
//     Json toJSON(const T&);
//     void fromJSON(const Json&, T&);

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/Error.h"
#include "model/UUID.h"

namespace tardigon {

using Json = nlohmann::ordered_json;

// ---- scalars ---------------------------------------------------------------------------------

Json encodeNumber(double value); // throws EncodingError for NaN and infinities
double decodeDouble(const Json& j);
std::int64_t decodeInt64(const Json& j);
std::uint64_t decodeUInt64(const Json& j);
int decodeInt(const Json& j);
bool decodeBool(const Json& j);
std::string decodeString(const Json& j);
UUID decodeUUID(const Json& j);

[[noreturn]] void throwTypeMismatch(std::string_view expected, const Json& found);
[[noreturn]] void throwDataCorrupted(std::string description);

// ---- generic encode / decode -----------------------------------------------------------------

namespace coding_detail {
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
} // namespace coding_detail

template <class T> Json encode(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return Json(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        return encodeNumber(static_cast<double>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return Json(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return Json(std::string(std::string_view(value)));
    } else if constexpr (std::is_same_v<T, UUID>) {
        return Json(value.uuidString());
    } else if constexpr (coding_detail::IsOptional<T>::value) {
        return value ? encode(*value) : Json(nullptr);
    } else if constexpr (coding_detail::IsVector<T>::value) {
        Json array = Json::array();
        for (const auto& element : value)
            array.push_back(encode(element));
        return array;
    } else if constexpr (coding_detail::IsStringMap<T>::value) {
        Json object = Json::object();
        for (const auto& [key, element] : value)
            object[key] = encode(element);
        return object;
    } else {
        return toJSON(value);
    }
}

template <class T> T decode(const Json& j) {
    if constexpr (std::is_same_v<T, bool>) {
        return decodeBool(j);
    } else if constexpr (std::is_same_v<T, double>) {
        return decodeDouble(j);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return decodeInt64(j);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return decodeUInt64(j);
    } else if constexpr (std::is_same_v<T, int>) {
        return decodeInt(j);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return decodeString(j);
    } else if constexpr (std::is_same_v<T, UUID>) {
        return decodeUUID(j);
    } else if constexpr (coding_detail::IsVector<T>::value) {
        if (!j.is_array())
            throwTypeMismatch("an array", j);
        T out;
        out.reserve(j.size());
        for (const auto& element : j)
            out.push_back(decode<typename T::value_type>(element));
        return out;
    } else if constexpr (coding_detail::IsStringMap<T>::value) {
        if (!j.is_object())
            throwTypeMismatch("an object", j);
        T out;
        for (const auto& [key, element] : j.items())
            out.emplace(key, decode<typename T::mapped_type>(element));
        return out;
    } else {
        T out{};
        fromJSON(j, out);
        return out;
    }
}

// An enumeration coded as its raw string: `parse` gives the case for a raw value; any other text
// fails, naming the type.
template <class E>
E decodeRawValue(const Json& j, std::optional<E> (*parse)(std::string_view),
                 std::string_view type) {
    auto text = decodeString(j);
    if (auto value = parse(text))
        return *value;
    throwDataCorrupted("Cannot initialize " + std::string(type) + " from invalid String value " +
                       text + ".");
}

// ---- objects ---------------------------------------------------------------------------------

// Reads the fields of one JSON object; fails with a type mismatch when it is not an object.
class ObjectReader {
public:
    explicit ObjectReader(const Json& j);

    const Json* find(std::string_view key) const; // null when missing
    bool has(std::string_view key) const;         // present and not null

    template <class T> T required(std::string_view key) const {
        const Json* value = find(key);
        if (!value)
            throwKeyNotFound(key);
        if (value->is_null())
            throwValueNotFound(key);
        return decode<T>(*value);
    }
    template <class T> std::optional<T> optional(std::string_view key) const {
        const Json* value = find(key);
        if (!value || value->is_null())
            return std::nullopt;
        return decode<T>(*value);
    }
    template <class T> T value(std::string_view key, T fallback) const {
        const Json* value = find(key);
        if (!value || value->is_null())
            return fallback;
        return decode<T>(*value);
    }

    const Json& json() const { return object_; }

private:
    [[noreturn]] static void throwKeyNotFound(std::string_view key);
    [[noreturn]] static void throwValueNotFound(std::string_view key);
    const Json& object_;
};

// Writes the fields of one JSON object in the order they are put.
class ObjectWriter {
public:
    template <class T> ObjectWriter& put(std::string_view key, const T& value) {
        if constexpr (coding_detail::IsOptional<T>::value) {
            if (!value)
                return *this;
            object_[std::string(key)] = encode(*value);
        } else {
            object_[std::string(key)] = encode(value);
        }
        return *this;
    }
    ObjectWriter& putJSON(std::string_view key, Json value) {
        object_[std::string(key)] = std::move(value);
        return *this;
    }
    Json json() && { return std::move(object_); }
    const Json& json() const& { return object_; }

private:
    Json object_ = Json::object();
};

// ---- tagged unions ---------------------------------------------------------------------------

struct UnionCase {
    std::size_t index; // position of the case name in the list given to decodeUnion
    const Json& payload;
};

// Exactly one of `caseNames` must stand among the keys (others are ignored), and its value must
// be an object; else "Invalid number of keys found, expected one." (or a type mismatch).
UnionCase decodeUnion(const Json& j, std::initializer_list<std::string_view> caseNames);
Json encodeUnion(std::string_view caseName, Json payload = Json::object());
// The unlabelled value of a case: {"_0": value}.
Json unlabelled(Json value);
template <class T> T decodeUnlabelled(const Json& payload) {
    return ObjectReader(payload).required<T>("_0");
}

// ---- text ------------------------------------------------------------------------------------

// Parses JSON text as Json::parse does (members in the order first written; a duplicate key keeps
// its first place and its last value), in time that grows with the text's size whatever its
// shape; text that is not JSON, or nests containers more than 512 deep, fails with a
// data-corrupted error.
Json parseJSON(std::string_view text);
// Compact text, keys in their order, slashes unescaped.
std::string encodeJSONText(const Json& j);

// JSON whose objects keep their keys sorted by code point, for the documents written that way.
using SortedJson = nlohmann::json;
// Pretty-printed (two-space indentation), keys of every object sorted, slashes unescaped; text
// that is not UTF-8 fails with an EncodingError.
std::string encodeSortedJSONText(const SortedJson& j);

template <class T> std::string encodeText(const T& value) {
    return encodeJSONText(encode(value));
}
template <class T> T decodeText(std::string_view text) {
    return decode<T>(parseJSON(text));
}

} // namespace tardigon
