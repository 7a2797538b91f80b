/*
 * Derives what the station list, the playlist and the item picker show from plain records: labels,
 * statuses, filters, sort orders and selections. The functions share no state; the title sorts
 * also depend on the default locale. Whether a station is treated as smart goes through isSmart,
 * on which the mode labels and the move rule build. Playlist filtering pairs foldedSearchText with
 * searchWords and hands both to passes. The picker sends the whole library through searchPass,
 * which answers with indexes into the item list.
 */
#include "app/screens/StationText.h"

#include "app/viewkit/TextFormats.h"
#include "core/stations/SmartRules.h"
#include "core/stations/TextMatch.h"

#include <QCollator>
#include <QLocale>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace ondaro::stations {

namespace {

constexpr std::string_view emDash = "\u2014";
constexpr std::string_view dot = " \u00B7 ";

// Gives at most 63 characters. snprintf returns the length it wanted to write, not what it wrote,
// so the length is capped to keep from reading past the buffer. The values must match the
// pattern's conversions, hence the casts to long long where record fields are passed.
std::string format(const char* pattern, auto... values) {
    char buffer[64];
    const int written = std::snprintf(buffer, sizeof buffer, pattern, values...);
    return written < 0 ? std::string()
                       : std::string(buffer, std::min<std::size_t>(written, sizeof buffer - 1));
}

// Two digits are a minimum, not a limit: season 1, episode 123 gives "S01E123". A missing number
// is written as 00.
std::string seasonEpisode(const MediaItemRecord& item) {
    return format("S%02lldE%02lld", static_cast<long long>(item.seasonNumber.value_or(0)),
                  static_cast<long long>(item.episodeNumber.value_or(0)));
}

// Changes only the bytes a to z, so the bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    });
    return text;
}

} // namespace

std::string listSubtitle(int stations, int enabled, int tunedIn) {
    return viewkit::countText(stations, "STATION", "STATIONS") + std::string(dot) + std::to_string(enabled) +
           " ENABLED" + std::string(dot) + std::to_string(tunedIn) + " TUNED IN";
}

std::string deleteTitle(const std::optional<std::string>& stationName) {
    return "Delete " + stationName.value_or("station") + "?";
}

bool hasReadableRules(const StationRecord& station) {
    return station.rulesJSON && decodeSmartRules(*station.rulesJSON).has_value();
}

// The flag alone is not enough: a station flagged smart whose rules cannot be read is treated as a
// plain one and labelled by its orderingMode.
bool isSmart(const StationRecord& station) {
    return station.isSmart && hasReadableRules(station);
}

bool offersMoves(const StationRecord& station) {
    // An "ordered" station plays by season and episode, whatever the stored order.
    return !isSmart(station) && station.orderingMode != "ordered";
}

// The first state that applies hides the rest: a disabled station reads "DISABLED" even with 2
// clients tuned in, and the client count appears only once the station is enabled, playable and
// serving.
std::string statusText(bool enabled, int tunedIn, bool serving, bool playable) {
    if (!enabled) {
        return "DISABLED";
    }
    if (!playable) {
        return "NOTHING TO PLAY";
    }
    if (!serving) {
        return "OFF THE AIR";
    }
    if (tunedIn > 0) {
        return "BROADCASTING" + std::string(dot) + std::to_string(tunedIn) + " TUNED IN";
    }
    return "BROADCASTING" + std::string(dot) + "NO CLIENTS TUNED";
}

std::string modeLabel(const StationRecord& station) {
    if (isSmart(station)) {
        return "SMART";
    }
    return station.orderingMode == "shuffle" ? "SHUFFLE" : "IN ORDER";
}

std::string footerModeText(const StationRecord& station) {
    if (isSmart(station)) {
        return "PLAYLIST FOLLOWS THE SMART RULES";
    }
    return station.orderingMode == "shuffle" ? "MOVE ACTIONS REORDER THE CYCLE"
                                             : "ORDER FOLLOWS SEASON / EPISODE";
}

std::string summaryLine(std::size_t entries, const StationRecord& station, std::string_view cycle) {
    return viewkit::countText(static_cast<std::int64_t>(entries), "ITEM", "ITEMS") + std::string(dot) +
           modeLabel(station) + std::string(dot) + "CYCLE " + std::string(cycle);
}

