// Starts the built program as a desktop session would: offscreen, or on a private X server where
// its windows are looked at and closed from outside, as a window manager does.

#include "qt/QtTestHarness.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <xcb/xcb.h>

namespace tardigon {
namespace {

using namespace std::chrono_literals;

QString run(const QString& tool, const QStringList& arguments) {
    QProcess process;
    process.start(tool, arguments);
    if (!process.waitForFinished(10000))
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// A network namespace of the test's own, with its loopback up: the application's ports are
// fixed, so the program runs where no other test's program, nor a user's own, can collide with
// it. Making one needs root.
struct NetworkNamespace {
    QString name;
    NetworkNamespace() {
        static int made = 0;
        name = QStringLiteral("tardigon63-%1-%2").arg(::getpid()).arg(++made);
        run(QStringLiteral("ip"), {"netns", "add", name});
        run(QStringLiteral("ip"), {"-n", name, "link", "set", "lo", "up"});
    }
    ~NetworkNamespace() { run(QStringLiteral("ip"), {"netns", "del", name}); }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;
    QStringList inside(const QString& program, const QStringList& arguments) const {
        return QStringList{"netns", "exec", name, program} + arguments;
    }
};

#define REQUIRE_ROOT()                                                                             \
    do {                                                                                           \
        if (::geteuid() != 0)                                                                      \
            GTEST_SKIP() << "the program runs in a network namespace of its own, which needs "     \
                            "root";                                                                \
    } while (false)

// One run of the program in a network namespace of its own, with a private config and runtime
// folder, its user defaults and a pkexec that refuses, so that activating the extension never
// prompts.
struct ProgramEnvironment {
    NetworkNamespace ns;
    QTemporaryDir root;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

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
        environment.insert("XDG_CONFIG_HOME", root.path() + "/config");
        environment.insert("XDG_RUNTIME_DIR", root.path() + "/runtime");
        environment.insert("PATH", root.path() + "/bin:" + environment.value("PATH"));
        // The program runs as root here: without this it would install the extension for real
        // rather than ask the pkexec above.
        environment.insert("TARDIGON_INSTALL_THROUGH_PKEXEC", "1");
        // Only the clients read these; the program keeps its fixed ports.
        environment.remove("TARDIGON_PORT");
        environment.remove("ZR_PROBE_PORT");
        if (offscreen) {
            environment.remove("DISPLAY");
            environment.remove("WAYLAND_DISPLAY");
            environment.remove("QT_QPA_PLATFORM");
        }
    }
    // Starts `program` (the application unless named) inside the namespace.
    void start(QProcess& process, const QStringList& arguments = {},
               const QString& program = QStringLiteral(TARDIGON_PROGRAM)) {
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("ip"), ns.inside(program, arguments));
    }
    // Runs `program` inside the namespace to its end: its status and its output.
    std::pair<int, QString> runInside(const QString& program, const QStringList& arguments) {
        QProcess process;
        start(process, arguments, program);
        process.waitForFinished(60000);
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
    }
    // What answers on `port` inside the namespace: head and body, empty while nothing answers.
    QByteArray answerOn(int port, const QString& path) {
        auto [status, output] = runInside(
            QStringLiteral("curl"), {"-sS", "-i", "--max-time", "10",
                                     QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)});
        return output.toUtf8();
    }
    // The probe server's answer to curl.
    QByteArray probeConfig() { return answerOn(47301, "/config?bundle=com.example.App&device="); }
    // Waits until the probe server answers, which it does only once the launch sequence is over
    // (its requests are handled on the main queue).
    bool waitUntilLaunched() {
        return qttest::waitUntil([&] { return !probeConfig().isEmpty(); }, 60s);
    }
};

bool stopWith(QProcess& program, int signal) {
    ::kill(static_cast<pid_t>(program.processId()), signal);
    return program.waitForFinished(30000) && program.exitStatus() == QProcess::NormalExit &&
           program.exitCode() == 0;
}

// ---- the X server, seen from outside the program

// The X windows titled `title`.
QList<uint> windowsTitled(const QString& title) {
    QList<uint> ids;
    static const QRegularExpression line(R"re(^\s*(0x[0-9a-f]+) "(.*)":)re",
                                         QRegularExpression::MultilineOption);
    QString tree = run(QStringLiteral("xwininfo"), {"-root", "-tree"});
    for (auto match = line.globalMatch(tree); match.hasNext();) {
        auto found = match.next();
        if (found.captured(2) == title)
            ids << found.captured(1).toUInt(nullptr, 16);
    }
    return ids;
}

