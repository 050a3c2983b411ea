#include "viewmodels/connections/ConnectionDetailsSections.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tardigon {

namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            text += separator;
        text += parts[i];
    }
    return text;
}

} // namespace

std::string protocolDisplayName(std::string_view identifier) {
    if (identifier == "h2")
        return "HTTP/2";
    if (identifier == "h3")
        return "HTTP/3";
    if (identifier == "http/1.1")
        return "HTTP/1.1";
    return std::string(identifier);
}

std::vector<ConnectionDetailsSection> connectionDetailsSections(const ConnectionInfo& connection) {
    std::vector<ConnectionDetailsSection> sections;
    const auto& details = connection.details;

    if (const auto& dns = details.dns) {
        ConnectionDetailsSection section{"DNS Lookup", {}};
        section.rows.emplace_back("Name", dns->name);
        section.rows.emplace_back("Asked for", joined(dns->types, ", "));
        if (dns->error)
            section.rows.emplace_back("Result", *dns->error);
        else if (!dns->answers.empty())
            section.rows.emplace_back("Answers", joined(dns->answers, "\n"));
        else if (!dns->responseTime)
            section.rows.emplace_back("Answers", "No answer yet");
        if (dns->responseTime)
            section.rows.emplace_back("Answered in", timingText(*dns->responseTime));
        section.rows.emplace_back("Server", details.remoteAddress.value_or(connection.host));
        sections.push_back(std::move(section));
    }

    if (details.tlsVersion || details.offeredProtocols) {
        ConnectionDetailsSection section{"Encryption", {}};
        if (details.tlsVersion)
            section.rows.emplace_back("Version", *details.tlsVersion);
        if (details.negotiatedProtocol) {
            section.rows.emplace_back("Protocol", protocolDisplayName(*details.negotiatedProtocol));
        } else if (details.offeredProtocols && !details.offeredProtocols->empty()) {
            std::vector<std::string> names;
            for (const auto& identifier : *details.offeredProtocols)
                names.push_back(protocolDisplayName(identifier));
            section.rows.emplace_back(names.size() == 1 ? "Protocol" : "App offered",
                                      joined(names, ", "));
        }
        sections.push_back(std::move(section));
    }

    if (details.httpRequest || details.httpStatus) {
        ConnectionDetailsSection section{"HTTP (not encrypted)", {}};
        if (details.httpRequest)
            section.rows.emplace_back("Request", *details.httpRequest);
        if (details.httpStatus)
            section.rows.emplace_back("Status", *details.httpStatus);
        sections.push_back(std::move(section));
    }

    ConnectionDetailsSection endpoint{"Connection", {}};
    if (!details.dns) {
        std::string hostAndPort = connection.host + ":" + connection.port;
        endpoint.rows.emplace_back("Host", connection.port.empty() ? connection.host : hostAndPort);
        if (details.remoteAddress && *details.remoteAddress != hostAndPort)
            endpoint.rows.emplace_back("Address", *details.remoteAddress);
    }
    endpoint.rows.emplace_back("Transport", connection.transport == Transport::udp ? "UDP" : "TCP");
    if (details.process)
        endpoint.rows.emplace_back("Opened by", *details.process);
    endpoint.rows.emplace_back("Status", connection.outcome.value_or("Open"));
    sections.push_back(std::move(endpoint));

    ConnectionDetailsSection timing{"Timing and Traffic", {}};
    if (details.connectTime)
        timing.rows.emplace_back("Connected in", timingText(*details.connectTime));
    if (details.firstByteTime)
        timing.rows.emplace_back("First byte after", timingText(*details.firstByteTime));
    timing.rows.emplace_back(connection.outcome ? "Lasted" : "Open for",
                             connectionDurationText(connection.duration));
    timing.rows.emplace_back("Received", byteCount(connection.bytesDownloaded));
    timing.rows.emplace_back("Sent", byteCount(connection.bytesUploaded));
    sections.push_back(std::move(timing));
    return sections;
}

std::string connectionDetailsHost(const ConnectionInfo& connection) {
    return connection.details.dns ? connection.details.dns->name : connection.host;
}

std::string connectionDetailsNote(const ConnectionInfo& connection) {
    auto kind = connection.kind();
    if (kind == "HTTPS" || kind == "QUIC")
        return "The paths, headers and bodies of encrypted connections can't be read without "
               "decrypting them, so only what's sent in the clear is shown.";
    return {};
}

ConnectionDetailsHeaderLayout layoutConnectionDetailsHeader(double width, double height,
                                                            double badgeLabelWidth) {
    ConnectionDetailsHeaderLayout out;
    out.closeButton = {width - 34, 14, 20, 20};
    out.badge = {16, 15, std::ceil(badgeLabelWidth) + 12, 18};
    double hostX = out.badge.maxX() + 8;
    out.hostLabel = {hostX, 15, std::max(0.0, out.closeButton.x - 8 - hostX), 18};
    out.statusLabel = {16, 38, std::max(0.0, width - 32), 16};
    out.separator = {0, 64, width, 1};
    out.scrollView = {0, 65, width, std::max(0.0, height - 65)};
    out.placeholder = {0, height / 2 - 8, width, 18};
    return out;
}

ConnectionDetailsContentLayout
layoutConnectionDetailsContent(double width, const std::vector<DetailsLabelKind>& labels,
                               const std::function<double(std::size_t, double)>& fittedHeight) {
    constexpr double keyWidth = 112;
    const double textWidth = std::max(0.0, width - 32);
    const double valueWidth = std::max(60.0, textWidth - keyWidth - 8);
    ConnectionDetailsContentLayout out;
    double y = 14;
    std::optional<double> lastKeyTop;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        Rect frame;
        switch (labels[i]) {
        case DetailsLabelKind::heading: {
            double top = y > 14 ? y + 10 : y;
            frame = {16, top, textWidth, 14};
            y = top + 20;
            lastKeyTop.reset();
            break;
        }
        case DetailsLabelKind::key:
            frame = {16, y, keyWidth, 16};
            lastKeyTop = y;
            break;
        case DetailsLabelKind::value: {
            double height = std::max(16.0, std::ceil(fittedHeight(i, valueWidth)));
            double top = lastKeyTop.value_or(y);
            frame = {136, top, valueWidth, height};
            y = top + height + 5;
            break;
        }
        case DetailsLabelKind::note: {
            double height = std::ceil(fittedHeight(i, textWidth));
            frame = {16, y + 10, textWidth, height};
            y = y + height + 10;
            break;
        }
        }
        out.frames.push_back(frame);
    }
    out.height = labels.empty() ? 30 : y + 16;
    return out;
}

} // namespace tardigon