// Cuts to whole minutes instead of rounding: 93,784 seconds leave 7,384 after one day, which is 2
// hours and 184 seconds, so "1d 2h 3m"; 59 seconds give "0m". The upper bound keeps the cast to a
// 64-bit integer defined.
std::string cycleLengthText(std::optional<double> cycleSeconds) {
    if (!cycleSeconds || !std::isfinite(*cycleSeconds) || *cycleSeconds < 0 || *cycleSeconds > 9.0e15) {
        return std::string(emDash);
    }
    const auto s = static_cast<std::int64_t>(*cycleSeconds);
    const auto d = s / 86400;
    const auto h = (s % 86400) / 3600;
    const auto m = (s % 3600) / 60;
    if (s >= 86400) {
        return std::to_string(d) + "d " + std::to_string(h) + "h " + std::to_string(m) + "m";
    }
    if (s < 3600) {
        return std::to_string(m) + "m";
    }
    return std::to_string(h) + "h " + std::to_string(m) + "m";
}

std::string durationText(double seconds) {
    // Beyond this the whole seconds no longer fit the integer the text is made from.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15) {
        return std::string(emDash);
    }
    // Rounding comes before the choice of form, so 3,599.6 becomes 3,600 and reads "1:00:00", not
    // "59:60".
    const auto s = static_cast<long long>(std::round(seconds));
    // Tested after rounding: -0.4 has become 0 and gives "0:00", while -0.5 rounds away from zero
    // to -1 and gives the dash.
    if (s < 0) {
        return std::string(emDash);
    }
    if (s < 3600) {
        return format("%lld:%02lld", s / 60, s % 60);
    }
    return format("%lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
}

// The skippedOnly filter in passes shows exactly the items this refuses, among them a probed item
// whose duration is 0.
bool isPlayable(const MediaItemRecord& item) {
    return item.probeStatus == "ok" && item.duration && std::isfinite(*item.duration) && *item.duration > 0;
}

// An episode leaves out its show, which pickerRowTitle puts in front: season 2, episode 5 called
// Storm gives "S02E05 · Storm". The year is added only to an item that is not an episode.
std::string entryTitle(const MediaItemRecord& item) {
    if (item.isEpisode()) {
        return seasonEpisode(item) + std::string(dot) + item.title;
    }
    if (item.year) {
        return item.title + " (" + std::to_string(*item.year) + ")";
    }
    return item.title;
}

std::string entryDetail(const MediaItemRecord& item, bool skipped) {
    if (skipped) {
        // The order of the tests picks the wording: a failed probe wins over a missing duration,
        // and that over any other status than "ok". What remains for the last line is an item
        // probed "ok" whose duration is present, such as 0.
        if (item.probeStatus == "failed") {
            return "PROBE FAILED";
        }
        if (!item.duration) {
            return "NO DURATION " + std::string(emDash) + " PROBE PENDING";
        }
        if (item.probeStatus != "ok") {
            return "PROBE PENDING";
        }
        return "NO DURATION";
    }
    // Unknown parts are left out: codec h264 and height 1080 give "H264 · 1080P", the height alone
    // gives "1080P".
    std::vector<std::string> parts;
    if (item.videoCodec && !item.videoCodec->empty()) {
        parts.push_back(upper(*item.videoCodec));
    }
    if (item.height && *item.height > 0) {
        parts.push_back(std::to_string(*item.height) + "P");
    }
    if (parts.empty()) {
        return "UNPROBED";
    }
    std::string joined = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        joined += std::string(dot) + parts[i];
    }
    return joined;
}

// The set removes duplicates and sorts ascending in one go; entries without a season add nothing.
std::vector<std::int64_t> seasonNumbers(const std::vector<StationPlaylistEntry>& entries) {
    std::set<std::int64_t> seasons;
    for (const auto& entry : entries) {
        if (entry.mediaItem.seasonNumber) {
            seasons.insert(*entry.mediaItem.seasonNumber);
        }
    }
    return {seasons.begin(), seasons.end()};
}

std::vector<std::string> searchWords(std::string_view search) {
    return TextMatch::queryWords(unicode::lowercased(search));
}

// The blank between the two titles keeps the last word of one and the first word of the other from
// merging, which matters because the search looks for whole words.
std::string foldedSearchText(const MediaItemRecord& item) {
    return unicode::composed(unicode::lowercased(item.title + " " + item.showTitle.value_or("")));
}

// Expects foldedText from foldedSearchText for this same item and words from searchWords, so that
// both sides are folded alike. The words can be computed once for a whole list, where the overload
// below splits the search again for each entry. An empty word list lets every text through.
bool passes(const StationPlaylistEntry& entry, const PlaylistFilter& filter, std::string_view foldedText,
            const std::vector<std::string>& words) {
    const auto& item = entry.mediaItem;
    if (filter.skippedOnly && isPlayable(item)) {
        return false;
    }
    // Compares two optionals, so an item without a season fails as soon as a season is chosen.
    if (filter.season && item.seasonNumber != filter.season) {
        return false;
    }
    // The words as TextMatch::matches finds them, over text folded once per entry.
    return std::all_of(words.begin(), words.end(), [&](const std::string& word) {
        return TextMatch::containsWholeWord(foldedText, word);
    });
}

