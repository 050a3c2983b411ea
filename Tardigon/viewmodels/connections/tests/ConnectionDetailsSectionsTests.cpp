#include "viewmodels/connections/ConnectionDetailsSections.h"

#include "viewmodels/connections/tests/ConnectionFixtures.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

using namespace fixtures;
using Rows = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> titles(const std::vector<ConnectionDetailsSection>& sections) {
    std::vector<std::string> out;
    for (const auto& section : sections)
        out.push_back(section.title);
    return out;
}

TEST(ConnectionDetailsSections, DNSLookupAnsweredWaitingAndFailed) {
    auto lookup = dnsLookup("10.0.0.53", "api.example");
    lookup.details.dns->answers = {"93.184.216.34", "2606:2800::1"};
    lookup.details.dns->responseTime = 0.0123;
    lookup.duration = 0.02;
    auto sections = connectionDetailsSections(lookup);
    EXPECT_EQ(titles(sections),
              (std::vector<std::string>{"DNS Lookup", "Connection", "Timing and Traffic"}));
    EXPECT_EQ(sections[0].rows, (Rows{{"Name", "api.example"},
                                      {"Asked for", "A, AAAA"},
                                      {"Answers", "93.184.216.34\n2606:2800::1"},
                                      {"Answered in", "12 ms"},
                                      {"Server", "10.0.0.53"}}));
    EXPECT_EQ(sections[1].rows, (Rows{{"Transport", "UDP"}, {"Status", "Open"}}));
    EXPECT_EQ(connectionDetailsHost(lookup), "api.example");
    EXPECT_EQ(connectionDetailsNote(lookup), "");

    auto waiting = dnsLookup("10.0.0.53", "slow.example");
    EXPECT_EQ(connectionDetailsSections(waiting)[0].rows[2],
              (std::pair<std::string, std::string>{"Answers", "No answer yet"}));
    EXPECT_EQ(connectionDetailsSections(waiting)[0].rows.size(), 4u);

    auto failed = dnsLookup("10.0.0.53", "nx.example");
    failed.details.dns->error = "NXDOMAIN";
    failed.details.dns->responseTime = 0.001;
    failed.details.remoteAddress = "10.0.0.53:53";
    EXPECT_EQ(connectionDetailsSections(failed)[0].rows, (Rows{{"Name", "nx.example"},
                                                               {"Asked for", "A, AAAA"},
                                                               {"Result", "NXDOMAIN"},
                                                               {"Answered in", "1 ms"},
                                                               {"Server", "10.0.0.53:53"}}));

    // Answered with no records: no answer row at all.
    auto empty = dnsLookup("10.0.0.53", "none.example");
    empty.details.dns->responseTime = 0.002;
    EXPECT_EQ(connectionDetailsSections(empty)[0].rows[2].first, "Answered in");
}

TEST(ConnectionDetailsSections, EncryptionProtocolsAndNote) {
    auto https = tls("api.example");
    https.details.negotiatedProtocol = "h2";
    https.details.offeredProtocols = std::vector<std::string>{"h2", "http/1.1"};
    auto sections = connectionDetailsSections(https);
    EXPECT_EQ(sections[0].title, "Encryption");
    EXPECT_EQ(sections[0].rows, (Rows{{"Version", "TLS 1.3"}, {"Protocol", "HTTP/2"}}));
    EXPECT_FALSE(connectionDetailsNote(https).empty());

    https.details.negotiatedProtocol.reset();
    EXPECT_EQ(connectionDetailsSections(https)[0].rows[1],
              (std::pair<std::string, std::string>{"App offered", "HTTP/2, HTTP/1.1"}));
    https.details.offeredProtocols = std::vector<std::string>{"spdy/3"};
    EXPECT_EQ(connectionDetailsSections(https)[0].rows[1],
              (std::pair<std::string, std::string>{"Protocol", "spdy/3"}));

    // Offered protocols alone (an empty list) still make the section, with no rows.
    auto hello = connection("x.example", "443");
    hello.details.offeredProtocols = std::vector<std::string>{};
    EXPECT_EQ(connectionDetailsSections(hello)[0], (ConnectionDetailsSection{"Encryption", {}}));

    auto quic = connection("q.example", "443", Transport::udp);
    EXPECT_EQ(quic.kind(), "QUIC");
    EXPECT_FALSE(connectionDetailsNote(quic).empty());
}

