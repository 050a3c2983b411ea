// Starts the built program on a private X server, as a desktop session would.

#include "qt/QtTestHarness.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <csignal>

namespace tardigon {
namespace {

bool hasWindowTitled(const QString& title) {
    QProcess tree;
    tree.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    if (!tree.waitForFinished(5000))
        return false;
    return QString::fromUtf8(tree.readAllStandardOutput()).contains("\"" + title + "\"");
}

TEST(TardigonProgram, ShowsItsWindowAndExitsCleanlyOnSigterm) {
    TARDIGON_REQUIRE_X11();
    if (QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
        GTEST_SKIP() << "needs xwininfo (x11-utils, installed by scripts/setup)";

    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(TARDIGON_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    EXPECT_TRUE(
        qttest::waitUntil([] { return hasWindowTitled("Tardigon"); }, std::chrono::seconds(30)));

    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

} // namespace
} // namespace tardigon
