#include "requests/JSONValue.h"

#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "model/Unicode.h"

namespace tardigon {

JSONValue::ParseError::ParseError(std::int64_t offset)
    : Error("The data is not valid JSON (at byte " + std::to_string(offset) + ")."),
      offset_(offset) {}

bool operator==(const JSONValue& a, const JSONValue& b) {
    return a.value == b.value;
}

namespace {

class Reader {
public:
    explicit Reader(std::string_view bytes) : s_(bytes) {
        // Never moved while a level holds a reference to its list.
        objectScratch_.reserve(JSONValue::maximumDepth + 1);
        arrayScratch_.reserve(JSONValue::maximumDepth + 1);
    }

    JSONValue document() {
        skipWhitespace();
        JSONValue root = value(0);
        skipWhitespace();
        if (i_ != s_.size())
            fail(i_);
        return root;
    }

private:
    [[noreturn]] static void fail(std::size_t offset) {
        throw JSONValue::ParseError(static_cast<std::int64_t>(offset));
    }
    bool atEnd() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }

    void skipWhitespace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++i_;
    }

    JSONValue value(int depth) {
        if (depth >= JSONValue::maximumDepth || atEnd())
            fail(i_);
        switch (peek()) {
        case '[':
            return array(depth);
        case '{':
            return object(depth);
        case '"':
            return JSONValue::string(string());
        case 't':
            return literal("true", JSONValue::boolean(true));
        case 'f':
            return literal("false", JSONValue::boolean(false));
        case 'n':
            return literal("null", JSONValue::null());
        default:
            return number();
        }
    }

    JSONValue literal(std::string_view word, JSONValue result) {
        if (s_.substr(i_, word.size()) != word)
            fail(i_);
        i_ += word.size();
        return result;
    }

    JSONValue object(int depth) {
        ++i_;
        skipWhitespace();
        if (!atEnd() && peek() == '}') {
            ++i_;
            return JSONValue::object({});
        }
        // Gathered in a list kept per depth, then moved into one of the exact size: growing each
        // container by doubling freed blocks of every size and left the allocator walking them.
        auto& members = scratch(objectScratch_, depth);
        for (;;) {
            skipWhitespace();
            if (atEnd() || peek() != '"')
                fail(i_);
            std::string key = string();
            skipWhitespace();
            if (atEnd() || peek() != ':')
                fail(i_);
            ++i_;
            skipWhitespace();
            members.push_back({std::move(key), value(depth + 1)});
            skipWhitespace();
            if (atEnd())
                fail(i_);
            if (peek() == ',') {
                ++i_;
                skipWhitespace();
                continue;
            }
            if (peek() == '}') {
                ++i_;
                return JSONValue::object(taken(members));
            }
            fail(i_);
        }
    }

    JSONValue array(int depth) {
        ++i_;
        skipWhitespace();
        if (!atEnd() && peek() == ']') {
            ++i_;
            return JSONValue::array({});
        }
        auto& elements = scratch(arrayScratch_, depth);
        for (;;) {
            elements.push_back(value(depth + 1));
            skipWhitespace();
            if (atEnd())
                fail(i_);
            if (peek() == ',') {
                ++i_;
                skipWhitespace();
                continue;
            }
            if (peek() == ']') {
                ++i_;
                return JSONValue::array(taken(elements));
            }
            fail(i_);
        }
    }

    std::optional<std::uint32_t> hex4(std::size_t at) const {
        if (at + 4 > s_.size())
            return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            char c = s_[k];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return std::nullopt;
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return v;
    }

    static void appendScalar(std::string& out, std::uint32_t c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            c = 0xFFFD;
        char buffer[4];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(buffer, length, c);
        out.append(buffer, static_cast<std::size_t>(length));
    }

