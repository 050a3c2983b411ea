#include "ui/connections/ConnectionListModel.h"

#include "ui/common/SafeText.h"
#include "ui/common/Theme.h"
#include "ui/connections/ConnectionViewHelpers.h"

#include <QFont>

#include <utility>

namespace tardigon {

ConnectionListModel::ConnectionListModel(const ConnectionListState& state, QObject* parent)
    : QAbstractTableModel(parent), state_(state) {
    columns_ = columnsFor(state_.mode());
    keys_ = currentKeys();
    keysMode_ = state_.mode();
    keysVersion_ = state_.requestsVersion();
}

void ConnectionListModel::rebuildColumns() {
    beginResetModel();
    columns_ = columnsFor(state_.mode());
    keys_ = currentKeys();
    keysMode_ = state_.mode();
    keysVersion_ = state_.requestsVersion();
    ++resetCount_;
    endResetModel();
}

std::vector<std::string> ConnectionListModel::currentKeys() const {
    std::vector<std::string> keys;
    int count = state_.rowCount();
    keys.reserve(static_cast<std::size_t>(count));
    for (int row = 0; row < count; ++row)
        keys.push_back(state_.rowKey(row).value_or(std::string()));
    return keys;
}

void ConnectionListModel::reload() {
    // The request log's list, changed at a few rows: the state knows which by object identity,
    // so no key of the tens of thousands of kept rows is made or compared.
    const auto& known = state_.requestEdits();
    const std::uint64_t version = std::exchange(keysVersion_, state_.requestsVersion());
    if (known && known->fromVersion == version &&
        state_.requestsVersion() == known->fromVersion + 1 &&
        keysMode_ == ConnectionListMode::requests &&
        state_.mode() == ConnectionListMode::requests) {
        std::size_t size = keys_.size();
        for (const RowRange& r : known->edits.removals)
            size -= static_cast<std::size_t>(r.count);
        for (const RowRange& r : known->edits.insertions)
            size += static_cast<std::size_t>(r.count);
        if (size == static_cast<std::size_t>(state_.rowCount())) {
            for (const RowRange& r : known->edits.removals) {
                beginRemoveRows({}, r.first, r.first + r.count - 1);
                keys_.erase(keys_.begin() + r.first, keys_.begin() + r.first + r.count);
                endRemoveRows();
            }
            for (const RowRange& r : known->edits.insertions) {
                beginInsertRows({}, r.first, r.first + r.count - 1);
                std::vector<std::string> inserted;
                for (int row = r.first; row < r.first + r.count; ++row)
                    inserted.push_back(state_.rowKey(row).value_or(std::string()));
                keys_.insert(keys_.begin() + r.first, inserted.begin(), inserted.end());
                endInsertRows();
            }
            return;
        }
    }
    auto keys = currentKeys();
    if (keysMode_ == state_.mode() && keys == keys_) {
        if (!keys.empty())
            emit dataChanged(index(0, 0),
                             index(static_cast<int>(keys.size()) - 1, columnCount() - 1));
        return;
    }
    // New rows among kept ones (a connection on top) move the rows the view knows instead of
    // resetting, which would make it forget the selection and measure every row again. A list
    // filled or replaced whole is cheaper to reset than to insert row by row.
    if (keysMode_ == state_.mode() && !keys_.empty() && !keys.empty()) {
        if (const auto edits = rowEdits(keys_, keys)) {
            for (const RowRange& r : edits->removals) {
                beginRemoveRows({}, r.first, r.first + r.count - 1);
                keys_.erase(keys_.begin() + r.first, keys_.begin() + r.first + r.count);
                endRemoveRows();
            }
            for (const RowRange& r : edits->insertions) {
                beginInsertRows({}, r.first, r.first + r.count - 1);
                keys_.insert(keys_.begin() + r.first, keys.begin() + r.first,
                             keys.begin() + r.first + r.count);
                endInsertRows();
            }
            if (!keys_.empty())
                emit dataChanged(index(0, 0),
                                 index(static_cast<int>(keys_.size()) - 1, columnCount() - 1));
            return;
        }
    }
    beginResetModel();
    keys_ = std::move(keys);
    keysMode_ = state_.mode();
    ++resetCount_;
    endResetModel();
}

int ConnectionListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(keys_.size());
}

int ConnectionListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant ConnectionListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= state_.rowCount() ||
        static_cast<std::size_t>(index.column()) >= columns_.size())
        return {};
    ConnectionColumn column = columns_[static_cast<std::size_t>(index.column())];
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(
            (columnIsNumeric(column) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    if (role == Qt::FontRole)
        return activityCellFont();
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::ForegroundRole &&
        role != Qt::AccessibleTextRole)
        return {};

    CellText cell;
    if (const auto* connection = state_.connectionAt(index.row()))
        cell = connectionCell(column, *connection);
    else if (const auto* host = state_.hostAt(index.row()))
        cell = hostCell(column, *host);
    else if (const auto* request = state_.requestAt(index.row()))
        cell = requestCell(column, *request);
    else
        return {};

    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return QString::fromStdString(cell.text);
    case Qt::ToolTipRole:
        if (!cell.toolTip)
            return {};
        return safeToolTip(QString::fromStdString(*cell.toolTip));
    case Qt::ForegroundRole:
        return Theme::shared().color(cell.color);
    default:
        return {};
    }
}

QVariant ConnectionListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 ||
        static_cast<std::size_t>(section) >= columns_.size())
        return {};
    ConnectionColumn column = columns_[static_cast<std::size_t>(section)];
    if (role == Qt::DisplayRole)
        return QString::fromUtf8(columnTitle(column).data(),
                                 static_cast<qsizetype>(columnTitle(column).size()));
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(
            (columnIsNumeric(column) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    return {};
}

} // namespace tardigon
