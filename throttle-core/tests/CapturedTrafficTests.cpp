// The parsers against traffic that real tools exchanged on loopback a moment ago (captured by
// fixtures/traffic/capture.py): their answers must equal what the tools themselves report,
// however the bytes are cut into chunks.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "InspectionBytes.h"
#include "RunCommand.h"
#include "inspection/DNSInspector.h"
#include "inspection/ServerNameSniffer.h"
#include "inspection/StreamInspector.h"
#include "inspection/TrafficInspector.h"
#include "model/Coding.h"

using namespace tardigon;
using namespace tardigon::test_support;

namespace {

class CapturedTraffic : public ::testing::Test {
protected:
    // CTest runs each test in a process of its own, so several captures run at once: each
    // writes its errors to a file of its own, kept and shown where the capture fails.
    static void SetUpTestSuite() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tardigon-capture-XXXXXX.err").string();
        int fd = mkstemps(pattern.data(), 4);
        if (fd < 0) {
            error_ = "cannot create a file for the capture's errors";
            return;
        }
        close(fd);
        errors_ = pattern;
        try {
            captured_ = new Json(parseJSON(runCommand(
                "python3 " TARDIGON_TEST_DIR "/fixtures/traffic/capture.py 2>" + errors_)));
            unlink(errors_.c_str());
        } catch (const std::exception& e) {
            std::stringstream errors;
            errors << std::ifstream(errors_).rdbuf();
            error_ = e.what() + std::string(":\n") + errors.str();
        }
    }
    static void TearDownTestSuite() { delete captured_; }

    void SetUp() override {
        ASSERT_TRUE(captured_) << "capturing with openssl, curl, dig and dnsmasq failed (" << error_
                               << "); see " << errors_;
    }
    static const Json& cases(const char* kind) { return (*captured_)[kind]; }

    static inline Json* captured_ = nullptr;
    static inline std::string error_;
    static inline std::string errors_;
};

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The details a stream inspector gathers from the two directions cut at the given points.
ConnectionDetails inspect(const Bytes& upload, const Bytes& download, std::size_t chunk) {
    StreamInspector inspector;
    ConnectionDetails details;
    std::span<const std::uint8_t> up(upload), down(download);
    for (std::size_t at = 0; at < std::max(up.size(), down.size()) && !inspector.isDone();
         at += chunk) {
        if (at < up.size())
            inspector.sawUpload(up.subspan(at, std::min(chunk, up.size() - at)), details);
        if (at < down.size())
            inspector.sawDownload(down.subspan(at, std::min(chunk, down.size() - at)), details);
    }
    return details;
}

// Every two-chunk cut and the one-byte-at-a-time feed give the same details as one chunk.
void expectSameInEverySplit(const Bytes& upload, const Bytes& download,
                            const ConnectionDetails& whole) {
    EXPECT_EQ(inspect(upload, download, 1), whole) << "one byte at a time";
    std::size_t longest = std::max(upload.size(), download.size());
    for (std::size_t cut = 1; cut < longest; ++cut) {
        StreamInspector inspector;
        ConnectionDetails details;
        for (const Bytes* side : {&upload, &download}) {
            std::span<const std::uint8_t> all(*side);
            auto first = all.first(std::min(cut, all.size()));
            auto rest = all.subspan(first.size());
            bool up = side == &upload;
            up ? inspector.sawUpload(first, details) : inspector.sawDownload(first, details);
            up ? inspector.sawUpload(rest, details) : inspector.sawDownload(rest, details);
        }
        ASSERT_EQ(details, whole) << "cut at " << cut;
    }
}

// The sniffer over every prefix waits, then answers, and keeps that answer.
void expectSnifferSettles(const Bytes& bytes, const ServerNameSniffer::Result& answer) {
    bool answered = false;
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        auto r = ServerNameSniffer::serverName(std::span(bytes).first(n));
        if (answered)
            ASSERT_EQ(r, answer) << "prefix " << n;
        else if (r == answer)
            answered = true;
        else
            ASSERT_EQ(r.kind, ServerNameSniffer::Result::Kind::needMoreData) << "prefix " << n;
    }
    EXPECT_TRUE(answered);
}

} // namespace

