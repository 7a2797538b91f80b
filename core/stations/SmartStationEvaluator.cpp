/*
 * Selects and orders library items for smart stations. The callable given to the library store
 * decodes a station's rules and passes them on; the items are then read once, filtered and sorted
 * in memory after the read access has ended. A station without usable rules yields no value, while
 * rules that match nothing yield an empty list.
 */
#include "core/stations/SmartStationEvaluator.h"

#include "core/database/Record.h"
#include "core/stations/TextMatch.h"

#include <fmt/format.h>

#include <algorithm>

namespace ondaro {

namespace SmartStationEvaluator {

namespace {

// Both sides are lower-cased and composed, so an accented letter matches whether stored as one
// character or as letter plus mark. Whole titles are compared: "Lost" does not match "Lost Girl".
bool isOneOfSeries(const std::string& showTitle, const std::vector<std::string>& series) {
    const std::string wanted = unicode::composed(unicode::lowercased(showTitle));
    return std::any_of(series.begin(), series.end(), [&](const std::string& entry) {
        return unicode::composed(unicode::lowercased(entry)) == wanted;
    });
}

} // namespace

bool matches(const MediaItemRecord& item, const SmartRules& rules) {
    switch (rules.kind) {
    case SmartRules::Kind::any:
        break;
    case SmartRules::Kind::tv:
        if (!item.isEpisode()) {
            return false;
        }
        break;
    case SmartRules::Kind::movies:
        if (item.isEpisode()) {
            return false;
        }
        break;
    }
    // An item without a show title fails any series rule.
    if (!rules.series.empty() && (!item.showTitle || !isOneOfSeries(*item.showTitle, rules.series))) {
        return false;
    }
    // The split list decides, not the raw text: " , " holds no keyword and so restricts nothing.
    const auto keywords = SmartRules::keywordList(rules.keywords);
    if (!keywords.empty()) {
        // The blanks keep the last word of one field from joining the first of the next.
        const std::string haystack = item.title + " " + item.showTitle.value_or("") + " " + item.relativePath;
        if (!TextMatch::containsAnyWord(haystack, keywords)) {
            return false;
        }
    }
    // Once either bound is set, an item without a year is rejected.
    if (rules.yearFrom && (!item.year || *item.year < *rules.yearFrom)) {
        return false;
    }
    if (rules.yearTo && (!item.year || *item.year > *rules.yearTo)) {
        return false;
    }
    return true;
}

std::string sortKey(const MediaItemRecord& item, SmartRules::SortBy sortBy) {
    switch (sortBy) {
    case SmartRules::SortBy::series:
        // Zero-padding makes text order follow the numbers: "lost|0001|0002|" sorts before
        // "lost|0001|0010|". Missing numbers count as 0 and come first; an item without a show is
        // placed by its own title.
        return fmt::format("{}|{:04}|{:04}|{}", unicode::lowercased(item.showTitle.value_or(item.title)),
                           item.seasonNumber.value_or(0), item.episodeNumber.value_or(0), item.relativePath);
    case SmartRules::SortBy::year:
        // 9999 puts items without a year after the dated ones.
        return fmt::format("{:04}|{}|{}", item.year.value_or(9999), unicode::lowercased(item.title),
                           item.relativePath);
    case SmartRules::SortBy::title:
        return unicode::lowercased(item.title) + "|" + item.relativePath;
    }
    return {};
}

std::vector<std::int64_t> matchingItemIDs(const SmartRules& rules, DatabasePool& dbQueue) {
    auto items = dbQueue.read(
        [](Connection& db) { return fetchRecords<MediaItemRecord>(db, "WHERE probeStatus = 'ok'"); });

    struct Keyed {
        std::string key; // composed, so that bytes of UTF-8 compare as Unicode scalars
        std::int64_t id;
    };
    std::vector<Keyed> kept;
    for (const auto& item : items) {
        if (item.id && matches(item, rules)) {
            // The key is built once per item here, not at each comparison of the sort.
            kept.push_back({unicode::composed(sortKey(item, rules.sortBy)), *item.id});
        }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });

    std::vector<std::int64_t> ids;
    ids.reserve(kept.size());
    for (const auto& k : kept) {
        ids.push_back(k.id);
    }
    return ids;
}

} // namespace SmartStationEvaluator

LibraryStore::SmartSelection smartStationSelection() {
    return
        [](const StationRecord& station, DatabasePool& dbQueue) -> std::optional<std::vector<std::int64_t>> {
            const auto stationRules = rules(station);
            if (!stationRules) {
                return std::nullopt;
            }
            return SmartStationEvaluator::matchingItemIDs(*stationRules, dbQueue);
        };
}

} // namespace ondaro
