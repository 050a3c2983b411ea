#pragma once

// Keys as the desktop's accessibility bridge delivers them while a screen reader listens.

#include <QCoreApplication>
#include <QKeyEvent>
#include <QObject>

namespace tardigon::qttest {

// While it lives, holds back every key the window system sends and delivers a copy later to the
// object it was sent to: the copy carries neither the key's time nor the window system's mark.
// The offer of the key as a shortcut goes as it came, before the key.
class HeldBackKeys : public QObject {
public:
    HeldBackKeys() { qApp->installEventFilter(this); }
    bool eventFilter(QObject* target, QEvent* event) override {
        if (!event->spontaneous() ||
            (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        QCoreApplication::postEvent(
            target, new QKeyEvent(key->type(), key->key(), key->modifiers(), key->nativeScanCode(),
                                  key->nativeVirtualKey(), key->nativeModifiers(), key->text(),
                                  key->isAutoRepeat(), key->count()));
        // Posted events come in the order they were posted: this one after the copy.
        ++pending_;
        QMetaObject::invokeMethod(
            this, [this] { --pending_; }, Qt::QueuedConnection);
        return true;
    }
    // Whether every key held back so far has been delivered.
    bool delivered() const { return pending_ == 0; }

private:
    int pending_ = 0;
};

} // namespace tardigon::qttest
