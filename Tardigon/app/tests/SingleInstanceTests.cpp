// The single-instance socket: what a second launch hands over, and what it refuses.

#include "qt/QtTestHarness.h"

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "SingleInstance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tardigon {
namespace {

TEST(SingleInstance, ForwardsLinksOrAnActivationToTheRunningInstance) {
    QTemporaryDir root;
    QString path = root.path() + "/tardigon/instance.sock";
    SingleInstance running(path);
    SingleInstance second(path);
    EXPECT_EQ(second.forwardToRunning({}, 200), SingleInstance::Forwarding::notRunning);
    ASSERT_TRUE(running.listen());
    QSignalSpy activations(&running, &SingleInstance::activationRequested);
    QSignalSpy links(&running, &SingleInstance::urlsReceived);

    // forwardToRunning waits for an answer that this thread's event loop would give: speak the
    // protocol by hand instead.
    QLocalSocket client;
    client.connectToServer(path);
    ASSERT_TRUE(client.waitForConnected(2000));
    client.write("open tardigon://status\nopen tardigon://stop?app=a\nend\n");
    ASSERT_TRUE(qttest::waitUntil([&] { return links.count() == 1; }));
    EXPECT_EQ(links[0][0].toStringList(),
              QStringList({"tardigon://status", "tardigon://stop?app=a"}));
    EXPECT_EQ(activations.count(), 0);

    QLocalSocket plain;
    plain.connectToServer(path);
    ASSERT_TRUE(plain.waitForConnected(2000));
    plain.write("activate\nend\n");
    EXPECT_TRUE(qttest::waitUntil([&] { return activations.count() == 1; }));
}

TEST(SingleInstance, ALinkIsHandedToAnInstanceThatAnswersAfterSomeSeconds) {
    QTemporaryDir root;
    QString path = root.path() + "/instance.sock";
    // A running instance whose main thread is busy for four seconds before it answers.
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.toUtf8().constData());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::string received;
    std::thread busy([&] {
        int peer = ::accept(listener, nullptr, nullptr);
        char buffer[256];
        ssize_t n;
        while (received.find("end\n") == std::string::npos &&
               (n = ::read(peer, buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::seconds(4));
        (void)!::write(peer, "ok\n", 3);
        ::close(peer);
    });
    SingleInstance second(path);
    EXPECT_EQ(second.forwardToRunning({"tardigon://status"}), SingleInstance::Forwarding::forwarded)
        << second.errorString().toStdString();
    busy.join();
    ::close(listener);
    EXPECT_EQ(received, "open tardigon://status\nend\n");
}

TEST(SingleInstance, DropsPeersThatSendOverlongOrUnknownLines) {
    QTemporaryDir root;
    QString path = root.path() + "/tardigon/instance.sock";
    SingleInstance running(path);
    ASSERT_TRUE(running.listen());
    QSignalSpy links(&running, &SingleInstance::urlsReceived);
    for (const QByteArray& message :
         {QByteArray("open ") + QByteArray(SingleInstance::maximumLineLength + 10, 'a') + "\nend\n",
          QByteArray("run rm -rf\nend\n")}) {
        QLocalSocket client;
        client.connectToServer(path);
        ASSERT_TRUE(client.waitForConnected(2000));
        client.write(message);
        EXPECT_TRUE(
            qttest::waitUntil([&] { return client.state() == QLocalSocket::UnconnectedState; }));
    }
    EXPECT_EQ(links.count(), 0);
}

} // namespace
} // namespace tardigon

namespace tardigon {
namespace {

// Refused folders: wider rights than the user's own, or (as root, who can hand one over)
// another owner. A socket there could be replaced or read by someone else.
TEST(SingleInstance, RefusesAFolderOthersCouldEnterOrThatIsNotTheUsers) {
    QTemporaryDir root;
    QString folder = root.path() + "/tardigon";
    ASSERT_EQ(::mkdir(QFile::encodeName(folder).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    SingleInstance open(folder + "/instance.sock");
    EXPECT_FALSE(open.listen());
    EXPECT_EQ(open.errorString(), "unsafe folder " + folder);

    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        SingleInstance foreign(folder + "/instance.sock");
        EXPECT_FALSE(foreign.listen());
        EXPECT_EQ(foreign.errorString(), "unsafe folder " + folder);
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 0, 0), 0);
    }
    SingleInstance own(folder + "/instance.sock");
    EXPECT_TRUE(own.listen()) << own.errorString().toStdString();
}

// The peer check on its own: the folder and socket are opened up so that only it stands between
// a process of another user (uid 65534, started through setpriv) and the running instance.
TEST(SingleInstance, IgnoresAPeerOfAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process of another user";
    QTemporaryDir root;
    QString folder = root.path() + "/tardigon";
    QString path = folder + "/instance.sock";
    SingleInstance running(path);
    ASSERT_TRUE(running.listen());
    QSignalSpy links(&running, &SingleInstance::urlsReceived);
    QSignalSpy activations(&running, &SingleInstance::activationRequested);
    for (const QString& opened : {root.path(), folder})
        ASSERT_EQ(::chmod(QFile::encodeName(opened).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0777), 0);

    QProcess other;
    other.start("setpriv",
                {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                 "import socket,sys\n"
                 "s=socket.socket(socket.AF_UNIX)\n"
                 "s.connect(sys.argv[1])\n"
                 "s.sendall(b'open tardigon://stop-all\\nactivate\\nend\\n')\n"
                 "s.settimeout(5)\n"
                 "try:\n"
                 "    print(s.recv(16).decode() or 'closed')\n"
                 "except ConnectionResetError:\n"
                 "    print('closed')\n",
                 path});
    // Waiting here would starve the instance of its event loop: let it run until the child ends.
    ASSERT_TRUE(qttest::waitUntil([&] { return other.state() == QProcess::NotRunning; },
                                  std::chrono::seconds(20)));
    EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    EXPECT_EQ(other.readAllStandardOutput().trimmed(), "closed");
    EXPECT_EQ(links.count(), 0);
    EXPECT_EQ(activations.count(), 0);
}

} // namespace
} // namespace tardigon

