#pragma once

// The main queue on Qt's event loop, as the application runs it: work posted from any thread
// runs on the GUI thread while the test turns the loop (qttest::waitUntil, QTest::qWait).

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <chrono>

#include "platform/MainQueue.h"

namespace tardigon::qttest {

class QtLoopMainQueue : public MainQueueBackend {
public:
    void post(Work work) override {
        QTimer::singleShot(0, qApp, [work = std::move(work)] { work(); });
    }
    void postAfter(std::chrono::nanoseconds delay, Work work) override {
        QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(delay), qApp,
                           [work = std::move(work)] { work(); });
    }
    bool isCurrent() const override { return QThread::currentThread() == qApp->thread(); }
};

} // namespace tardigon::qttest
