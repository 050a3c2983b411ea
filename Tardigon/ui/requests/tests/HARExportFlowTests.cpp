#include "core/analytics/Analytics.h"
#include "core/http/ProbeServer.h"
#include "platform/Bundle.h"
#include "requests/HARExport.h"
#include "ui/requests/HARExportFlow.h"

#include "RequestViewTestSupport.h"
#include "qt/QtTestHarness.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <thread>

namespace tardigon {
namespace {

using namespace std::chrono_literals;

struct RecordingSink : AnalyticsSink {
    std::vector<std::string> events;
    void capture(const std::string& event, const Properties&) override { events.push_back(event); }
};

RequestEvent event(std::string id, std::int64_t status) {
    RequestEvent e;
    e.id = std::move(id);
    e.state = RequestEvent::State::finished;
    e.bundleID = "com.example.app";
    e.method = "GET";
    e.url = "https://api.test/v1/items?page=2";
    e.status = status;
    e.startedAt = 1'700'000'000;
    e.duration = 0.25;
    e.requestHeaders = RequestEvent::Headers{{"Accept", "application/json"}};
    e.responseHeaders = RequestEvent::Headers{{"Content-Type", "application/json"}};
    e.responseBody = base64Encode(std::string_view(R"({"ok":true})"));
    return e;
}

class HARExportFlowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::useQtMainQueue(); }
    void SetUp() override {
        sink = std::make_shared<RecordingSink>();
        Analytics::startWith(sink);
        window.resize(500, 300);
        window.show();
    }
    void TearDown() override { Analytics::reset(); }

    std::shared_ptr<RecordingSink> sink;
    QWidget window;
    QTemporaryDir dir;
};

TEST_F(HARExportFlowTest, AnEmptyListRecordsTheEventAndOpensNothing) {
    exportRequestsAsHAR(HARRequests{}, "Requests", &window);
    EXPECT_EQ(sink->events, std::vector<std::string>{"Requests.exportedHAR"});
    EXPECT_EQ(qttest::visibleFileDialog(), nullptr);
}

// The save dialog opens in the Documents folder (home without one), not in the folder another
// file dialog last showed; after a save, where the HAR file went.
TEST_F(HARExportFlowTest, TheDialogOpensWhereHARFilesWereLastSaved) {
    QTemporaryDir other;
    QFile(other.filePath("x.desktop")).open(QIODevice::WriteOnly);
    {
        QFileDialog elsewhere(&window);
        elsewhere.setOption(QFileDialog::DontUseNativeDialog);
        elsewhere.setDirectory(other.path());
        elsewhere.open();
        ASSERT_TRUE(qttest::answerFileDialog(other.filePath("x.desktop"), "Open"));
    }
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    exportRequestsAsHAR({event("1", 200)}, "Requests", &window);
    QFileDialog* dialog = qttest::visibleFileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().absolutePath(),
              QFileInfo(documents).isDir() ? documents : QDir::homePath());
    ASSERT_TRUE(qttest::answerFileDialog(dir.filePath("first.har"), "Save"));
    // A save that fails is not where the next one starts. Its alert also comes after the first
    // save's answer, which the writes' one queue sends in order.
    exportRequestsAsHAR({event("1", 200)}, "Requests", &window);
    ASSERT_NE(qttest::visibleFileDialog(), nullptr);
    qttest::answerFileDialog(dir.filePath("missing-folder/second.har"), "Save");
    ASSERT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; }));
    ASSERT_TRUE(qttest::answerMessageBox("OK"));
    EXPECT_TRUE(QFile::exists(dir.filePath("first.har")));
    exportRequestsAsHAR({event("1", 200)}, "Requests", &window);
    dialog = qttest::visibleFileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->directory().absolutePath(), QDir(dir.path()).absolutePath());
    dialog->reject();
}

