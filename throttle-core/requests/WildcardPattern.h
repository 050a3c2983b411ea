#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tardigon {

// A wildcard pattern over Unicode characters: "*" stands for any run of characters (none
// included), "?" for exactly one, every other character for itself; a match covers the whole
// text. Patterns come from outside and run against every intercepted request, so matching is a
// bit-parallel automaton: one pass over the text, time linear in its length for a given pattern
// (one 64-bit word per 64 pattern characters per text character), no backtracking, no
// recursion, memory linear in the pattern.
class WildcardPattern {
public:
    explicit WildcardPattern(std::string_view pattern);
    bool matches(std::string_view text) const;

    static bool hasWildcards(std::string_view pattern) {
        return pattern.find_first_of("*?") != std::string_view::npos;
    }

private:
    // The states that character `c` leads into from their predecessors, as a bit set.
    const std::uint64_t* mask(char32_t c, std::vector<std::uint64_t>& scratch) const;

    std::size_t words_ = 1;                 // 64-bit words per state set
    std::size_t acceptState_ = 0;           // the state after the last literal character
    std::vector<std::uint64_t> stars_;      // states that a "*" keeps alive on any character
    std::vector<std::uint64_t> anyMask_;    // states entered through "?"
    std::vector<std::uint64_t> asciiMasks_; // 128 dense masks, one per ASCII character
    // Other characters of the pattern, sorted, with the states they enter (few per character).
    std::vector<std::pair<char32_t, std::uint32_t>> others_;
};

} // namespace tardigon
