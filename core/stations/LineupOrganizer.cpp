/*
 * Assigns guide numbers to stations and remote channels from a layout holding one base for
 * stations and one for outside channels. The layout is built from the settings and can be turned
 * into JSON text and back. Renumbering reads everything through one connection, first collects the
 * numbers that must stay in a shared reserved set, then hands out free ones to stations, outside
 * channels and, if the layout says so, tuner channels, in that order. Whoever comes earlier gets
 * first pick, because each number handed out joins the set.
 */
#include "core/stations/LineupOrganizer.h"

#include "core/database/LibraryRecords.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/stations/GuideNumber.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace ondaro {

// The settings supply just the two bases; a layout made here leaves tuner channels on the numbers
// they have.
LineupLayout lineupLayout(const AppSettings& settings) {
    return {true, settings.lineupVirtualBase, settings.lineupExternalBase};
}

std::string encodeLineupLayout(const LineupLayout& layout) {
    nlohmann::ordered_json json;
    json["tunersKeepBroadcastNumbers"] = layout.tunersKeepBroadcastNumbers;
    json["virtualBase"] = layout.virtualBase;
    json["externalBase"] = layout.externalBase;
    return json.dump();
}

// Gives nullopt unless the text is a JSON object holding all three keys with the right types;
// other keys are ignored. The key names must stay equal to those written by the encoder.
std::optional<LineupLayout> decodeLineupLayout(std::string_view text) {
    // The final false turns parse exceptions off, so bad text arrives as a discarded value.
    const auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    const auto number = [&](const char* key) -> std::optional<std::int64_t> {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_number_integer()) {
            return std::nullopt;
        }
        // JSON integers above the signed range are held as unsigned, and converting them would
        // wrap: 9223372036854775808 would come out negative.
        if (it->is_number_unsigned() &&
            it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return it->get<std::int64_t>();
    };
    const auto keep = json.find("tunersKeepBroadcastNumbers");
    const auto virtualBase = number("virtualBase");
    const auto externalBase = number("externalBase");
    if (keep == json.end() || !keep->is_boolean() || !virtualBase || !externalBase) {
        return std::nullopt;
    }
    return LineupLayout{keep->get<bool>(), *virtualBase, *externalBase};
}

// Returns the first number at or above the cursor that is not reserved, and reserves it. The
// cursor stays on the returned number, not past it; the next call steps over it because it is now
// in the set. With 101 reserved and the cursor at 100, two calls give "100" and "102".
std::string LineupOrganizer::nextFreeNumber(std::int64_t& cursor, GuideNumberSet& reserved) {
    const std::int64_t start = cursor;
    std::int64_t candidate = cursor;
    std::string text = std::to_string(candidate);
    while (reserved.contains(text)) {
        // Checked before the increment, since overflowing a signed integer is undefined behaviour.
        if (candidate == std::numeric_limits<std::int64_t>::max()) {
            throw LineupOrganizerError(fmt::format("No guide number is free from {} upwards.", start));
        }
        ++candidate;
        cursor = candidate;
        text = std::to_string(candidate);
    }
    reserved.insert(text);
    return text;
}

LineupOrganizer::Summary LineupOrganizer::apply(const LineupLayout& layout) const {
    return dbQueue_->write([&](Connection& db) { return renumber(db, layout); });
}

// Station numbers are unique in the table, so moving them one row at a time fails as soon as a
// new number is still held by a row not yet moved. Every station that changes first takes a
// temporary number, then its new one.
void LineupOrganizer::writeStationNumbers(Connection& db, std::vector<StationRecord>& stations,
                                          const std::vector<std::string>& numbers) {
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < stations.size() && i < numbers.size(); ++i) {
        if (stations[i].guideNumber != numbers[i]) {
            changed.push_back(i);
        }
    }
    if (changed.empty()) {
        return;
    }
    // A run of "~" longer than any held or new number starts with: no temporary number equals
    // one of them, and the id keeps the temporary numbers apart.
    std::size_t longestRun = 0;
    const auto measure = [&](const std::string& number) {
        // For an empty number or one made of "~" alone, the search finds nothing and returns npos,
        // so the size is used instead: "~~" counts 2, "~~5" also 2, "12" counts 0.
        longestRun = std::max(longestRun, std::min(number.find_first_not_of('~'), number.size()));
    };
    // Reads the whole table, so numbers held by rows outside the given vector count too.
    for (const auto& held : db.fetchColumn<std::string>("SELECT guideNumber FROM station")) {
        measure(held);
    }
    for (const auto& number : numbers) {
        measure(number);
    }
    const std::string prefix(longestRun + 1, '~');
    for (const std::size_t i : changed) {
        // A copy takes the temporary number. If the longest run is 2, the station with id 7 is
        // parked at "~~~7".
        StationRecord moved = stations[i];
        moved.guideNumber = prefix + std::to_string(moved.id.value_or(0));
        updateRecord(db, moved);
    }
    for (const std::size_t i : changed) {
        stations[i].guideNumber = numbers[i];
        updateRecord(db, stations[i]);
    }
}

