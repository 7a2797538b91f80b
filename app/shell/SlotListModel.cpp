/*
 * Turns a fresh snapshot of tuner slots into the smallest set of row changes Qt views can follow.
 * update() is the way in: it compares the new list with slots_ by id, drops rows that are gone,
 * then either patches and inserts row by row or resets the model if the order changed. Views read
 * the result through rowCount(), data() and roleNames(), so slots_ may change only between the
 * matching begin and end calls.
 */
#include "app/shell/SlotListModel.h"

#include "app/viewkit/QtValues.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>

namespace ondaro {

namespace {

// Compares ids alone, so a slot whose other fields changed still counts as present and is later
// patched, not removed and inserted again.
bool holds(const std::vector<TunerSlotManager::Slot>& list, const TunerSlotManager::UUID& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& slot) { return slot.id == id; });
}

using viewkit::text;

} // namespace

SlotListModel::SlotListModel(QObject* parent)
    : QAbstractListModel(parent) {}

int SlotListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : count();
}

QVariant SlotListModel::data(const QModelIndex& index, int role) const {
    // Rejects an index from another model, one out of range or one with a parent, so the row can
    // be cast and used on slots_ unchecked.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const auto& slot = slots_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case slotIDRole:
        return text(slot.id.uuidString());
    case guideNumberRole:
        return text(slot.guideNumber);
    case stationNameRole:
        return text(slot.stationName);
    case clientAddressRole:
        return text(slot.clientAddress);
    // Seconds become whole milliseconds by rounding, so 12.3456 s gives 12346 and not 12345.
    case startedAtRole:
        return QDateTime::fromMSecsSinceEpoch(
            static_cast<qint64>(std::llround(unixSeconds(slot.startedAt) * 1000.0)), Qt::UTC);
    case detailRole:
        return text(slot.detail);
    case mbpsRole:
        // An invalid variant reaches QML as undefined: no rate measured yet.
        return slot.mbps ? QVariant(*slot.mbps) : QVariant();
    default:
        return {};
    }
}

QHash<int, QByteArray> SlotListModel::roleNames() const {
    return {{slotIDRole, "slotID"},
            {guideNumberRole, "guideNumber"},
            {stationNameRole, "stationName"},
            {clientAddressRole, "clientAddress"},
            {startedAtRole, "startedAt"},
            {detailRole, "detail"},
            {mbpsRole, "mbps"}};
}

void SlotListModel::update(const std::vector<TunerSlotManager::Slot>& tuned) {
    const int before = count();
    // Runs from the last row up, because erasing a row shifts those after it and would make a
    // forward loop skip one.
    for (int row = count() - 1; row >= 0; --row) {
        if (!holds(tuned, slots_[static_cast<std::size_t>(row)].id)) {
            beginRemoveRows({}, row, row);
            slots_.erase(slots_.begin() + row);
            endRemoveRows();
        }
    }
    // The tuned that stay keep their order among themselves (claim order); anything else is a
    // new list altogether.
    std::vector<TunerSlotManager::UUID> staying;
    // After the removals slots_ holds only ids that are in tuned, so if staying lists the same ids
    // in the same order, insertions alone can complete the list.
    for (const auto& slot : tuned) {
        if (holds(slots_, slot.id)) {
            staying.push_back(slot.id);
        }
    }
    const bool sameOrder = std::equal(staying.begin(), staying.end(), slots_.begin(), slots_.end(),
                                      [](const auto& id, const auto& slot) { return id == slot.id; });
    if (!sameOrder) {
        beginResetModel();
        slots_ = tuned;
        endResetModel();
    } else {
        // Before step i, the first i rows already match tuned. With rows A, C and tuned A, B, C: A
        // matches, B differs from C and is inserted at row 1, then C matches at row 2.
        for (std::size_t i = 0; i < tuned.size(); ++i) {
            const int row = static_cast<int>(i);
            if (i < slots_.size() && slots_[i].id == tuned[i].id) {
                // Unchanged slots emit nothing, which spares their delegates a refresh.
                if (!(slots_[i] == tuned[i])) {
                    slots_[i] = tuned[i];
                    emit dataChanged(index(row), index(row));
                }
                continue;
            }
            beginInsertRows({}, row, row);
            slots_.insert(slots_.begin() + row, tuned[i]);
            endInsertRows();
        }
    }
    // Compares with the count before the removals, so one slot leaving while another arrives sends
    // no countChanged.
    if (count() != before) {
        emit countChanged();
    }
}

} // namespace ondaro
