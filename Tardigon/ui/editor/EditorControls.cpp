#include "ui/editor/EditorControls.h"

#include "ui/common/ElidedLabel.h"
#include "ui/common/FlippedView.h"
#include "ui/common/SafeText.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPalette>

#include <cmath>

namespace tardigon {

namespace {

constexpr const char* roleProperty = "tardigonTextRole";

void applyTextRole(QWidget* widget, SemanticColor role) {
    // A fresh palette sets only the text roles, so every other colour still follows the parent.
    QPalette palette;
    const QColor colour = Theme::shared().color(role);
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

} // namespace

void setTextRole(QWidget* widget, SemanticColor role) {
    const bool following = widget->property(roleProperty).isValid();
    widget->setProperty(roleProperty, static_cast<int>(role));
    applyTextRole(widget, role);
    if (following)
        return;
    QObject::connect(&Theme::shared(), &Theme::appearanceChanged, widget, [widget] {
        if (auto role = textRole(widget))
            applyTextRole(widget, *role);
    });
}

std::optional<SemanticColor> textRole(const QWidget* widget) {
    const QVariant value = widget->property(roleProperty);
    if (!value.isValid())
        return std::nullopt;
    return static_cast<SemanticColor>(value.toInt());
}

QLabel* wrappingLabel(const QString& text, double pixels, SemanticColor role, QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setFont(Theme::systemFont(pixels));
    setTextRole(label, role);
    return label;
}

ElidedLabel* lineLabel(const QString& text, double pixels, QFont::Weight weight, SemanticColor role,
                       QWidget* parent) {
    auto* label = new ElidedLabel(text, parent);
    label->setFont(Theme::systemFont(pixels, weight));
    label->setTextColor(role);
    return label;
}

QLineEdit* numberField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setTextRole(field, SemanticColor::label);
    return field;
}

QWidget* windowForSheets(QWidget* view) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QMainWindow*>(widget) && widget->isVisible())
            return widget;
    }
    // A sheet never hangs on a popover: it goes on the window the popover was opened over.
    if (view && view->window()->windowType() == Qt::Popup && QApplication::activeWindow())
        return QApplication::activeWindow();
    if (view && view->window()->isVisible())
        return view->window();
    return nullptr;
}

void setNeedsLayoutUpwards(QWidget* view) {
    for (int level = 0; view && level < 3; ++level, view = view->parentWidget()) {
        if (auto* flipped = qobject_cast<FlippedView*>(view))
            flipped->setNeedsLayout();
        view->updateGeometry();
    }
}

} // namespace tardigon
