#pragma once

// The table model of the connection list: the rows of a ConnectionListState in the columns of its
// mode, worded by the activity formatting. An update whose rows keep their keys, or only gain or
// lose some, emits row changes, insertions and removals instead of a reset, so the view keeps its
// selection and scroll position.

#include <QAbstractTableModel>

#include <string>
#include <vector>

#include "viewmodels/common/RowEdits.h"
#include "viewmodels/connections/ConnectionListState.h"

namespace tardigon {

class ConnectionListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ConnectionListModel(const ConnectionListState& state, QObject* parent = nullptr);

    // The columns of the state's mode; resets the model.
    void rebuildColumns();
    // The state's rows changed: row insertions and removals when the kept rows kept their order,
    // else a reset.
    void reload();

    const std::vector<ConnectionColumn>& columns() const { return columns_; }
    int resetCount() const { return resetCount_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<std::string> currentKeys() const;

    const ConnectionListState& state_;
    std::vector<ConnectionColumn> columns_;
    std::vector<std::string> keys_;
    ConnectionListMode keysMode_ = ConnectionListMode::connections;
    std::uint64_t keysVersion_ = 0; // the state's requestsVersion() that keys_ lists
    int resetCount_ = 0;
};

} // namespace tardigon
