#pragma once

// Lists a rule's endpoint failures: URL patterns whose requests inside monitored simulator apps
// fail, slow down or get a made-up response. Entries are added through a small alert or the mock
// editor and removed with the button on their row.

#include "model/EndpointFailure.h"
#include "ui/common/FlippedView.h"

#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QToolButton;

namespace tardigon {

class ElidedLabel;

class EndpointFailuresView : public FlippedView {
    Q_OBJECT
public:
    explicit EndpointFailuresView(QWidget* parent = nullptr);

    // Told the whole new list after every add, edit and remove; show() never calls it.
    std::function<void(const std::vector<EndpointFailure>&)> onChange;

    // Shows a rule's entries, rebuilding every row.
    void show(const std::vector<EndpointFailure>& failures);
    const std::vector<EndpointFailure>& failures() const { return failures_; }
    // The height of the content at `width`.
    double contentHeight(double width) const;

    // The "Fail Endpoint…" alert; "Add" appends the chosen failure for a non-blank pattern.
    void addFailure();
    // Opens the mock editor on a new mock; saving appends it.
    void addMock();
    // Opens the mock editor on the mock at `index`; saving replaces the entry with its id.
    void editMock(int index);
    // Removes the entry at `index`, without asking.
    void removeFailure(int index);

    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* helpLabel() const { return helpLabel_; }
    QPushButton* addButton() const { return addButton_; }
    QPushButton* addMockButton() const { return addMockButton_; }
    // One row per entry: its pattern and kind labels and its remove and edit buttons.
    struct Row {
        FlippedView* view;
        ElidedLabel* pattern;
        ElidedLabel* kind;
        QToolButton* remove;
        QToolButton* edit;
    };
    const std::vector<Row>& rows() const { return rows_; }

protected:
    void layoutSubviews() override;

private:
    Row makeRow(int index, const EndpointFailure& failure);
    void commit(std::vector<EndpointFailure> failures);

    QLabel* titleLabel_;
    QLabel* helpLabel_;
    QPushButton* addButton_;
    QPushButton* addMockButton_;
    std::vector<EndpointFailure> failures_;
    std::vector<Row> rows_;
};

} // namespace tardigon
