#pragma once

#include <QObject>

#include "platform/MainQueue.h"

namespace tardigon {

// The main queue as the Qt event loop: work posted from any thread runs on the GUI thread, one
// piece at a time, in order.
class QtMainQueue : public MainQueueBackend {
public:
    QtMainQueue();
    ~QtMainQueue() override;

    void post(Work work) override;
    void postAfter(std::chrono::nanoseconds delay, Work work) override;
    bool isCurrent() const override;

private:
    QObject* context_; // lives on the GUI thread; work posted to it runs there
};

} // namespace tardigon
