#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/Error.h"

namespace tardigon {

// A JSON tree for showing bodies: unlike a generic decoder it keeps the order and duplicates of
// object members and every number exactly as written, and writes itself back with highlight
// tokens whose ranges count UTF-16 code units, ready for a text view.
struct JSONValue {
    struct Member;
    struct Number {
        std::string text; // as written in the source: 1.50, 1E5 and -0 stay as they are
        friend bool operator==(const Number&, const Number&) = default;
    };
    struct Null {
        friend bool operator==(const Null&, const Null&) = default;
    };
    using Object = std::vector<Member>;
    using Array = std::vector<JSONValue>;

    std::variant<Object, Array, std::string, Number, bool, Null> value;

    // Defined below Member: building the variant needs Member complete, which clang insists on.
    static JSONValue object(Object members);
    static JSONValue array(Array elements);
    static JSONValue string(std::string text);
    static JSONValue number(std::string text);
    static JSONValue boolean(bool flag);
    static JSONValue null();

    enum class TokenKind { key, string, number, boolean, null, punctuation };
    struct TextRange {
        std::size_t location = 0; // in UTF-16 code units
        std::size_t length = 0;
        friend bool operator==(const TextRange&, const TextRange&) = default;
    };
    struct Token {
        TextRange range;
        TokenKind kind;
        friend bool operator==(const Token&, const Token&) = default;
    };
    struct PrettyText {
        std::string text;
        std::vector<Token> tokens; // in text order
    };

    // Where reading stopped, as a byte offset into the input.
    class ParseError : public Error {
    public:
        explicit ParseError(std::int64_t offset);
        std::int64_t offset() const { return offset_; }
        friend bool operator==(const ParseError& a, const ParseError& b) {
            return a.offset_ == b.offset_;
        }

    private:
        std::int64_t offset_;
    };

    // Containers nest at most this deep; a deeper value fails at its first byte.
    static constexpr int maximumDepth = 512;

    // Exactly one JSON value, whitespace around it allowed; throws ParseError.
    static JSONValue parse(std::string_view bytes);
    static JSONValue parse(std::span<const std::uint8_t> bytes);

    // With an indentation unit, one member or element per line; without, compact.
    PrettyText pretty(std::optional<std::string_view> indent) const;
    std::string compactText() const;
    std::string summary() const;
    bool isContainer() const;

    // Display paths of the rows of a tree: data.items[0].name, headers["Content-Type"], [2].
    static std::string path(std::string_view base, std::string_view key);
    static std::string path(std::string_view base, std::size_t index);

    friend bool operator==(const JSONValue& a, const JSONValue& b);
};

struct JSONValue::Member {
    std::string key;
    JSONValue value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline JSONValue JSONValue::object(Object members) {
    return {std::move(members)};
}
inline JSONValue JSONValue::array(Array elements) {
    return {std::move(elements)};
}
inline JSONValue JSONValue::string(std::string text) {
    return {std::move(text)};
}
inline JSONValue JSONValue::number(std::string text) {
    return {Number{std::move(text)}};
}
inline JSONValue JSONValue::boolean(bool flag) {
    return {flag};
}
inline JSONValue JSONValue::null() {
    return {Null{}};
}

} // namespace tardigon
