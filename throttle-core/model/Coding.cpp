#include "model/Coding.h"

#include <algorithm>
#include <cmath>

#include "model/Numbers.h"

namespace tardigon {

namespace {
const char* typeName(const Json& j) {
    switch (j.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::object:
        return "an object";
    case Json::value_t::array:
        return "an array";
    case Json::value_t::string:
        return "a string";
    case Json::value_t::boolean:
        return "a Boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return "a number";
    default:
        return "a value";
    }
}

// A JSON number as an exact whole value, or nothing for fractions and non-numbers.
template <class Int> std::optional<Int> wholeNumber(const Json& j) {
    if (j.is_number_unsigned()) {
        auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return std::nullopt;
        return static_cast<Int>(v);
    }
    if (j.is_number_integer()) {
        auto v = j.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            if (v < 0)
                return std::nullopt;
            if (static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max())
                return std::nullopt;
        } else {
            if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max())
                return std::nullopt;
        }
        return static_cast<Int>(v);
    }
    if (j.is_number_float()) {
        double d = j.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d))
            return std::nullopt;
        // The bounds are powers of two, exact as doubles.
        double low = static_cast<double>(std::numeric_limits<Int>::min());
        double high = std::ldexp(1.0, std::numeric_limits<Int>::digits);
        if (d < low || d >= high)
            return std::nullopt;
        return static_cast<Int>(d);
    }
    return std::nullopt;
}

template <class Int> Int decodeWhole(const Json& j) {
    if (!j.is_number())
        throwTypeMismatch("a whole number", j);
    auto v = wholeNumber<Int>(j);
    if (!v)
        throwDataCorrupted("Number " + j.dump() + " is not a whole number in range.");
    return *v;
}
} // namespace

void throwTypeMismatch(std::string_view expected, const Json& found) {
    throw DecodingError(DecodingError::Kind::typeMismatch, "Expected " + std::string(expected) +
                                                               " but found " + typeName(found) +
                                                               ".");
}

void throwDataCorrupted(std::string description) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, std::move(description));
}

Json encodeNumber(double value) {
    if (!std::isfinite(value))
        throw EncodingError("Unable to encode a non-finite number in JSON.");
    if (value == std::trunc(value)) {
        if (auto whole = checkedInt64(value))
            return Json(*whole);
    }
    return Json(value);
}

double decodeDouble(const Json& j) {
    if (!j.is_number())
        throwTypeMismatch("a number", j);
    return j.get<double>();
}

std::int64_t decodeInt64(const Json& j) {
    return decodeWhole<std::int64_t>(j);
}
std::uint64_t decodeUInt64(const Json& j) {
    return decodeWhole<std::uint64_t>(j);
}
int decodeInt(const Json& j) {
    return decodeWhole<int>(j);
}

bool decodeBool(const Json& j) {
    if (!j.is_boolean())
        throwTypeMismatch("a Boolean", j);
    return j.get<bool>();
}

std::string decodeString(const Json& j) {
    if (!j.is_string())
        throwTypeMismatch("a string", j);
    return j.get<std::string>();
}

UUID decodeUUID(const Json& j) {
    auto text = decodeString(j);
    auto id = UUID::fromString(text);
    if (!id)
        throwDataCorrupted("Attempted to decode UUID from invalid UUID string.");
    return *id;
}

