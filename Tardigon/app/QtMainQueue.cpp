#include "QtMainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace tardigon {

QtMainQueue::QtMainQueue() : context_(new QObject) {
    context_->moveToThread(QCoreApplication::instance()->thread());
}

QtMainQueue::~QtMainQueue() {
    delete context_;
}

void QtMainQueue::post(Work work) {
    QMetaObject::invokeMethod(context_, std::move(work), Qt::QueuedConnection);
}

void QtMainQueue::postAfter(std::chrono::nanoseconds delay, Work work) {
    if (delay <= std::chrono::nanoseconds::zero()) {
        post(std::move(work));
        return;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay);
    // A timer must start on its own thread: hop to the main thread first.
    post([context = context_, ms, work = std::move(work)]() mutable {
        QTimer::singleShot(ms, context, std::move(work));
    });
}

bool QtMainQueue::isCurrent() const {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

} // namespace tardigon
