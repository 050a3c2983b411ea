#pragma once

// What the request view tests share: the main queue on the Qt event loop, the local HTTP server
// of image_server.py, and recorded requests made from real `curl -i` output.

#include "platform/MainQueue.h"
#include "requests/RequestEvent.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "model/Base64.h"

#include <memory>
#include <string>

namespace tardigon::testing {

class QtTestMainQueue : public MainQueueBackend {
public:
    void post(Work work) override {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work),
                                  Qt::QueuedConnection);
    }
    void postAfter(std::chrono::nanoseconds delay, Work work) override {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
        post([ms, work = std::move(work)]() mutable {
            QTimer::singleShot(ms, QCoreApplication::instance(), std::move(work));
        });
    }
    bool isCurrent() const override {
        return QThread::currentThread() == QCoreApplication::instance()->thread();
    }
};

inline void useQtMainQueue() {
    static const bool installed = [] {
        MainQueue::setBackend(std::make_shared<QtTestMainQueue>());
        return true;
    }();
    (void)installed;
}

// image_server.py on a free loopback port, for the life of the object.
class LocalServer {
public:
    LocalServer() {
        // The system's interpreter: a version manager's shim on PATH can take seconds to start.
        const bool system = QFile::exists(QStringLiteral("/usr/bin/python3"));
        process_.setProgram(system ? QStringLiteral("/usr/bin/python3")
                                   : QStringLiteral("python3"));
        process_.setArguments({QStringLiteral(TARDIGON_TEST_DIR "/image_server.py")});
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start();
        if (process_.waitForStarted(30000) && process_.waitForReadyRead(30000))
            port_ = QString::fromUtf8(process_.readLine()).trimmed().toInt();
    }
    ~LocalServer() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
    bool isRunning() const { return port_ > 0; }
    QString url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
    }

private:
    QProcess process_;
    int port_ = 0;
};

// Runs curl with `arguments` and returns what it printed (curl -si prints the head and body).
inline QByteArray runCurl(const QStringList& arguments) {
    QProcess curl;
    curl.start(QStringLiteral("curl"), arguments);
    curl.waitForFinished(20000);
    return curl.readAllStandardOutput();
}

// A finished GET of `url` whose response is the `curl -si` output `raw`.
inline RequestEvent eventFromCurlOutput(const std::string& url, const QByteArray& raw) {
    RequestEvent event;
    event.id = url;
    event.state = RequestEvent::State::finished;
    event.bundleID = "com.example.app";
    event.method = "GET";
    event.url = url;
    event.startedAt = 1'700'000'000;
    event.duration = 0.042;
    const qsizetype split = raw.indexOf("\r\n\r\n");
    const QByteArray head = raw.left(split);
    const QByteArray body = split < 0 ? QByteArray() : raw.mid(split + 4);
    const QList<QByteArray> lines = head.split('\n');
    RequestEvent::Headers headers;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (i == 0) {
            event.status = line.split(' ').value(1).toLongLong();
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            headers[line.left(colon).toStdString()] = line.mid(colon + 1).trimmed().toStdString();
    }
    event.responseHeaders = headers;
    event.requestHeaders = RequestEvent::Headers{{"Accept", "*/*"}, {"User-Agent", "curl"}};
    event.bytesReceived = body.size();
    event.responseBody = base64Encode(std::string_view(body.constData(), body.size()));
    return event;
}

} // namespace tardigon::testing
