#include "ui/mainwindow/MainWindowAccessibility.h"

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
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (!object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("tardigon::StripButton"))
        return new StripButtonAccessible(widget);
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
