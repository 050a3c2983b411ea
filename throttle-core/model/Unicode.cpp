#include "model/Unicode.h"

#include <cstdint>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace tardigon {

namespace {

// Bytes of the well-formed sequence that starts at `i`, or the length of the maximal ill-formed
// subpart there as a negative number (at least one byte).
long sequenceAt(const std::uint8_t* s, std::size_t n, std::size_t i) {
    std::uint8_t c = s[i];
    if (c < 0x80)
        return 1;
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        if (c == 0xED)
            high = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        if (c == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }
    if (i + 1 >= n || s[i + 1] < low || s[i + 1] > high)
        return -1;
    for (std::size_t k = 2; k < length; ++k)
        if (i + k >= n || (s[i + k] & 0xC0) != 0x80)
            return -static_cast<long>(k);
    return static_cast<long>(length);
}

} // namespace

bool isValidUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        long length = sequenceAt(s, bytes.size(), i);
        if (length < 0)
            return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

std::string replacingInvalidUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        long length = sequenceAt(s, bytes.size(), i);
        if (length > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(length)));
            i += static_cast<std::size_t>(length);
        } else {
            out.append("\xEF\xBF\xBD");
            i += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

namespace {

bool isASCII(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

std::string mapASCII(std::string_view text, char from, char to) {
    std::string out(text);
    for (char& c : out)
        if (c >= from && c <= static_cast<char>(from + 25))
            c = static_cast<char>(c - from + to);
    return out;
}

// ICU's C API only, so a library that loads ICU on demand can supply it (see the probe).
// Runs a preflighting call twice: once for the length, once to fill `out`.
template <typename Char, typename Call> bool filledByICU(std::basic_string<Char>& out, Call call) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = call(static_cast<Char*>(nullptr), 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return false;
    out.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    call(out.data(), length, &status);
    return U_SUCCESS(status);
}

bool utf16From(std::string_view utf8, std::u16string& out) {
    return filledByICU(out, [&](UChar* to, int32_t capacity, UErrorCode* status) {
        int32_t length = 0;
        u_strFromUTF8(to, capacity, &length, utf8.data(), static_cast<int32_t>(utf8.size()),
                      status);
        return length;
    });
}

std::string mappedCase(std::string_view utf8, bool upper) {
    auto ascii = [&] { return upper ? mapASCII(utf8, 'a', 'A') : mapASCII(utf8, 'A', 'a'); };
    // Hosts, identifiers and keys are nearly always ASCII: no need to go through UTF-16.
    if (isASCII(utf8) || !isValidUTF8(utf8))
        return ascii();
    std::u16string text, mapped;
    std::string out;
    bool done =
        utf16From(utf8, text) &&
        filledByICU(mapped,
                    [&](UChar* to, int32_t capacity, UErrorCode* status) {
                        auto length = static_cast<int32_t>(text.size());
                        return upper ? u_strToUpper(to, capacity, text.data(), length, "", status)
                                     : u_strToLower(to, capacity, text.data(), length, "", status);
                    }) &&
        filledByICU(out, [&](char* to, int32_t capacity, UErrorCode* status) {
            int32_t length = 0;
            u_strToUTF8(to, capacity, &length, mapped.data(), static_cast<int32_t>(mapped.size()),
                        status);
            return length;
        });
    // Without ICU the ASCII letters are still mapped and no byte is lost.
    return done ? out : ascii();
}

} // namespace

std::string lowercased(std::string_view utf8) {
    return mappedCase(utf8, false);
}
std::string uppercased(std::string_view utf8) {
    return mappedCase(utf8, true);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Compared in place: the rule lookup compares device UDIDs for every new flow.
    auto asciiEqual = [&] {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (lower(a[i]) != lower(b[i]))
                return false;
        return true;
    };
    if ((isASCII(a) && isASCII(b)) || !isValidUTF8(a) || !isValidUTF8(b))
        return asciiEqual();
    std::u16string a16, b16;
    if (!utf16From(a, a16) || !utf16From(b, b16))
        return asciiEqual();
    UErrorCode status = U_ZERO_ERROR;
    int32_t order =
        u_strCaseCompare(a16.data(), static_cast<int32_t>(a16.size()), b16.data(),
                         static_cast<int32_t>(b16.size()), U_FOLD_CASE_DEFAULT, &status);
    return U_SUCCESS(status) ? order == 0 : asciiEqual();
}

// ASCII answers without ICU: trimming a pattern should not need it.
bool isSpaceSeparator(char32_t c) {
    if (c < 0x80)
        return c == U' ';
    return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isSpaceOrTab(char32_t c) {
    return c == U'\t' || isSpaceSeparator(c);
}

bool isWhiteSpace(char32_t c) {
    if (c < 0x80)
        return c == U' ' || (c >= U'\t' && c <= U'\r');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool isLetter(char32_t c) {
    if (c < 0x80)
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return u_isalpha(static_cast<UChar32>(c));
}

std::string_view trimming(std::string_view utf8, bool (*drop)(char32_t)) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    auto length = static_cast<int32_t>(utf8.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !drop(static_cast<char32_t>(c)))
            break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(s, start, previous, c);
        if (c < 0 || !drop(static_cast<char32_t>(c)))
            break;
        end = previous;
    }
    return utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string_view prefixCharacters(std::string_view utf8, std::size_t count) {
    // Printable ASCII is one character per byte (CR LF is the one ASCII pair that joins).
    std::size_t plain = 0;
    while (plain < utf8.size() && plain <= count) {
        auto c = static_cast<unsigned char>(utf8[plain]);
        if (c < 0x20 || c >= 0x7F)
            break;
        ++plain;
    }
    if (plain == utf8.size() && utf8.size() <= count)
        return utf8;
    if (plain > count)
        return utf8.substr(0, count);
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    std::size_t end = utf8.size();
    if (U_SUCCESS(status)) {
        ubrk_setUText(breaks, text, &status);
        int32_t position = ubrk_first(breaks);
        for (std::size_t n = 0; n < count && position != UBRK_DONE; ++n)
            position = ubrk_next(breaks);
        if (U_SUCCESS(status) && position != UBRK_DONE)
            end = static_cast<std::size_t>(position);
    }
    if (breaks)
        ubrk_close(breaks);
    utext_close(text);
    return utf8.substr(0, end);
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace tardigon
