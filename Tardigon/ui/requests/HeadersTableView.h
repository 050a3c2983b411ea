#pragma once

// The two-column Name/Value table of the request detail pane: a side's headers or a URL's query
// pairs, exactly in the order given.

#include "ui/common/FocusReportingView.h"
#include "viewmodels/requests/RequestText.h"

#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTableView>

#include <vector>

namespace tardigon {

// The cells of the request views: one line of text inset from the cell's edges by `leading` and
// `trailing` (negative insets move inwards from the trailing edge), cut at the end.
class InsetCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    InsetCellDelegate(double leading, double trailing, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    double leading_;
    double trailing_;
};
InsetCellDelegate* makeCellDelegate(double leading, double trailing, QObject* parent);

class HeadersModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    void setHeaders(std::vector<NamePair> headers);
    const std::vector<NamePair>& headers() const { return headers_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<NamePair> headers_;
};

class HeadersTableView : public FocusReportingView<QTableView> {
    Q_OBJECT
public:
    explicit HeadersTableView(QWidget* parent = nullptr);
    // Replaces the rows and scrolls to the first.
    void setHeaders(std::vector<NamePair> headers);
    const std::vector<NamePair>& headers() const { return model_->headers(); }
    HeadersModel* headersModel() const { return model_; }

private:
    HeadersModel* model_;
};

} // namespace tardigon
