#include "ui/common/WindowActivation.h"

#include <QWidget>

namespace tardigon {

void bringToFront(QWidget* window) {
    if (!window)
        return;
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

} // namespace tardigon
