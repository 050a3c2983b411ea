#include "ui/requests/AccessibleRoles.h"

#include <QAccessibleWidget>
#include <QHash>
#include <QWidget>

namespace tardigon {

namespace {

struct Entry {
    QAccessible::Role role;
    std::function<QString(const QWidget*)> name;
};

QHash<QString, Entry>& entries() {
    static QHash<QString, Entry> table;
    return table;
}

class DrawnWidgetAccessible : public QAccessibleWidget {
public:
    DrawnWidgetAccessible(QWidget* widget, const Entry& entry)
        : QAccessibleWidget(widget, entry.role), name_(entry.name) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty() && name_)
            return name_(widget());
        return QAccessibleWidget::text(t);
    }

private:
    std::function<QString(const QWidget*)> name_;
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    const auto found = entries().constFind(className);
    if (found == entries().constEnd() || !object || !object->isWidgetType())
        return nullptr;
    return new DrawnWidgetAccessible(static_cast<QWidget*>(object), *found);
}

} // namespace

void registerAccessibleRole(const QString& className, QAccessible::Role role,
                            std::function<QString(const QWidget*)> name) {
    if (entries().isEmpty())
        QAccessible::installFactory(factory);
    entries().insert(className, Entry{role, std::move(name)});
}

} // namespace tardigon
