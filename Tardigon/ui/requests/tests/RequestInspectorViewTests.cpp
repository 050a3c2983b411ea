#include "model/Base64.h"
#include "ui/common/Accessibility.h"
#include "ui/common/ElidedLabel.h"
#include "ui/common/Theme.h"
#include "ui/requests/BadgeView.h"
#include "ui/requests/BodyTextView.h"
#include "ui/requests/HeadersTableView.h"
#include "ui/requests/JSONTreeView.h"
#include "ui/requests/RequestInspectorView.h"
#include "ui/requests/SegmentedControl.h"

#include "RequestViewTestSupport.h"
#include "qt/AccessibilityAudit.h"
#include "qt/QtTestHarness.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <QToolButton>

namespace tardigon {
namespace {

using Kind = RequestInspectorView::ContentKind;

class RequestInspectorViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::useQtMainQueue(); }
    void SetUp() override {
        pane.resize(640, 420);
        pane.QWidget::show();
        pane.layoutIfNeeded();
    }
    void TearDown() override { qttest::setDarkMode(false); }

    RequestEvent fetched(const QString& path) {
        const QString url = server.url(path);
        return testing::eventFromCurlOutput(url.toStdString(),
                                            testing::runCurl({"-si", "--max-time", "10", url}));
    }
    // Image bodies are decoded on a queue: the pane says so until they are.
    void waitForDecoding() {
        EXPECT_TRUE(qttest::waitUntil(
            [&] { return pane.placeholderText() != "Loading…" || pane.placeholder()->isHidden(); },
            std::chrono::seconds(20)));
        pane.layoutIfNeeded();
    }
    void choose(SegmentedControl* control, int segment) {
        control->setSelectedSegment(segment);
        emit control->changed(segment);
    }
    RequestEvent plain(RequestEvent::State state = RequestEvent::State::finished) {
        RequestEvent e;
        e.id = std::to_string(++nextID);
        e.state = state;
        e.method = "get";
        e.url = "https://api.test/items?q=hello+world%21&q=2";
        e.startedAt = 1'700'000'000;
        return e;
    }

    int nextID = 0;
    testing::LocalServer server;
    RequestInspectorView pane;
};

TEST_F(RequestInspectorViewTest, NothingShownSaysSelectARequestWithTheControlsHidden) {
    EXPECT_EQ(pane.contentKind(), Kind::message);
    EXPECT_EQ(pane.placeholderText(), "Select a request");
    for (QWidget* w : std::initializer_list<QWidget*>{
             pane.methodBadge(), pane.urlLabel(), pane.statusBadge(), pane.sideControl(),
             pane.partControl(), pane.formatControl(), pane.copyMenuButton()})
        EXPECT_TRUE(w->isHidden());
    EXPECT_TRUE(pane.closeButton()->isHidden());
}