bool passes(const StationPlaylistEntry& entry, const PlaylistFilter& filter) {
    return passes(entry, filter, foldedSearchText(entry.mediaItem), searchWords(filter.search));
}

std::string removalTitle(std::size_t count, std::string_view stationName) {
    return "Remove " + std::to_string(count) + (count == 1 ? " item" : " items") + " from " +
           std::string(stationName) + "?";
}

std::string seriesRowTitle(const MediaItemRecord& item) {
    return seasonEpisode(item) + std::string(dot) + item.title;
}

std::string pickerRowTitle(const MediaItemRecord& item) {
    // showTitle is dereferenced without a test of its own, so isEpisode must keep implying that it
    // is set; searchPass relies on the same.
    if (item.isEpisode()) {
        return *item.showTitle + " " + seriesRowTitle(item);
    }
    return entryTitle(item);
}

// Comparing these keys orders by show, season, episode and then path. The zero padding makes
// numbers compare correctly as text: "0002" sorts before "0010", where a bare "2" would follow
// "10". An item without a show title is filed under its own title.
std::string episodeOrderKey(const MediaItemRecord& item) {
    // UTF-8 orders byte by byte as its code points do, so composed keys compare as plain strings.
    return unicode::composed(unicode::lowercased(item.showTitle ? *item.showTitle : item.title)) +
           format("|%04lld|%04lld|", static_cast<long long>(item.seasonNumber.value_or(0)),
                  static_cast<long long>(item.episodeNumber.value_or(0))) +
           unicode::composed(item.relativePath);
}

// Needs the full number of matches, such as PickerPass::matches. The size of the flat list is
// capped at flatLimit and would never bring up the footer.
std::string flatFooter(std::size_t matches) {
    if (matches <= flatLimit) {
        return {};
    }
    return "Showing first " + std::to_string(flatLimit) + " " + std::string(emDash) +
           " refine the search to narrow down";
}

// Series is the default, also when both lists are empty.
std::string_view openingTab(std::size_t seriesGroups, std::size_t movies) {
    return seriesGroups == 0 && movies > 0 ? "movies" : "series";
}

// The broader cause is reported first: an empty library even during a search, and a fruitless
// search even when the tab has nothing of its kind.
std::string emptyListText(std::string_view tab, std::size_t rows, std::size_t library, bool searching) {
    if (rows > 0) {
        return {};
    }
    if (library == 0) {
        return "NO MEDIA YET " + std::string(emDash) + " ADD A FOLDER ON THE SOURCES SCREEN";
    }
    if (searching) {
        return "NOTHING MATCHES THE SEARCH";
    }
    if (tab == "series") {
        return "NO SERIES IN THE LIBRARY " + std::string(emDash) + " ITS ITEMS ARE UNDER MOVIES";
    }
    return tab == "movies" ? "NO FILMS IN THE LIBRARY " + std::string(emDash) + " ITS ITEMS ARE UNDER SERIES"
                           : std::string();
}

std::string episodeCountText(std::size_t count) {
    return viewkit::countText(static_cast<std::int64_t>(count), "episode", "episodes");
}

namespace {

QCollator titleCollator() {
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

// Sorts by the text each index gives, ignoring case in the user's locale, stably.
template <typename Text>
void sortByText(std::vector<std::size_t>& order, Text text) {
    const QCollator collator = titleCollator();
    // Each key is converted once, since a sort compares far more often than it has elements.
    // Sorting positions keeps keys and indexes paired: order {4, 7, 2} with the texts b, A, c
    // gives positions {1, 0, 2} and so order {7, 4, 2}.
    std::vector<QString> keys(order.size());
    std::vector<std::size_t> positions(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        keys[i] = QString::fromStdString(text(order[i]));
        positions[i] = i;
    }
    std::stable_sort(positions.begin(), positions.end(),
                     [&](std::size_t a, std::size_t b) { return collator.compare(keys[a], keys[b]) < 0; });
    std::vector<std::size_t> sorted;
    sorted.reserve(order.size());
    for (const std::size_t p : positions) {
        sorted.push_back(order[p]);
    }
    order = std::move(sorted);
}

} // namespace

void sortByTitle(std::vector<std::size_t>& order, const std::vector<MediaItemRecord>& items) {
    sortByText(order, [&](std::size_t i) { return items[i].title; });
}

// Gives the matches twice, split into series and movies and as one flat list. The indexes hold
// only as long as items is unchanged.
PickerPass searchPass(const std::vector<MediaItemRecord>& items, std::string_view query) {
    PickerPass pass;
    std::vector<std::size_t> matching;
    const bool everything = TextMatch::queryWords(query).empty();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        // The path is searched here as well, unlike in the playlist filter, which knows only the
        // title and the show title.
        if (everything ||
            TextMatch::matches(item.title + " " + item.showTitle.value_or("") + " " + item.relativePath,
                               query)) {
            matching.push_back(i);
        }
    }
    // Counted before the flat list is cut, so that the number of hidden matches is not lost.
    pass.matches = matching.size();

