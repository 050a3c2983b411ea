#include "ActivationPolicy.h"

#include <QWidget>

namespace tardigon {

namespace {
ActivationPolicy currentPolicy = ActivationPolicy::regular;
}

ActivationPolicy activationPolicy() {
    return currentPolicy;
}

void setActivationPolicy(ActivationPolicy policy) {
    currentPolicy = policy;
}

void bringToFront(QWidget* window) {
    if (!window)
        return;
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

} // namespace tardigon
