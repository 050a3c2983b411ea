#pragma once

// The host filter editor without widgets: the mode menu, what is reported for the typed tokens,
// adding a host from the traffic list, and completions.

#include "model/HostFilter.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tardigon {

class HostFilterModel {
public:
    enum class Item { allHosts, onlyThese, allExcept };
    static constexpr std::array<Item, 3> allItems{Item::allHosts, Item::onlyThese, Item::allExcept};
    static std::string_view title(Item item);

    Item selected = Item::allHosts;
    // The tokens as typed or shown; cleaned only when reported.
    std::vector<std::string> patterns;

    // Shows a rule's filter.
    void show(const std::optional<HostFilter>& filter);
    // Selects the mode's item and appends `host` unless exactly that text is listed.
    void addHost(std::string_view host, HostFilter::Mode mode);
    // What the editor reports: nothing for "All hosts", else the mode with the patterns trimmed
    // of spaces and tabs and without empty ones (an empty list included).
    std::optional<HostFilter> reportedFilter() const;
    bool showsTokens() const { return selected != Item::allHosts; }

    // The height the editor needs, given its help text's height.
    double height(double helpHeight) const;
};

// The tokens of the token field's text: comma, space and line feed end a token.
std::vector<std::string> hostTokens(std::string_view text);
// Where the token under the cursor at `cursor` (a byte offset) begins.
std::size_t tokenStart(std::string_view text, std::size_t cursor);

// The completions for a typed substring among the seen hosts: without repeats, those containing
// the substring ignoring case (none for an empty one), in byte order.
std::vector<std::string> hostCompletions(std::string_view substring,
                                         const std::vector<std::string>& seenHosts);

} // namespace tardigon
