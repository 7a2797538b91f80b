#include "core/stations/PublishedLineup.h"

#include "core/stations/GuideNumber.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace ondaro::PublishedLineup {

namespace {

// The numbers the stations hold. Texts without a readable major number all share one key, so
// they only match by text.
class StationNumbers {
public:
    explicit StationNumbers(std::span<const std::string> numbers) {
        for (const std::string& number : numbers) {
            texts_.insert(number);
            if (const GuideNumberKey key = parseGuideNumber(number); hasReadableMajor(key)) {
                keys_.insert(key);
            }
        }
    }

    bool holds(const std::string& number) const {
        if (texts_.empty()) {
            return false;
        }
        if (texts_.contains(number)) {
            return true;
        }
        const GuideNumberKey key = parseGuideNumber(number);
        return hasReadableMajor(key) && keys_.contains(key);
    }

private:
    std::unordered_set<std::string> texts_;
    std::set<GuideNumberKey> keys_;
};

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
std::vector<Entry> resolveChannels(std::span<Record> channels, bool merging,
                                   std::span<const std::string> stationGuideNumbers) {
    const auto take = [](Record& record) -> decltype(auto) {
        if constexpr (std::is_const_v<Record>) {
            return record;
        } else {
            return std::move(record);
        }
    };
    const StationNumbers stations(stationGuideNumbers);
    std::vector<Record*> published;
    published.reserve(channels.size());
    for (Record& channel : channels) {
        if (!stations.holds(channel.guideNumber)) {
            published.push_back(&channel);
        }
    }

    std::vector<Entry> entries;
    if (!merging) {
        entries.reserve(published.size());
        for (Record* channel : published) {
            entries.push_back(Entry{take(*channel), {}});
        }
        return entries;
    }

    std::vector<std::vector<Record*>> groups;
    std::unordered_map<std::string, std::size_t> groupIndex;
    for (Record* channel : published) {
        const auto [it, isNew] = groupIndex.try_emplace(groupKey(*channel), groups.size());
        if (isNew) {
            groups.emplace_back();
        }
        groups[it->second].push_back(channel);
    }

    entries.reserve(groups.size());
    for (auto& group : groups) {
        std::stable_sort(group.begin(), group.end(),
                         [](const Record* a, const Record* b) { return preferred(*a, *b); });
        Entry entry{take(*group.front()), {}};
        entry.alternates.reserve(group.size() - 1);
        for (auto it = group.begin() + 1; it != group.end(); ++it) {
            entry.alternates.push_back(take(**it));
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace

std::vector<Entry> resolve(std::span<const RemoteChannelRecord> channels, bool merging,
                           std::span<const std::string> stationGuideNumbers) {
    return resolveChannels(channels, merging, stationGuideNumbers);
}

std::vector<Entry> resolveOwned(std::vector<RemoteChannelRecord>&& channels, bool merging,
                                std::span<const std::string> stationGuideNumbers) {
    auto entries = resolveChannels(std::span<RemoteChannelRecord>(channels), merging, stationGuideNumbers);
    channels.clear();
    return entries;
}

} // namespace ondaro::PublishedLineup