// Qt's file dialog saves its side panel for the next one: a panel of applications folders (as
// "Choose Application…" shows) must not become the save dialog's, nor the save dialog's stay
// behind in the settings other dialogs read.
TEST_F(HARExportFlowTest, TheSidePanelListsTheComputerAndHomeWhateverDialogCameBefore) {
    const QList<QUrl> computerAndHome = {QUrl("file:"), QUrl::fromLocalFile(QDir::homePath())};
    const QList<QUrl> applications = {QUrl::fromLocalFile(dir.path())};
    {
        QFileDialog elsewhere(&window);
        elsewhere.setOption(QFileDialog::DontUseNativeDialog);
        elsewhere.setSidebarUrls(applications);
    }
    exportRequestsAsHAR({event("1", 200)}, "Requests", &window);
    QFileDialog* dialog = qttest::visibleFileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->sidebarUrls(), computerAndHome);
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        QTest::qWait(50);
        qttest::saveScreenshot(dialog, dark ? "dark" : "light");
    }
    qttest::setDarkMode(false);
    QPointer<QFileDialog> closing(dialog);
    dialog->reject();
    ASSERT_TRUE(qttest::waitUntil([&] { return closing.isNull(); }));
    QFileDialog next(&window);
    next.setOption(QFileDialog::DontUseNativeDialog);
    EXPECT_EQ(next.sidebarUrls(), applications);
}

TEST_F(HARExportFlowTest, SavesAValidHARFileReplacingAnOldOne) {
    const QString path = dir.filePath("out.har");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    exportRequestsAsHAR({event("1", 200), event("2", 404)}, "Requests matching a/b", &window);
    QFileDialog* dialog = qttest::visibleFileDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(),
              "2 requests. HAR files open in Proxyman, Charles and browser developer tools.");
    EXPECT_EQ(dialog->defaultSuffix(), "har");
    EXPECT_TRUE(dialog->selectedFiles().value(0).contains("Requests matching a-b 2"));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    qttest::answerMessageBoxWhenShown("Yes", 3s); // "replace it?" where the dialog asks
    ASSERT_TRUE(qttest::answerFileDialog(path, "Save"));
    // Read back whole: the creator, then the entries in start order with their statuses.
    QJsonObject log;
    ASSERT_TRUE(qttest::waitUntil([&] {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        log = QJsonDocument::fromJson(f.readAll()).object().value("log").toObject();
        return !log.isEmpty();
    }));
    EXPECT_EQ(sink->events, std::vector<std::string>{"Requests.exportedHAR"});
    const std::string version = Bundle::main().version();
    EXPECT_EQ(log["creator"].toObject()["name"].toString(), "Tardigon");
    EXPECT_EQ(log["creator"].toObject()["version"].toString().toStdString(),
              version.empty() ? "1.0" : version);
    const QJsonArray entries = log["entries"].toArray();
    ASSERT_EQ(entries.size(), 2);
    for (int i = 0; i < 2; ++i) {
        const QJsonObject entry = entries[i].toObject();
        EXPECT_EQ(entry["request"].toObject()["url"].toString(),
                  "https://api.test/v1/items?page=2");
        EXPECT_EQ(entry["request"].toObject()["method"].toString(), "GET");
        EXPECT_EQ(entry["response"].toObject()["status"].toInt(), i == 0 ? 200 : 404);
    }

    const std::string modules = TARDIGON_SOURCE_DIR "/test-support/node/node_modules";
    if (!std::filesystem::exists(modules + "/har-validator"))
        GTEST_SKIP() << "har-validator is not installed (run scripts/setup)";
    QProcess node;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NODE_PATH", QString::fromStdString(modules));
    node.setProcessEnvironment(env);
    node.start("node", {"-e",
                        "require('har-validator').har(JSON.parse(require('fs')"
                        ".readFileSync(process.argv[1]))).then(() => console.log('valid'),"
                        " e => { console.log(JSON.stringify(e.errors)); process.exit(1); })",
                        path});
    ASSERT_TRUE(node.waitForFinished(30000));
    EXPECT_EQ(node.exitCode(), 0) << node.readAllStandardOutput().toStdString()
                                  << node.readAllStandardError().toStdString();
}

