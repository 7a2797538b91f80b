/*
 * Builds the live guide's rows from stations and outside sources, and answers what airs at a
 * moment or comes next. buildRows collects the station rows, then the outside rows, and sorts them
 * by channel number; a reader that throws is logged and costs only its own part of the guide. The
 * lookups search each row by start time, so they need its blocks earliest first. airingBlock and
 * upcomingBlocks return pointers into the rows, which must stay alive and unchanged while those
 * are in use. Nothing is kept between calls.
 */
#include "app/model/LiveGuide.h"

#include "core/common/Log.h"
#include "core/sources/RemoteSourceStore.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>

namespace ondaro::LiveGuide {

namespace {

// 2001-01-01 00:00:00 UTC on the Unix axis: block ids count from there.
constexpr double referenceDateUnixSeconds = 978'307'200;

// A whole decimal integer with an optional sign; nothing for anything else or an overflow.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    // std::from_chars takes a minus sign but no plus, so one plus is removed by hand. Without the
    // second test "+-5" would be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Checking where the parse stopped rejects trailing text such as "5a"; an overflow arrives as
    // an error code.
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// Changes ASCII letters only, so the bytes of other UTF-8 characters pass through whole and the
// locale plays no part.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Adds one row, or none when the station has no id, its schedule cannot be read or there is none.
// A failed read of the items does not drop the row.
void appendStationRow(std::vector<LiveGuideRow>& rows, const StationRecord& station, const Snapshot& snapshot,
                      const Sources& sources) {
    if (!station.id) {
        return;
    }
    std::optional<StationSchedule> schedule;
    try {
        schedule = sources.schedule(station);
    } catch (const std::exception& e) {
        logger(logCategory::app)->warn("Live guide: no schedule for station {}: {}", *station.id, e.what());
        return;
    }
    if (!schedule) {
        return;
    }
    std::map<std::int64_t, MediaItemRecord> items;
    try {
        items = sources.mediaItems(*station.id);
    } catch (const std::exception& e) {
        // The blocks keep their times and item ids and fall back to the station's name.
        logger(logCategory::app)->warn("Live guide: no items for station {}: {}", *station.id, e.what());
    }
    LiveGuideRow row{station.guideNumber, station.name, {}};
    schedule->forEachEntry(snapshot.window.start, snapshot.window.end, [&](const SchedulePosition& position) {
        row.blocks.push_back(stationBlock(position, station, items, snapshot.folderNames));
        return true;
    });
    rows.push_back(std::move(row));
}

// Each failure costs as little as it can: an unreadable source list drops every outside row,
// unreadable channels drop one source, and an unreadable guide leaves that source's channels as
// rows without blocks.
void appendOutsideRows(std::vector<LiveGuideRow>& rows, const Snapshot& snapshot, const Sources& sources) {
    std::vector<RemoteSourceRecord> all;
    try {
        all = sources.outsideSources();
    } catch (const std::exception& e) {
        logger(logCategory::app)->warn("Live guide: could not read the outside sources: {}", e.what());
        return;
    }
    for (const RemoteSourceRecord& source : all) {
        if (!source.isEnabled || !source.id) {
            continue;
        }
        std::vector<RemoteChannelRecord> channels;
        try {
            channels = sources.outsideChannels(*source.id);
        } catch (const std::exception& e) {
            logger(logCategory::app)
                ->warn("Live guide: could not read the channels of source {}: {}", *source.id, e.what());
            continue;
        }
        // Done before outsideRows, which makes a row for every channel it is handed.
        std::erase_if(channels, [](const RemoteChannelRecord& channel) { return !channel.isEnabled; });
        if (channels.empty()) {
            continue;
        }
        // Stays null when the read throws, which outsideRows accepts. Holding it here keeps the
        // guide's entries alive while outsideRows points at them.
        std::shared_ptr<const RemoteGuideSplicer::Parsed> guide;
        try {
            guide = sources.outsideGuide(*source.id);
        } catch (const std::exception& e) {
            logger(logCategory::app)->warn("Live guide: no guide for source {}: {}", *source.id, e.what());
        }
        auto made = outsideRows(source, channels, guide.get(), snapshot.window);
        std::move(made.begin(), made.end(), std::back_inserter(rows));
    }
}

} // namespace

// A request at 12:00 gives 11:30 to 24:00: half an hour back, then 45000 seconds on from there.
LiveGuideWindow window(Date requestedAt) {
    const Date start = requestedAt - Seconds(lookBehind);
    return {start, start + Seconds(windowLength)};
}

// A block starting at 2001-01-02 00:00:00 UTC gets 86400. The id comes from the start alone, so
// blocks on different rows, or overlapping ones with the same start, can share it.
double blockID(Date start) {
    return unixSeconds(start) - referenceDateUnixSeconds;
}

// Splits at the first dot only. "9.1" gives (9, 1), and "5.10" sorts after "5.9" because the minor
// is compared as a number; "1.2.3" gives (1, 0), since "2.3" is not a whole number.
std::pair<std::int64_t, std::int64_t> channelNumberSortKey(std::string_view guideNumber) {
    std::vector<std::string_view> parts;
    const auto dot = guideNumber.find('.');
    for (const auto part :
         {guideNumber.substr(0, dot),
          dot == std::string_view::npos ? std::string_view() : guideNumber.substr(dot + 1)}) {
        // Empty parts are dropped, not read as zero: "5." sorts like "5", and ".5" has 5 as its
        // major.
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    const std::int64_t major = parts.empty()
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : wholeNumber(parts[0]).value_or(std::numeric_limits<std::int64_t>::max());
    const std::int64_t minor = parts.size() < 2 ? -1 : wholeNumber(parts[1]).value_or(0);
    return {major, minor};
}

std::optional<std::string> codecLine(const MediaItemRecord& item) {
    std::vector<std::string> parts;
    if (item.videoCodec && !item.videoCodec->empty()) {
        parts.push_back(upper(*item.videoCodec));
    }
    // A height of zero or less counts as unknown and is left out.
    if (item.height && *item.height >= 1) {
        parts.push_back(fmt::format("{}P", *item.height));
    }
    if (item.audioCodec && !item.audioCodec->empty()) {
        parts.push_back(upper(*item.audioCodec));
    }
    if (parts.empty()) {
        return std::nullopt;
    }
    return fmt::format("{}", fmt::join(parts, " \u00B7 "));
}

// Fills the block from the least known to the most: the times and the station's name first, then
// the item's id, then its details. Each early return therefore leaves a block that can be shown.
LiveGuideBlock stationBlock(const SchedulePosition& position, const StationRecord& station,
                            const std::map<std::int64_t, MediaItemRecord>& items,
                            const std::map<std::int64_t, std::string>& folderNames) {
    LiveGuideBlock block;
    block.id = blockID(position.slotStart);
    block.start = position.slotStart;
    block.end = position.slotEnd;
    block.title = station.name;
    const auto itemID = position.entry.mediaItemID();
    if (!itemID) {
        block.isFlex = true;
        return block;
    }
    // Set before the lookup, so a block whose item is not in `items` still carries its id.
    block.mediaItemID = itemID;
    const auto found = items.find(*itemID);
    if (found == items.end()) {
        return block;
    }
    const MediaItemRecord& item = found->second;
    // The fields below are read unchecked, so this branch relies on isEpisode() being true only
    // when show title, season and episode are all set. Season 1, episode 2 gives "S01E02", with
    // the episode's own title in a separate field.
    if (item.isEpisode()) {
        block.title = *item.showTitle;
        block.subtitle = fmt::format("S{:02}E{:02}", *item.seasonNumber, *item.episodeNumber);
        block.episodeTitle = item.title;
    } else {
        block.title = item.title;
        if (item.year) {
            block.subtitle = std::to_string(*item.year);
        }
    }
    block.codecLine = codecLine(item);
    if (const auto folder = folderNames.find(item.folderId); folder != folderNames.end()) {
        block.originLabel = folder->second;
    }
    return block;
}

// Sorts the guide's entries into one list per guide number, then hands the lists to the channels
// by that number. With no guide, or none of its channels mapped, `byNumber` stays empty and each
// channel still gets its row.
std::vector<LiveGuideRow> outsideRows(const RemoteSourceRecord& source,
                                      std::span<const RemoteChannelRecord> enabledChannels,
                                      const RemoteGuideSplicer::Parsed* guide, LiveGuideWindow window) {
    std::unordered_map<std::string, std::vector<LiveGuideBlock>> byNumber;
    if (guide != nullptr) {
        const auto idMap = RemoteGuideSplicer::channelMap(enabledChannels, guide);
        if (!idMap.empty()) {
            // The entries in the window first, then each list made at its final size: a large
            // guide leaves the heap fragmented, and every reallocation is costly there.
            std::vector<std::pair<std::vector<LiveGuideBlock>*, const RemoteGuideSplicer::Parsed::Entry*>>
                hits;
            std::unordered_map<std::vector<LiveGuideBlock>*, std::size_t> counts;
            for (const auto& entry : guide->entries) {
                // Keeps whatever overlaps the window. An entry that ends exactly at the window's
                // start is out; one already running then is in, with its full times and not cut to
                // the window.
                if (!(entry.stop > window.start && entry.start < window.end)) {
                    continue;
                }
                const auto mapped = idMap.find(guide->channelID(entry));
                if (mapped == idMap.end()) {
                    continue;
                }
                // Pointers to the values of an unordered_map survive its growth, so `hits` and
                // `counts` can hold them while more numbers are added. A container that moves its
                // values would break this.
                auto* list = &byNumber[mapped->second];
                hits.emplace_back(list, &entry);
                ++counts[list];
            }
            for (const auto& [list, count] : counts) {
                list->reserve(count);
            }
            for (const auto& [list, entry] : hits) {
                LiveGuideBlock& block = list->emplace_back();
                block.id = blockID(entry->start);
                block.start = entry->start;
                block.end = entry->stop;
                block.title =
                    RemoteGuideSplicer::title(*guide, *entry, RemoteSourceStore::maxGuideTitleBytes);
                block.subtitle = source.name;
                block.desc = RemoteGuideSplicer::description(*guide, *entry,
                                                             RemoteSourceStore::maxGuideDescriptionBytes);
            }
            for (auto& [number, blocks] : byNumber) {
                // Guide entries need not come in time order, but airingBlock and upcomingBlocks
                // search by start. The stable sort keeps entries with equal starts in the guide's
                // order.
                std::stable_sort(
                    blocks.begin(), blocks.end(),
                    [](const LiveGuideBlock& a, const LiveGuideBlock& b) { return a.start < b.start; });
            }
        }
    }
    // Channels that share a number share its blocks; the last of them takes the list itself.
    std::unordered_map<std::string_view, std::size_t> lastUse;
    for (std::size_t i = 0; i < enabledChannels.size(); ++i) {
        // Later channels overwrite earlier ones, leaving the last index for each number: for
        // numbers 5, 7, 5 the entry for 5 is 2. The keys are views into the channels' own strings,
        // which outlive this map.
        lastUse[enabledChannels[i].guideNumber] = i;
    }
    std::vector<LiveGuideRow> rows;
    rows.reserve(enabledChannels.size());
    for (std::size_t i = 0; i < enabledChannels.size(); ++i) {
        const RemoteChannelRecord& channel = enabledChannels[i];
        LiveGuideRow row{channel.guideNumber, channel.name, {}};
        if (const auto found = byNumber.find(channel.guideNumber); found != byNumber.end()) {
            // In that example row 0 copies the list and row 2 moves it. Moving it any sooner would
            // leave the later row empty.
            row.blocks = lastUse[channel.guideNumber] == i ? std::move(found->second) : found->second;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<LiveGuideRow> buildRows(const Snapshot& snapshot, const Sources& sources) {
    std::vector<LiveGuideRow> rows;
    for (const StationRecord& station : snapshot.stations) {
        appendStationRow(rows, station, snapshot, sources);
    }
    // An unset reader means no outside rows are wanted; calling it would throw and be logged as a
    // failed read.
    if (sources.outsideSources) {
        appendOutsideRows(rows, snapshot, sources);
    }
    // Each key is worked out once and sorted with its index, so the rows themselves are not moved
    // about during the sort.
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        keys.emplace_back(channelNumberSortKey(rows[i].id), i);
    }
    // Pairs compare their index last, so equal keys keep the build order.
    std::sort(keys.begin(), keys.end());
    std::vector<LiveGuideRow> sorted;
    sorted.reserve(rows.size());
    for (const auto& [key, index] : keys) {
        // Every index occurs once in `keys`, so no row is read again after it has been moved from.
        sorted.push_back(std::move(rows[index]));
    }
    return sorted;
}

namespace {

// The first block that starts after `at`.
std::vector<LiveGuideBlock>::const_iterator firstAfter(const LiveGuideRow& row, Date at) {
    // A binary search, valid only while the blocks are ordered by start. A block that starts
    // exactly at `at` counts as begun.
    return std::partition_point(row.blocks.begin(), row.blocks.end(),
                                [at](const LiveGuideBlock& block) { return block.start <= at; });
}

} // namespace

// Gives null when nothing airs at `at` or only flex does.
const LiveGuideBlock* airingBlock(const LiveGuideRow& row, Date at) {
    const auto end = firstAfter(row, at);
    // Outside guides may overlap: an earlier block can still be airing, and the first one wins.
    const auto found = std::find_if(row.blocks.begin(), end, [at](const LiveGuideBlock& block) {
        // The end is exclusive: at 10:00 a block from 9:30 to 10:00 is over and the one starting
        // at 10:00 airs. With blocks 9:00 to 11:00 and 10:00 to 10:30, 10:15 finds the first.
        return !block.isFlex && at < block.end;
    });
    // `end` closes the searched range and may point at a real block that starts later, so a miss
    // is tested against it and not against the end of the row.
    return found == end ? nullptr : &*found;
}

// Returns a copy, which stays valid after the rows are replaced. When rows share an id only the
// first is asked, even if nothing airs on it.
std::optional<LiveGuideBlock> currentBlock(const std::vector<LiveGuideRow>& rows, std::string_view rowID,
                                           Date at) {
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const LiveGuideRow& r) { return r.id == rowID; });
    if (row == rows.end()) {
        return std::nullopt;
    }
    const LiveGuideBlock* block = airingBlock(*row, at);
    return block ? std::optional(*block) : std::nullopt;
}

std::vector<std::pair<const LiveGuideRow*, const LiveGuideBlock*>>
upcomingBlocks(const std::vector<LiveGuideRow>& rows, const std::set<std::string>& stationNumbers,
               std::size_t limit, Date at) {
    // A row's programmes past its first `limit` come after those in the merged order too.
    std::vector<std::pair<const LiveGuideRow*, const LiveGuideBlock*>> found;
    for (const LiveGuideRow& row : rows) {
        // The test is by number alone, so an outside row that shares a station's number is
        // included too.
        if (!stationNumbers.contains(row.id)) {
            continue;
        }
        std::size_t taken = 0;
        for (auto it = firstAfter(row, at); it != row.blocks.end() && taken < limit; ++it) {
            // Flex is passed over without using up the row's share of `limit`.
            if (!it->isFlex) {
                found.emplace_back(&row, &*it);
                ++taken;
            }
        }
    }
    // Three rows and a limit of 2 give up to six candidates, which are merged by start here and
    // cut to two below.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.second->start < b.second->start; });
    if (found.size() > limit) {
        found.resize(limit);
    }
    return found;
}

} // namespace ondaro::LiveGuide
