#pragma once

#include "core/database/AppSettings.h"
#include "core/database/DatabasePool.h"
#include "core/database/LibraryRecords.h"
#include "core/stations/GuideNumber.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// The input of one renumbering pass.
struct LineupLayout {
    // true: channels of tuner sources keep their numbers; false: they are numbered after the
    // stations, from `virtualBase`.
    bool tunersKeepBroadcastNumbers = true;
    std::int64_t virtualBase = 100;   // first number tried for stations
    std::int64_t externalBase = 1000; // first number tried for channels of playlist sources

    // (true, 100, 1000).
    static LineupLayout defaults() { return {}; }

    bool operator==(const LineupLayout&) const = default;
};

// The layout the settings ask for: tuners keep their numbers, the two bases from the settings.
LineupLayout lineupLayout(const AppSettings& settings);

// {"tunersKeepBroadcastNumbers", "virtualBase", "externalBase"}; decoding needs all three with
// the right types.
std::string encodeLineupLayout(const LineupLayout& layout);
std::optional<LineupLayout> decodeLineupLayout(std::string_view json);

// A pass that cannot hand out a number without going past the largest 64-bit value.
class LineupOrganizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Renumbers the whole lineup in one write transaction: stations from one base, playlist-source
// channels from another, tuner channels kept (or numbered after the stations), hand-set
// outside numbers never moved. No number it hands out repeats another or a reserved one, in any
// form the lineup counts as the same number.
class LineupOrganizer {
public:
    struct Summary {
        std::int64_t tunerChannels = 0;
        std::int64_t ondaro = 0; // stations
        std::int64_t externalChannels = 0;
        std::int64_t preserved = 0; // hand-set playlist-source channels left alone

        bool operator==(const Summary&) const = default;
    };

    explicit LineupOrganizer(std::shared_ptr<DatabasePool> dbQueue)
        : dbQueue_(std::move(dbQueue)) {}

    // The whole pass in one write access: either every number changes or none. Throws the
    // database's error or LineupOrganizerError.
    Summary apply(const LineupLayout& layout) const;

    // The pass itself, inside an open write access.
    static Summary renumber(Connection& db, const LineupLayout& layout);

    // The first number at or after `cursor` that is not reserved in any of its forms (a reserved
    // "0100" or "100.0" holds 100); reserves it and leaves the cursor on it.
    static std::string nextFreeNumber(std::int64_t& cursor, GuideNumberSet& reserved);

    // Gives stations[i] the text numbers[i], writing only the stations whose number changes,
    // in two steps through temporary numbers so that any permutation of held numbers succeeds.
    static void writeStationNumbers(Connection& db, std::vector<StationRecord>& stations,
                                    const std::vector<std::string>& numbers);

private:
    std::shared_ptr<DatabasePool> dbQueue_;
};

} // namespace ondaro