// The document of a full log takes long to build: it is built, like the file written, on the
// export queue and never on the calling (main) thread, and the file is exactly the document.
TEST_F(HARExportFlowTest, TheDocumentIsBuiltOffTheMainThreadAndWrittenWhole) {
    const std::vector<RequestEvent> events = {event("1", 200), event("2", 404)};
    HARRequests shared;
    for (const auto& e : events)
        shared.push_back(std::make_shared<const RequestEvent>(e));
    const QString path = dir.filePath("off.har");
    std::thread::id builtOn;
    bool finished = false;
    std::optional<std::string> error = "not called";
    writeHARFile(
        shared, path.toStdString(),
        [&](std::optional<std::string> result) {
            error = std::move(result);
            finished = true;
        },
        [&](const HARRequests& list) {
            builtOn = std::this_thread::get_id();
            return HARExport::data(list, "Tardigon", harCreatorVersion());
        });
    ASSERT_TRUE(qttest::waitUntil([&] { return finished; }));
    EXPECT_EQ(error, std::nullopt);
    EXPECT_NE(builtOn, std::this_thread::get_id());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(),
              HARExport::data(events, "Tardigon", harCreatorVersion()));
}

// A report whose one event has a duration of 1e308 s: the probe server refuses that event alone
// with its reason and keeps the others, and the app's requests export afterwards. One such event
// that reached the log some other way is left out of the file alone.
TEST_F(HARExportFlowTest, OneAbsurdDurationNeitherReachesTheLogNorFailsTheExport) {
    RequestLog log;
    ProbeServer probe([] { return ThrottleConfiguration{}; }, log,
                      [](std::function<void()> work) { work(); });
    std::vector<RequestEvent> events = {event("1", 200), event("absurd", 200), event("3", 500)};
    events[1].duration = 1e308;
    events[2].startedAt += 1;
    const auto response = probe.handle({"POST", "/events", {}, encodeJSONText(encode(events))});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(
        response.json,
        (Json{{"rejected", Json::array({{{"id", "absurd"},
                                         {"error", "The duration 1e+308 s is not a time: in "
                                                   "milliseconds it is no finite number."}}})}}));
    EXPECT_EQ(log.allEvents().size(), 2u);

    auto exportLog = [&](const QString& path) {
        std::optional<std::string> error = "not called";
        bool finished = false;
        const auto shared = log.sharedEvents();
        writeHARFile(*shared, path.toStdString(), [&](std::optional<std::string> result) {
            error = std::move(result);
            finished = true;
        });
        EXPECT_TRUE(qttest::waitUntil([&] { return finished; }));
        EXPECT_EQ(error, std::nullopt);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(file.readAll()).object().value("log").toObject();
    };
    QJsonObject har = exportLog(dir.filePath("kept.har"));
    ASSERT_EQ(har["entries"].toArray().size(), 2);
    EXPECT_FALSE(har.contains("comment"));

    log.record({events[1]});
    har = exportLog(dir.filePath("left-out.har"));
    ASSERT_EQ(har["entries"].toArray().size(), 2);
    EXPECT_EQ(har["comment"].toString(),
              "1 request was left out: a value of it has no form in a HAR file.");
}

TEST_F(HARExportFlowTest, ATargetInProcGivesOneAlertAndWritesNothing) {
    exportRequestsAsHAR({event("1", 200)}, "Requests", &window);
    ASSERT_NE(qttest::visibleFileDialog(), nullptr);
    ASSERT_TRUE(qttest::answerFileDialog("/proc/tardigon-39.har", "Save"));
    ASSERT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; }));
    EXPECT_EQ(qttest::visibleMessageBox()->text(), "The requests couldn't be exported.");
    ASSERT_TRUE(qttest::answerMessageBox("OK"));
    // One alert only, and nothing written.
    EXPECT_FALSE(qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; }, 300ms));
    EXPECT_FALSE(std::filesystem::exists("/proc/tardigon-39.har"));
}

TEST_F(HARExportFlowTest, AFailedWriteShowsOneAlert) {
    exportRequestsAsHAR({event("1", 200)}, "Requests", &window);
    ASSERT_NE(qttest::visibleFileDialog(), nullptr);
    const QString target = dir.filePath("missing-folder/out.har");
    qttest::answerFileDialog(target, "Save");
    ASSERT_TRUE(qttest::waitUntil([] { return qttest::visibleMessageBox() != nullptr; }));
    QMessageBox* box = qttest::visibleMessageBox();
    EXPECT_EQ(box->text(), "The requests couldn't be exported.");
    EXPECT_FALSE(box->informativeText().isEmpty());
    qttest::answerMessageBox("OK");
    EXPECT_FALSE(QFile::exists(target));
}

} // namespace
} // namespace tardigon