TEST_F(RequestInspectorViewTest, ContentKindsFromRealResponses) {
    ASSERT_TRUE(server.isRunning());
    struct Case {
        QString path;
        Kind kind;
        bool formatControl;
    };
    const Case cases[] = {
        {"/data.json", Kind::tree, true},
        {"/red.png", Kind::image, false},
        {"/doc.html", Kind::text, false},
        // An SVG naming a local PNG is shown as its markup, never rendered.
        {"/drawing.svg", Kind::text, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const RequestEvent event = fetched(c.path);
        ASSERT_TRUE(event.status) << "curl got no answer";
        pane.show(event);
        waitForDecoding();
        EXPECT_EQ(pane.contentKind(), c.kind);
        EXPECT_EQ(!pane.formatControl()->isHidden(), c.formatControl);
        EXPECT_EQ(pane.methodBadge()->text(), "GET");
        EXPECT_EQ(pane.statusBadge()->text(), "200 OK");
        EXPECT_EQ(pane.metaLabel()->text().left(8), "42 ms · ");
    }
    EXPECT_TRUE(pane.textView()->text().startsWith("<svg"));
    EXPECT_TRUE(pane.textView()->text().contains("file:///tmp/secret.png"));
}

TEST_F(RequestInspectorViewTest, ImageBodiesAreDecodedOffTheMainThreadScaledDownAndBounded) {
    ASSERT_TRUE(server.isRunning());
    const RequestEvent wide = fetched("/wide.png");
    pane.show(wide);
    // Nothing decoded yet: the main thread went on at once.
    EXPECT_EQ(pane.contentKind(), Kind::message);
    EXPECT_EQ(pane.placeholderText(), "Loading…");
    waitForDecoding();
    ASSERT_EQ(pane.contentKind(), Kind::image);
    // Decoded at most 2048 wide, then scaled to the pane on the queue, once per size.
    EXPECT_EQ(pane.decodedImage().size(), QSize(2048, 79));
    ASSERT_TRUE(
        qttest::waitUntil([&] { return !pane.isScalingImage(); }, std::chrono::seconds(20)));
    const QSize shown = pane.imageView()->pixmap().size();
    EXPECT_EQ(shown.width(), pane.imageView()->width());
    pane.resize(500, 420);
    pane.layoutIfNeeded();
    EXPECT_TRUE(pane.isScalingImage());
    ASSERT_TRUE(
        qttest::waitUntil([&] { return !pane.isScalingImage(); }, std::chrono::seconds(20)));
    EXPECT_EQ(pane.imageView()->pixmap().width(), pane.imageView()->width());
    pane.layoutIfNeeded();
    EXPECT_FALSE(pane.isScalingImage()); // the same size again: nothing to do

    // An image that claims more pixels than are ever decoded falls back to its bytes as text.
    pane.show(fetched("/bomb.png"));
    waitForDecoding();
    EXPECT_EQ(pane.contentKind(), Kind::text);
    EXPECT_TRUE(pane.decodedImage().isNull());

    // Back to the first: decoded again, shown again.
    pane.show(wide);
    waitForDecoding();
    EXPECT_EQ(pane.contentKind(), Kind::image);
}

TEST_F(RequestInspectorViewTest, AMegabyteURLIsLaidOutFromItsStartAndEndOnly) {
    RequestEvent event = plain();
    event.url = "https://api.test/" + std::string(3'000'000, 'a') + "?end=1";
    pane.show(event);
    pane.layoutIfNeeded();
    const QString shown = pane.urlLabel()->text();
    EXPECT_LE(shown.size(), 2048);
    EXPECT_TRUE(shown.startsWith("https://api.test/aaa"));
    EXPECT_TRUE(shown.endsWith("aaa?end=1"));
    EXPECT_LE(toolTipShown(pane.urlLabel()).size(), 4096);
}

TEST_F(RequestInspectorViewTest, ACutNoteElidedInANarrowPaneIsReadWholeInTheTooltip) {
    RequestEvent event = plain();
    event.cutNote = "Cut to keep it: the request body (98 KB), the response headers (270 KB).";
    pane.resize(360, 420);
    pane.show(event);
    pane.layoutIfNeeded();
    EXPECT_TRUE(pane.metaLabel()->isElided());
    // Tooltips are escaped rich text: read as a reader shows them.
    const QString tip =
        QTextDocumentFragment::fromHtml(toolTipShown(pane.metaLabel())).toPlainText();
    EXPECT_TRUE(tip.endsWith(QString::fromStdString(*event.cutNote))) << tip.toStdString();
}

TEST_F(RequestInspectorViewTest, MessagesOfTheResponseAndRequestSides) {
    RequestEvent pending = plain(RequestEvent::State::started);
    pane.show(pending);
    EXPECT_EQ(pane.placeholderText(), "Waiting for the response…");
    RequestEvent done = pending;
    done.state = RequestEvent::State::finished;
    pane.show(done);
    EXPECT_EQ(pane.placeholderText(), "No body");

    RequestEvent mocked = plain();
    mocked.injected = "Mocked";
    mocked.status = 201;
    pane.show(mocked);
    EXPECT_EQ(pane.placeholderText(), "Mocked, injected by Tardigon. The server was never asked.");
    EXPECT_EQ(pane.statusBadge()->text(), "201 Created · mocked");

    // Request side: the query is offered first, labelled with its count; the body stays chosen.
    RequestEvent sent = plain();
    sent.bytesSent = 4096;
    pane.show(sent);
    choose(pane.sideControl(), 0);
    ASSERT_EQ(pane.parts().size(), 3u);
    EXPECT_EQ(pane.partControl()->label(0), "Query (2)");
    EXPECT_EQ(pane.partControl()->selectedSegment(), 1);
    EXPECT_EQ(pane.placeholderText(), "Body too large to show (4 KB)");
    choose(pane.partControl(), 0);
    EXPECT_EQ(pane.contentKind(), Kind::pairs);
    EXPECT_EQ(pane.headersView()->headers(),
              (std::vector<NamePair>{{"q", "hello world!"}, {"q", "2"}}));
    choose(pane.partControl(), 2);
    EXPECT_EQ(pane.placeholderText(), "No headers");
    choose(pane.sideControl(), 1);
}

TEST_F(RequestInspectorViewTest, ChoicesPersistAndQueryComesBack) {
    RequestEvent withQuery = plain();
    withQuery.requestHeaders = RequestEvent::Headers{{"Accept", "*/*"}};
    pane.show(withQuery);
    choose(pane.sideControl(), 0);
    choose(pane.partControl(), 0); // Query
    EXPECT_EQ(pane.chosenPart(), RequestPart::query);

    RequestEvent noQuery = plain();
    noQuery.url = "https://api.test/items";
    noQuery.requestHeaders = withQuery.requestHeaders;
    pane.show(noQuery);
    EXPECT_EQ(pane.contentKind(), Kind::pairs);
    EXPECT_EQ(pane.headersView()->headers(), (std::vector<NamePair>{{"Accept", "*/*"}}));
    pane.show(plain());
    EXPECT_EQ(pane.partControl()->selectedSegment(), 0);
    EXPECT_EQ(pane.headersView()->headers().front().first, "q");
    choose(pane.sideControl(), 1);
}

TEST_F(RequestInspectorViewTest, AnUnchangedUpdateKeepsTheTreeAsTheUserLeftIt) {
    ASSERT_TRUE(server.isRunning());
    RequestEvent event = fetched("/data.json");
    event.state = RequestEvent::State::started;
    pane.show(event);
    JSONTreeView* tree = pane.treeView();
    const QModelIndex user = tree->jsonModel()->index(0, 0);
    ASSERT_TRUE(tree->isExpanded(user));
    tree->collapse(user);

    RequestEvent grown = event;
    grown.bytesReceived = *event.bytesReceived + 10;
    pane.show(grown);
    EXPECT_FALSE(tree->isExpanded(tree->jsonModel()->index(0, 0)));

    grown.state = RequestEvent::State::finished;
    pane.show(grown);
    EXPECT_TRUE(tree->isExpanded(tree->jsonModel()->index(0, 0)));
}

TEST_F(RequestInspectorViewTest, TreeTextSwitchAndFindInBody) {
    ASSERT_TRUE(server.isRunning());
    pane.show(fetched("/data.json"));
    choose(pane.formatControl(), 1);
    ASSERT_EQ(pane.contentKind(), Kind::text);
    BodyTextView* text = pane.textView();
    EXPECT_TRUE(text->text().contains("\"name\": \"Ada\""));

    // The main menu finds these by object name among the focused widget's ancestors.
    text->editor()->setFocus();
    QAction* show = nullptr;
    QAction* next = nullptr;
    for (QWidget* w = text->editor(); w; w = w->parentWidget())
        for (QAction* a : w->actions()) {
            if (a->objectName() == "showFindBar")
                show = a;
            if (a->objectName() == "findNext")
                next = a;
        }
    ASSERT_TRUE(show && next);
    show->trigger();
    EXPECT_TRUE(text->isFindBarVisible());
    QTest::keyClicks(text->findField(), "id");
    EXPECT_EQ(text->editor()->textCursor().selectedText(), "id");
    const int first = text->editor()->textCursor().selectionStart();
    next->trigger();
    EXPECT_GT(text->editor()->textCursor().selectionStart(), first);
    choose(pane.formatControl(), 0);
}

TEST_F(RequestInspectorViewTest, NarrowPaneMovesTheFormatControlToASecondRowAndTabFollowsRows) {
    ASSERT_TRUE(server.isRunning());
    pane.show(fetched("/data.json"));
    pane.resize(900, 400);
    pane.layoutIfNeeded();
    EXPECT_EQ(pane.formatControl()->y(), 64);
    EXPECT_EQ(pane.separator()->y(), 94);
    pane.resize(300, 400);
    pane.layoutIfNeeded();
    EXPECT_EQ(pane.formatControl()->geometry().topLeft(), QPoint(16, 94));
    EXPECT_EQ(pane.treeView()->y(), 125);
    // Tab goes row by row: Copy before Tree only while Copy stays on the first row. A fetched
    // request shows its response: Tab reaches that chosen segment.
    const struct {
        int width;
        std::string order;
    } cases[] = {{900, "Response | Body | Tree | Copy | Body"},
                 {420, "Response | Body | Copy | Tree | Body"},
                 {300, "Response | Body | Tree | Copy | Body"}};
    for (const auto& c : cases) {
        pane.resize(c.width, 400);
        pane.layoutIfNeeded();
        EXPECT_EQ(qttest::tabOrder(&pane).join(" | ").toStdString(), c.order) << c.width;
    }
}

// The header row and the controls never cover one another: a pane laid out before it shows
// leaves the close button its room, and a narrow one moves the copy button down.
TEST_F(RequestInspectorViewTest, HeaderAndControlsDoNotOverlapWhenShownLateOrNarrow) {
    auto apart = [](QWidget* a, QWidget* b) { return !a->geometry().intersects(b->geometry()); };
    pane.hide();
    pane.setClosable(true);
    RequestEvent e = plain();
    e.status = 200;
    e.responseHeaders = RequestEvent::Headers{{"Content-Type", "application/json"}};
    e.responseBody = base64Encode(std::string_view(R"({"a":1})"));
    pane.show(e);
    for (int width : {640, 330, 250}) {
        SCOPED_TRACE(width);
        pane.resize(width, 400);
        pane.layoutIfNeeded();
        pane.QWidget::show();
        EXPECT_TRUE(apart(pane.statusBadge(), pane.closeButton()));
        EXPECT_TRUE(apart(pane.partControl(), pane.copyMenuButton()));
        EXPECT_TRUE(apart(pane.formatControl(), pane.copyMenuButton()));
        EXPECT_LT(pane.copyMenuButton()->geometry().bottom(), pane.separator()->y());
        pane.hide();
    }
}

TEST_F(RequestInspectorViewTest, EscapeAndTheCloseButtonCallOnCloseOnlyWhereOffered) {
    pane.show(plain());
    int closed = 0;
    QTest::keyClick(&pane, Qt::Key_Escape);
    EXPECT_EQ(closed, 0);
    pane.onClose = [&closed] { ++closed; };
    pane.setClosable(true);
    QTest::keyClick(&pane, Qt::Key_Escape);
    pane.closeButton()->click();
    EXPECT_EQ(closed, 2);
}

// Escape in the body's find bar closes only the find bar and goes no further: the pane below it
// neither closes nor hands the keys back. The next Escape, in the body, is the pane's.
TEST_F(RequestInspectorViewTest, EscapeInTheFindBarStopsThere) {
    RequestEvent e = plain();
    e.status = 200;
    e.responseHeaders = RequestEvent::Headers{{"Content-Type", "text/plain"}};
    e.responseBody = base64Encode(std::string_view("plain words"));
    pane.show(e);
    pane.layoutIfNeeded();
    int closed = 0;
    int escaped = 0;
    pane.onClose = [&closed] { ++closed; };
    pane.onEscape = [&escaped] { ++escaped; };
    QApplication::setActiveWindow(&pane);
    BodyTextView* body = pane.textView();
    ASSERT_TRUE(body->isVisible());
    for (bool closable : {true, false}) {
        SCOPED_TRACE(closable ? "closable" : "kept open");
        pane.setClosable(closable);
        body->editor()->setFocus(Qt::TabFocusReason);
        body->showFindBarAction()->trigger();
        ASSERT_EQ(QApplication::focusWidget(), body->findField());
        QTest::keyClick(body->findField(), Qt::Key_Escape);
        EXPECT_FALSE(body->isFindBarVisible());
        EXPECT_EQ(QApplication::focusWidget(), body->editor());
        EXPECT_EQ(closed + escaped, 0);
        QTest::keyClick(body->editor(), Qt::Key_Escape);
        EXPECT_EQ(closed, closable ? 1 : 0);
        EXPECT_EQ(escaped, closable ? 0 : 1);
        closed = 0;
        escaped = 0;
    }
}

TEST_F(RequestInspectorViewTest, CopyAsCurlRunsInBashAgainstTheServer) {
    ASSERT_TRUE(server.isRunning());
    RequestEvent post = plain();
    post.method = "POST";
    post.url = server.url("/echo?x=it's").toStdString();
    post.requestHeaders =
        RequestEvent::Headers{{"Content-Type", "application/json"}, {"X-Note", "a 'quoted' value"}};
    post.requestBody = base64Encode(std::string_view(R"({"say":"it's $HOME"})"));
    pane.show(post);
    pane.copyCurl();
    const QString command = qttest::clipboardText();
    ASSERT_FALSE(command.isEmpty());
    QProcess bash;
    bash.start("bash", {"-c", command + " --silent --max-time 10"});
    ASSERT_TRUE(bash.waitForFinished(20000));
    const QByteArray echoed = bash.readAllStandardOutput();
    const JSONValue answer = JSONValue::parse(std::string_view(echoed.constData(), echoed.size()));
    const std::string pretty = answer.compactText();
    EXPECT_NE(pretty.find(R"("method":"POST")"), std::string::npos) << pretty;
    EXPECT_NE(pretty.find(R"("body":"{\"say\":\"it's $HOME\"}")"), std::string::npos) << pretty;
    EXPECT_NE(pretty.find(R"("x-note":"a 'quoted' value")"), std::string::npos) << pretty;

    pane.copyURL();
    EXPECT_EQ(qttest::clipboardText().toStdString(), post.url);
    choose(pane.sideControl(), 0);
    pane.copyBody();
    EXPECT_EQ(qttest::clipboardText(), "{\n  \"say\": \"it's $HOME\"\n}");
    pane.copyHeaders();
    EXPECT_EQ(qttest::clipboardText(), "Content-Type: application/json\nX-Note: a 'quoted' value");
    choose(pane.sideControl(), 1);
}

// A 512 KB body on one line is shown whole, in pieces the editor lays out one at a time; what
// the user copies, finds or sees coloured is the text as it came, across the pieces' breaks.
TEST_F(RequestInspectorViewTest, AHalfMegabyteLineIsShownWholeInPiecesAndCopiedAndFoundAsItCame) {
    constexpr int limit = BodyTextView::longLineLimit;
    std::string line;
    for (int n = 0; line.size() < 512 * 1024; ++n)
        line += "<li>item " + std::to_string(n) + "</li>";
    // A character outside the BMP across the first piece's end, a needle across the second's.
    line.replace(limit - 1, 4, "\xF0\x9F\x90\xA2");
    line.replace(2 * limit - 3, 6, "needle");
    RequestEvent event = plain();
    event.status = 200;
    event.responseHeaders = RequestEvent::Headers{{"Content-Type", "text/html"}};
    event.responseBody = base64Encode(line);
    pane.show(event);
    ASSERT_EQ(pane.contentKind(), Kind::text);
    BodyTextView* body = pane.textView();
    const QString text = QString::fromStdString(line);
    EXPECT_EQ(body->text(), text);
    QPlainTextEdit* editor = body->editor();
    const QTextDocument* document = editor->document();
    EXPECT_GE(document->blockCount(), text.size() / limit);
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        ASSERT_LE(block.length() - 1, limit) << block.blockNumber();
    EXPECT_EQ(document->firstBlock().text(), text.left(limit - 1)); // the pair stays whole
    EXPECT_TRUE(
        document->firstBlock().next().text().startsWith(QString::fromUtf8("\xF0\x9F\x90\xA2")));

    editor->selectAll();
    editor->copy();
    EXPECT_EQ(qttest::clipboardText(), text);
    body->showFindBarAction()->trigger();
    QTest::keyClicks(body->findField(), "NEEDLE");
    editor->copy();
    EXPECT_EQ(qttest::clipboardText(), "needle");
    EXPECT_EQ(body->textPosition(editor->textCursor().selectionStart()), text.indexOf("needle"));
    pane.layoutIfNeeded();
    qttest::saveScreenshot(&pane, "long-line-light");
    qttest::setDarkMode(true);
    qttest::saveScreenshot(&pane, "long-line-dark");
    qttest::setDarkMode(false);

    // Pretty JSON whose string is one long line: the string's colour reaches its last piece.
    event = plain();
    event.status = 200;
    event.responseHeaders = RequestEvent::Headers{{"Content-Type", "application/json"}};
    event.responseBody = base64Encode(R"({"page":")" + std::string(300 * 1024, 'x') + R"("})");
    pane.show(event);
    choose(pane.formatControl(), 1);
    ASSERT_EQ(pane.contentKind(), Kind::text);
    const QTextBlock last = document->lastBlock().previous(); // the string's end, then "}"
    ASSERT_TRUE(last.text().endsWith("x\""));
    const auto formats = last.layout()->formats();
    ASSERT_FALSE(formats.isEmpty());
    const QColor stringColour = formats.front().format.foreground().color();
    EXPECT_NE(stringColour, Theme::shared().color(SemanticColor::label));
    EXPECT_EQ(formats.front().start, 0);
    choose(pane.formatControl(), 0);
}

// Pretty JSON of a minified half megabyte has one line per member: the editor takes them a slice
// at a time, while what the user copies or finds is the whole text from the start.
TEST_F(RequestInspectorViewTest, ManyLinesArriveInSlicesAndAreCopiedAndFoundWhole) {
    std::string json = "[";
    for (int n = 0; n < 3 * BodyTextView::linesPerSlice; ++n)
        json += (n ? "," : "") + std::string(R"({"id":)") + std::to_string(n) + "}";
    json += R"(,"last-needle"])";
    RequestEvent event = plain();
    event.status = 200;
    event.responseHeaders = RequestEvent::Headers{{"Content-Type", "application/json"}};
    event.responseBody = base64Encode(json);
    pane.show(event);
    choose(pane.formatControl(), 1);
    ASSERT_EQ(pane.contentKind(), Kind::text);
    BodyTextView* body = pane.textView();
    QPlainTextEdit* editor = body->editor();
    const QString text = body->text();
    const int lines = static_cast<int>(text.count(u'\n')) + 1;
    EXPECT_GT(lines, 9 * BodyTextView::linesPerSlice);
    EXPECT_FALSE(body->isLoaded());
    EXPECT_LE(editor->document()->blockCount(), BodyTextView::linesPerSlice);
    EXPECT_EQ(editor->document()->firstBlock().text(), "[");

    editor->selectAll();
    editor->copy();
    EXPECT_EQ(qttest::clipboardText(), text);
    body->showFindBarAction()->trigger();
    QTest::keyClicks(body->findField(), "last-needle");
    editor->copy();
    EXPECT_EQ(qttest::clipboardText(), "last-needle");
    ASSERT_TRUE(qttest::waitUntil([&] { return body->isLoaded(); }));
    EXPECT_EQ(editor->document()->blockCount(), lines);
    EXPECT_EQ(editor->toPlainText(), text);
    // The colours reach the last slice.
    const auto formats = editor->document()->lastBlock().previous().layout()->formats();
    EXPECT_FALSE(formats.isEmpty());
    choose(pane.formatControl(), 0);
}

TEST_F(RequestInspectorViewTest, ScreenshotsOfEveryContentKindLightAndDark) {
    ASSERT_TRUE(server.isRunning());
    RequestEvent json = fetched("/data.json");
    RequestEvent failed = plain();
    failed.method = "DELETE";
    failed.errorCode = -1001;
    failed.error = "The request timed out.";
    failed.duration = 15.2;
    struct Shot {
        const char* name;
        RequestEvent event;
        int side, part, format;
    };
    const Shot shots[] = {
        {"tree", json, 1, 0, 0},
        {"text", json, 1, 0, 1},
        {"headers", json, 1, 1, 0},
        {"image", fetched("/red.png"), 1, 0, 0},
        {"html", fetched("/doc.html"), 1, 0, 0},
        {"svg", fetched("/drawing.svg"), 1, 0, 0},
        {"query", plain(), 0, 0, 0},
        {"error", failed, 1, 0, 0},
    };
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        for (const Shot& shot : shots) {
            pane.show(std::nullopt);
            pane.show(shot.event);
            choose(pane.sideControl(), shot.side);
            choose(pane.partControl(), shot.part);
            if (!pane.formatControl()->isHidden())
                choose(pane.formatControl(), shot.format);
            waitForDecoding();
            qttest::waitUntil([&] { return !pane.isScalingImage(); }, std::chrono::seconds(20));
            qttest::saveScreenshot(&pane, QString(shot.name) + (dark ? "-dark" : "-light"));
        }
        choose(pane.formatControl(), 0);
        pane.show(std::nullopt);
        qttest::saveScreenshot(&pane, dark ? "empty-dark" : "empty-light");
    }
}

} // namespace
} // namespace tardigon
