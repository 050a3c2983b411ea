// The single-instance socket: what a second launch hands over, and what it refuses.

#include "qt/QtTestHarness.h"

#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "SingleInstance.h"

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
