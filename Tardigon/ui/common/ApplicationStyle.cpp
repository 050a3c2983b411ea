#include "ui/common/ApplicationStyle.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPointer>
#include <QProxyStyle>
#include <QRadioButton>
#include <QStyleFactory>
#include <QStyleOption>

#include "ui/common/Theme.h"

namespace tardigon {

namespace {
class IndicatorOutlineStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        const bool indicator =
            element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton;
        if (!indicator || !option || !isDarkPalette(option->palette))
            return QProxyStyle::drawPrimitive(element, option, painter, widget);
        // Fusion draws the outline a little darker than the window colour: a light grey in its
        // place gives a mid-grey outline on the dark box.
        const QColor outlineSource(0x9A, 0x9A, 0x9A);
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
            QStyleOptionButton copy = *button;
            copy.palette.setColor(QPalette::Window, outlineSource);
            return QProxyStyle::drawPrimitive(element, &copy, painter, widget);
        }
        if (option->type == QStyleOption::SO_Default) {
            QStyleOption copy = *option;
            copy.palette.setColor(QPalette::Window, outlineSource);
            return QProxyStyle::drawPrimitive(element, &copy, painter, widget);
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

// Return and Enter press the focused button as Space does. Qt gives them to a push button only
// when it is a dialog's default (or auto-default) one, and to tool buttons and buttons of our
// own never, so outside dialogs they did nothing. Check boxes and radio buttons are toggles, not
// pressed: Return there still goes to the dialog's default button. A window's own Return shortcut
// (the step a view presses when nothing else would) waits its turn: the focused button is asked
// first, as it is for every other key it takes.
class ReturnPressesButtons : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type != QEvent::KeyPress && type != QEvent::KeyRelease &&
            type != QEvent::ShortcutOverride)
            return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || !button->hasFocus() || !button->isEnabled() ||
            qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button))
            return false;
        if (type == QEvent::ShortcutOverride) {
            // Taken here, the key comes to the button as a key press instead of a shortcut.
            key->accept();
            return true;
        }
        // A release whose press went elsewhere (the focus came here meanwhile) presses nothing.
        if (type == QEvent::KeyRelease && !button->isDown())
            return false;
        QKeyEvent space(type, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "),
                        key->isAutoRepeat());
        QCoreApplication::sendEvent(button, &space);
        return true;
    }
};
} // namespace

void installApplicationStyle() {
    static QPointer<QObject> returnPressesButtons;
    if (!returnPressesButtons) {
        returnPressesButtons = new ReturnPressesButtons(qApp);
        qApp->installEventFilter(returnPressesButtons);
    }
    QStyle* current = QApplication::style();
    if (!current || current->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        return;
    QApplication::setStyle(new IndicatorOutlineStyle(QStyleFactory::create(current->name())));
}

} // namespace tardigon
