#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tardigon {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes);

// Decodes bytes as UTF-8 the lenient way: each maximal ill-formed subsequence becomes one
// U+FFFD, so text from a peer can always be shown and re-encoded.
std::string replacingInvalidUTF8(std::string_view bytes);

// Full Unicode case mapping in the root locale ("ẞ" lowers to "ß", "ß" uppers to "SS").
// Text that is not valid UTF-8 has only its ASCII letters mapped, so no byte is lost.
std::string lowercased(std::string_view utf8);
// 0-15 for an ASCII hex digit of either case, -1 for anything else.
int hexDigitValue(char c);
std::string uppercased(std::string_view utf8);
// Equal under Unicode default case folding ("Content-Type" and "content-type", "Straße" and
// "STRASSE"); text that is not valid UTF-8 compares by its ASCII letters only.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The first `count` characters (extended grapheme clusters) of well-formed UTF-8 text.
std::string_view prefixCharacters(std::string_view utf8, std::size_t count);

bool isSpaceSeparator(char32_t c); // general category Zs
bool isSpaceOrTab(char32_t c);     // Zs or U+0009: spaces without line breaks
bool isWhiteSpace(char32_t c);     // the White_Space property: spaces, tabs and line breaks
bool isLetter(char32_t c);         // general category L, in any script

// The text without its leading and trailing code points for which `drop` is true. A byte that
// does not begin a well-formed code point stops the trimming on its side.
std::string_view trimming(std::string_view utf8, bool (*drop)(char32_t));

} // namespace tardigon
