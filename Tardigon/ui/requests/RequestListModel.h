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
    // The rows at `removed` (indexes into the old rows, ascending) go and `rows` come at
    // `inserted` (indexes into the new rows, ascending), each run as a signal of its own so views
    // keep their selection and scroll.
    void applyChanges(const std::vector<std::size_t>& removed,
                      const std::vector<std::size_t>& inserted, std::vector<Row> rows);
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
