#include "SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tardigon {

namespace {

constexpr const char* urlsProperty = "tardigonUrls";
constexpr const char* linesProperty = "tardigonLines";
constexpr const char* activateProperty = "tardigonActivate";

bool peerIsSameUser(QLocalSocket* socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED,
                     &credentials, &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

// The folders of `path` that listen() makes private: its own, and where it lies in the
// temporary folder, the one above (<temp>/tardigon-<uid>) too.
QStringList privateFolders(const QString& path) {
    const QString folder = QFileInfo(path).absolutePath();
    const QString parent = QFileInfo(folder).absolutePath();
    if (parent.startsWith(QDir::tempPath()) && parent != QDir::tempPath())
        return {parent, folder};
    return {folder};
}

// Why `folder` is not one that only this user can change; empty when it is, or when it is not
// there (then nothing listens in it).
QString unsafeFolderReason(const QString& folder) {
    struct stat info {};
    if (::lstat(QFile::encodeName(folder).constData(), &info) != 0)
        return errno == ENOENT ? QString() : folder + QStringLiteral(" cannot be looked at");
    if (S_ISLNK(info.st_mode))
        return folder + QStringLiteral(" is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return folder + QStringLiteral(" is not a folder");
    if (info.st_uid != ::getuid())
        return QStringLiteral("%1 belongs to uid %2").arg(folder).arg(info.st_uid);
    if ((info.st_mode & 022) != 0)
        return folder + QStringLiteral(" can be changed by other users");
    return {};
}

// A folder only this user can enter; false when it exists with another owner or wider rights.
bool makePrivateFolder(const QString& path) {
    ::mkdir(QFile::encodeName(path).constData(), 0700);
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), path_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultSocketPath() {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QDir::isAbsolutePath(runtime))
        runtime = QDir::tempPath() + QStringLiteral("/tardigon-%1").arg(::getuid());
    return runtime + QStringLiteral("/tardigon/instance.sock");
}

bool SingleInstance::connectToRunning(QLocalSocket& socket, int timeoutMs, QString* ignored) const {
    // Anyone who can change one of these folders could put their own socket in this one's
    // place, take the links and keep this launch from starting.
    for (const QString& folder : privateFolders(path_)) {
        const QString reason = unsafeFolderReason(folder);
        if (!reason.isEmpty()) {
            if (ignored)
                *ignored = QStringLiteral("Ignored the single-instance socket %1, since %2; "
                                          "starting on its own.")
                               .arg(path_, reason);
            return false;
        }
    }
    socket.connectToServer(path_);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED,
                     &credentials, &length) != 0 ||
        credentials.uid != ::getuid()) {
        socket.abort();
        if (ignored)
            *ignored = QStringLiteral("Ignored the single-instance socket %1, since what listens "
                                      "there is not this user's (uid %2); starting on its own.")
                           .arg(path_)
                           .arg(credentials.uid);
        return false;
    }
    return true;
}

SingleInstance::Forwarding SingleInstance::forwardToRunning(const QStringList& urls,
                                                            int timeoutMs) {
    QLocalSocket socket;
    if (!connectToRunning(socket, timeoutMs, &error_))
        return Forwarding::notRunning;
    // Every link is handed over whole or none is: a link cut short or left out would still
    // look done to whoever opened it.
    if (urls.size() > maximumLines - 1) {
        error_ = QStringLiteral("Tardigon is running and takes at most %1 links at once; %2 were "
                                "given, so none was opened.")
                     .arg(maximumLines - 1)
                     .arg(urls.size());
        return Forwarding::refused;
    }
    QByteArray message;
    if (urls.isEmpty())
        message += "activate\n";
    for (const QString& url : urls) {
        QByteArray line = url.toUtf8();
        line.replace('\n', "%0A").replace('\r', "%0D");
        if (line.size() > maximumLineLength - 6) {
            error_ = QStringLiteral("The link is too long to hand to the running Tardigon (%1 "
                                    "bytes, at most %2), so it was not opened.")
                         .arg(line.size())
                         .arg(maximumLineLength - 6);
            return Forwarding::refused;
        }
        message += "open " + line + '\n';
    }
    message += "end\n";
    socket.write(message);
    bool answered = socket.waitForBytesWritten(answerTimeoutMs);
    while (answered && !socket.canReadLine())
        answered = socket.waitForReadyRead(answerTimeoutMs);
    if (answered && socket.readLine().trimmed() == "ok")
        return Forwarding::forwarded;
    error_ =
        QStringLiteral("The running Tardigon did not take the links: %1").arg(socket.errorString());
    return Forwarding::refused;
}

bool SingleInstance::isRunning(int timeoutMs) const {
    QLocalSocket socket;
    return connectToRunning(socket, timeoutMs, nullptr);
}

bool SingleInstance::listen() {
    for (const QString& folder : privateFolders(path_)) {
        if (!makePrivateFolder(folder)) {
            error_ = QStringLiteral("unsafe folder ") + folder;
            return false;
        }
    }
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path_)) {
        // Nobody answered forwardToRunning, so a socket file left here belongs to a crashed run.
        QLocalServer::removeServer(path_);
        if (!server_->listen(path_)) {
            error_ = server_->errorString();
            return false;
        }
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(socket)) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLines(socket); });
        readLines(socket);
    }
}

void SingleInstance::readLines(QLocalSocket* socket) {
    QStringList urls = socket->property(urlsProperty).toStringList();
    int lines = socket->property(linesProperty).toInt();
    bool activate = socket->property(activateProperty).toBool();
    while (socket->canReadLine()) {
        QByteArray line = socket->readLine(maximumLineLength + 1);
        if (!line.endsWith('\n') || ++lines > maximumLines) {
            socket->abort();
            return;
        }
        line.chop(1);
        if (line == "activate") {
            activate = true;
        } else if (line.startsWith("open ")) {
            urls << QString::fromUtf8(line.mid(5));
        } else if (line == "end") {
            socket->disconnect(this); // nothing after "end" is read
            socket->write("ok\n");
            socket->disconnectFromServer();
            if (activate || urls.isEmpty())
                emit activationRequested();
            if (!urls.isEmpty())
                emit urlsReceived(urls);
            return;
        } else {
            socket->abort();
            return;
        }
    }
    if (socket->bytesAvailable() > maximumLineLength) {
        socket->abort();
        return;
    }
    socket->setProperty(activateProperty, activate);
    socket->setProperty(urlsProperty, urls);
    socket->setProperty(linesProperty, lines);
}

} // namespace tardigon
