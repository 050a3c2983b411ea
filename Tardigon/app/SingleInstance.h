#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace tardigon {

// One running application per user. The first process listens on a local socket in
// $XDG_RUNTIME_DIR; a later launch hands it its links (or just asks for the main window) and
// exits. Peers of another uid are refused, so no other local user can run links here; and a
// launch talks only to a socket in folders that only its user can change, answered by a process
// of its own user, so no other user can take its links or keep it from starting.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // What a forwarding launch sends: one request per line, then "end".
    // Long enough for any link a person or a script makes, mocked bodies included.
    static constexpr int maximumLineLength = 64 * 1024;
    static constexpr int maximumLines = 64;

    explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/tardigon/instance.sock (a private folder under the temporary folder when
    // the session has no runtime folder).
    static QString defaultSocketPath();

    enum class Forwarding { forwarded, notRunning, refused };
    // Hands `urls` (none: show the window) to a running instance, each whole. Not running, with
    // why in errorString(), when a socket is there that another user could have put there or
    // that another user's process answers: this launch then runs on its own. Refused, with the
    // reason in errorString(), when a running instance cannot take them: more links or a longer
    // link than the socket carries, or no answer; nothing is handed over then. `timeoutMs` bounds
    // the connection; the answer is awaited for `answerTimeoutMs`, since a running instance that
    // is busy for a moment still takes the links, and saying otherwise would be false.
    Forwarding forwardToRunning(const QStringList& urls, int timeoutMs = 3000);
    static constexpr int answerTimeoutMs = 30000;
    // Whether an instance answers, without asking it for anything.
    bool isRunning(int timeoutMs = 3000) const;
    // Becomes the running instance. False when the socket cannot be made.
    bool listen();
    QString errorString() const { return error_; }

signals:
    void activationRequested();
    void urlsReceived(const QStringList& urls);

private:
    // Connects `socket` to a running instance of this user; false otherwise, with why a socket
    // that is there was ignored in `ignored` (left alone when nothing runs).
    bool connectToRunning(QLocalSocket& socket, int timeoutMs, QString* ignored) const;
    void accept();
    void readLines(QLocalSocket* socket);

    QString path_;
    QString error_;
    QLocalServer* server_ = nullptr;
};

} // namespace tardigon
