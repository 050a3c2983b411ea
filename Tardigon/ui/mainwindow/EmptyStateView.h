#pragma once

// What the main window shows while no rule is selected: a network symbol, a title, a short
// explanation and a box of numbered getting-started steps, each with a badge that says whether
// it is done, current, still to come or blocked, and up to two buttons. The main window decides
// the steps; this view draws them and runs a button's handler when it is clicked.

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "ui/common/FlippedView.h"
#include "viewmodels/mainwindow/EmptyStateLayout.h"

class QLabel;
class QPushButton;

namespace tardigon {

class CommandField;
class ElidedLabel;
class SectionBox;

class EmptyStateView : public FlippedView {
    Q_OBJECT
public:
    using StepState = tardigon::StepState;
    struct Action {
        QString title;
        std::function<void(QPushButton*)> handler;
    };
    struct Step {
        QString title;
        QString detail;
        StepState state = StepState::upcoming;
        std::optional<Action> action;
        std::optional<Action> secondaryAction;
        // A command to run by hand, under the detail with a Copy button; empty: none.
        QString command{};
        // A second paragraph under those, and the command it leads to with a Copy button of its
        // own; empty: none.
        QString note{};
        QString noteCommand{};
    };

    explicit EmptyStateView(QWidget* parent = nullptr);

    const std::vector<Step>& steps() const { return steps_; }
    // Replaces the step rows and lays the view out again.
    void setSteps(std::vector<Step> steps);

    QLabel* iconView() const { return iconView_; }
    ElidedLabel* titleLabel() const { return titleLabel_; }
    QLabel* messageLabel() const { return messageLabel_; }
    SectionBox* stepsBox() const { return stepsBox_; }
    const std::vector<FlippedView*>& stepViews() const { return stepViews_; }
    // The buttons of the row at `index`, main one first.
    std::vector<QPushButton*> buttons(std::size_t index) const;
    // The command field of the row at `index`, or null.
    CommandField* commandField(std::size_t index) const;
    // The field of the command the row's note leads to, or null.
    CommandField* noteCommandField(std::size_t index) const;

protected:
    void layoutSubviews() override;
    void changeEvent(QEvent* event) override;

private:
    void updateIcon();

    std::vector<Step> steps_;
    QLabel* iconView_;
    ElidedLabel* titleLabel_;
    QLabel* messageLabel_;
    SectionBox* stepsBox_;
    std::vector<FlippedView*> stepViews_;
};

} // namespace tardigon
