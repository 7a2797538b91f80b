#pragma once

#include "app/model/ActivityLog.h"
#include "app/model/LiveGuide.h"
#include "core/common/Date.h"
#include "core/database/LibraryRecords.h"
#include "core/tuner/TunerSlotManager.h"

#include <optional>
#include <string>
#include <vector>

// What the On Air screen shows, as plain functions of the model's values and a display date, so
// that the rules are tested as tables; the screen only lays the results out. Dates are formatted
// in the process's default locale and the local time zone, each pattern set up once.
namespace ondaro::onair {

// One station card: the station (an enabled one), the tune watching it, or both; `row` is the
// channel's guide row when the guide has one. The pointers point into the lists handed to
// onAirRows and live as long as they do.
struct OnAirRow {
    const LiveGuideRow* row = nullptr;
    const StationRecord* station = nullptr;
    const TunerSlotManager::Slot* slot = nullptr;

    bool idle() const { return slot == nullptr; }
};

// A stable sort by the guide numbers' ordering key (major, then minor): "2.9" < "2.10" < "9" < "9.1"
// < "10" < "abc"; stations whose keys are equal keep their order.
void sortStationsByChannelNumber(std::vector<StationRecord>& stations);

// The enabled stations in channel-number order, each with its guide row and the first slot tuned to
// it; then one row per slot whose number is no enabled station's (outside channels, and a station
// disabled while watched), in claim order.
std::vector<OnAirRow> onAirRows(const std::vector<StationRecord>& stations,
                                const std::vector<LiveGuideRow>& rows,
                                const std::vector<TunerSlotManager::Slot>& inUse);

// The first block of the row that is not filler and airs at `at`.
const LiveGuideBlock* airingBlock(const LiveGuideRow* row, Date at);

// The card's second line: what the programme is and when it airs, or without a programme what kind
// of station it is ("smart station", "manual playlist"; nothing for an outside channel).
std::string cardDetailText(const LiveGuideBlock* block, const StationRecord* station);
// The same line in two parts: what it says of the programme, with the separator before the time
// ("Night Shift  ·  S02E03  ·  "), which a narrow card may cut, and the time range ("8:00 PM –
// 8:30 PM"), which it keeps whole. No time without a programme.
struct CardDetail {
    std::string lead;
    std::string time;
    bool operator==(const CardDetail&) const = default;
};
CardDetail cardDetailParts(const LiveGuideBlock* block, const StationRecord* station);

// The engine label of the tune, then its rate when one was measured: "DIRECT PLAY · 4.2 Mb/s".
std::string slotModeText(const TunerSlotManager::Slot& slot);

// "8:00 PM" (pattern "h:mm AP"), "Dec 23" ("MMM d") and "20:05:09" ("HH:mm:ss").
std::string programmeTime(Date at);
std::string shortDate(Date at);
std::string clockTime(Date at);

// "BROADCASTING · 3 STATIONS · 1 TUNED IN" ("1 STATION") while the server answers; "OFF THE AIR ·
// …" while it is stopped, when no client can tune.
std::string broadcastingText(int stations, int tuned, bool serving);
// "TUNERS · 1 OF 4 IN USE"
std::string tunersText(int tuned, int tuners);
// The status bar's left text: the tuner's address without "http://" after "TUNER SERVING · " while
// the server runs and "TUNER STOPPED · " while it does not; nothing after the prefix without an
// address (no tuner service).
std::string statusText(bool serving, const std::optional<std::string>& baseURL);

// The KPI strip, tuners as the settings count them: "3 free" ("off the air" while the server is
// stopped: no tuner takes a client then), the rate or "—", "1 direct play", "14d" and "rolls to
// Dec 23".
std::string freeCaption(int tuned, int tuners, bool serving);
std::optional<std::string> outputValue(std::optional<double> totalMbps);
std::string directPlayCaption(int tuned, int transcoding);
std::string scheduleValue(int windowHours);
std::string scheduleCaption(Date displayDate, int windowHours);

// Tuner tiles: one per tuner, at least one, in at most four columns. A tile without a tune reads
// "AVAILABLE" while the server answers, "OFF THE AIR" while it is stopped.
std::string freeTileText(bool serving);
int tileCount(int tuners);
int tileColumns(int tuners);

// The six newest entries of the log (which keeps the newest first).
inline constexpr std::size_t activityLines = 6;

} // namespace ondaro::onair
