#pragma once

// A parsed JSON body as a two-column outline (Key, Value) whose rows are made only when shown.
// Resting the pointer on an image URL for 350 ms opens an image preview under the value; the
// context menu copies a row's value, key or path.

#include "ui/common/FocusReportingView.h"
#include "ui/requests/ImagePreviewPopover.h"
#include "viewmodels/requests/JSONTree.h"

#include <QAbstractItemModel>
#include <QPointer>
#include <QTimer>
#include <QTreeView>

#include <memory>
#include <optional>

namespace tardigon {

class JSONTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    using QAbstractItemModel::QAbstractItemModel;
    void setValue(std::optional<JSONValue> value);
    const JSONTree* tree() const { return tree_.get(); }
    const JSONNode* node(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::unique_ptr<JSONTree> tree_;
};

class JSONTreeView : public FocusReportingView<QTreeView> {
    Q_OBJECT
public:
    // Before the pointer's rest opens a preview.
    static constexpr int previewDelayMs = 350;

    explicit JSONTreeView(QWidget* parent = nullptr);
    ~JSONTreeView() override;

    // Replaces the whole tree; opens top-level containers one level when there are at most 12.
    void show(JSONValue value);
    using QTreeView::show;
    JSONTreeModel* jsonModel() const { return model_; }

    // The row under the pointer (its key cell), invalid for none.
    QModelIndex hoveredIndex() const { return hoveredIndex_; }
    // The delay that will open a preview, while it runs.
    const QTimer& previewTimer() const { return previewTimer_; }
    ImagePreviewPopover* previewPopover() const { return popover_; }
    void cancelPreview();

    // The context menu's items for `index`, built as it opens.
    QList<QAction*> contextActions(const QModelIndex& index, QObject* parent);

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void hideEvent(QHideEvent* event) override;

private:
    void pointerAt(const QPoint& viewportPos);
    void showPreview();
    JSONTreeModel* model_;
    QPersistentModelIndex hoveredIndex_;
    QPersistentModelIndex pendingIndex_;
    QString pendingURL_;
    QTimer previewTimer_;
    QPointer<ImagePreviewPopover> popover_;
};

} // namespace tardigon
