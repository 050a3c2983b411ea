#include "ui/requests/SegmentedControl.h"

#include "ui/common/SafeText.h"
#include "ui/common/Theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>

#include <algorithm>

namespace tardigon {

namespace {

class SegmentAccessible : public QAccessibleWidget {
public:
    explicit SegmentAccessible(QAbstractButton* button)
        : QAccessibleWidget(button, QAccessible::RadioButton) {}
    QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? button()->text() : name;
        }
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = button()->isChecked();
        return s;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name == pressAction())
            button()->click();
    }
};

QAccessibleInterface* segmentFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tardigon::SegmentButton") && object->isWidgetType())
        return new SegmentAccessible(static_cast<QAbstractButton*>(object));
    return nullptr;
}

} // namespace

SegmentButton::SegmentButton(QWidget* parent) : QToolButton(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(segmentFactory);
        return true;
    }();
    (void)installed;
    setCheckable(true);
    setAutoRaise(false);
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Tab reaches the row, the arrow keys move within it.
    setFocusPolicy(Qt::StrongFocus);
}

QString segmentFocusStyle() {
    const Theme& theme = Theme::shared();
    return QStringLiteral("QToolButton:focus { border: 2px solid %1; }"
                          "QToolButton:checked:focus { border: 2px solid %2; }")
        .arg(theme.color(SemanticColor::accent).name(QColor::HexArgb),
             theme.color(SemanticColor::label).name(QColor::HexArgb));
}

SegmentedControl::SegmentedControl(const QStringList& labels, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    group_.setExclusive(true);
    connect(&group_, &QButtonGroup::idClicked, this, &SegmentedControl::changed);
    connect(&group_, &QButtonGroup::idToggled, this, [this](int, bool on) {
        if (on)
            updateTabStop();
    });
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
                 theme.color(SemanticColor::alternateSelectedControlText).name(QColor::HexArgb)) +
        segmentFocusStyle());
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
        auto* button = new SegmentButton(this);
        button->setFont(Theme::systemFont(11));
        group_.addButton(button, segmentCount());
        layout()->addWidget(button);
    }
    if (selected >= count && count > 0)
        setSelectedSegment(0);
    updateTabStop();
    adjustSize();
}

void SegmentedControl::updateTabStop() {
    // Tab reaches the chosen segment (the first when none is), as it reaches the checked one of
    // radio buttons; the arrows move from there. A segment chosen in code moves the stop too.
    const int stop = std::max(selectedSegment(), 0);
    for (QAbstractButton* button : group_.buttons()) {
        const bool isStop = group_.id(button) == stop;
        button->setFocusPolicy(isStop ? Qt::StrongFocus : Qt::ClickFocus);
    }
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
