// Opening at login: the autostart entry, as the desktop's own tools read and run it.

#include "qt/QtTestHarness.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "LoginItem.h"
#include "model/Error.h"

namespace tardigon {
namespace {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(LoginItem, ExecArgumentsAreQuotedAndEscapedAsTheDesktopEntryRulesAsk) {
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/Tardigon", "/usr/bin/Tardigon"},
        {"/opt/My Apps/Tardigon", R"("/opt/My Apps/Tardigon")"},
        {"/opt/100%/Tardigon", "/opt/100%%/Tardigon"},
        {"/opt/100% sure/Tardigon", R"("/opt/100%% sure/Tardigon")"},
        // Inside quotes " ` $ \ take a backslash; the string value then doubles every backslash.
        {"/a\"b$c`d", R"("/a\\"b\\$c\\`d")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/a'b", R"("/a'b")"},
        {"/a\nb", R"("/a\nb")"},
        {"/Übersicht/Tardigon", "/Übersicht/Tardigon"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoginItem::execArgument(c.path), c.exec) << c.path;
    for (const char* unwritable : {"/a\x01"
                                   "b",
                                   "/a\x7f", "/\xff\xfe"})
        EXPECT_THROW(LoginItem::execArgument(unwritable), Error) << unwritable;
}

TEST(LoginItem, RegisteringWritesTheEntryAndUnregisteringRemovesIt) {
    QTemporaryDir root;
    fs::path autostart = fs::path(root.path().toStdString()) / "config" / "autostart";
    LoginItem item(autostart, "com.orvendal.Tardigon", "/opt/My Apps/Tardigon");
    EXPECT_EQ(item.entryPath(), autostart / "com.orvendal.Tardigon.desktop");
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_NO_THROW(item.unregisterItem()); // nothing there yet

    item.registerItem(); // also makes the folder
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    std::string text = readFile(item.entryPath());
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/Tardigon\" --at-login\n"), std::string::npos)
        << text;
    EXPECT_EQ(std::distance(fs::directory_iterator(autostart), fs::directory_iterator()), 1)
        << "a temporary file was left behind";

    // A desktop that switches the entry off marks it hidden; registering again switches it on.
    std::ofstream(item.entryPath(), std::ios::app) << "Hidden=true\n";
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    item.registerItem();
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);

    item.unregisterItem();
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_FALSE(fs::exists(item.entryPath()));
}

TEST(LoginItem, FailuresAreReportedAndLeaveNothingBehind) {
    QTemporaryDir root;
    fs::path base(root.path().toStdString());
    std::ofstream(base / "autostart") << "not a folder";
    EXPECT_THROW(
        LoginItem(base / "autostart", "com.orvendal.Tardigon", "/usr/bin/Tardigon").registerItem(),
        Error);
    EXPECT_THROW(LoginItem(base / "elsewhere", "com.orvendal.Tardigon", "").registerItem(), Error);
    EXPECT_THROW(LoginItem(base / "elsewhere", "com.orvendal.Tardigon", "/a\x01").registerItem(),
                 Error);
    EXPECT_FALSE(fs::exists(base / "elsewhere" / "com.orvendal.Tardigon.desktop"));

    // The rename fails (a folder holds the entry's name): the temporary file goes again.
    LoginItem blocked(base / "blocked", "com.orvendal.Tardigon", "/usr/bin/Tardigon");
    fs::create_directories(blocked.entryPath());
    try {
        blocked.registerItem();
        ADD_FAILURE() << "registered over a folder";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find(blocked.entryPath().string()), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(base / "blocked"), fs::directory_iterator()), 1);
}

TEST(LoginItem, TheMainAppsEntryLivesInTheUsersAutostartFolder) {
    LoginItem item = LoginItem::mainApp();
    EXPECT_EQ(item.entryPath(), fs::path(qgetenv("XDG_CONFIG_HOME").toStdString()) / "autostart" /
                                    "com.orvendal.Tardigon.desktop");
}

// The entry as the desktop reads it: desktop-file-validate accepts it, and GIO, which runs
// autostart entries in GNOME, starts the program at an awkward path with just "--at-login".
TEST(LoginItem, TheDesktopsToolsAcceptTheEntryAndRunItWithTheLoginArgument) {
    QString validate = QStandardPaths::findExecutable("desktop-file-validate");
    QString gio = QStandardPaths::findExecutable("gio");
    if (validate.isEmpty() || gio.isEmpty())
        GTEST_SKIP() << "needs desktop-file-validate and gio (desktop-file-utils, libglib2.0-bin)";
    QTemporaryDir root;
    // No "%" here: GIO looks for the program before it reads "%%" as a percent sign.
    QString folder = root.path() + "/My \"Apps\" $HOME `id` back\\slash (new) 'q'";
    ASSERT_TRUE(QDir().mkpath(folder));
    QString program = folder + "/Tardigon";
    QString record = root.path() + "/arguments.txt";
    {
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$ARGUMENTS_FILE.part\" && mv "
                     "\"$ARGUMENTS_FILE.part\" \"$ARGUMENTS_FILE\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    LoginItem item(fs::path(root.path().toStdString()) / "autostart", "com.orvendal.Tardigon",
                   fs::path(program.toStdString()));
    item.registerItem();
    QString entry = QString::fromStdString(item.entryPath().string());

    QProcess check;
    check.start(validate, {entry});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString()
                                   << check.readAllStandardError().toStdString();

    QProcess launch;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ARGUMENTS_FILE", record);
    launch.setProcessEnvironment(environment);
    launch.start(gio, {"launch", entry});
    ASSERT_TRUE(launch.waitForFinished(30000));
    EXPECT_EQ(launch.exitCode(), 0) << launch.readAllStandardError().toStdString();
    ASSERT_TRUE(qttest::waitUntil([&] { return QFile::exists(record); }, 30s));
    QFile arguments(record);
    ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(arguments.readAll()), program + "\n--at-login\n");
}

} // namespace
} // namespace tardigon