    // Episodes grouped by the exact show title, in first-seen order before sorting.
    std::map<std::string, std::size_t> groupOf;
    for (const std::size_t i : matching) {
        const auto& item = items[i];
        if (!item.isEpisode()) {
            pass.movies.push_back(i);
            continue;
        }
        // The map keeps positions, not pointers, because push_back may move the groups in memory.
        // The size taken before the push is the index the new group will get.
        auto [found, added] = groupOf.try_emplace(*item.showTitle, pass.series.size());
        if (added) {
            pass.series.push_back({*item.showTitle, {}});
        }
        pass.series[found->second].items.push_back(i);
    }
    for (auto& group : pass.series) {
        // Numbers are compared as numbers, so episode 2 comes before 10, and a missing season or
        // episode counts as 0. Equal pairs keep their order in items.
        std::stable_sort(group.items.begin(), group.items.end(), [&](std::size_t a, std::size_t b) {
            const auto key = [&](std::size_t i) {
                return std::pair(items[i].seasonNumber.value_or(0), items[i].episodeNumber.value_or(0));
            };
            return key(a) < key(b);
        });
    }
    std::vector<std::size_t> groupOrder(pass.series.size());
    for (std::size_t g = 0; g < groupOrder.size(); ++g) {
        groupOrder[g] = g;
    }
    // Only indexes are sorted at this point, because the sort reads the show titles from
    // pass.series; the groups are moved out afterwards.
    sortByText(groupOrder, [&](std::size_t g) { return pass.series[g].show; });
    std::vector<SeriesGroup> groups;
    groups.reserve(groupOrder.size());
    for (const std::size_t g : groupOrder) {
        groups.push_back(std::move(pass.series[g]));
    }
    pass.series = std::move(groups);

    sortByTitle(pass.movies, items);
    // matching can be given away only now that the loop over it is done. The sort must come before
    // the cut, so that the first flatLimit titles in sort order remain and not the first ones
    // found.
    pass.flat = std::move(matching);
    sortByTitle(pass.flat, items);
    if (pass.flat.size() > flatLimit) {
        pass.flat.resize(flatLimit);
    }
    return pass;
}

// The result follows episodeOrderKey, not the order of selecting. A selected id that no item
// carries is dropped, and so is an item without an id.
std::vector<std::int64_t> selectedIDsInLibraryOrder(const std::vector<MediaItemRecord>& items,
                                                    const std::set<std::int64_t>& selection) {
    std::vector<std::pair<std::string, std::int64_t>> keyed;
    for (const auto& item : items) {
        if (item.id && selection.contains(*item.id)) {
            keyed.emplace_back(episodeOrderKey(item), *item.id);
        }
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::int64_t> ids;
    std::set<std::int64_t> seen;
    for (const auto& [key, id] : keyed) {
        // insert tells whether the id is new, so an id carried by two items stays once, at its
        // earlier place.
        if (seen.insert(id).second) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::set<std::int64_t> clicked(const std::set<std::int64_t>& selection, std::int64_t id, ClickKind kind,
                               std::optional<std::int64_t> anchor, const std::vector<std::int64_t>& shown) {
    switch (kind) {
    case ClickKind::plain:
        // A plain click on the only selected row clears the selection; with other rows selected
        // too, it narrows the selection to this one.
        if (selection.size() == 1 && selection.contains(id)) {
            return {};
        }
        return {id};
    case ClickKind::only:
        return {id};
    case ClickKind::toggle: {
        auto changed = selection;
        // erase returns how many ids it removed, so 0 means the row was not selected and has to be
        // added.
        if (!changed.erase(id)) {
            changed.insert(id);
        }
        return changed;
    }
    case ClickKind::range: {
        const auto at = [&](std::int64_t wanted) { return std::find(shown.begin(), shown.end(), wanted); };
        const auto to = at(id);
        const auto from = anchor ? at(*anchor) : shown.end();
        // Without an anchor, or when either row is not among those shown, there is no range to
        // span and only the clicked row is selected.
        if (to == shown.end() || from == shown.end()) {
            return {id};
        }
        // The anchor may lie on either side: with shown {5, 8, 3, 9}, anchor 3 and id 8, the
        // positions 2 and 1 are swapped and the result is {3, 8}. Both ends are included, and last
        // + 1 stays within bounds because neither is the end. The range replaces the earlier
        // selection.
        const auto [first, last] = std::minmax(from, to);
        return {first, last + 1};
    }
    }
    return selection;
}

} // namespace ondaro::stations
