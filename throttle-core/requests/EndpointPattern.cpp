#include "requests/EndpointPattern.h"

#include <string>

#include "model/Unicode.h"
#include "requests/WildcardPattern.h"

namespace tardigon {

bool endpointPatternMatches(std::string_view pattern, std::string_view url) {
    std::string wanted = lowercased(trimming(pattern, isSpaceOrTab));
    if (wanted.empty())
        return false;
    std::string text = lowercased(url);
    std::string_view rest = text;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    if (WildcardPattern::hasWildcards(wanted))
        return WildcardPattern(wanted).matches(rest);
    return rest.find(wanted) != std::string_view::npos;
}

} // namespace tardigon
