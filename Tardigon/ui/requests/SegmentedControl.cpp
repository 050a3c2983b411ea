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