LineupOrganizer::Summary LineupOrganizer::renumber(Connection& db, const LineupLayout& layout) {
    Summary summary;

    std::unordered_map<std::int64_t, bool> isTunerSource;
    for (const auto& source : fetchRecords<RemoteSourceRecord>(db)) {
        if (source.id) {
            isTunerSource[*source.id] = source.isHDHomeRun();
        }
    }
    std::vector<RemoteChannelRecord> tunerChannels;
    std::vector<RemoteChannelRecord> outsideChannels;
    for (auto& channel : fetchRecords<RemoteChannelRecord>(db, "ORDER BY sortOrder")) {
        // A channel whose source is not in the table is treated as an outside channel.
        const auto it = isTunerSource.find(channel.sourceId);
        (it != isTunerSource.end() && it->second ? tunerChannels : outsideChannels)
            .push_back(std::move(channel));
    }

    GuideNumberSet reserved;
    for (const auto& channel : tunerChannels) {
        // A hand-set tuner number is reserved even when tuners are renumbered, so that no
        // station or outside channel is handed the same text.
        if (layout.tunersKeepBroadcastNumbers || channel.numberIsManual) {
            reserved.insert(channel.guideNumber);
        }
    }
    if (layout.tunersKeepBroadcastNumbers) {
        summary.tunerChannels = static_cast<std::int64_t>(tunerChannels.size());
    }

    auto stations = fetchRecords<StationRecord>(db, "ORDER BY guideNumber");

    for (const auto& channel : outsideChannels) {
        if (channel.numberIsManual) {
            // Has to happen before the first number is handed out, or a station could be given a
            // number an outside channel keeps.
            reserved.insert(channel.guideNumber);
            ++summary.preserved;
        }
    }

    {
        std::vector<std::pair<GuideNumberKey, StationRecord>> keyed;
        keyed.reserve(stations.size());
        for (auto& station : stations) {
            // The key is parsed before the record is moved from, as arguments are evaluated before
            // emplace_back builds the pair.
            keyed.emplace_back(parseGuideNumber(station.guideNumber), std::move(station));
        }
        // Stations keep their relative order by parsed number; equal keys stay in the order of the
        // query.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        stations.clear();
        for (auto& [key, station] : keyed) {
            stations.push_back(std::move(station));
        }
    }

    std::int64_t stationCursor = layout.virtualBase;
    std::vector<std::string> stationNumbers;
    stationNumbers.reserve(stations.size());
    for (std::size_t i = 0; i < stations.size(); ++i) {
        stationNumbers.push_back(nextFreeNumber(stationCursor, reserved));
        ++summary.ondaro;
    }
    writeStationNumbers(db, stations, stationNumbers);

    // Groups the channels by source, so that each source gets one ascending run, broken only by
    // reserved numbers.
    std::stable_sort(outsideChannels.begin(), outsideChannels.end(), [](const auto& a, const auto& b) {
        return std::tie(a.sourceId, a.sortOrder) < std::tie(b.sourceId, b.sortOrder);
    });
    std::int64_t outsideCursor = layout.externalBase;
    for (auto& channel : outsideChannels) {
        if (channel.numberIsManual) {
            continue;
        }
        std::string number = nextFreeNumber(outsideCursor, reserved);
        // Counts channels given a number, including those whose number turns out unchanged and is
        // not written.
        ++summary.externalChannels;
        if (channel.guideNumber != number) {
            channel.guideNumber = std::move(number);
            updateRecord(db, channel);
        }
    }

    if (!layout.tunersKeepBroadcastNumbers) {
        // Starts at the stations' base again and passes over what they took: with base 100 and
        // three stations on 100 to 102, the first tuner channel gets 103 if that is free.
        std::int64_t tunerCursor = layout.virtualBase;
        for (auto& channel : tunerChannels) {
            if (channel.numberIsManual) {
                continue;
            }
            std::string number = nextFreeNumber(tunerCursor, reserved);
            ++summary.tunerChannels;
            if (channel.guideNumber != number) {
                channel.guideNumber = std::move(number);
                updateRecord(db, channel);
            }
        }
    }

    return summary;
}

} // namespace ondaro
