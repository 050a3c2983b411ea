#include "ui/common/Announcement.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace tardigon {

namespace {

const QString announcementName = QStringLiteral("tardigon_announcement");

// Qt has no class of its own for a notification: the announcement is one by its object name.
QAccessibleInterface* notificationFactory(const QString& key, QObject* object) {
    if (key == QLatin1String("QWidget") && object && object->isWidgetType() &&
        object->objectName() == announcementName)
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
    return nullptr;
}

} // namespace

Announcement::Announcement(QWidget* window) : QWidget(window) {
    static const bool installed = [] {
        QAccessible::installFactory(&notificationFactory);
        return true;
    }();
    (void)installed;
    setObjectName(announcementName);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // A reader tells a notification only while it shows: one pixel, drawn by nobody.
    setGeometry(0, 0, 1, 1);
    hide();
}

void Announcement::announce(const QString& text) {
    if (text.isEmpty())
        return;
    // Shown anew for each text: a reader speaks a notification as it starts showing.
    hide();
    setAccessibleName(text);
    raise();
    show();
}

} // namespace tardigon