TEST_F(CapturedTraffic, TLSHandshakesOfOpenSSL) {
    ASSERT_EQ(cases("tls").size(), 2u);
    for (const auto& c : cases("tls")) {
        SCOPED_TRACE(c["name"].get<std::string>());
        Bytes upload = fromHex(c["upload"].get<std::string>());
        Bytes download = fromHex(c["download"].get<std::string>());
        // openssl names versions "TLSv1.3".
        std::string version = c["protocol"].get<std::string>();
        version.replace(0, 4, "TLS ");

        EXPECT_EQ(ServerNameSniffer::serverName(upload),
                  ServerNameSniffer::Result::named(lower(c["serverName"])));
        EXPECT_EQ(TrafficInspector::offeredProtocols(upload).value,
                  c["offered"].get<std::vector<std::string>>());
        auto hello = TrafficInspector::serverHello(download);
        ASSERT_TRUE(hello.value);
        EXPECT_EQ(hello.value->version, version);
        // TLS 1.3 sends the server's ALPN choice encrypted, after the ServerHello.
        std::optional<std::string> chosen;
        if (version != "TLS 1.3")
            chosen = c["alpn"].get<std::string>();
        EXPECT_EQ(hello.value->negotiatedProtocol, chosen);

        ConnectionDetails whole = inspect(upload, download, upload.size() + download.size());
        ConnectionDetails expected;
        expected.offeredProtocols = c["offered"].get<std::vector<std::string>>();
        expected.tlsVersion = version;
        expected.negotiatedProtocol = chosen;
        EXPECT_EQ(whole, expected);
        expectSameInEverySplit(upload, download, whole);
        expectSnifferSettles(upload, ServerNameSniffer::Result::named(lower(c["serverName"])));
    }
}

TEST_F(CapturedTraffic, HTTPExchangesOfCurl) {
    ASSERT_EQ(cases("http").size(), 2u);
    for (const auto& c : cases("http")) {
        SCOPED_TRACE(c["name"].get<std::string>());
        Bytes upload = fromHex(c["upload"].get<std::string>());
        Bytes download = fromHex(c["download"].get<std::string>());
        std::string host = c["host"];
        std::string status = c["statusLine"];
        auto sniffed = ServerNameSniffer::Result::named(lower(host.substr(0, host.rfind(':'))));

        EXPECT_EQ(ServerNameSniffer::serverName(upload), sniffed);
        ConnectionDetails expected;
        expected.httpRequest = c["requestLine"].get<std::string>();
        expected.httpStatus = status.substr(status.find(' ') + 1);
        ConnectionDetails whole = inspect(upload, download, upload.size() + download.size());
        EXPECT_EQ(whole, expected);
        expectSameInEverySplit(upload, download, whole);
        expectSnifferSettles(upload, sniffed);
    }
}

TEST_F(CapturedTraffic, DNSExchangesOfDigAndDnsmasq) {
    ASSERT_EQ(cases("dns").size(), 4u);
    for (const auto& c : cases("dns")) {
        SCOPED_TRACE(c["name"].get<std::string>());
        Bytes query = fromHex(c["query"].get<std::string>());
        Bytes response = fromHex(c["response"].get<std::string>());
        auto answers = c["answers"].get<std::vector<std::string>>();

        auto asked = TrafficInspector::dnsMessage(query);
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->id, c["id"].get<int>());
        EXPECT_FALSE(asked->isResponse);
        EXPECT_EQ(asked->questionName, c["questionName"].get<std::string>());
        EXPECT_EQ(asked->questionType, c["questionType"].get<std::string>());

        auto answered = TrafficInspector::dnsMessage(response);
        ASSERT_TRUE(answered);
        EXPECT_TRUE(answered->isResponse);
        EXPECT_EQ(answered->id, asked->id);
        EXPECT_EQ(answered->responseCode, c["status"].get<std::string>());
        EXPECT_EQ(answered->answers, answers);

        DNSInspector inspector;
        ConnectionDetails details;
        inspector.sawQuery(query, 100.0, details);
        inspector.sawResponse(response, 100.25, details);
        std::optional<std::string> error;
        if (c["status"] != "NOERROR")
            error = c["status"].get<std::string>();
        ASSERT_TRUE(details.dns);
        EXPECT_EQ(*details.dns,
                  (DNSLookup{c["questionName"], {c["questionType"]}, answers, error, 0.25}));
    }
}
