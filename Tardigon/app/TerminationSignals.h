#pragma once

#include <QObject>

class QSocketNotifier;

namespace tardigon {

// Turns SIGTERM, SIGINT and SIGHUP into a normal quit of the event loop, so that a session
// logout or `kill` ends the application the same way as its Quit command. `blockSignals` must run
// before any thread starts (threads inherit the blocked set); the signals then arrive through a
// signalfd watched by the event loop instead of interrupting whatever code runs.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    static void blockSignals();
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void terminationRequested(int signal);

private:
    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace tardigon