    std::string string() {
        ++i_;
        std::string out;
        for (;;) {
            if (atEnd())
                fail(s_.size());
            char c = s_[i_++];
            if (c == '"')
                break;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (atEnd())
                fail(s_.size());
            char e = s_[i_++];
            switch (e) {
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                auto code = hex4(i_);
                if (!code)
                    fail(i_);
                i_ += 4;
                if (*code >= 0xD800 && *code <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                    if (auto second = hex4(i_ + 2)) {
                        i_ += 6;
                        if (*second >= 0xDC00 && *second <= 0xDFFF) {
                            appendScalar(out,
                                         0x10000 + ((*code - 0xD800) << 10) + (*second - 0xDC00));
                        } else {
                            // The second escape was taken with the first: the high half stands
                            // alone, the second keeps its own meaning.
                            appendScalar(out, 0xFFFD);
                            appendScalar(out, *second);
                        }
                        break;
                    }
                }
                appendScalar(out, *code);
                break;
            }
            default:
                out.push_back(e);
                break;
            }
        }
        return isValidUTF8(out) ? out : replacingInvalidUTF8(out);
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // What the C library's text-to-double conversion accepts in full from a run of
    // "+-0123456789.eE": an optional sign, digits with an optional point (at least one digit),
    // and an optional exponent with at least one digit.
    static bool isNumber(std::string_view t) {
        std::size_t k = 0;
        if (k < t.size() && (t[k] == '+' || t[k] == '-'))
            ++k;
        std::size_t digits = 0;
        while (k < t.size() && isDigit(t[k]))
            ++k, ++digits;
        if (k < t.size() && t[k] == '.') {
            ++k;
            while (k < t.size() && isDigit(t[k]))
                ++k, ++digits;
        }
        if (digits == 0)
            return false;
        if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
            ++k;
            if (k < t.size() && (t[k] == '+' || t[k] == '-'))
                ++k;
            std::size_t exponent = 0;
            while (k < t.size() && isDigit(t[k]))
                ++k, ++exponent;
            if (exponent == 0)
                return false;
        }
        return k == t.size();
    }

    JSONValue number() {
        std::size_t start = i_;
        while (!atEnd() &&
               std::string_view("+-0123456789.eE").find(peek()) != std::string_view::npos)
            ++i_;
        std::string_view run = s_.substr(start, i_ - start);
        if (!isNumber(run))
            fail(start);
        return JSONValue::number(std::string(run));
    }

    // The list of a depth, emptied; the lists of deeper levels are not touched meanwhile.
    template <class T>
    static std::vector<T>& scratch(std::vector<std::vector<T>>& lists, int depth) {
        if (lists.size() <= static_cast<std::size_t>(depth))
            lists.resize(static_cast<std::size_t>(depth) + 1);
        auto& list = lists[static_cast<std::size_t>(depth)];
        list.clear();
        return list;
    }
    template <class T> static std::vector<T> taken(std::vector<T>& list) {
        return std::vector<T>(std::make_move_iterator(list.begin()),
                              std::make_move_iterator(list.end()));
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::vector<JSONValue::Object> objectScratch_;
    std::vector<JSONValue::Array> arrayScratch_;
};

// UTF-16 code units of well-formed UTF-8: one per scalar, two above the basic plane.
std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    for (char ch : utf8) {
        auto b = static_cast<unsigned char>(ch);
        if ((b & 0xC0) != 0x80)
            ++units;
        if (b >= 0xF0)
            ++units;
    }
    return units;
}

void appendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                out += buffer;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

class Writer {
public:
    explicit Writer(std::optional<std::string_view> indent) : indent_(indent) {}

