#include "viewmodels/editor/EndpointListModel.h"

#include "viewmodels/editor/FieldNumber.h"

#include <algorithm>

namespace tardigon {

EndpointRow endpointRow(const EndpointFailure& failure) {
    EndpointRow row;
    row.pattern = failure.pattern;
    row.kindTitle = failure.title();
    row.isMock = failure.kind == EndpointFailure::Kind::mock;
    row.removeToolTip = row.isMock ? "Stop mocking this endpoint" : "Stop failing this endpoint";
    return row;
}

std::vector<std::string> failureChoiceTitles() {
    std::vector<std::string> titles;
    for (const EndpointFailure& suggestion : EndpointFailure::suggestions(""))
        titles.push_back(suggestion.title());
    return titles;
}

std::optional<EndpointFailure> chosenFailure(std::string_view typedPattern, int choice) {
    const std::string_view pattern = trimmedSpacesAndTabs(typedPattern);
    if (pattern.empty())
        return std::nullopt;
    std::vector<EndpointFailure> suggestions = EndpointFailure::suggestions(pattern);
    if (choice < 0 || static_cast<std::size_t>(choice) >= suggestions.size())
        return std::nullopt;
    return std::move(suggestions[static_cast<std::size_t>(choice)]);
}

bool removeEndpoint(std::vector<EndpointFailure>& failures, int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= failures.size())
        return false;
    failures.erase(failures.begin() + index);
    return true;
}

bool replaceEndpoint(std::vector<EndpointFailure>& failures, const EndpointFailure& edited) {
    auto it = std::find_if(failures.begin(), failures.end(),
                           [&](const EndpointFailure& f) { return f.id == edited.id; });
    if (it == failures.end())
        return false;
    *it = edited;
    return true;
}

EndpointListLayout endpointListLayout(double width, double helpHeight, int rowCount) {
    EndpointListLayout layout;
    layout.title = {0, 0, width, 18};
    layout.help = {0, 22, width, helpHeight};
    double y = layout.help.maxY() + 8;
    for (int i = 0; i < rowCount; ++i) {
        EndpointListLayout::Row row;
        row.frame = {0, y, width, 26};
        row.remove = {0, 4, 18, 18};
        row.pattern = {26, 5, std::max(0.0, width - 172), 16};
        row.kind = {width - 136, 5, 110, 16};
        row.edit = {width - 18, 4, 18, 18};
        layout.rows.push_back(row);
        y += 26;
    }
    layout.buttonsY = y + 2;
    return layout;
}

} // namespace tardigon
