#pragma once

#include "requests/RequestEvent.h"

#include <QAbstractTableModel>

#include <functional>
#include <string>
#include <vector>

namespace tardigon {

// The rows of the list; cells are computed when Qt asks for them.
class RequestListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    std::function<std::string(const RequestEvent&)> appLabel;
    void setRequests(std::vector<RequestEvent> requests);
    const std::vector<RequestEvent>& requests() const { return requests_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<RequestEvent> requests_;
};

} // namespace tardigon
