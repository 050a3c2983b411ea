#include <gtest/gtest.h>

#include "InspectionBytes.h"
#include "inspection/StreamInspector.h"
#include "inspection/TrafficInspector.h"

using namespace tardigon;
using namespace tardigon::test_support;

TEST(StreamInspector, ClientHelloInTwoChunksFillsOfferedProtocols) {
    auto hello = clientHello({serverNameExtension("a.example"), alpnExtension({"h2", "http/1.1"})});
    StreamInspector inspector;
    ConnectionDetails details;
    std::span<const std::uint8_t> all(hello);
    inspector.sawUpload(all.first(20), details);
    EXPECT_EQ(details, ConnectionDetails());
    EXPECT_FALSE(inspector.isUploadDone);
    inspector.sawUpload(all.subspan(20), details);
    EXPECT_EQ(details.offeredProtocols, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_TRUE(inspector.isUploadDone);
    EXPECT_TRUE(inspector.upload.empty());
    EXPECT_EQ(inspector.upload.capacity(), 0u) << "storage released";
    EXPECT_FALSE(inspector.isDone());

    ConnectionDetails noALPN;
    StreamInspector other;
    other.sawUpload(clientHello({serverNameExtension("a.example")}), noALPN);
    ASSERT_TRUE(noALPN.offeredProtocols);
    EXPECT_TRUE(noALPN.offeredProtocols->empty());
    EXPECT_TRUE(other.isUploadDone);
}

TEST(StreamInspector, ServerHelloWritesVersionAndClearsAnAbsentProtocol) {
    StreamInspector inspector;
    ConnectionDetails details;
    details.negotiatedProtocol = "stale";
    inspector.sawDownload(serverHello(0x0303, {tlsExtension(43, {3, 4})}), details);
    EXPECT_EQ(details.tlsVersion, "TLS 1.3");
    EXPECT_EQ(details.negotiatedProtocol, std::nullopt);
    EXPECT_TRUE(inspector.isDownloadDone);
}

TEST(StreamInspector, PlainHTTPFillsRequestAndStatus) {
    StreamInspector inspector;
    ConnectionDetails details;
    inspector.sawUpload(bytesOf("GET /feed HTTP/1.1\r\nHo"), details);
    inspector.sawDownload(bytesOf("HTTP/1.1 301 Moved"), details);
    EXPECT_EQ(details.httpRequest, "GET /feed");
    EXPECT_FALSE(details.httpStatus);
    EXPECT_FALSE(inspector.isDownloadDone);
    inspector.sawDownload(bytesOf(" Permanently\r\n"), details);
    EXPECT_EQ(details.httpStatus, "301 Moved Permanently");
    EXPECT_TRUE(inspector.isDone());

    // Chunks after a direction is done change nothing.
    auto before = details;
    inspector.sawUpload(bytesOf("POST /other HTTP/1.1\r\n"), details);
    inspector.sawDownload(bytesOf("HTTP/1.1 500 Oops\r\n"), details);
    EXPECT_EQ(details, before);
}

TEST(StreamInspector, ForeignBytesEndBothDirectionsWithoutDetails) {
    StreamInspector inspector;
    ConnectionDetails details;
    inspector.sawDownload(bytesOf("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"), details);
    EXPECT_TRUE(inspector.isDownloadDone);
    EXPECT_FALSE(inspector.isDone());
    inspector.sawUpload(bytesOf("SSH-2.0-OpenSSH_9.6\r\n"), details);
    EXPECT_TRUE(inspector.isDone());
    EXPECT_EQ(details, ConnectionDetails());
}

TEST(StreamInspector, NeverBuffersMoreThanTheCap) {
    // A TLS record longer than 16384 bytes, sent in chunks of 1000 up to 20000 bytes.
    Bytes record{22, 3, 3, 0xFF, 0xFF};
    record.resize(20000, 0x42);
    StreamInspector inspector;
    ConnectionDetails details;
    std::span<const std::uint8_t> all(record);
    for (std::size_t at = 0; at < record.size(); at += 1000) {
        inspector.sawDownload(all.subspan(at, 1000), details);
        EXPECT_LE(inspector.download.size(), TrafficInspector::maximumLength);
        if (at + 1000 < TrafficInspector::maximumLength) {
            EXPECT_FALSE(inspector.isDownloadDone) << at;
        }
    }
    EXPECT_TRUE(inspector.isDownloadDone);
    EXPECT_EQ(details, ConnectionDetails());

    // An HTTP request line that never ends within its 4096-byte cap.
    StreamInspector line;
    std::string endless = "GET /" + std::string(5000, 'a');
    line.sawUpload(bytesOf(endless), details);
    EXPECT_TRUE(line.isUploadDone);
    EXPECT_EQ(details, ConnectionDetails());
}
