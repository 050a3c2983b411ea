#include "viewmodels/editor/HostFilterModel.h"

#include "model/Unicode.h"
#include "viewmodels/editor/FieldNumber.h"

#include <algorithm>
#include <set>

namespace tardigon {

namespace {

bool endsToken(char c) {
    return c == ',' || c == ' ' || c == '\n';
}

} // namespace

std::string_view HostFilterModel::title(Item item) {
    switch (item) {
    case Item::allHosts:
        return "All hosts";
    case Item::onlyThese:
        return "Only these hosts";
    case Item::allExcept:
        return "All hosts except these";
    }
    return {};
}

void HostFilterModel::show(const std::optional<HostFilter>& filter) {
    patterns = filter ? filter->patterns : std::vector<std::string>{};
    if (!filter)
        selected = Item::allHosts;
    else
        selected = filter->mode == HostFilter::Mode::only ? Item::onlyThese : Item::allExcept;
}

void HostFilterModel::addHost(std::string_view host, HostFilter::Mode mode) {
    selected = mode == HostFilter::Mode::only ? Item::onlyThese : Item::allExcept;
    if (std::find(patterns.begin(), patterns.end(), host) == patterns.end())
        patterns.emplace_back(host);
}

std::optional<HostFilter> HostFilterModel::reportedFilter() const {
    if (selected == Item::allHosts)
        return std::nullopt;
    HostFilter filter;
    filter.mode = selected == Item::onlyThese ? HostFilter::Mode::only : HostFilter::Mode::except;
    for (const std::string& pattern : patterns) {
        const std::string_view trimmed = trimmedSpacesAndTabs(pattern);
        if (!trimmed.empty())
            filter.patterns.emplace_back(trimmed);
    }
    return filter;
}

double HostFilterModel::height(double helpHeight) const {
    return selected == Item::allHosts ? 25 : 63 + helpHeight;
}

std::vector<std::string> hostTokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        if (endsToken(c)) {
            if (!current.empty())
                tokens.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        tokens.push_back(std::move(current));
    return tokens;
}

std::size_t tokenStart(std::string_view text, std::size_t cursor) {
    cursor = std::min(cursor, text.size());
    while (cursor > 0 && !endsToken(text[cursor - 1]))
        --cursor;
    return cursor;
}

std::vector<std::string> hostCompletions(std::string_view substring,
                                         const std::vector<std::string>& seenHosts) {
    if (substring.empty())
        return {};
    const std::string needle = lowercased(substring);
    // std::set<std::string> removes repeats and orders by bytes, upper case before lower case.
    std::set<std::string> kept;
    for (const std::string& host : seenHosts) {
        if (lowercased(host).find(needle) != std::string::npos)
            kept.insert(host);
    }
    return {kept.begin(), kept.end()};
}

} // namespace tardigon
