#include "viewmodels/requests/RequestDetail.h"

#include "model/Base64.h"

#include <gtest/gtest.h>

namespace tardigon {
namespace {

using Kind = BodyContent::Kind;

RequestEvent request(RequestEvent::State state = RequestEvent::State::finished) {
    RequestEvent e;
    e.id = "A";
    e.state = state;
    e.method = "POST";
    e.url = "https://api.test/v1?a=1&b=2";
    return e;
}

TEST(RequestParts, SidesOfferTheirPartsAndTheChoiceComesBack) {
    using P = RequestPart;
    EXPECT_EQ(requestParts(true, false, 3), (std::vector<P>{P::body, P::headers}));
    EXPECT_EQ(requestParts(false, true, 2), (std::vector<P>{P::query, P::body, P::headers}));
    EXPECT_EQ(requestParts(false, false, 0), (std::vector<P>{P::headers}));
    EXPECT_EQ(partTitle(P::query, 2), "Query (2)");
    EXPECT_EQ(partToShow({P::body, P::headers}, P::query), P::body);
    EXPECT_EQ(partToShow({P::query, P::body, P::headers}, P::query), P::query);
    EXPECT_EQ(partToShow({P::headers}, P::body), P::headers);
}

TEST(RequestParts, RequestBodyIsOfferedWhenCapturedOrSentButNotCaptured) {
    RequestEvent e = request();
    EXPECT_FALSE(offersBody(e, requestSide(e, false)));
    e.bytesSent = 0;
    EXPECT_FALSE(offersBody(e, requestSide(e, false)));
    e.bytesSent = 2048;
    EXPECT_TRUE(offersBody(e, requestSide(e, false)));
    EXPECT_EQ(bodyContent(e, requestSide(e, false)).text, "Body too large to show (2 KB)");
    e.bytesSent.reset();
    e.requestBody = base64Encode(std::string_view("x=1"));
    EXPECT_TRUE(offersBody(e, requestSide(e, false)));
    // Not Base64 counts as no body.
    e.requestBody = "!!";
    EXPECT_FALSE(offersBody(e, requestSide(e, false)));
}

TEST(NeedsRefresh, OnlyPresenceIdAndStateMatter) {
    const RequestEvent started = request(RequestEvent::State::started);
    RequestEvent grown = started;
    grown.bytesReceived = 99;
    RequestEvent other = started;
    other.id = "B";
    const RequestEvent done = request();
    EXPECT_FALSE(needsRefresh(std::nullopt, std::nullopt));
    EXPECT_TRUE(needsRefresh(std::nullopt, started));
    EXPECT_TRUE(needsRefresh(started, std::nullopt));
    EXPECT_FALSE(needsRefresh(started, started));
    EXPECT_FALSE(needsRefresh(started, grown));
    EXPECT_TRUE(needsRefresh(started, other));
    EXPECT_TRUE(needsRefresh(started, done));
}

TEST(BodyContent, MessagesWithoutData) {
    struct Case {
        const char* name;
        RequestEvent event;
        const char* message;
    };
    RequestEvent pending = request(RequestEvent::State::started);
    RequestEvent finished = request();
    RequestEvent mocked = request();
    mocked.injected = "Mocked";
    mocked.status = 200;
    RequestEvent failed = request();
    failed.error = "The request timed out.";
    failed.errorCode = -1001;
    RequestEvent badBase64 = request();
    badBase64.responseBody = "%%%";
    const Case cases[] = {
        {"pending", pending, "Waiting for the response…"},
        {"finished", finished, "No body"},
        {"mocked", mocked, "Mocked, injected by Tardigon. The server was never asked."},
        {"failed", failed, "The request timed out."},
        {"not base64", badBase64, "No body"},
    };
    for (const Case& c : cases) {
        const BodyContent content = bodyContent(c.event, requestSide(c.event, true));
        EXPECT_EQ(content.kind, Kind::message) << c.name;
        EXPECT_EQ(content.text, c.message) << c.name;
    }
}

TEST(BodyContent, JSONImageSVGAndTruncatedText) {
    auto withBody = [](std::string_view body, std::string type) {
        RequestEvent e = request();
        e.responseBody = base64Encode(body);
        e.responseHeaders = RequestEvent::Headers{{"content-TYPE", std::move(type)}};
        return e;
    };
    const RequestEvent json = withBody(R"({"a":1})", "text/plain");
    EXPECT_EQ(bodyContent(json, requestSide(json, true)).kind, Kind::json);

    const RequestEvent png = withBody("\x89PNG\r\n\x1a\n", "Image/PNG");
    EXPECT_EQ(bodyContent(png, requestSide(png, true)).kind, Kind::image);

    // SVG is text: never handed to an image decoder, shown as its markup.
    const std::string svg = R"(<svg><image href="file:///etc/x.png"/></svg>)";
    const RequestEvent drawing = withBody(svg, "image/svg+xml");
    const BodyContent svgContent = bodyContent(drawing, requestSide(drawing, true));
    EXPECT_EQ(svgContent.kind, Kind::text);
    EXPECT_EQ(svgContent.text, svg);
    EXPECT_EQ(copiedBody(requestSide(drawing, true)), svg);

    RequestEvent cut = withBody("<html>", "text/html");
    cut.responseBodyTruncated = true;
    const BodyContent text = bodyContent(cut, requestSide(cut, true));
    EXPECT_EQ(text.kind, Kind::text);
    EXPECT_EQ(text.text, "<html>\n\n… cut off: only the first 512 KB is kept.");
    EXPECT_EQ(copiedBody(requestSide(cut, true)), "<html>");

    RequestEvent cutJSON = withBody(R"({"a":1})", "application/json");
    cutJSON.responseBodyTruncated = true;
    EXPECT_EQ(copiedBody(requestSide(cutJSON, true)), "{\n  \"a\": 1\n}");
}

TEST(RequestSide, HeadersSortedByLowerCaseNameAndCopiedAsLines) {
    RequestEvent e = request();
    e.responseHeaders = RequestEvent::Headers{{"b", "2"}, {"X-Id", "9"}, {"a", "1"}, {"x-id", "8"}};
    const RequestSide side = requestSide(e, true);
    EXPECT_EQ(side.headers,
              (std::vector<NamePair>{{"a", "1"}, {"b", "2"}, {"X-Id", "9"}, {"x-id", "8"}}));
    EXPECT_EQ(copiedHeaders(side), "a: 1\nb: 2\nX-Id: 9\nx-id: 8");
    EXPECT_EQ(copiedHeaders(requestSide(e, false)), "");
    EXPECT_EQ(copiedBody(requestSide(e, false)), "");
}

} // namespace
} // namespace tardigon
