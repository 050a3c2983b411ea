#include "ui/common/SectionBox.h"

#include "ui/common/Theme.h"
#include "ui/common/ViewHelpers.h"
#include "viewmodels/common/ViewGeometry.h"

#include <QPainter>
#include <QPainterPath>

namespace tardigon {

SectionBox::SectionBox(QWidget* parent) : FlippedView(parent) {}

void SectionBox::setDividers(std::vector<double> dividers) {
    dividers_ = std::move(dividers);
    update();
}

void SectionBox::paintEvent(QPaintEvent*) {
    const SectionBoxGeometry g = sectionBoxGeometry(toRect(QRectF(rect())), dividers_);
    const Theme& theme = Theme::shared();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath body;
    body.addRoundedRect(toQRectF(g.body), SectionBoxGeometry::cornerRadius,
                        SectionBoxGeometry::cornerRadius);
    painter.fillPath(body, theme.color(SemanticColor::sectionFill));
    painter.setPen(QPen(theme.color(SemanticColor::separator), 1));
    painter.drawPath(body);
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (const Rect& line : g.dividerLines)
        painter.fillRect(toQRectF(line), theme.color(SemanticColor::separator));
}

} // namespace tardigon
