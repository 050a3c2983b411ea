#pragma once

#include <string_view>

namespace tardigon {

// Whether an endpoint pattern covers a URL: letter case ignored, the URL's scheme left out; with
// "*" or "?" the pattern must cover the whole rest of the URL, without them it may stand anywhere
// in it. A blank pattern covers nothing. Kept apart from EndpointFailure so that the probe
// library, which links only what it needs, applies the very same rule.
bool endpointPatternMatches(std::string_view pattern, std::string_view url);

} // namespace tardigon
