#include "ui/mainwindow/MainWindowAccessibility.h"

#include "ui/mainwindow/StripButton.h"
#include "ui/mainwindow/StripPopover.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>

namespace tardigon {

namespace {

class StripButtonAccessible : public QAccessibleWidget {
public:
    explicit StripButtonAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::ButtonMenu) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name)
            return widget()->accessibleName();
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction())
            static_cast<QAbstractButton*>(widget())->click();
    }
    // The open popover hangs under its button, as a menu under a menu button: a popup window
    // is no child of the application's tree otherwise.
    int childCount() const override { return popup() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        QWidget* shown = popup();
        return index == 0 && shown ? QAccessible::queryAccessibleInterface(shown) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        QWidget* shown = popup();
        return shown && child && child->object() == shown ? 0 : -1;
    }

private:
    QWidget* popup() const { return static_cast<StripButton*>(widget())->popup(); }
};

class PopoverAccessible : public QAccessibleWidget {
public:
    explicit PopoverAccessible(PopoverFrame* frame)
        : QAccessibleWidget(frame, QAccessible::Dialog) {}
    QAccessibleInterface* parent() const override {
        QWidget* anchor = static_cast<PopoverFrame*>(widget())->anchor();
        return anchor ? QAccessible::queryAccessibleInterface(anchor) : QAccessibleWidget::parent();
    }
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (!object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("tardigon::StripButton"))
        return new StripButtonAccessible(widget);
    if (className == QLatin1String("tardigon::PopoverFrame"))
        return new PopoverAccessible(static_cast<PopoverFrame*>(widget));
    return nullptr;
}

} // namespace

void installMainWindowAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}

} // namespace tardigon
