#pragma once

#include "core/database/LibraryRecords.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondaro {

class Connection;

// What a station's name and channel number may be. Any caller of the app model's station edit is
// held to these rules, not only the window: a refused edit stores nothing and its reason is
// shown to the user.
namespace stationEditRules {

// The largest major (and minor) part of a channel number.
inline constexpr std::int64_t maxChannelPart = 99'999;

inline constexpr std::string_view channelRefusal = "Could not change the channel number: ";
inline constexpr std::string_view nameRefusal = "Could not rename the station: ";

// "1" to "99999", optionally followed by "." and a minor part of digits without leading zeros
// ("5.1", "7.10"). Nothing else: no signs, spaces, letters or leading zeros. Gives why a text is
// not one, or nothing when it is.
std::optional<std::string> channelNumberProblem(std::string_view number);

// Names are one line (playlists and guides are line-based) and never blank.
std::optional<std::string> stationNameProblem(std::string_view name);

// Whether another channel already holds the number: a station other than `stationID`, or an
// outside channel, shown or hidden. "5" and "5.0" are one number in the lineup. Gives why, or
// nothing.
std::optional<std::string> channelNumberConflict(Connection& db, std::int64_t stationID,
                                                 std::string_view number);

// A station may be smart only with rules that read as rules.
bool hasReadableRules(const StationRecord& station);

} // namespace stationEditRules

} // namespace ondaro