ObjectReader::ObjectReader(const Json& j) : object_(j) {
    if (!j.is_object())
        throwTypeMismatch("an object", j);
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

bool ObjectReader::has(std::string_view key) const {
    const Json* value = find(key);
    return value && !value->is_null();
}

void ObjectReader::throwKeyNotFound(std::string_view key) {
    throw DecodingError(DecodingError::Kind::keyNotFound,
                        "No value associated with key \"" + std::string(key) + "\".");
}

void ObjectReader::throwValueNotFound(std::string_view key) {
    throw DecodingError(DecodingError::Kind::valueNotFound,
                        "Expected a value for key \"" + std::string(key) + "\" but found null.");
}

UnionCase decodeUnion(const Json& j, std::initializer_list<std::string_view> caseNames) {
    if (!j.is_object())
        throwTypeMismatch("an object", j);
    const Json* found = nullptr;
    std::size_t foundIndex = 0, count = 0;
    std::size_t index = 0;
    for (auto name : caseNames) {
        auto it = j.find(name);
        if (it != j.end()) {
            ++count;
            found = &*it;
            foundIndex = index;
        }
        ++index;
    }
    if (count != 1)
        throw DecodingError(DecodingError::Kind::typeMismatch,
                            "Invalid number of keys found, expected one.");
    if (!found->is_object())
        throwTypeMismatch("an object", *found);
    return UnionCase{foundIndex, *found};
}

Json encodeUnion(std::string_view caseName, Json payload) {
    Json object = Json::object();
    object[std::string(caseName)] = std::move(payload);
    return object;
}

Json unlabelled(Json value) {
    Json object = Json::object();
    object["_0"] = std::move(value);
    return object;
}

namespace {

// Builds what Json::parse builds (members in the order first written, a duplicate key keeping
// its first place and its last value, the same nesting bound) in time that grows with the text:
// Json::parse searches an object's members for every key it adds. Here an object's members are
// gathered as read and their duplicates found once, at its end, by sorting their keys, not by
// hashing them, which chosen keys could make quadratic again.
class OrderedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool b) { return value(Json(b)); }
    bool number_integer(number_integer_t n) { return value(Json(n)); }
    bool number_unsigned(number_unsigned_t n) { return value(Json(n)); }
    bool number_float(number_float_t n, const string_t&) { return value(Json(n)); }
    bool string(string_t& s) { return value(Json(std::move(s))); }
    bool binary(binary_t&) { return false; } // text holds none
    bool start_object(std::size_t) { return open(true); }
    bool key(string_t& k) {
        if (tooDeep())
            return false;
        open_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

    Json take() { return std::move(root_); }

private:
    // Json::parse's bound: nothing inside more than 512 open containers.
    static constexpr std::size_t maximumNesting = 512;

    struct Container {
        bool isObject;
        std::vector<std::pair<std::string, Json>> members; // objects
        std::string key;                                   // objects: the member being read
        Json array;                                        // arrays
    };

    bool tooDeep() const { return open_.size() > maximumNesting; }

    bool open(bool isObject) {
        if (tooDeep())
            return false;
        open_.push_back(Container{isObject, {}, {}, isObject ? Json() : Json::array()});
        return true;
    }

    bool value(Json&& v) {
        if (tooDeep())
            return false;
        if (open_.empty()) {
            root_ = std::move(v);
        } else if (auto& top = open_.back(); top.isObject) {
            top.members.emplace_back(std::move(top.key), std::move(v));
        } else {
            top.array.get_ptr<Json::array_t*>()->push_back(std::move(v));
        }
        return true;
    }

    bool close() {
        Container top = std::move(open_.back());
        open_.pop_back();
        return value(top.isObject ? object(std::move(top.members)) : std::move(top.array));
    }

    static Json object(std::vector<std::pair<std::string, Json>>&& members) {
        // A stable sort keeps equal keys in written order: the first of a run holds the place,
        // the last the value.
        std::vector<std::size_t> byKey(members.size());
        for (std::size_t i = 0; i < byKey.size(); ++i)
            byKey[i] = i;
        std::stable_sort(byKey.begin(), byKey.end(), [&](std::size_t a, std::size_t b) {
            return members[a].first < members[b].first;
        });
        std::vector<bool> dropped(members.size(), false);
        std::size_t kept = members.size();
        for (std::size_t run = 0; run < byKey.size();) {
            std::size_t end = run + 1;
            while (end < byKey.size() && members[byKey[end]].first == members[byKey[run]].first)
                ++end;
            if (end - run > 1) {
                members[byKey[run]].second = std::move(members[byKey[end - 1]].second);
                for (std::size_t i = run + 1; i < end; ++i)
                    dropped[byKey[i]] = true;
                kept -= end - run - 1;
            }
            run = end;
        }
        Json result = Json::object();
        auto& to = *result.get_ptr<Json::object_t*>();
        to.reserve(kept);
        for (std::size_t i = 0; i < members.size(); ++i)
            if (!dropped[i])
                to.emplace_back(std::move(members[i].first), std::move(members[i].second));
        return result;
    }

    std::vector<Container> open_;
    Json root_;
};

} // namespace

Json parseJSON(std::string_view text) {
    OrderedBuilder builder;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const Json::exception&) {
    }
    if (!parsed)
        throwDataCorrupted("The given data was not valid JSON.");
    return builder.take();
}

std::string encodeJSONText(const Json& j) {
    try {
        return j.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        throw EncodingError(std::string("Unable to encode the value as JSON: ") + e.what());
    }
}

std::string encodeSortedJSONText(const SortedJson& j) {
    try {
        return j.dump(2, ' ', false, SortedJson::error_handler_t::strict);
    } catch (const SortedJson::exception& e) {
        throw EncodingError(std::string("Unable to encode the value as JSON: ") + e.what());
    }
}

} // namespace tardigon
