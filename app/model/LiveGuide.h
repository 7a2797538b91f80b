#pragma once

#include "core/common/Date.h"
#include "core/database/LibraryRecords.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/sources/RemoteGuideSplicer.h"
#include "core/stations/StationSchedule.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondaro {

// One programme, or one stretch of flex padding, on a row of the live guide.
struct LiveGuideBlock {
    double id = 0; // the start as seconds since 2001-01-01 00:00:00 UTC
    Date start{};
    Date end{};
    std::string title;
    std::optional<std::string> subtitle;
    bool isFlex = false;
    std::optional<std::string> episodeTitle;
    std::optional<std::string> codecLine;
    std::optional<std::string> originLabel;
    std::optional<std::int64_t> mediaItemID;
    std::optional<std::string> desc;

    bool operator==(const LiveGuideBlock&) const = default;
};

// One channel of the live guide, identified by its published guide number.
struct LiveGuideRow {
    std::string id;
    std::string name;
    std::vector<LiveGuideBlock> blocks; // earliest first

    bool operator==(const LiveGuideRow&) const = default;
};

struct LiveGuideWindow {
    Date start{};
    Date end{};

    bool operator==(const LiveGuideWindow&) const = default;
};

// The live guide's rows as a pure function of what the stores hold. The build runs off the main
// thread and touches nothing but its snapshot and its sources.
namespace LiveGuide {

inline constexpr double lookBehind = 1800;    // seconds before the request
inline constexpr double windowLength = 45000; // so the window ends twelve hours ahead
// A non-forced refresh within this many seconds of the last build keeps it.
inline constexpr double throttleSeconds = 300;

LiveGuideWindow window(Date requestedAt);
double blockID(Date start);

// (major, minor): the major is the part before the first "." read as an integer (the largest
// integer when it is not one); the minor is -1 without a second part, else that part read as an
// integer, or 0 when it is not one. So 9 < 9.1 < 10 < abc, and 5 < 5.0.
std::pair<std::int64_t, std::int64_t> channelNumberSortKey(std::string_view guideNumber);

// Where a build reads. Every reader may throw; a failure only removes the rows or details it
// would have given. Outside sources are read only when `outsideSources` is set.
struct Sources {
    // None when the station has nothing playable.
    std::function<std::optional<StationSchedule>(const StationRecord&)> schedule;
    std::function<std::map<std::int64_t, MediaItemRecord>(std::int64_t stationID)> mediaItems;
    std::function<std::vector<RemoteSourceRecord>()> outsideSources;
    std::function<std::vector<RemoteChannelRecord>(std::int64_t sourceID)> outsideChannels;
    // Null when the source has no cached guide.
    std::function<std::shared_ptr<const RemoteGuideSplicer::Parsed>(std::int64_t sourceID)> outsideGuide;
};

// What the main thread hands the build.
struct Snapshot {
    std::vector<StationRecord> stations; // the enabled ones, in the model's order
    LiveGuideWindow window;
    std::map<std::int64_t, std::string> folderNames; // folder id → last component of its path
};

// Station rows, then outside rows, stably sorted by channelNumberSortKey of their ids. Never fails.
std::vector<LiveGuideRow> buildRows(const Snapshot& snapshot, const Sources& sources);

LiveGuideBlock stationBlock(const SchedulePosition& position, const StationRecord& station,
                            const std::map<std::int64_t, MediaItemRecord>& items,
                            const std::map<std::int64_t, std::string>& folderNames);
// "H264 · 1080P · AAC", each part only where it is known; none when no part is.
std::optional<std::string> codecLine(const MediaItemRecord& item);
// One row per channel, in order; a channel the guide does not map has no blocks.
std::vector<LiveGuideRow> outsideRows(const RemoteSourceRecord& source,
                                      std::span<const RemoteChannelRecord> enabledChannels,
                                      const RemoteGuideSplicer::Parsed* guide, LiveGuideWindow window);

// The first block of the row, in its order, that airs at `at` and is not flex. Blocks are
// earliest first, so those that start after `at` are not looked at.
const LiveGuideBlock* airingBlock(const LiveGuideRow& row, Date at);
// The first row with that id; its first block airing at `at` that is not flex.
std::optional<LiveGuideBlock> currentBlock(const std::vector<LiveGuideRow>& rows, std::string_view rowID,
                                           Date at);
// The next programmes of the rows whose ids are station numbers, starting strictly after `at`,
// earliest first (ties in row order), at most `limit`: pointers into `rows`. Only the first
// `limit` programmes after `at` of each row are looked at.
std::vector<std::pair<const LiveGuideRow*, const LiveGuideBlock*>>
upcomingBlocks(const std::vector<LiveGuideRow>& rows, const std::set<std::string>& stationNumbers,
               std::size_t limit, Date at);

} // namespace LiveGuide

// Orders the results of loads that may finish out of order: a result is taken only when no load
// started later has had its result taken already.
class NewestResult {
public:
    std::uint64_t begin() { return ++started_; }
    bool accept(std::uint64_t ticket) {
        if (ticket <= accepted_) {
            return false;
        }
        accepted_ = ticket;
        return true;
    }

private:
    std::uint64_t started_ = 0;
    std::uint64_t accepted_ = 0;
};

} // namespace ondaro
