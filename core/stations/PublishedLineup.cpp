/*
 * Sorts a flat list of outside channels into entries to publish and channels dropped for their
 * number. Both public functions run the same template, which works on pointers into the caller's
 * channels: it drops numbers held by stations, groups what is left, picks one group per number and
 * only then fills the result. A record is copied or moved out once its place is settled, so the
 * channels must stay put until the end and none may be read after it was taken.
 */
#include "core/stations/PublishedLineup.h"

#include "core/stations/GuideNumber.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace ondaro::PublishedLineup {

namespace {

// The prefixes keep the kinds of key apart: a tvg id "7" gives "id:7", while a channel with no tvg
// id in row 7 gives "row:7". A channel with neither id, of source 3 and number "5.1", gives
// "row:3/5.1", which no row id can equal because of the slash.
std::string groupKey(const RemoteChannelRecord& channel) {
    if (channel.tvgId && !channel.tvgId->empty()) {
        return "id:" + *channel.tvgId;
    }
    if (channel.id) {
        return "row:" + std::to_string(*channel.id);
    }
    return "row:" + std::to_string(channel.sourceId) + "/" + channel.guideNumber;
}

// Earlier is preferred: numbered by hand, then lower source, then lower sort order, then lower
// id with a missing id last.
bool preferred(const RemoteChannelRecord& a, const RemoteChannelRecord& b) {
    if (a.numberIsManual != b.numberIsManual) {
        return a.numberIsManual;
    }
    if (a.sourceId != b.sourceId) {
        return a.sourceId < b.sourceId;
    }
    if (a.sortOrder != b.sortOrder) {
        return a.sortOrder < b.sortOrder;
    }
    constexpr auto absent = std::numeric_limits<std::int64_t>::max();
    const std::int64_t aId = a.id.value_or(absent);
    const std::int64_t bId = b.id.value_or(absent);
    if (aId != bId) {
        return aId < bId;
    }
    return a.id.has_value() && !b.id.has_value();
}

} // namespace

std::vector<RemoteChannelRecord> Entry::allChannels() const {
    std::vector<RemoteChannelRecord> all;
    all.reserve(1 + alternates.size());
    all.push_back(channel);
    all.insert(all.end(), alternates.begin(), alternates.end());
    return all;
}

namespace {

// `Record` is const when the channels are copied into the entries, else they are moved there.
template <typename Record>
Resolved resolveChannels(std::span<Record> channels, bool merging,
                         std::span<const std::string> stationGuideNumbers) {
    const auto take = [](Record& record) -> decltype(auto) {
        if constexpr (std::is_const_v<Record>) {
            return record;
        } else {
            // decltype(auto) passes the reference through, so the record is emptied only where the
            // result is built from it.
            return std::move(record);
        }
    };
    Resolved resolved;

    // The first station with each number, by the number's identity.
    std::unordered_map<std::string, const std::string*> stations;
    for (const std::string& number : stationGuideNumbers) {
        // try_emplace leaves an existing key alone. The pointer leads to the station's own
        // spelling, which becomes `heldAs`.
        stations.try_emplace(guideNumberIdentity(number), &number);
    }
    std::vector<Record*> published;
    published.reserve(channels.size());
    for (Record& channel : channels) {
        if (!stations.empty()) {
            if (const auto held = stations.find(guideNumberIdentity(channel.guideNumber));
                held != stations.end()) {
                resolved.leftOut.push_back(LeftOut{take(channel), *held->second, std::nullopt});
                continue;
            }
        }
        published.push_back(&channel);
    }

    // Without merging every channel is a group of its own.
    std::vector<std::vector<Record*>> groups;
    if (merging) {
        std::unordered_map<std::string, std::size_t> groupIndex;
        for (Record* channel : published) {
            // groups.size() is the index the new group is about to get, so groups stay in order of
            // first appearance.
            const auto [it, isNew] = groupIndex.try_emplace(groupKey(*channel), groups.size());
            if (isNew) {
                groups.emplace_back();
            }
            groups[it->second].push_back(channel);
        }
        for (auto& group : groups) {
            // From here on front() is the channel the group publishes. Full ties keep input order.
            std::stable_sort(group.begin(), group.end(),
                             [](const Record* a, const Record* b) { return preferred(*a, *b); });
        }
    } else {
        groups.reserve(published.size());
        for (Record* channel : published) {
            groups.push_back({channel});
        }
    }

    // One entry per number: the preferred of those that share it.
    std::vector<std::size_t> keptFor(groups.size());
    {
        std::unordered_map<std::string, std::size_t> byNumber;
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const auto [it, isNew] =
                byNumber.try_emplace(guideNumberIdentity(groups[i].front()->guideNumber), i);
            // Only a strictly preferred group takes over, so the earlier one wins a tie. If group
            // 0 has "5" and group 1 a hand-set "05", the shared number ends up at index 1.
            if (!isNew && preferred(*groups[i].front(), *groups[it->second].front())) {
                it->second = i;
            }
        }
        // A separate loop, because the winner of a number is known only after every group has been
        // seen.
        for (std::size_t i = 0; i < groups.size(); ++i) {
            keptFor[i] = byNumber.at(guideNumberIdentity(groups[i].front()->guideNumber));
        }
    }
    // Must run before the entries are built: `kept` is copied here, and the next loop may move
    // that record away. Only the front of a losing group is reported, not its alternates.
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (keptFor[i] != i) {
            const RemoteChannelRecord& kept = *groups[keptFor[i]].front();
            resolved.leftOut.push_back(LeftOut{take(*groups[i].front()), kept.guideNumber, kept});
        }
    }
    resolved.entries.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (keptFor[i] != i) {
            continue;
        }
        auto& group = groups[i];
        Entry entry{take(*group.front()), {}};
        entry.alternates.reserve(group.size() - 1);
        for (auto it = group.begin() + 1; it != group.end(); ++it) {
            entry.alternates.push_back(take(**it));
        }
        resolved.entries.push_back(std::move(entry));
    }
    return resolved;
}

} // namespace

std::vector<Entry> resolve(std::span<const RemoteChannelRecord> channels, bool merging,
                           std::span<const std::string> stationGuideNumbers) {
    return resolveChannels(channels, merging, stationGuideNumbers).entries;
}

Resolved resolveOwned(std::vector<RemoteChannelRecord>&& channels, bool merging,
                      std::span<const std::string> stationGuideNumbers) {
    // The non-const element type selects the moving branch of `take`; resolve passes const records
    // and so copies.
    auto resolved = resolveChannels(std::span<RemoteChannelRecord>(channels), merging, stationGuideNumbers);
    // What remains are partly moved-from records, so the caller gets an empty vector back.
    channels.clear();
    return resolved;
}

} // namespace ondaro::PublishedLineup
