#pragma once

#include "requests/RequestEvent.h"

#include <QAbstractTableModel>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tardigon {

// The rows of the list, shared with the request log rather than copied; cells are computed when
// Qt asks for them.
class RequestListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using Row = std::shared_ptr<const RequestEvent>;
    using QAbstractTableModel::QAbstractTableModel;
    std::function<std::string(const RequestEvent&)> appLabel;
    void setRequests(std::vector<Row> requests);
    // The rows become `rows`: the old rows at `removed` go and the rows at `inserted` (indexes
    // into `rows`) come, each as a signal of its own so views keep their selection and scroll.
    void applyChanges(std::vector<Row> rows, const std::vector<std::size_t>& removed,
                      const std::vector<std::size_t>& inserted);
    static constexpr std::size_t maximumRunsInPlace = 64;
    const std::vector<Row>& requests() const { return requests_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<Row> requests_;
};

} // namespace tardigon
