#pragma once

// The pane beside the rule editor that shows one connection of the list: its kind, host and
// state in a header and, below, what passive inspection learned about it in titled sections.
// Without a connection it shows a placeholder. The owner feeds it; it fetches nothing.

#include "model/ConnectionInfo.h"
#include "ui/common/FlippedView.h"

#include <functional>
#include <optional>

class QFrame;
class QLabel;
class QScrollArea;
class QToolButton;

namespace tardigon {

class BadgeView;
class ElidedLabel;

class ConnectionDetailsView : public FlippedView {
    Q_OBJECT
public:
    explicit ConnectionDetailsView(QWidget* parent = nullptr);

    // Called by the close button and by Escape inside the pane.
    std::function<void()> onClose;

    // Shows `connection`, or the placeholder for none; the same snapshot twice changes nothing.
    void show(const std::optional<ConnectionInfo>& connection);
    using QWidget::show;
    const std::optional<ConnectionInfo>& connection() const { return connection_; }

    BadgeView* kindBadge() const { return kindBadge_; }
    ElidedLabel* hostLabel() const { return hostLabel_; }
    ElidedLabel* statusLabel() const { return statusLabel_; }
    QToolButton* closeButton() const { return closeButton_; }
    QWidget* content() const { return content_; }
    ElidedLabel* placeholder() const { return placeholder_; }

protected:
    void layoutSubviews() override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void closeClicked();
    void addSection(const std::string& title,
                    const std::vector<std::pair<std::string, std::string>>& rows);
    void layoutContent();
    void applyColors();

    BadgeView* kindBadge_;
    ElidedLabel* hostLabel_;
    ElidedLabel* statusLabel_;
    QToolButton* closeButton_;
    QFrame* separator_;
    QScrollArea* scrollView_;
    QWidget* content_;
    ElidedLabel* placeholder_;
    std::optional<ConnectionInfo> connection_;
    bool hasDisplayed_ = false;
};

} // namespace tardigon
