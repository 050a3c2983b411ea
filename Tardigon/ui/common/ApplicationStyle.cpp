#include "ui/common/ApplicationStyle.h"

#include <QApplication>
#include <QProxyStyle>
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
} // namespace

void installApplicationStyle() {
    QStyle* current = QApplication::style();
    if (!current || current->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        return;
    QApplication::setStyle(new IndicatorOutlineStyle(QStyleFactory::create(current->name())));
}

} // namespace tardigon
