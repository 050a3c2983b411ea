#pragma once

// The mini monitor's panel content: the app's icon, name and second line, a pop-up to switch its
// network, its latest requests or connections and a summary line, always in the dark palette.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/AppRule.h"
#include "model/ConnectionInfo.h"
#include "requests/RequestEvent.h"
#include "viewmodels/minimonitor/MiniMonitorModel.h"

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tardigon {

class ElidedLabel;

class MiniMonitorView : public QWidget {
    Q_OBJECT
public:
    using NetworkChoice = minimonitor::NetworkChoice;
    using Row = std::variant<RequestEvent, ConnectionInfo>;

    explicit MiniMonitorView(QWidget* parent = nullptr);

    std::function<void(const NetworkChoice&)> onChooseNetwork;
    std::function<void(const Row&)> onOpenRow;
    std::function<void()> onClose;
    // The user dragged the panel somewhere.
    std::function<void()> onDragged;
    std::vector<NetworkPreset> savedPresets;

    QLabel* iconView;
    ElidedLabel* nameLabel;
    ElidedLabel* deviceLabel;
    QComboBox* networkPopUp;
    QLabel* noRuleLabel;
    QScrollArea* scrollView;
    QLabel* emptyLabel;
    ElidedLabel* summaryLabel;
    QLabel* messageLabel;
    QPushButton* closeButton;

    void setIcon(const QIcon& icon);
    // The icon `key` names, made only when another one shows now.
    void setIcon(const QString& key, const std::function<QIcon()>& make);
    void showNetwork(const AppRule* rule);
    // Replaces the rows when their identities differ from the shown ones; true when it did.
    bool setRows(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return rows_; }
    const std::vector<std::optional<NetworkChoice>>& choices() const { return choices_; }
    void showMessage(const std::optional<std::string>& message);
    void layoutContent();
    int rowReloads() const { return reloads_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void networkChanged(int index);
    void reloadRows();

    QWidget* list_;
    QVBoxLayout* listLayout_;
    std::vector<Row> rows_;
    std::vector<std::string> identities_;
    std::vector<std::optional<NetworkChoice>> choices_;
    std::vector<std::string> menuTitles_;
    QString iconKey_;
    bool fillingMenu_ = false;
    int reloads_ = 0;
    std::optional<QPoint> dragOffset_;
};

} // namespace tardigon
