#pragma once

// What the connection details pane lists for one connection: titled sections of name and value
// rows, the header's texts and the note about encrypted traffic.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/ConnectionInfo.h"
#include "viewmodels/common/ViewGeometry.h"
#include "viewmodels/connections/ActivityFormatting.h"

namespace tardigon {

struct ConnectionDetailsSection {
    std::string title;
    std::vector<std::pair<std::string, std::string>> rows;

    friend bool operator==(const ConnectionDetailsSection&,
                           const ConnectionDetailsSection&) = default;
};

// "HTTP/2" for "h2", "HTTP/3" for "h3", "HTTP/1.1" for "http/1.1", anything else as it is.
std::string protocolDisplayName(std::string_view identifier);
std::vector<ConnectionDetailsSection> connectionDetailsSections(const ConnectionInfo& connection);
// The header's host: the looked-up name of a DNS lookup, else the host.
std::string connectionDetailsHost(const ConnectionInfo& connection);
// The note under the sections; empty except for encrypted kinds.
std::string connectionDetailsNote(const ConnectionInfo& connection);

// ---- layout -----------------------------------------------------------------------------------

struct ConnectionDetailsHeaderLayout {
    Rect closeButton;
    Rect badge;
    Rect hostLabel;
    Rect statusLabel;
    Rect separator;
    Rect scrollView;
    Rect placeholder;
};

// The header of a pane `width` by `height` whose badge label measures `badgeLabelWidth`.
ConnectionDetailsHeaderLayout layoutConnectionDetailsHeader(double width, double height,
                                                            double badgeLabelWidth);

// The labels of the content, in order; a value's and a note's height depend on their width.
enum class DetailsLabelKind { heading, key, value, note };

struct ConnectionDetailsContentLayout {
    std::vector<Rect> frames;
    double height = 0;
};

// Stacks the content for a pane `width` wide: headings with 10 points above all but the first,
// keys in a 112-point column, values beside them, the note last. `fittedHeight(index, width)`
// measures label `index` (a value or a note) for a width.
ConnectionDetailsContentLayout
layoutConnectionDetailsContent(double width, const std::vector<DetailsLabelKind>& labels,
                               const std::function<double(std::size_t, double)>& fittedHeight);

} // namespace tardigon
