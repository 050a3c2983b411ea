#pragma once

// A row of small exclusive buttons, one of which is selected: "Request" / "Response",
// "Body" / "Headers", "Tree" / "Text".

#include <QButtonGroup>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

namespace tardigon {

// One segment: a checkable button of an exclusive group. Assistive technology sees a radio
// button (one choice of several), not a check box; the arrow keys move the choice.
class SegmentButton : public QToolButton {
    Q_OBJECT
public:
    explicit SegmentButton(QWidget* parent = nullptr);
};

// The style rules that draw the keyboard focus on a row of segments: a ring in the accent colour,
// in the text colour on the chosen segment, which is accent-filled already.
QString segmentFocusStyle();

class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(const QStringList& labels = {}, QWidget* parent = nullptr);

    int segmentCount() const;
    // Keeps existing segments, adds or removes at the end.
    void setSegmentCount(int count);
    void setLabel(int segment, const QString& label);
    QString label(int segment) const;
    // -1 when none.
    int selectedSegment() const;
    // Selects without emitting `changed`.
    void setSelectedSegment(int segment);

signals:
    // The user picked a segment.
    void changed(int segment);

private:
    void applyStyle();
    void updateTabStop();
    QButtonGroup group_;
};

} // namespace tardigon
