#include "app/model/StationEditRules.h"

#include "core/database/Connection.h"
#include "core/database/Record.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/stations/GuideNumber.h"
#include "core/stations/SmartRules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace ondaro::stationEditRules {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits only, no leading zero unless the part is "0" itself, and no longer than the largest part.
bool isPart(std::string_view part, bool zeroAllowed) {
    if (part.empty() || part.size() > 5 || !std::all_of(part.begin(), part.end(), isDigit)) {
        return false;
    }
    if (part[0] == '0') {
        return zeroAllowed && part.size() == 1;
    }
    return true;
}

} // namespace

std::optional<std::string> channelNumberProblem(std::string_view number) {
    const auto dot = number.find('.');
    const std::string_view major = number.substr(0, dot);
    const bool majorReads = isPart(major, false);
    const bool minorReads = dot == std::string_view::npos || isPart(number.substr(dot + 1), true);
    if (majorReads && minorReads) {
        return std::nullopt;
    }
    return fmt::format(
        "a channel is a number from 1 to {}, optionally followed by a dot and a minor number (as "
        "in 5.1), without leading zeros.",
        maxChannelPart);
}

std::optional<std::string> stationNameProblem(std::string_view name) {
    // The line separators of Unicode as well as the ASCII ones: any of them breaks an M3U line
    // in some reader.
    static constexpr std::array<std::string_view, 7> breaks{"\n",       "\r",           "\v",          "\f",
                                                            "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    for (const auto lineBreak : breaks) {
        if (name.find(lineBreak) != std::string_view::npos) {
            return std::string("a name cannot contain a line break.");
        }
    }
    if (name.empty()) {
        return std::string("a name cannot be blank.");
    }
    return std::nullopt;
}

std::optional<std::string> channelNumberConflict(Connection& db, std::int64_t stationID,
                                                 std::string_view number) {
    for (const StationRecord& other : fetchRecords<StationRecord>(db, "WHERE id != ?", stationID)) {
        if (sameGuideNumber(other.guideNumber, number)) {
            return fmt::format("channel {} is already the station “{}”.", other.guideNumber, other.name);
        }
    }
    // Shown or hidden: a hidden channel keeps its number, and a channel of a source switched off
    // comes back with it.
    for (const RemoteChannelRecord& channel :
         fetchRecords<RemoteChannelRecord>(db, "ORDER BY sourceId, sortOrder")) {
        if (sameGuideNumber(channel.guideNumber, number)) {
            return fmt::format("channel {} is already the outside channel “{}”.", channel.guideNumber,
                               channel.name);
        }
    }
    return std::nullopt;
}

bool hasReadableRules(const StationRecord& station) {
    return station.rulesJSON && decodeSmartRules(*station.rulesJSON).has_value();
}

} // namespace ondaro::stationEditRules
