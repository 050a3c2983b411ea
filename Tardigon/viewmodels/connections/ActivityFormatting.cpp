#include "viewmodels/connections/ActivityFormatting.h"

#include <cmath>
#include <limits>

#include "model/Numbers.h"
#include "model/URLComponents.h"
#include "viewmodels/common/Formatters.h"
#include "viewmodels/common/TextBounds.h"

namespace tardigon {

namespace {

// Whole units of `seconds / divisor` and `unit`, or the unknown text when that does not fit
// 64 bits (the data comes from another process and may hold anything).
std::string wholeText(double value, std::string_view unit) {
    auto whole = checkedInt64(value);
    if (!whole)
        return std::string(unknownDurationText);
    return std::to_string(*whole) + std::string(unit);
}

// "%.Nf" of `value` and `unit`, or the unknown text for a value beyond 64 bits.
std::string fixedText(double value, int decimals, std::string_view unit) {
    if (!checkedInt64(value))
        return std::string(unknownDurationText);
    return formatFixed(value, decimals) + std::string(unit);
}

std::string displayHostAndPort(const ConnectionInfo& connection) {
    if (connection.details.dns)
        return connection.details.dns->name;
    if (!connection.port.empty())
        return connection.host + ":" + connection.port;
    return connection.host;
}

std::string countOrDash(std::uint64_t bytes) {
    return bytes == 0 ? std::string(emptyCountText) : byteCount(bytes);
}

struct ColumnSpec {
    ConnectionColumn column;
    std::string_view identifier;
    std::string_view title;
    double width;
    bool numeric;
};

constexpr std::array<ColumnSpec, 14> columnSpecs{{
    {ConnectionColumn::host, "host", "Host", 220, false},
    {ConnectionColumn::transport, "transport", "Type", 52, false},
    {ConnectionColumn::download, "download", "↓ Received", 82, true},
    {ConnectionColumn::upload, "upload", "↑ Sent", 82, true},
    {ConnectionColumn::duration, "duration", "Time", 56, true},
    {ConnectionColumn::status, "status", "Status", 150, false},
    {ConnectionColumn::count, "count", "Connections", 86, true},
    {ConnectionColumn::failed, "failed", "Refused or Cut", 100, true},
    {ConnectionColumn::lastSeen, "lastSeen", "Last Seen", 80, true},
    {ConnectionColumn::method, "method", "Method", 56, false},
    {ConnectionColumn::url, "url", "Path", 260, false},
    {ConnectionColumn::response, "response", "Status", 112, false},
    {ConnectionColumn::elapsed, "elapsed", "Time", 64, true},
    {ConnectionColumn::size, "size", "Size", 70, true},
}};

const ColumnSpec& spec(ConnectionColumn column) {
    return columnSpecs[static_cast<std::size_t>(column)];
}

} // namespace

std::string connectionDurationText(double seconds) {
    if (seconds < 60)
        return wholeText(seconds, " s");
    if (seconds < 3600)
        return wholeText(seconds / 60, " min");
    return fixedText(seconds / 3600, 1, " h");
}

std::string timingText(double seconds) {
    if (seconds < 1)
        return wholeText(roundedHalfAway(seconds * 1000), " ms");
    return fixedText(seconds, 2, " s");
}

std::string shortDurationText(double seconds) {
    if (seconds < 60)
        return wholeText(seconds, " s");
    return wholeText(seconds / 60, " min");
}

std::string requestElapsedText(double seconds) {
    if (seconds < 1)
        return wholeText(seconds * 1000, " ms");
    return fixedText(seconds, 1, " s");
}

std::string byteCount(std::uint64_t bytes) {
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return byteCountText(static_cast<std::int64_t>(bytes < largest ? bytes : largest));
}

SemanticColor kindBadgeColor(std::string_view kind) {
    if (kind == "DNS")
        return SemanticColor::systemPurple;
    if (kind == "HTTPS")
        return SemanticColor::systemGreen;
    if (kind == "HTTP")
        return SemanticColor::systemOrange;
    if (kind == "QUIC")
        return SemanticColor::systemTeal;
    return SemanticColor::systemGray;
}

std::string pathAndQuery(std::string_view url) {
    auto components = URLComponents::parse(url);
    if (!components || !components->host)
        return std::string(url);
    std::string path = percentDecoded(components->path).value_or(components->path);
    std::string result;
    // Built by appending: GCC 12 warns falsely about assigning or prefixing literals here.
    if (path.empty())
        result.push_back('/');
    else
        result.append(path);
    if (components->query) {
        result.push_back('?');
        result.append(percentDecoded(*components->query).value_or(*components->query));
    }
    return result;
}

std::optional<std::string_view> requestErrorName(std::int64_t code) {
    switch (code) {
    case -1009:
        return "Offline";
    case -1001:
        return "Timed out";
    case -999:
        return "Cancelled";
    case -1004:
        return "Can't connect";
    case -1005:
        return "Connection lost";
    case -1003:
        return "Host not found";
    case -1200:
        return "TLS failed";
    default:
        return std::nullopt;
    }
}

ColoredText requestStatusCell(const RequestEvent& request) {
    if (request.isMocked() && request.status)
        return {RequestEvent::statusText(*request.status) + " (mocked)",
                SemanticColor::systemPurple};
    if (request.injected)
        return {*request.injected + " (injected)", SemanticColor::systemOrange};
    if (!request.isFinished())
        return {"Pending…", SemanticColor::secondaryLabel};
    if (request.errorCode) {
        auto name = requestErrorName(*request.errorCode);
        return {name ? std::string(*name) : "Error " + std::to_string(*request.errorCode),
                *request.errorCode == -999 ? SemanticColor::secondaryLabel
                                           : SemanticColor::systemRed};
    }
    if (!request.status)
        return {"Done", SemanticColor::label};
    std::int64_t code = *request.status;
    SemanticColor color = code >= 200 && code <= 299   ? SemanticColor::systemGreen
                          : code >= 300 && code <= 399 ? SemanticColor::secondaryLabel
                                                       : SemanticColor::systemRed;
    return {RequestEvent::statusText(code), color};
}

ColoredText connectionStatusLine(const ConnectionInfo& connection) {
    std::string text =
        connection.outcome.value_or("Open") + " · " + connectionDurationText(connection.duration);
    SemanticColor color = connection.failed     ? SemanticColor::systemOrange
                          : connection.isOpen() ? SemanticColor::systemGreen
                                                : SemanticColor::secondaryLabel;
    return {std::move(text), color};
}

std::string_view columnIdentifier(ConnectionColumn column) {
    return spec(column).identifier;
}

std::optional<ConnectionColumn> columnFromIdentifier(std::string_view identifier) {
    for (const auto& entry : columnSpecs)
        if (entry.identifier == identifier)
            return entry.column;
    return std::nullopt;
}

std::string_view columnTitle(ConnectionColumn column) {
    return spec(column).title;
}

double columnWidth(ConnectionColumn column) {
    return spec(column).width;
}

bool columnIsNumeric(ConnectionColumn column) {
    return spec(column).numeric;
}

CellText connectionCell(ConnectionColumn column, const ConnectionInfo& connection) {
    CellText cell;
    cell.color = connection.isOpen() ? SemanticColor::label : SemanticColor::secondaryLabel;
    switch (column) {
    case ConnectionColumn::host:
        cell.text = displayHostAndPort(connection);
        cell.toolTip = cell.text;
        break;
    case ConnectionColumn::transport:
        cell.text = std::string(connection.kind());
        if (connection.kind() == "DNS")
            cell.toolTip = "A DNS lookup to " + connection.host;
        break;
    case ConnectionColumn::download:
        cell.text = countOrDash(connection.bytesDownloaded);
        break;
    case ConnectionColumn::upload:
        cell.text = countOrDash(connection.bytesUploaded);
        break;
    case ConnectionColumn::duration:
        cell.text = shortDurationText(connection.duration);
        break;
    case ConnectionColumn::status:
        cell.text = connection.outcome.value_or("Open");
        cell.toolTip = connection.outcome;
        if (connection.failed)
            cell.color = SemanticColor::systemOrange;
        else if (connection.isOpen())
            cell.color = SemanticColor::systemGreen;
        break;
    default:
        break;
    }
    return cell;
}

CellText hostCell(ConnectionColumn column, const HostActivity& host) {
    CellText cell;
    switch (column) {
    case ConnectionColumn::host:
        cell.text = host.host;
        cell.toolTip = host.host;
        break;
    case ConnectionColumn::download:
        cell.text = countOrDash(host.bytesDownloaded);
        break;
    case ConnectionColumn::upload:
        cell.text = countOrDash(host.bytesUploaded);
        break;
    case ConnectionColumn::count:
        cell.text = std::to_string(host.connections);
        if (host.openConnections >= 1)
            cell.text += " (" + std::to_string(host.openConnections) + " open)";
        break;
    case ConnectionColumn::failed:
        cell.text = host.failedConnections == 0 ? std::string(emptyCountText)
                                                : std::to_string(host.failedConnections);
        cell.color = host.failedConnections < 1 ? SemanticColor::secondaryLabel
                                                : SemanticColor::systemOrange;
        break;
    case ConnectionColumn::lastSeen:
        cell.text =
            host.openConnections >= 1 ? "Now" : shortDurationText(host.lastSeenAgo) + " ago";
        break;
    default:
        break;
    }
    return cell;
}

CellText requestCell(ConnectionColumn column, const RequestEvent& request) {
    CellText cell;
    cell.color = request.isFinished() ? SemanticColor::label : SemanticColor::secondaryLabel;
    switch (column) {
    case ConnectionColumn::method: {
        cell.text = request.method;
        for (char& c : cell.text)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        break;
    }
    case ConnectionColumn::url:
        cell.text = boundedLine(pathAndQuery(request.url));
        cell.toolTip = boundedLine(request.url);
        break;
    case ConnectionColumn::response: {
        auto status = requestStatusCell(request);
        cell.toolTip = request.error ? *request.error : status.text;
        cell.text = std::move(status.text);
        cell.color = status.color;
        break;
    }
    case ConnectionColumn::elapsed:
        cell.text = request.duration ? requestElapsedText(*request.duration) : "…";
        break;
    case ConnectionColumn::size:
        cell.text = request.bytesReceived && *request.bytesReceived > 0
                        ? byteCountText(*request.bytesReceived)
                        : std::string(emptyCountText);
        break;
    default:
        break;
    }
    return cell;
}

} // namespace tardigon