bool isViewable(uint window) {
    return run(QStringLiteral("xwininfo"), {"-id", QString::number(window)})
        .contains(QStringLiteral("Map State: IsViewable"));
}

// The window titled `title` that is on screen, or 0.
uint viewableWindow(const QString& title) {
    for (uint id : windowsTitled(title))
        if (isViewable(id))
            return id;
    return 0;
}

// Plays a desktop's tray while it lives: owns the system tray selection of the default screen, so
// the program sees a tray and closing its window or a login launch leaves it out of sight.
class TrayOwner {
public:
    TrayOwner() {
        int screenNumber = 0;
        connection_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(connection_))
            return;
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&screens);
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screens.data->root, 0, 0, 1,
                          1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber);
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection_,
            xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.c_str()),
            nullptr);
        if (reply)
            xcb_set_selection_owner(connection_, window_, reply->atom, XCB_CURRENT_TIME);
        std::free(reply);
        xcb_flush(connection_);
    }
    ~TrayOwner() { xcb_disconnect(connection_); }
    TrayOwner(const TrayOwner&) = delete;
    TrayOwner& operator=(const TrayOwner&) = delete;

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = 0;
};

// Asks the window to close as a window manager does when its close button is clicked.
void sendDeleteWindow(uint window) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    auto atom = [&](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
            nullptr);
        xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    // A round trip, so that the server has handled the event before this client goes away.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
}

#define REQUIRE_XWININFO()                                                                         \
    do {                                                                                           \
        TARDIGON_REQUIRE_X11();                                                                    \
        if (QStandardPaths::findExecutable(QStringLiteral("xwininfo")).isEmpty())                  \
            GTEST_SKIP() << "needs xwininfo (x11-utils, installed by scripts/setup)";              \
    } while (false)

// ---- tests

TEST(TardigonProgram, OffscreenServesTheProbeServerForwardsSecondLaunchesAndStopsOnCtrlC) {
    REQUIRE_ROOT();
    ProgramEnvironment env(true, R"({"OnboardingCompleted":true,"AutomationEnabled":true})");
    QProcess program;
    env.start(program);
    ASSERT_TRUE(program.waitForStarted(5000));
    ASSERT_TRUE(env.waitUntilLaunched());
    QByteArray answer = env.probeConfig();
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();
    EXPECT_TRUE(QString::fromUtf8(answer).contains(QRegularExpression(R"("offline"\s*:\s*false)")))
        << answer.toStdString();

    // A second launch, with and without a link, hands over and exits at once.
    for (const QStringList& arguments : {QStringList{}, QStringList{"tardigon://status"}}) {
        QProcess second;
        env.start(second, arguments);
        ASSERT_TRUE(second.waitForFinished(30000));
        EXPECT_EQ(second.exitCode(), 0);
    }
    EXPECT_EQ(program.state(), QProcess::Running);

    EXPECT_TRUE(stopWith(program, SIGINT));
    EXPECT_TRUE(program.readAllStandardError().contains("windows are not visible"));
}

// TARDIGON_PORT and ZR_PROBE_PORT set in the shell that starts the program move nothing: it
// listens on 47300 and 47301, where its status menu and guide say it does.
TEST(TardigonProgram, ListensOnItsFixedPortsWhateverThePortVariablesSay) {
    REQUIRE_ROOT();
    ProgramEnvironment env(true, R"({"OnboardingCompleted":true,"AutomationEnabled":true})");
    env.environment.insert("TARDIGON_PORT", "47310");
    env.environment.insert("ZR_PROBE_PORT", "47311");
    QProcess program;
    env.start(program);
    ASSERT_TRUE(program.waitForStarted(5000));
    ASSERT_TRUE(env.waitUntilLaunched());
    auto [status, output] = env.runInside(
        QStringLiteral("curl"), {"-sS", "-H", "X-Tardigon: test", "http://127.0.0.1:47300/status"});
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(output.contains("\"ok\"")) << output.toStdString();
    EXPECT_TRUE(env.answerOn(47310, "/status").isEmpty());
    EXPECT_TRUE(env.answerOn(47311, "/config?bundle=a&device=").isEmpty());
    EXPECT_TRUE(stopWith(program, SIGTERM));
}