    void write(const JSONValue& v, std::size_t level) {
        using Kind = JSONValue::TokenKind;
        if (const auto* members = std::get_if<JSONValue::Object>(&v.value)) {
            piece("{", Kind::punctuation);
            for (std::size_t k = 0; k < members->size(); ++k) {
                lineBreak(level + 1);
                quoted((*members)[k].key, Kind::key);
                piece(indent_ ? ": " : ":", Kind::punctuation);
                write((*members)[k].value, level + 1);
                if (k + 1 < members->size())
                    piece(",", Kind::punctuation);
            }
            if (!members->empty())
                lineBreak(level);
            piece("}", Kind::punctuation);
        } else if (const auto* elements = std::get_if<JSONValue::Array>(&v.value)) {
            piece("[", Kind::punctuation);
            for (std::size_t k = 0; k < elements->size(); ++k) {
                lineBreak(level + 1);
                write((*elements)[k], level + 1);
                if (k + 1 < elements->size())
                    piece(",", Kind::punctuation);
            }
            if (!elements->empty())
                lineBreak(level);
            piece("]", Kind::punctuation);
        } else if (const auto* text = std::get_if<std::string>(&v.value)) {
            quoted(*text, Kind::string);
        } else if (const auto* number = std::get_if<JSONValue::Number>(&v.value)) {
            piece(number->text, Kind::number);
        } else if (const auto* flag = std::get_if<bool>(&v.value)) {
            piece(*flag ? "true" : "false", Kind::boolean);
        } else {
            piece("null", Kind::null);
        }
    }

    JSONValue::PrettyText result() && { return {std::move(text_), std::move(tokens_)}; }

private:
    void token(std::size_t start, JSONValue::TokenKind kind) {
        std::size_t length = utf16Length(std::string_view(text_).substr(start));
        tokens_.push_back({{offset_, length}, kind});
        offset_ += length;
    }
    void piece(std::string_view s, JSONValue::TokenKind kind) {
        std::size_t start = text_.size();
        text_ += s;
        token(start, kind);
    }
    void quoted(std::string_view s, JSONValue::TokenKind kind) {
        std::size_t start = text_.size();
        appendQuoted(text_, s);
        token(start, kind);
    }
    void lineBreak(std::size_t level) {
        if (!indent_)
            return;
        std::size_t start = text_.size();
        text_.push_back('\n');
        for (std::size_t k = 0; k < level; ++k)
            text_ += *indent_;
        offset_ += utf16Length(std::string_view(text_).substr(start));
    }

    std::optional<std::string_view> indent_;
    std::string text_;
    std::vector<JSONValue::Token> tokens_;
    std::size_t offset_ = 0;
};

bool isPlainKeyScalar(UChar32 c) {
    if (c == '_')
        return true;
    switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

bool isPlainKey(std::string_view key) {
    if (key.empty())
        return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(key.data());
    auto length = static_cast<std::int32_t>(key.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0 || !isPlainKeyScalar(c))
            return false;
    }
    return true;
}

std::string counted(std::size_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

} // namespace

JSONValue JSONValue::parse(std::string_view bytes) {
    return Reader(bytes).document();
}

JSONValue JSONValue::parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

JSONValue::PrettyText JSONValue::pretty(std::optional<std::string_view> indent) const {
    Writer writer(indent);
    writer.write(*this, 0);
    return std::move(writer).result();
}

std::string JSONValue::compactText() const {
    return pretty(std::nullopt).text;
}

std::string JSONValue::summary() const {
    if (const auto* members = std::get_if<Object>(&value))
        return "{ " + counted(members->size(), "key") + " }";
    if (const auto* elements = std::get_if<Array>(&value))
        return "[ " + counted(elements->size(), "item") + " ]";
    if (const auto* text = std::get_if<std::string>(&value))
        return "\"" + *text + "\"";
    if (const auto* number = std::get_if<Number>(&value))
        return number->text;
    if (const auto* flag = std::get_if<bool>(&value))
        return *flag ? "true" : "false";
    return "null";
}

bool JSONValue::isContainer() const {
    return std::holds_alternative<Object>(value) || std::holds_alternative<Array>(value);
}

std::string JSONValue::path(std::string_view base, std::string_view key) {
    std::string out(base);
    if (isPlainKey(key)) {
        if (!out.empty())
            out.push_back('.');
        out += key;
    } else {
        out.push_back('[');
        appendQuoted(out, key);
        out.push_back(']');
    }
    return out;
}

std::string JSONValue::path(std::string_view base, std::size_t index) {
    return std::string(base) + "[" + std::to_string(index) + "]";
}

} // namespace tardigon
