#pragma once

// The small spinning wheel shown while something is under way (a status row that waits, an
// image that loads, a relaunch).

#include <QTimer>
#include <QWidget>

namespace tardigon {

class Spinner : public QWidget {
    Q_OBJECT
public:
    // Named "Working" for assistive technology until the owner names it.
    explicit Spinner(QWidget* parent = nullptr);
    void setRunning(bool running);
    bool isRunning() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer timer_;
    int step_ = 0;
};

} // namespace tardigon