TEST(TardigonProgram, SigtermDuringOnboardingDoesNotCountAsSkippingIt) {
    REQUIRE_ROOT();
    ProgramEnvironment env(true, "{}");
    QProcess program;
    env.start(program);
    ASSERT_TRUE(program.waitForStarted(5000));
    ASSERT_TRUE(env.waitUntilLaunched());
    EXPECT_TRUE(stopWith(program, SIGTERM));
    QFile file(env.root.path() + "/config/tardigon/com.orvendal.Tardigon.json");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("OnboardingCompleted"));
}

TEST(TardigonProgram, TheThreeLaunchPresentations) {
    REQUIRE_XWININFO();
    REQUIRE_ROOT();
    TrayOwner tray; // without one a login launch shows the window, minimized
    struct Case {
        const char* name;
        const char* defaults;
        QStringList arguments;
        bool mainWindow, onboarding;
    } cases[] = {
        {"ordinary launch", R"({"OnboardingCompleted":true})", {}, true, false},
        {"first run", "{}", {}, false, true},
        // What the autostart entry passes (the login item tests run the entry through GIO).
        {"login launch", "{}", {"--at-login"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramEnvironment env(false, c.defaults);
        QProcess program;
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        env.start(program, c.arguments);
        ASSERT_TRUE(program.waitForStarted(5000));
        ASSERT_TRUE(env.waitUntilLaunched());
        QString shown = c.mainWindow   ? QStringLiteral("Tardigon")
                        : c.onboarding ? QStringLiteral("Welcome to Tardigon")
                                       : QString();
        if (!shown.isEmpty()) {
            EXPECT_TRUE(qttest::waitUntil([&] { return viewableWindow(shown) != 0; }, 30s));
        }
        if (!c.mainWindow) {
            EXPECT_EQ(viewableWindow(QStringLiteral("Tardigon")), 0u);
        }
        if (!c.onboarding) {
            EXPECT_EQ(viewableWindow(QStringLiteral("Welcome to Tardigon")), 0u);
        }
        EXPECT_TRUE(stopWith(program, SIGTERM));
    }
}

TEST(TardigonProgram, ClosingTheWindowKeepsTheProcessAndASecondLaunchBringsItBack) {
    REQUIRE_XWININFO();
    REQUIRE_ROOT();
    TrayOwner tray; // without one closing minimizes the window
    ProgramEnvironment env(false);
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    env.start(program);
    ASSERT_TRUE(program.waitForStarted(5000));
    uint window = 0;
    ASSERT_TRUE(qttest::waitUntil(
        [&] { return (window = viewableWindow(QStringLiteral("Tardigon"))) != 0; }, 60s));

    ASSERT_TRUE(env.waitUntilLaunched());
    sendDeleteWindow(window);
    ASSERT_TRUE(qttest::waitUntil([&] { return !isViewable(window); }, 30s));
    EXPECT_EQ(program.state(), QProcess::Running);
    EXPECT_FALSE(env.probeConfig().isEmpty());

    QProcess second;
    env.start(second);
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(
        qttest::waitUntil([&] { return viewableWindow(QStringLiteral("Tardigon")) != 0; }, 30s));

    EXPECT_TRUE(stopWith(program, SIGTERM));
}

// What scripts/run does for links: after scripts/register-links, the guide's snippet
// `xdg-open "tardigon://…"` starts the program with the link, which hands it to the running one.
// The user's other files stay as they were.
TEST(TardigonProgram, XdgOpenReachesTheProgramOnceItsLinksAreRegistered) {
    REQUIRE_XWININFO(); // xdg-open hands a link to an application only on a display
    REQUIRE_ROOT();
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        GTEST_SKIP() << "needs xdg-open (xdg-utils, installed by scripts/setup)";
    ProgramEnvironment env(false, R"({"OnboardingCompleted":true,"AutomationEnabled":true})");
    const QString home = env.root.path();
    const QString applications = home + "/data/applications";
    QDir().mkpath(applications);
    auto write = [](const QString& path, const QByteArray& text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    auto read = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray other = "[Desktop Entry]\nType=Application\nName=Other\nExec=true\n";
    const QByteArray mimeApps = "[Default Applications]\ntext/plain=other.desktop\n";
    write(applications + "/other.desktop", other);
    write(home + "/config/mimeapps.list", mimeApps);
    env.environment.insert("HOME", home);
    env.environment.insert("XDG_DATA_HOME", home + "/data");
    // A desktop session would open the link through its own tools; here xdg-open's own way.
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "XDG_DATA_DIRS", "BROWSER"})
        env.environment.remove(name);

    QProcess program;
    env.start(program);
    ASSERT_TRUE(program.waitForStarted(5000));
    ASSERT_TRUE(env.waitUntilLaunched());
    auto [registered, said] =
        env.runInside(QStringLiteral("bash"), {TARDIGON_SOURCE_DIR "/scripts/register-links",
                                               QStringLiteral(TARDIGON_PROGRAM)});
    ASSERT_EQ(registered, 0) << said.toStdString();

    auto [opened, output] = env.runInside(QStringLiteral("xdg-open"),
                                          {"tardigon://set?app=com.example.mail&preset=Edge"});
    EXPECT_EQ(opened, 0) << output.toStdString();
    auto listed = [&] {
        return env
            .runInside(QStringLiteral("bash"),
                       {TARDIGON_SOURCE_DIR "/Tardigon/resources/tardigon", "status"})
            .second.contains("com.example.mail");
    };
    EXPECT_TRUE(qttest::waitUntil(listed, 30s)) << "the link's rule reached the running program";

    EXPECT_EQ(QDir(applications).entryList(QDir::Files | QDir::Hidden),
              QStringList({"com.orvendal.Tardigon.desktop", "other.desktop"}));
    EXPECT_EQ(read(applications + "/other.desktop"), other);
    EXPECT_EQ(read(home + "/config/mimeapps.list"), mimeApps);
    EXPECT_TRUE(stopWith(program, SIGTERM));

    // An entry of that name that the script did not write is left as it is.
    const QByteArray own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=true\n";
    write(applications + "/com.orvendal.Tardigon.desktop", own);
    auto [again, note] =
        env.runInside(QStringLiteral("bash"), {TARDIGON_SOURCE_DIR "/scripts/register-links",
                                               QStringLiteral(TARDIGON_PROGRAM)});
    EXPECT_EQ(again, 0);
    EXPECT_EQ(read(applications + "/com.orvendal.Tardigon.desktop"), own);
}

// The build tree as scripts/run starts it: the application finds the probe library that the
// build put among its resources, so a relaunch through the shell tool reaches the simulator tool
// with a library that exists.
TEST(TardigonProgram, RelaunchFromTheBuildTreeInjectsTheProbeLibrary) {
    REQUIRE_ROOT();
    ProgramEnvironment env(true, R"({"OnboardingCompleted":true,"AutomationEnabled":true})");
    // The simulator tool's stand-in, over one booted device with one running app.
    QString bin = env.root.path() + "/bin";
    QString data = env.root.path() + "/device";
    QString bundle = data + "/Containers/Bundle/Application/1/Shop.app";
    QDir().mkpath(bundle);
    QFile::link(QStringLiteral(TARDIGON_SOURCE_DIR "/test-support/fakes/xcrun"), bin + "/xcrun");
    QFile plist(bundle + "/Info.plist");
    ASSERT_TRUE(plist.open(QIODevice::WriteOnly));
    plist.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.shop</string>
<key>CFBundleName</key><string>Shop</string></dict></plist>
)");
    plist.close();
    QFile state(bin + "/xcrun-state.json");
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.write(QStringLiteral(R"({"devices": {"com.apple.CoreSimulator.SimRuntime.iOS-17-2": [
        {"udid": "A1B2C3D4-0000-4000-8000-000000000001", "name": "iPhone 15", "state": "Booted",
         "dataPath": "%1"}]},
      "running": {"A1B2C3D4-0000-4000-8000-000000000001":
        [[%2, 0, "UIKitApplication:com.example.shop[9f3c][rb-legacy]"]]}})")
                    .arg(data)
                    .arg(::getpid())
                    .toUtf8());
    state.close();

    QProcess program;
    env.start(program);
    ASSERT_TRUE(program.waitForStarted(5000));
    auto tool = [&](const QStringList& arguments) {
        return env.runInside(QStringLiteral("bash"),
                             QStringList{TARDIGON_SOURCE_DIR "/Tardigon/resources/tardigon"} +
                                 arguments);
    };
    ASSERT_TRUE(qttest::waitUntil([&] { return tool({"status"}).first == 0; }, 60s));
    auto set = tool({"set", "--app", "com.example.shop", "--simulator", "booted"});
    // Saved, though nothing throttles here: the test's pkexec refuses to install the extension.
    EXPECT_TRUE(set.second.contains("The rule was saved")) << set.second.toStdString();
    auto relaunched = tool({"relaunch", "--app", "com.example.shop", "--simulator", "booted"});
    EXPECT_EQ(relaunched.first, 0) << relaunched.second.toStdString();
    EXPECT_TRUE(relaunched.second.contains("\"relaunched\"")) << relaunched.second.toStdString();
    EXPECT_TRUE(relaunched.second.contains("Shop on iPhone 15")) << relaunched.second.toStdString();

    QFile calls(bin + "/xcrun-calls.jsonl");
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    QString library;
    static const QRegularExpression inserted(
        R"re("SIMCTL_CHILD_DYLD_INSERT_LIBRARIES":\s*"([^"]+)")re");
    for (const QByteArray& line : calls.readAll().split('\n'))
        if (auto match = inserted.match(QString::fromUtf8(line)); match.hasMatch())
            library = match.captured(1);
    ASSERT_FALSE(library.isEmpty()) << "the app was launched with the probe library";
    EXPECT_TRUE(QFile::exists(library)) << library.toStdString();
    EXPECT_TRUE(library.endsWith("/Tardigon/resources/ZRNetworkProbe.so")) << library.toStdString();
    EXPECT_TRUE(stopWith(program, SIGTERM));
}

// The processes whose command line names `path`, this test's own folder: what the test started
// and must end.
QList<pid_t> processesNaming(const QString& path) {
    QList<pid_t> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        pid_t pid = entry.toInt(&number);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (number && pid != ::getpid() && cmdline.open(QIODevice::ReadOnly) &&
            cmdline.readAll().contains(path.toUtf8()))
            found << pid;
    }
    return found;
}

