// Starts the built program on a private X server, as a desktop session would.

#include "qt/QtTestHarness.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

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

// A private config and runtime folder for one run of the program, a finished onboarding, a
// free probe port and a pkexec that refuses, so that activating the extension never prompts.
struct ProgramEnvironment {
    QTemporaryDir root;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    quint16 probePort = 0;

    explicit ProgramEnvironment(bool offscreen,
                                const char* defaults = R"({"OnboardingCompleted":true})") {
        QDir dir(root.path());
        dir.mkpath("config/tardigon");
        dir.mkpath("runtime");
        QFile::setPermissions(root.path() + "/runtime",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        dir.mkpath("bin");
        QFile file(root.path() + "/config/tardigon/com.orvendal.Tardigon.json");
        file.open(QIODevice::WriteOnly);
        file.write(defaults);
        file.close();
        QFile pkexec(root.path() + "/bin/pkexec");
        pkexec.open(QIODevice::WriteOnly);
        pkexec.write("#!/bin/sh\nexit 126\n");
        pkexec.close();
        pkexec.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        probePort = probe.serverPort();
        environment.insert("XDG_CONFIG_HOME", root.path() + "/config");
        environment.insert("XDG_RUNTIME_DIR", root.path() + "/runtime");
        environment.insert("PATH", root.path() + "/bin:" + environment.value("PATH"));
        environment.insert("ZR_PROBE_PORT", QString::number(probePort));
        if (offscreen) {
            environment.remove("DISPLAY");
            environment.remove("WAYLAND_DISPLAY");
            environment.remove("QT_QPA_PLATFORM");
        }
    }
    void start(QProcess& program, const QStringList& arguments = {}) {
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(TARDIGON_PROGRAM), arguments);
    }
};

QByteArray get(quint16 port, const QByteArray& path) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000))
        return {};
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(5000))
        answer += socket.readAll();
    return answer;
}

TEST(TardigonProgram, OffscreenServesTheProbeServerForwardsSecondLaunchesAndStopsOnCtrlC) {
    ProgramEnvironment env(true, R"({"OnboardingCompleted":true,"AutomationEnabled":true})");
    QProcess program;
    env.start(program);
    ASSERT_TRUE(program.waitForStarted(5000));
    QByteArray answer;
    EXPECT_TRUE(qttest::waitUntil(
        [&] {
            answer = get(env.probePort, "/config");
            return !answer.isEmpty();
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();

    // A second launch, with and without a link, hands over and exits at once.
    for (const QStringList& arguments : {QStringList{}, QStringList{"tardigon://status"}}) {
        QProcess second;
        env.start(second, arguments);
        ASSERT_TRUE(second.waitForFinished(30000));
        EXPECT_EQ(second.exitCode(), 0);
    }
    EXPECT_EQ(program.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(program.processId()), SIGINT);
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(program.readAllStandardError().contains("windows are not visible"));
}

TEST(TardigonProgram, SigtermDuringOnboardingDoesNotCountAsSkippingIt) {
    ProgramEnvironment env(true, "{}");
    QProcess program;
    env.start(program);
    ASSERT_TRUE(program.waitForStarted(5000));
    ASSERT_TRUE(qttest::waitUntil([&] { return !get(env.probePort, "/config").isEmpty(); },
                                  std::chrono::seconds(30)));
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0);
    QFile file(env.root.path() + "/config/tardigon/com.orvendal.Tardigon.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("OnboardingCompleted"));
}

TEST(TardigonProgram, ShowsItsWindowAndExitsCleanlyOnSigterm) {
    TARDIGON_REQUIRE_X11();
    if (QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())
        GTEST_SKIP() << "needs xwininfo (x11-utils, installed by scripts/setup)";

    ProgramEnvironment env(false);
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    env.start(program);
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
