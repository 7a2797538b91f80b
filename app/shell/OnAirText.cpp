/*
 * Turns stations, guide rows, tuner slots and plain counts into the rows and strings of one
 * screen. The only state kept between calls is a set of three date formatters; everything else
 * depends on the arguments alone. onAirRows settles which cards there are, and the guide row,
 * station and slot of each result are what airingBlock, the card detail functions and slotModeText
 * take. A null pointer among them means "nothing known here" and selects a fallback text.
 */
#include "app/shell/OnAirText.h"

#include "app/model/AppModel.h"
#include "app/viewkit/TextFormats.h"

#include <fmt/format.h>

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

namespace ondaro::onair {

namespace {

// A date pattern with the locale it prints in, both fixed at first use, as a platform date
// formatter would be.
struct DateFormatter {
    QLocale locale;
    QString pattern;

    std::string operator()(Date at) const {
        // Rounded to the nearest millisecond, because a time held in floating point can lie a hair
        // under the second: 8.9999999 s must print as 9, and cutting it to 8.999 would print 8.
        const auto ms = static_cast<qint64>(std::llround(unixSeconds(at) * 1000.0));
        return locale.toString(QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime), pattern).toStdString();
    }
};

// All three formatters are built on the first call, whichever pattern it asks for, so a default
// locale set after that has no effect here. A new pattern needs its own static and its own branch:
// one that is not recognised falls through to the clock.
const DateFormatter& formatter(const char* pattern) {
    // One per pattern for the whole process.
    static const DateFormatter programme{QLocale(), QStringLiteral("h:mm AP")};
    static const DateFormatter date{QLocale(), QStringLiteral("MMM d")};
    static const DateFormatter clock{QLocale(), QStringLiteral("HH:mm:ss")};
    const std::string_view wanted(pattern);
    if (wanted == "h:mm AP") {
        return programme;
    }
    return wanted == "MMM d" ? date : clock;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& part : parts) {
        // The test looks at the text so far, not at the position, so leading empty parts bring no
        // separator: {"", "B"} gives "B".
        if (!text.empty()) {
            text += separator;
        }
        text += part;
    }
    return text;
}

} // namespace

// The records themselves move, so pointers that onAirRows returned for this list earlier point at
// other stations afterwards.
void sortStationsByChannelNumber(std::vector<StationRecord>& stations) {
    std::stable_sort(stations.begin(), stations.end(), [](const StationRecord& a, const StationRecord& b) {
        return LiveGuide::channelNumberSortKey(a.guideNumber) <
               LiveGuide::channelNumberSortKey(b.guideNumber);
    });
}

