#include "ui/requests/SegmentedControl.h"

#include "ui/common/SafeText.h"
#include "ui/common/Theme.h"

#include <QHBoxLayout>
#include <QToolButton>

namespace tardigon {

SegmentedControl::SegmentedControl(const QStringList& labels, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    group_.setExclusive(true);
    connect(&group_, &QButtonGroup::idClicked, this, &SegmentedControl::changed);
    setSegmentCount(static_cast<int>(labels.size()));
    for (int i = 0; i < labels.size(); ++i)
        setLabel(i, labels[i]);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    applyStyle();
    connect(&Theme::shared(), &Theme::appearanceChanged, this, &SegmentedControl::applyStyle);
}

void SegmentedControl::applyStyle() {
    // The chosen segment must stand out in both modes: it takes the accent colour.
    const Theme& theme = Theme::shared();
    setStyleSheet(
        QStringLiteral("QToolButton { padding: 1px 8px; border: 1px solid %1; background: %2;"
                       " color: %3; }"
                       "QToolButton:checked { background: %4; color: %5; border-color: %4; }")
            .arg(theme.color(SemanticColor::separator).name(QColor::HexArgb),
                 theme.color(SemanticColor::controlBackground).name(QColor::HexArgb),
                 theme.color(SemanticColor::label).name(QColor::HexArgb),
                 theme.color(SemanticColor::accent).name(QColor::HexArgb),
                 theme.color(SemanticColor::alternateSelectedControlText).name(QColor::HexArgb)));
}

int SegmentedControl::segmentCount() const {
    return static_cast<int>(group_.buttons().size());
}

void SegmentedControl::setSegmentCount(int count) {
    const int selected = selectedSegment();
    while (segmentCount() > count) {
        QAbstractButton* last = group_.button(segmentCount() - 1);
        group_.removeButton(last);
        delete last;
    }
    while (segmentCount() < count) {
        auto* button = new QToolButton(this);
        button->setCheckable(true);
        button->setAutoRaise(false);
        button->setFont(Theme::systemFont(11));
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        group_.addButton(button, segmentCount());
        layout()->addWidget(button);
    }
    if (selected >= count && count > 0)
        setSelectedSegment(0);
    adjustSize();
}

void SegmentedControl::setLabel(int segment, const QString& label) {
    if (QAbstractButton* button = group_.button(segment)) {
        setSafeText(button, label);
        button->setAccessibleName(label);
        adjustSize();
    }
}

QString SegmentedControl::label(int segment) const {
    const QAbstractButton* button = group_.button(segment);
    return button ? button->accessibleName() : QString();
}

int SegmentedControl::selectedSegment() const {
    return group_.checkedId();
}

void SegmentedControl::setSelectedSegment(int segment) {
    if (QAbstractButton* button = group_.button(segment))
        button->setChecked(true);
}

} // namespace tardigon