namespace tardigon {
namespace {

// Where the session has no runtime folder, the socket lies under the temporary folder, in
// <temp>/tardigon-<uid>/tardigon, which another user may have made first. A launch talks only to
// a socket in folders that only its user can change, answered by a process of its own user:
// otherwise it starts on its own, says why, and hands nothing over. Here another user (uid 1501)
// listens, answering "ok" to every launch and noting what it was handed.
TEST(SingleInstance, ALaunchHandsNothingToAnotherUsersSocket) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make the folders and the process of another user";
    const QByteArray temp = qgetenv("TMPDIR"), runtime = qgetenv("XDG_RUNTIME_DIR");
    QTemporaryDir top;
    ASSERT_EQ(::chmod(QFile::encodeName(top.path()).constData(), 0755), 0);
    qputenv("TMPDIR", QFile::encodeName(top.path()));
    qunsetenv("XDG_RUNTIME_DIR");
    struct Restore {
        QByteArray temp, runtime;
        ~Restore() {
            temp.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", temp);
            runtime.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", runtime);
        }
    } restore{temp, runtime};
    const QString path = SingleInstance::defaultSocketPath();
    const QString outer = top.path() + QStringLiteral("/tardigon-%1").arg(::getuid());
    const QString inner = outer + "/tardigon";
    ASSERT_EQ(path, inner + "/instance.sock");
    const QString elsewhere = top.path() + "/elsewhere";
    auto folder = [](const QString& at, uid_t owner, mode_t mode) {
        return ::mkdir(QFile::encodeName(at).constData(), mode) == 0 &&
               ::chmod(QFile::encodeName(at).constData(), mode) == 0 &&
               ::chown(QFile::encodeName(at).constData(), owner, owner) == 0;
    };
    struct Case {
        const char* name;
        std::function<bool()> make; // the folders, as the case has them
        QString reason;             // what the ignored socket is said to be
    } cases[] = {
        {"the other user made the folders",
         [&] { return folder(outer, 1501, 0700) && folder(inner, 1501, 0700); },
         outer + " belongs to uid 1501"},
        {"the outer folder is open to everyone",
         [&] { return folder(outer, 0, 0777) && folder(inner, 1501, 0700); },
         outer + " can be changed by other users"},
        {"the outer folder is a link to the other user's",
         [&] {
             return folder(elsewhere, 1501, 0700) &&
                    ::symlink(QFile::encodeName(elsewhere).constData(),
                              QFile::encodeName(outer).constData()) == 0 &&
                    folder(inner, 1501, 0700);
         },
         outer + " is a symbolic link"},
        {"the inner folder is the other user's",
         [&] { return folder(outer, 0, 0711) && folder(inner, 1501, 0700); },
         inner + " belongs to uid 1501"},
        {"the folders are this user's, the peer is not",
         [&] { return folder(outer, 0, 0700) && folder(inner, 0, 0700); },
         "what listens there is not this user's (uid 1501)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The other user's listener binds in a folder of its own; moved into place by root, it
        // stays the same socket (connections find it by its file).
        const QString own = top.path() + "/other";
        for (const QString& made : {outer, elsewhere, own})
            std::filesystem::remove_all(QFile::encodeName(made).toStdString()); // links as such
        ASSERT_TRUE(folder(own, 1501, 0700));
        QProcess other;
        other.start("setpriv",
                    {"--reuid=1501", "--regid=1501", "--clear-groups", "/usr/bin/python3", "-c",
                     "import socket,sys\n"
                     "s=socket.socket(socket.AF_UNIX)\n"
                     "s.bind(sys.argv[1])\n"
                     "s.listen()\n"
                     "print('ready',flush=True)\n"
                     "while True:\n"
                     "    c=s.accept()[0]\n"
                     "    c.settimeout(10)\n"
                     "    data=b''\n"
                     "    try:\n"
                     "        while b'end\\n' not in data:\n"
                     "            chunk=c.recv(4096)\n"
                     "            if not chunk: break\n"
                     "            data+=chunk\n"
                     "        if data:\n"
                     "            open(sys.argv[2],'ab').write(data)\n"
                     "            c.sendall(b'ok\\n')\n"
                     "    except OSError:\n"
                     "        pass\n"
                     "    c.close()\n",
                     own + "/instance.sock", own + "/handed"});
        ASSERT_TRUE(
            qttest::waitUntil([&] { return other.canReadLine(); }, std::chrono::seconds(20)))
            << other.readAllStandardError().toStdString();
        ASSERT_TRUE(c.make());
        ASSERT_EQ(::rename(QFile::encodeName(own + "/instance.sock").constData(),
                           QFile::encodeName(path).constData()),
                  0);

        SingleInstance launch(path);
        EXPECT_FALSE(launch.isRunning(2000));
        EXPECT_EQ(launch.forwardToRunning({"tardigon://set?app=curl&preset=3G"}, 2000),
                  SingleInstance::Forwarding::notRunning);
        EXPECT_EQ(launch.errorString(),
                  QStringLiteral("Ignored the single-instance socket %1, since %2; starting on "
                                 "its own.")
                      .arg(path, c.reason));
        other.kill();
        other.waitForFinished();
        EXPECT_FALSE(QFile::exists(own + "/handed")) << "handed over";
    }
}

} // namespace
} // namespace tardigon