std::vector<OnAirRow> onAirRows(const std::vector<StationRecord>& stations,
                                const std::vector<LiveGuideRow>& rows,
                                const std::vector<TunerSlotManager::Slot>& inUse) {
    auto rowFor = [&rows](const std::string& number) -> const LiveGuideRow* {
        // A guide row is found by comparing its id with the channel number as text, not by the
        // ordering key.
        const auto found =
            std::find_if(rows.begin(), rows.end(), [&](const LiveGuideRow& row) { return row.id == number; });
        return found == rows.end() ? nullptr : &*found;
    };
    // Pointers to the caller's stations are sorted, so that the rows can point into its list.
    std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, const StationRecord*>> enabled;
    for (const auto& station : stations) {
        if (station.isEnabled) {
            enabled.emplace_back(LiveGuide::channelNumberSortKey(station.guideNumber), &station);
        }
    }
    // Only the keys are compared. The pair's own ordering would go on to compare the pointers when
    // keys are equal, and so ignore the order the stable sort keeps.
    std::stable_sort(enabled.begin(), enabled.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<OnAirRow> result;
    std::set<std::string> numbers;
    for (const auto& [key, station] : enabled) {
        const auto& number = station->guideNumber;
        const auto slot = std::find_if(inUse.begin(), inUse.end(), [&](const TunerSlotManager::Slot& s) {
            return s.guideNumber == number;
        });
        result.push_back({rowFor(station->guideNumber), station, slot == inUse.end() ? nullptr : &*slot});
        numbers.insert(station->guideNumber);
    }
    // A number that already has a card is skipped, so two slots on one enabled station give one
    // row, while two slots on the same outside channel give two.
    for (const auto& slot : inUse) {
        if (!numbers.contains(slot.guideNumber)) {
            result.push_back({rowFor(slot.guideNumber), nullptr, &slot});
        }
    }
    return result;
}

const LiveGuideBlock* airingBlock(const LiveGuideRow* row, Date at) {
    return row == nullptr ? nullptr : LiveGuide::airingBlock(*row, at);
}

std::string cardDetailText(const LiveGuideBlock* block, const StationRecord* station) {
    const auto parts = cardDetailParts(block, station);
    return parts.lead + parts.time;
}

CardDetail cardDetailParts(const LiveGuideBlock* block, const StationRecord* station) {
    constexpr std::string_view separator = "  ·  ";
    if (block == nullptr) {
        if (station == nullptr) {
            return {};
        }
        return {station->isSmart ? "smart station" : "manual playlist", {}};
    }
    std::vector<std::string> parts;
    // The programme's title is part of the line only beside an episode title. Otherwise the
    // station's name takes its place, unless it equals the title and would say the same thing
    // twice.
    if (block->episodeTitle) {
        parts.push_back(block->title);
    } else if (station != nullptr && block->title != station->name) {
        parts.push_back(station->name);
    }
    if (block->subtitle) {
        parts.push_back(*block->subtitle);
    }
    std::string lead = joined(parts, separator);
    // With no parts the lead stays empty, so that the line starts with the time and not with a
    // separator.
    if (!lead.empty()) {
        lead += separator;
    }
    return {lead, programmeTime(block->start) + " – " + programmeTime(block->end)};
}

std::string slotModeText(const TunerSlotManager::Slot& slot) {
    std::string text = AppModel::onAirEngineLabel(slot.detail);
    if (slot.mbps) {
        text += fmt::format(" · {:.1f} Mb/s", *slot.mbps);
    }
    return text;
}

std::string programmeTime(Date at) {
    return formatter("h:mm AP")(at);
}

std::string shortDate(Date at) {
    return formatter("MMM d")(at);
}

std::string clockTime(Date at) {
    return formatter("HH:mm:ss")(at);
}

std::string broadcastingText(int stations, int tuned, bool serving) {
    return fmt::format("{} · {} · {} TUNED IN", serving ? "BROADCASTING" : "OFF THE AIR",
                       viewkit::countText(stations, "STATION", "STATIONS"), tuned);
}

std::string tunersText(int tuned, int tuners) {
    return fmt::format("TUNERS · {} OF {} IN USE", tuned, tuners);
}

std::string statusText(bool serving, const std::optional<std::string>& baseURL) {
    std::string text = serving ? "TUNER SERVING · " : "TUNER STOPPED · ";
    if (!baseURL) {
        return text;
    }
    std::string address = *baseURL;
    constexpr std::string_view scheme = "http://";
    for (auto at = address.find(scheme); at != std::string::npos; at = address.find(scheme, at)) {
        address.erase(at, scheme.size());
    }
    return text + address;
}

std::string freeCaption(int tuned, int tuners, bool serving) {
    if (!serving) {
        return "off the air";
    }
    // The settings may count fewer tuners than are in use: 3 tuned of 2 reads "0 free", not "-1
    // free".
    return fmt::format("{} free", std::max(tuners - tuned, 0));
}

std::string freeTileText(bool serving) {
    return serving ? "AVAILABLE" : "OFF THE AIR";
}

std::optional<std::string> outputValue(std::optional<double> totalMbps) {
    if (!totalMbps) {
        return std::nullopt;
    }
    return fmt::format("{:.1f}", *totalMbps);
}

std::string directPlayCaption(int tuned, int transcoding) {
    return fmt::format("{} direct play", std::max(tuned - transcoding, 0));
}

std::string scheduleValue(int windowHours) {
    // Whole days, rounded down: 336 hours give "14d", 36 give "1d".
    return fmt::format("{}d", windowHours / 24);
}

std::string scheduleCaption(Date displayDate, int windowHours) {
    // The full window is added as elapsed seconds, without rounding to days, so 36 hours move the
    // date by a day and a half although scheduleValue shows "1d".
    return "rolls to " + shortDate(displayDate + Seconds(static_cast<double>(windowHours) * 3600.0));
}

int tileCount(int tuners) {
    return std::max(tuners, 1);
}

int tileColumns(int tuners) {
    // Going through tileCount keeps the result at 1 or more: 0 tuners give 1 column, 3 give 3 and
    // 8 give 4.
    return std::min(tileCount(tuners), 4);
}

} // namespace ondaro::onair
