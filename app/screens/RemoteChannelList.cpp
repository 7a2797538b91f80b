/*
 * Holds a channel list for an item view and narrows it by a search text without copying the
 * channels. Records enter through assign or setChannels and become entries in channels_; shown_
 * then holds the indices that pass the filter, so a view row reaches its channel through shown_,
 * while a channel id reaches it through byID_. A reset goes out when the list is replaced or the
 * set of rows shown changes, and changed values in the same rows go out as dataChanged. Typed
 * numbers sit apart in drafts_, keyed by channel id, so a reload leaves them in place.
 */
#include "app/screens/RemoteChannelList.h"

#include "app/screens/SourceSheetText.h"
#include "app/viewkit/QtValues.h"

#include <algorithm>

namespace ondaro {

namespace {

using viewkit::text;

} // namespace

RemoteChannelList::RemoteChannelList(QObject* parent)
    : QAbstractListModel(parent) {}

// A valid parent asks for the children of a row; a flat list has none, hence 0.
int RemoteChannelList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant RemoteChannelList::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) {
        return {};
    }
    // Two steps: the row picks an unfiltered index from shown_, and that index picks the entry.
    // With shown_ at {2, 5}, row 1 reads channels_[5].
    const Entry& entry = channels_[static_cast<std::size_t>(shown_[static_cast<std::size_t>(index.row())])];
    const RemoteChannelRecord& record = entry.record;
    switch (role) {
    case ChannelIDRole:
        return record.id ? QVariant(static_cast<qint64>(*record.id)) : QVariant();
    case GuideNumberRole:
        return entry.guideNumber;
    case NumberTextRole: {
        // A draft wins over the stored number, so the field keeps the typed text when the view
        // reads the row again. A record without an id cannot have a draft and falls through to the
        // stored number.
        if (record.id) {
            if (const auto draft = drafts_.find(*record.id); draft != drafts_.end()) {
                return draft->second;
            }
        }
        return entry.guideNumber;
    }
    case Qt::DisplayRole:
    case NameRole:
        return entry.name;
    case GroupTitleRole:
        return entry.groupTitle.value_or(QString());
    case IsEnabledRole:
        return record.isEnabled;
    case NumberIsManualRole:
        return record.numberIsManual;
    default:
        return {};
    }
}

QHash<int, QByteArray> RemoteChannelList::roleNames() const {
    return {{ChannelIDRole, "channelID"},          {GuideNumberRole, "guideNumber"},
            {NumberTextRole, "numberText"},        {NameRole, "name"},
            {GroupTitleRole, "groupTitle"},        {IsEnabledRole, "isEnabled"},
            {NumberIsManualRole, "numberIsManual"}};
}

// The folded texts are derived here, so a record whose name, number or group changes has to pass
// through here again, or the filter would compare old text. The enable flag takes no part in the
// filter, which is why setEnabled can write it straight into the record.
RemoteChannelList::Entry RemoteChannelList::entryOf(RemoteChannelRecord record) {
    Entry entry;
    entry.name = text(record.name);
    entry.guideNumber = text(record.guideNumber);
    if (record.groupTitle) {
        entry.groupTitle = text(*record.groupTitle);
        entry.foldedGroup = sourcesheets::foldCase(*entry.groupTitle);
    }
    entry.foldedName = sourcesheets::foldCase(entry.name);
    entry.foldedNumber = sourcesheets::foldCase(entry.guideNumber);
    // Moved last, because the texts above are read from the record.
    entry.record = std::move(record);
    return entry;
}

bool RemoteChannelList::matches(const Entry& entry, const QString& foldedSearch) const {
    return entry.foldedName.contains(foldedSearch) || entry.foldedNumber.contains(foldedSearch) ||
           (entry.foldedGroup && entry.foldedGroup->contains(foldedSearch));
}

// Walks channels_ from front to back, which keeps the result ascending as rowOf needs.
std::vector<int> RemoteChannelList::filtered() const {
    std::vector<int> shown;
    shown.reserve(channels_.size());
    if (search_.isEmpty()) {
        for (std::size_t i = 0; i < channels_.size(); ++i) {
            shown.push_back(static_cast<int>(i));
        }
        return shown;
    }
    const QString folded = sourcesheets::foldCase(search_);
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        if (matches(channels_[i], folded)) {
            shown.push_back(static_cast<int>(i));
        }
    }
    return shown;
}

// A binary search, valid because shown_ is ascending. With shown_ at {1, 4, 7}, index 4 gives row
// 1, while index 5 lands on the 7, does not equal it and gives -1.
int RemoteChannelList::rowOf(int index) const {
    const auto found = std::lower_bound(shown_.begin(), shown_.end(), index);
    return found != shown_.end() && *found == index ? static_cast<int>(found - shown_.begin()) : -1;
}

void RemoteChannelList::changedAt(int index, const QList<int>& roles) {
    const int row = rowOf(index);
    // A channel hidden by the filter has no row to announce; its new value is read from channels_
    // once it is shown again.
    if (row >= 0) {
        emit dataChanged(this->index(row), this->index(row), roles);
    }
}

void RemoteChannelList::setSearch(const QString& search) {
    if (search == search_) {
        return;
    }
    // Stored before filtered() runs, since that reads search_.
    search_ = search;
    const int before = count();
    // Typing into a wide search often keeps every row it showed: the view then keeps its items.
    if (auto shown = filtered(); shown != shown_) {
        beginResetModel();
        shown_ = std::move(shown);
        endResetModel();
    }
    emit searchChanged();
    if (count() != before) {
        emit countChanged();
    }
}