TEST(ConnectionDetailsSections, PlainHTTPAddressesAndTiming) {
    auto http = connection("plain.example", "80");
    http.details.httpRequest = "GET /index.html HTTP/1.1";
    http.details.remoteAddress = "93.184.216.34:80";
    http.details.process = "curl";
    http.details.connectTime = 0.0126;
    http.bytesDownloaded = 0;
    http.bytesUploaded = 2048;
    http.duration = 75;
    auto sections = connectionDetailsSections(http);
    EXPECT_EQ(titles(sections), (std::vector<std::string>{"HTTP (not encrypted)", "Connection",
                                                          "Timing and Traffic"}));
    EXPECT_EQ(sections[0].rows, (Rows{{"Request", "GET /index.html HTTP/1.1"}}));
    EXPECT_EQ(sections[1].rows, (Rows{{"Host", "plain.example:80"},
                                      {"Address", "93.184.216.34:80"},
                                      {"Transport", "TCP"},
                                      {"Opened by", "curl"},
                                      {"Status", "Open"}}));
    EXPECT_EQ(sections[2].rows, (Rows{{"Connected in", "13 ms"},
                                      {"Open for", "1 min"},
                                      {"Received", "0 KB"},
                                      {"Sent", "2 KB"}}));

    http.details.httpStatus = "HTTP/1.1 200 OK";
    http = closed(http, "Refused", true);
    sections = connectionDetailsSections(http);
    EXPECT_EQ(sections[0].rows.back(),
              (std::pair<std::string, std::string>{"Status", "HTTP/1.1 200 OK"}));
    EXPECT_EQ(sections[1].rows.back().second, "Refused");
    EXPECT_EQ(sections[2].rows[1].first, "Lasted");
    EXPECT_EQ(connectionStatusLine(http),
              (ColoredText{"Refused · 1 min", SemanticColor::systemOrange}));

    // The address row appears only when it says more than host and port.
    auto direct = connection("10.0.0.9", "443");
    direct.details.remoteAddress = "10.0.0.9:443";
    EXPECT_EQ(connectionDetailsSections(direct)[0].rows.size(), 3u);
    auto portless = connection("10.0.0.9", "", Transport::udp);
    portless.details.remoteAddress = "10.0.0.9:";
    EXPECT_EQ(connectionDetailsSections(portless)[0].rows.front(),
              (std::pair<std::string, std::string>{"Host", "10.0.0.9"}));
    EXPECT_EQ(connectionDetailsSections(portless)[0].rows.size(), 3u);
    EXPECT_EQ(connectionStatusLine(direct),
              (ColoredText{"Open · 0 s", SemanticColor::systemGreen}));
}

TEST(ConnectionDetailsLayout, HeaderAndStackedContent) {
    auto header = layoutConnectionDetailsHeader(340, 480, 30.4);
    EXPECT_EQ(header.closeButton, (Rect{306, 14, 20, 20}));
    EXPECT_EQ(header.badge, (Rect{16, 15, 43, 18}));
    EXPECT_EQ(header.hostLabel, (Rect{67, 15, 231, 18}));
    EXPECT_EQ(header.scrollView, (Rect{0, 65, 340, 415}));
    EXPECT_EQ(header.placeholder, (Rect{0, 232, 340, 18}));
    EXPECT_EQ(layoutConnectionDetailsHeader(20, 40, 30).scrollView.height, 0);

    using K = DetailsLabelKind;
    std::vector<K> labels{K::heading, K::key, K::value, K::key, K::value,
                          K::heading, K::key, K::value, K::note};
    std::vector<double> widths(labels.size());
    auto content = layoutConnectionDetailsContent(340, labels, [&](std::size_t i, double w) {
        widths[i] = w;
        return i == 4 ? 31.2 : i == 8 ? 44.0 : 10.0;
    });
    const std::vector<Rect> expected{{16, 14, 308, 14},  {16, 34, 112, 16},   {136, 34, 188, 16},
                                     {16, 55, 112, 16},  {136, 55, 188, 32},  {16, 102, 308, 14},
                                     {16, 122, 112, 16}, {136, 122, 188, 16}, {16, 153, 308, 44}};
    EXPECT_EQ(content.frames, expected);
    EXPECT_EQ(widths[2], 188);
    EXPECT_EQ(widths[8], 308);
    EXPECT_EQ(content.height, 143 + 44 + 10 + 16);
    EXPECT_EQ(layoutConnectionDetailsContent(340, {}, {}).height, 30);
    // A narrow pane keeps values at least 60 wide.
    EXPECT_EQ(layoutConnectionDetailsContent(100, {K::key, K::value},
                                             [](std::size_t, double) { return 0.0; })
                  .frames[1]
                  .width,
              60);
}

} // namespace
} // namespace tardigon
