#pragma once

// How the connection list and the connection details pane word connections, hosts and requests:
// durations, byte counts, states and their colours, and the text of every table cell. Pure
// functions; the widgets only map the results onto Qt.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/ConnectionActivity.h"
#include "model/ConnectionInfo.h"
#include "requests/RequestEvent.h"
#include "viewmodels/common/SemanticColor.h"

namespace tardigon {

// Text for durations that cannot be shown (NaN, infinities, values beyond 64 bits).
inline constexpr std::string_view unknownDurationText = "—";
// The cell text of a byte column whose count is zero.
inline constexpr std::string_view emptyCountText = "—";

// "59 s", "1 min", "1.5 h".
std::string connectionDurationText(double seconds);
// "13 ms" (rounded, halves away from zero) below a second, else "1.00 s".
std::string timingText(double seconds);
// "59 s", "120 min": no hour step.
std::string shortDurationText(double seconds);
// "999 ms" (truncated) below a second, else "1.0 s".
std::string requestElapsedText(double seconds);
// A byte count in binary units; counts beyond the signed 64-bit range are clamped to it.
std::string byteCount(std::uint64_t bytes);

// The badge colour of a connection kind ("DNS", "HTTPS", ...).
SemanticColor kindBadgeColor(std::string_view kind);
// The path and query of a URL, both percent-decoded; "/" for an empty path; the text unchanged
// when it is no URL with a host.
std::string pathAndQuery(std::string_view url);
// The name of a URL-loading error code, if it has one ("Offline" for -1009).
std::optional<std::string_view> requestErrorName(std::int64_t code);

struct ColoredText {
    std::string text;
    SemanticColor color = SemanticColor::label;

    friend bool operator==(const ColoredText&, const ColoredText&) = default;
};

// The Status cell of a request: mocked, injected, pending, error, done or the status line.
ColoredText requestStatusCell(const RequestEvent& request);
// "Open" or the outcome, then " · " and the duration; orange when failed, green while open.
ColoredText connectionStatusLine(const ConnectionInfo& connection);

// The columns of the connection list. The identifier of each is its name.
enum class ConnectionColumn {
    host,
    transport,
    download,
    upload,
    duration,
    status,
    count,
    failed,
    lastSeen,
    method,
    url,
    response,
    elapsed,
    size,
};

inline constexpr std::array<ConnectionColumn, 14> allConnectionColumns{
    ConnectionColumn::host,    ConnectionColumn::transport, ConnectionColumn::download,
    ConnectionColumn::upload,  ConnectionColumn::duration,  ConnectionColumn::status,
    ConnectionColumn::count,   ConnectionColumn::failed,    ConnectionColumn::lastSeen,
    ConnectionColumn::method,  ConnectionColumn::url,       ConnectionColumn::response,
    ConnectionColumn::elapsed, ConnectionColumn::size};

std::string_view columnIdentifier(ConnectionColumn column);
std::optional<ConnectionColumn> columnFromIdentifier(std::string_view identifier);
std::string_view columnTitle(ConnectionColumn column);
double columnWidth(ConnectionColumn column);
bool columnIsNumeric(ConnectionColumn column);

// What one cell shows. A tooltip that is absent means none.
struct CellText {
    std::string text;
    std::optional<std::string> toolTip;
    SemanticColor color = SemanticColor::label;

    friend bool operator==(const CellText&, const CellText&) = default;
};

CellText connectionCell(ConnectionColumn column, const ConnectionInfo& connection);
CellText hostCell(ConnectionColumn column, const HostActivity& host);
CellText requestCell(ConnectionColumn column, const RequestEvent& request);

} // namespace tardigon
