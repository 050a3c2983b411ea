#include "requests/WildcardPattern.h"

#include <algorithm>

#include <unicode/utf8.h>

namespace tardigon {

namespace {

// The scalar at byte `i`, advancing `i`; an ill-formed sequence counts as one U+FFFD.
char32_t nextScalar(std::string_view text, std::size_t& i) {
    auto first = static_cast<unsigned char>(text[i]);
    if (first < 0x80) {
        ++i;
        return first;
    }
    std::int32_t k = 0;
    auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, text.size() - i));
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data() + i), k, window, c);
    i += static_cast<std::size_t>(k);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void setBit(std::uint64_t* words, std::size_t bit) {
    words[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

} // namespace

// State j means "the first j literal characters are matched". The literal at position j leads
// from state j to state j + 1; a "*" in front of it keeps state j alive on any character.
WildcardPattern::WildcardPattern(std::string_view pattern) {
    std::vector<char32_t> literals; // "?" kept as itself
    std::vector<std::size_t> starStates;
    for (std::size_t i = 0; i < pattern.size();) {
        char32_t c = nextScalar(pattern, i);
        if (c == U'*') {
            starStates.push_back(literals.size());
        } else {
            literals.push_back(c);
        }
    }
    acceptState_ = literals.size();
    words_ = acceptState_ / 64 + 1;
    stars_.assign(words_, 0);
    for (std::size_t j : starStates)
        setBit(stars_.data(), j);

    anyMask_.assign(words_, 0);
    for (std::size_t j = 0; j < literals.size(); ++j)
        if (literals[j] == U'?')
            setBit(anyMask_.data(), j + 1);
    asciiMasks_.resize(128 * words_);
    for (std::size_t c = 0; c < 128; ++c)
        std::copy(anyMask_.begin(), anyMask_.end(), asciiMasks_.begin() + c * words_);
    for (std::size_t j = 0; j < literals.size(); ++j) {
        char32_t c = literals[j];
        if (c == U'?')
            continue;
        if (c < 128) {
            setBit(&asciiMasks_[c * words_], j + 1);
        } else {
            others_.emplace_back(c, static_cast<std::uint32_t>(j + 1));
        }
    }
    std::sort(others_.begin(), others_.end());
}

const std::uint64_t* WildcardPattern::mask(char32_t c, std::vector<std::uint64_t>& scratch) const {
    if (c < 128)
        return &asciiMasks_[c * words_];
    auto it = std::lower_bound(others_.begin(), others_.end(), std::make_pair(c, std::uint32_t{0}));
    if (it == others_.end() || it->first != c)
        return anyMask_.data();
    scratch = anyMask_;
    for (; it != others_.end() && it->first == c; ++it)
        setBit(scratch.data(), it->second);
    return scratch.data();
}

bool WildcardPattern::matches(std::string_view text) const {
    std::vector<std::uint64_t> scratch;
    const char* bytes = text.data();
    std::size_t size = text.size();
    // URLs are nearly always ASCII: their masks are one table read away.
    auto maskAt = [&](std::size_t& i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
            return &asciiMasks_[b * words_];
        }
        return mask(nextScalar(text, i), scratch);
    };
    if (words_ == 1) {
        std::uint64_t state = 1, stars = stars_[0];
        for (std::size_t i = 0; i < size;) {
            state = ((state << 1) & *maskAt(i)) | (state & stars);
            if (!state)
                return false;
        }
        return (state >> acceptState_) & 1;
    }
    std::vector<std::uint64_t> state(words_, 0);
    state[0] = 1;
    for (std::size_t i = 0; i < size;) {
        const std::uint64_t* m = maskAt(i);
        std::uint64_t carry = 0, any = 0;
        for (std::size_t w = 0; w < words_; ++w) {
            std::uint64_t s = state[w];
            state[w] = (((s << 1) | carry) & m[w]) | (s & stars_[w]);
            carry = s >> 63;
            any |= state[w];
        }
        if (!any)
            return false;
    }
    return (state[acceptState_ / 64] >> (acceptState_ % 64)) & 1;
}

} // namespace tardigon
