#include "ui/connections/ConnectionDetailsView.h"

#include "ui/common/ElidedLabel.h"
#include "ui/requests/BadgeView.h"
#include "viewmodels/connections/tests/ConnectionFixtures.h"

#include "qt/AccessibilityAudit.h"
#include "qt/QtTestHarness.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QToolButton>

namespace tardigon {
namespace {

using namespace fixtures;

class ConnectionDetailsViewTest : public ::testing::Test {
protected:
    ConnectionDetailsView pane;
    void SetUp() override {
        pane.resize(340, 480);
        pane.QWidget::show();
        pane.layoutIfNeeded();
    }
    void TearDown() override { qttest::setDarkMode(false); }

    // The content's labels as "heading:", "key=value" lines in order.
    QStringList lines() {
        QStringList out;
        QString key;
        for (auto* label :
             pane.content()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
            QString name = label->objectName();
            if (name == "heading")
                out << label->text() + ":";
            else if (name == "key")
                key = label->text();
            else if (name == "value")
                out << key + "=" + label->text();
            else if (!label->text().isEmpty())
                out << "note";
        }
        return out;
    }
    void screenshots(const QString& name) {
        pane.layoutIfNeeded();
        qttest::saveScreenshot(&pane, name + "-light");
        qttest::setDarkMode(true);
        pane.layoutIfNeeded();
        qttest::saveScreenshot(&pane, name + "-dark");
        qttest::setDarkMode(false);
    }
};

TEST_F(ConnectionDetailsViewTest, DNSLookupShowsTheNameItsAnswersAndNoEndpointRows) {
    auto lookup = dnsLookup("10.0.0.53", "api.example.com");
    lookup.details.dns->answers = {"93.184.216.34", "2606:2800:220:1::1"};
    lookup.details.dns->responseTime = 0.0123;
    lookup.details.process = "curl";
    lookup = closed(lookup, "Answered", false);
    pane.show(lookup);
    EXPECT_EQ(pane.hostLabel()->text(), "api.example.com");
    EXPECT_EQ(pane.kindBadge()->text(), "DNS");
    EXPECT_EQ(pane.statusLabel()->text(), "Answered · 0 s");
    EXPECT_EQ(lines(),
              (QStringList{"DNS Lookup:", "Name=api.example.com", "Asked for=A, AAAA",
                           "Answers=93.184.216.34\n2606:2800:220:1::1", "Answered in=12 ms",
                           "Server=10.0.0.53", "Connection:", "Transport=UDP", "Opened by=curl",
                           "Status=Answered", "Timing and Traffic:", "Lasted=0 s", "Received=0 KB",
                           "Sent=0 KB"}));
    screenshots("dns");
}

TEST_F(ConnectionDetailsViewTest, EncryptedConnectionShowsProtocolsAndTheNote) {
    auto https = tls("api.example.com");
    https.details.negotiatedProtocol = "h2";
    https.details.offeredProtocols = std::vector<std::string>{"h2", "http/1.1"};
    https.details.remoteAddress = "93.184.216.34:443";
    https.details.process = "/usr/bin/curl";
    https.details.connectTime = 0.031;
    https.details.firstByteTime = 0.118;
    https.bytesDownloaded = 182 * 1024;
    https.bytesUploaded = 2300;
    https.duration = 4.2;
    pane.show(https);
    EXPECT_EQ(pane.statusLabel()->text(), "Open · 4 s");
    EXPECT_EQ(pane.statusLabel()->textColor(), Theme::shared().color(SemanticColor::systemGreen));
    auto shown = lines();
    EXPECT_EQ(shown.mid(0, 3), (QStringList{"Encryption:", "Version=TLS 1.3", "Protocol=HTTP/2"}));
    EXPECT_TRUE(shown.contains("Address=93.184.216.34:443"));
    EXPECT_TRUE(shown.contains("Open for=4 s"));
    EXPECT_EQ(shown.back(), "note");
    screenshots("https");
}

TEST_F(ConnectionDetailsViewTest, PlainHTTPAndFailedConnections) {
    auto http = connection("plain.example", "80");
    http.details.httpRequest = "GET /index.html HTTP/1.1";
    http.details.httpStatus = "HTTP/1.1 404 Not Found";
    http.details.remoteAddress = "plain.example:80";
    http = closed(http, "Closed", false);
    pane.show(http);
    EXPECT_EQ(
        lines().mid(0, 5),
        (QStringList{"HTTP (not encrypted):", "Request=GET /index.html HTTP/1.1",
                     "Status=HTTP/1.1 404 Not Found", "Connection:", "Host=plain.example:80"}));
    EXPECT_FALSE(lines().join(",").contains("Address="));
    EXPECT_FALSE(lines().contains("note"));
    EXPECT_EQ(pane.statusLabel()->textColor(),
              Theme::shared().color(SemanticColor::secondaryLabel));
    screenshots("http");

    auto refused = closed(connection("ads.tracker.example", "443"), "Refused by rule", true);
    pane.show(refused);
    EXPECT_EQ(pane.statusLabel()->text(), "Refused by rule · 0 s");
    EXPECT_EQ(pane.statusLabel()->textColor(), Theme::shared().color(SemanticColor::systemOrange));
    EXPECT_TRUE(lines().contains("Lasted=0 s"));
    screenshots("failed");
}

TEST_F(ConnectionDetailsViewTest, SameSnapshotIsLeftAloneNoneShowsThePlaceholderAndEscapeCloses) {
    auto https = tls("api.example.com");
    pane.show(https);
    // A mark on the label rather than its address, which a rebuilt label may be given again.
    auto marked = [&] {
        return pane.content()->findChildren<QLabel*>().first()->property("marked").toBool();
    };
    pane.content()->findChildren<QLabel*>().first()->setProperty("marked", true);
    pane.show(https);
    EXPECT_TRUE(marked()) << "the same snapshot rebuilt the rows";
    https.bytesDownloaded = 10;
    pane.show(https);
    EXPECT_FALSE(marked()) << "a changed snapshot kept the old rows";

    pane.show(std::nullopt);
    EXPECT_TRUE(pane.placeholder()->isVisible());
    EXPECT_FALSE(pane.hostLabel()->isVisible());
    EXPECT_TRUE(pane.closeButton()->isVisible());
    EXPECT_TRUE(pane.content()->findChildren<QLabel*>().isEmpty());
    screenshots("empty");

    int closes = 0;
    QKeyEvent unhandled(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&pane, &unhandled);
    pane.onClose = [&] { ++closes; };
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&pane, &escape);
    pane.closeButton()->click();
    EXPECT_EQ(closes, 2);
}

// The details scroll by keys: Tab stops on them, a reader hears what they are, and a ring
// shows that the keys are there.
TEST_F(ConnectionDetailsViewTest, DetailsAreANamedTabStopWithAVisibleFocus) {
    pane.setWindowTitle("Connection");
    pane.show(tls("api.example.com"));
    pane.layoutIfNeeded();
    pane.activateWindow();
    QApplication::setActiveWindow(&pane);
    EXPECT_EQ(qttest::accessibilityFaults(&pane).join("\n").toStdString(), "");
    QWidget* details = pane.content()->parentWidget()->parentWidget();
    details->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(qttest::waitUntil([&] { return details->hasFocus(); }));
    EXPECT_EQ(qttest::accessibilityFaults(&pane).join("\n").toStdString(), "");
    screenshots("focused-details");
}

} // namespace
} // namespace tardigon