// A child the application started (here the simulator tool, hanging) outlives the application;
// it must hold none of its ports, so that the application started again gets both.
TEST(TardigonProgram, ARestartWhileAChildStillRunsGetsBothPorts) {
    REQUIRE_ROOT();
    ProgramEnvironment env(true, R"({"OnboardingCompleted":true,"AutomationEnabled":true})");
    QString bin = env.root.path() + "/bin";
    QFile::link(QStringLiteral(TARDIGON_SOURCE_DIR "/test-support/fakes/xcrun"), bin + "/xcrun");
    QFile state(bin + "/xcrun-state.json");
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.write(R"({"devices": {}, "behaviour": {"list": {"mode": "hang"}}})");
    state.close();
    auto answers = [&] {
        return env.runInside(QStringLiteral("bash"),
                             {TARDIGON_SOURCE_DIR "/Tardigon/resources/tardigon", "status"})
                       .first == 0 &&
               env.runInside(
                      QStringLiteral("curl"),
                      {"-sf", "--max-time", "10", "http://127.0.0.1:47301/config?bundle=a&device="})
                       .first == 0;
    };

    QProcess first;
    env.start(first);
    ASSERT_TRUE(first.waitForStarted(5000));
    ASSERT_TRUE(qttest::waitUntil(answers, 60s));
    ASSERT_TRUE(qttest::waitUntil([&] { return QFile::exists(bin + "/xcrun-calls.jsonl"); }, 60s))
        << "the simulator tool was started";
    EXPECT_TRUE(stopWith(first, SIGTERM));

    QProcess second;
    second.setProcessChannelMode(QProcess::MergedChannels);
    env.start(second);
    ASSERT_TRUE(second.waitForStarted(5000));
    EXPECT_TRUE(qttest::waitUntil(answers, 60s));
    EXPECT_TRUE(stopWith(second, SIGTERM));
    EXPECT_FALSE(second.readAll().contains("Couldn't listen"));
    for (pid_t pid : processesNaming(bin))
        ::kill(pid, SIGKILL);
}

} // namespace
} // namespace tardigon