void RemoteChannelList::setChannels(std::vector<RemoteChannelRecord> channels) {
    // Same means equal ids in the same order, whatever the other fields hold. It lets shown_ be
    // compared index by index and leaves byID_ correct without a rebuild.
    const bool sameChannels =
        channels.size() == channels_.size() &&
        std::equal(channels.begin(), channels.end(), channels_.begin(),
                   [](const RemoteChannelRecord& a, const Entry& b) { return a.id == b.record.id; });
    if (sameChannels) {
        // The same rows: take the changed values and tell the view which rows changed.
        std::vector<int> changed;
        for (std::size_t i = 0; i < channels.size(); ++i) {
            if (!(channels[i] == channels_[i].record)) {
                channels_[i] = entryOf(std::move(channels[i]));
                changed.push_back(static_cast<int>(i));
            }
        }
        if (changed.empty()) {
            return;
        }
        // A new name, number or group can move a channel into or out of the search, so the filter
        // runs again even though the channels are the same.
        auto shown = filtered();
        if (shown == shown_) {
            // Runs of neighbouring rows go as one change, so that "Hide All" is one signal.
            for (std::size_t at = 0; at < changed.size();) {
                // With shown_ at {2, 3, 4, 5} and changed at {2, 3, 5}, the rows are 0, 1 and 3:
                // one signal covers 0 to 1 and a second covers 3. A changed channel that is
                // filtered out has row -1, which ends a run and is itself skipped.
                const int first = rowOf(changed[at]);
                std::size_t next = at + 1;
                if (first >= 0) {
                    int last = first;
                    while (next < changed.size() && rowOf(changed[next]) == last + 1) {
                        ++last;
                        ++next;
                    }
                    emit dataChanged(index(first), index(last));
                }
                at = next;
            }
            return;
        }
        beginResetModel();
        shown_ = std::move(shown);
        endResetModel();
        emit countChanged();
        return;
    }
    beginResetModel();
    channels_.clear();
    channels_.reserve(channels.size());
    byID_.clear();
    for (auto& channel : channels) {
        if (channel.id) {
            // The size before the push is the index this channel is about to get. If an id occurs
            // twice, emplace keeps the first place.
            byID_.emplace(*channel.id, static_cast<int>(channels_.size()));
        }
        channels_.push_back(entryOf(std::move(channel)));
    }
    shown_ = filtered();
    endResetModel();
    emit countChanged();
}

void RemoteChannelList::assign(const QVariantList& channels) {
    std::vector<RemoteChannelRecord> records;
    records.reserve(static_cast<std::size_t>(channels.size()));
    for (const QVariant& value : channels) {
        const QVariantMap map = value.toMap();
        RemoteChannelRecord record;
        // Without the key the record keeps no id: it is listed, but lookups by id do not find it.
        if (map.contains(QStringLiteral("id"))) {
            record.id = map.value(QStringLiteral("id")).toLongLong();
        }
        record.guideNumber = map.value(QStringLiteral("guideNumber")).toString().toStdString();
        record.name = map.value(QStringLiteral("name")).toString().toStdString();
        const QVariant group = map.value(QStringLiteral("groupTitle"));
        if (group.isValid() && !group.isNull()) {
            record.groupTitle = group.toString().toStdString();
        }
        // A map that leaves the flag out counts as enabled.
        record.isEnabled = map.value(QStringLiteral("isEnabled"), true).toBool();
        record.numberIsManual = map.value(QStringLiteral("numberIsManual")).toBool();
        // The size before the push numbers the records 0, 1, 2 in the order given.
        record.sortOrder = static_cast<std::int64_t>(records.size());
        records.push_back(std::move(record));
    }
    setChannels(std::move(records));
}

int RemoteChannelList::indexOf(std::int64_t channelID) const {
    const auto found = byID_.find(channelID);
    return found == byID_.end() ? -1 : found->second;
}

bool RemoteChannelList::setEnabled(qint64 channelID, bool enabled) {
    const int at = indexOf(channelID);
    if (at < 0) {
        return false;
    }
    RemoteChannelRecord& record = channels_[static_cast<std::size_t>(at)].record;
    // Setting the value it already has sends no signal, yet still returns true because the channel
    // exists.
    if (record.isEnabled != enabled) {
        record.isEnabled = enabled;
        changedAt(at, {IsEnabledRole});
    }
    return true;
}

bool RemoteChannelList::isEnabled(qint64 channelID) const {
    const int at = indexOf(channelID);
    return at < 0 || channels_[static_cast<std::size_t>(at)].record.isEnabled;
}

void RemoteChannelList::setDraft(qint64 channelID, const QString& text) {
    // Refusing unknown ids keeps drafts_ from gaining entries for channels that are not listed.
    if (indexOf(channelID) < 0) {
        return;
    }
    // The field already shows what was typed: no row change to announce.
    drafts_[channelID] = text;
}

void RemoteChannelList::dropDraft(qint64 channelID) {
    if (drafts_.erase(channelID) > 0) {
        // A draft can outlive its channel when a reload removes it; indexOf then gives -1, rowOf
        // finds no such index, and no row is announced.
        changedAt(indexOf(channelID), {NumberTextRole});
        // The row's text may read the same as before the typing, which no change of data reaches.
        emit draftDropped(channelID);
    }
}

// An invalid QVariant stands for nothing to commit, both for an unknown id and for a draft that
// would change nothing.
QVariant RemoteChannelList::numberToCommit(qint64 channelID) const {
    const int at = indexOf(channelID);
    if (at < 0) {
        return {};
    }
    const auto draft = drafts_.find(channelID);
    const auto number = sourcesheets::numberToCommit(
        draft == drafts_.end() ? std::nullopt : std::optional<QString>(draft->second),
        channels_[static_cast<std::size_t>(at)].guideNumber);
    return number ? QVariant(*number) : QVariant();
}

} // namespace ondaro
