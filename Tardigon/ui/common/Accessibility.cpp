#include "ui/common/Accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QWidget>

namespace tardigon {

namespace {

QAccessibleInterface* windowFactory(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (!widget->isWindow() || widget->windowType() == Qt::Popup ||
        widget->windowType() == Qt::ToolTip)
        return nullptr;
    // Asked for the most derived class first: a QDialog or QMainWindow never gets this far.
    if (className == QLatin1String("QWidget") || className == QLatin1String("QFrame"))
        return new QAccessibleWidget(widget, QAccessible::Window);
    return nullptr;
}

// Marks a description this filter wrote, so that one the code set itself is never replaced.
constexpr char fromToolTip[] = "tardigonDescriptionFromToolTip";

class ToolTipDescriptions : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTipChange || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        const bool ours = widget->property(fromToolTip).toBool();
        if (!widget->accessibleDescription().isEmpty() && !ours)
            return false;
        const QString tip = widget->toolTip();
        const QString plain =
            Qt::mightBeRichText(tip) ? QTextDocumentFragment::fromHtml(tip).toPlainText() : tip;
        widget->setAccessibleDescription(plain);
        widget->setProperty(fromToolTip, !plain.isEmpty());
        return false;
    }
};

} // namespace

QString statusSymbolName(const QString& symbol) {
    if (symbol.startsWith(QLatin1String("exclamationmark")))
        return QStringLiteral("Warning");
    if (symbol.startsWith(QLatin1String("checkmark")))
        return QStringLiteral("Done");
    if (symbol.startsWith(QLatin1String("xmark")))
        return QStringLiteral("Error");
    return {};
}

void installAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(windowFactory);
        qApp->installEventFilter(new ToolTipDescriptions(qApp));
        return true;
    }();
    (void)installed;
}

} // namespace tardigon
