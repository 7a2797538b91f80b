#pragma once

#include "core/tuner/TunerSlotManager.h"

#include <QAbstractListModel>
#include <vector>

namespace ondaro {

// The tuners in use, one row per slot in claim order. Updates keep the rows of slots that stay,
// so that views keep their delegates: gone slots are removed, new ones inserted, changed ones
// reported as changed.
class SlotListModel final : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        slotIDRole = Qt::UserRole + 1,
        guideNumberRole,
        stationNameRole,
        clientAddressRole,
        startedAtRole,
        detailRole,
        mbpsRole,
    };

    explicit SlotListModel(QObject* parent = nullptr);

    int count() const { return static_cast<int>(slots_.size()); }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void update(const std::vector<TunerSlotManager::Slot>& tuned);

signals:
    void countChanged();

private:
    std::vector<TunerSlotManager::Slot> slots_;
};

} // namespace ondaro
