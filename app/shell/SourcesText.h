#pragma once

#include "core/common/Date.h"
#include "core/database/LibraryRecords.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/library/MediaIndexer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the Sources screen shows, as plain functions of the model's values and the current time, so
// that the rules are tested as tables; the screen only lays the results out. Numbers called
// grouped use the process's default locale.
namespace ondaro::sourcestext {

// The compact age of `date` at `now`, truncated to whole seconds: "59s" (zero and negative ages
// too: "-5s"), "59m", "23h", "2d".
std::string formatAge(Date date, Date now);
// A source whose last refresh failed: its status begins with "Failed", exactly.
bool isFailedStatus(const std::optional<std::string>& lastStatus);
// "1,234" where the locale groups digits so.
std::string groupedNumber(std::int64_t value);

// "3 FOLDERS · 1 HDHOMERUN · 2 EXTERNAL" ("1 FOLDER"); the folder count is always there.
std::string headerSubtitle(std::size_t folders, std::size_t tuners, std::size_t external);
// The status bar: where watching stands, and the first thing that needs attention (a folder
// whose access was lost before a failed source), or nothing.
std::string watchStatusText(std::size_t folders, bool watching);
// Where watching stands, as the status bar and the summary strip's WATCHING cell say it. The cell
// follows the setting alone: with no folder yet watching is still on, and a folder added is
// watched from then on.
struct WatchingText {
    std::string status;
    std::string value;
    std::string caption;
    bool operator==(const WatchingText&) const = default;
};
WatchingText watchingText(std::size_t folders, bool watching);
std::optional<std::string> attentionText(const std::vector<MediaFolderRecord>& folders,
                                         const std::vector<RemoteSourceRecord>& sources);

// The summary strip's captions and values.
std::string itemsCaption(std::size_t folders);
std::string channelsCaption(std::int64_t failedSources);
std::string lastScanCaption(std::int64_t activeScans);
// The first tuner's cell: "live count unavailable" or "N free right now".
std::string tunerCellCaption(const RemoteSourceRecord& tuner);

// A row's second line: the failure in capitals, else what is known joined by " · ", first the
// channels left out of the lineup for their numbers ("2 NOT IN LINEUP — NUMBERS TAKEN") when
// there are any. A tuner's host is shown as stored; an outside source's host (and port)
// upper-cased.
std::string tunerStatusLine(const RemoteSourceRecord& tuner, Date now, std::int64_t leftOut = 0);
std::string outsideStatusLine(const RemoteSourceRecord& source, Date now, std::int64_t leftOut = 0);
// "4 TUNERS" ("1 TUNER") while the live count is unknown, else "2 OF 4 IN USE".
std::string tunerUseText(std::int64_t tunerCount, std::optional<std::int64_t> inUse);

// The folder row's second line and whether it is drawn in red.
struct FolderLine {
    std::string text;
    bool failed = false;
    bool operator==(const FolderLine&) const = default;
};
// The word under a folder row's count: "ITEM" for exactly one, else "ITEMS" (also under a stale
// folder's "—").
std::string folderCountLabel(std::int64_t items, bool stale);
std::string folderScanSummary(const MediaFolderRecord& folder, std::int64_t stationCount, Date now);
FolderLine folderStatusLine(const MediaFolderRecord& folder, const std::optional<ScanProgress::Stage>& stage,
                            std::int64_t stationCount, Date now);
// A stage that is enumerating or probing.
bool isScanning(const std::optional<ScanProgress::Stage>& stage);

// The tuner discovery sheet's status line: "LISTENING ON UDP 65001…" while it listens, then how
// many devices answered ("1 DEVICE", "0 DEVICES", "3 DEVICES").
std::string listeningText(bool scanning, std::size_t answered);

// The removal questions: what goes with the folder, the tuner or the source.
struct Confirmation {
    std::string title;
    std::string message;
    std::string action;
    bool operator==(const Confirmation&) const = default;
};
Confirmation folderRemoval(const MediaFolderRecord& folder, std::int64_t items, std::int64_t stations);
Confirmation sourceRemoval(const RemoteSourceRecord& source, std::optional<std::int64_t> channels);

} // namespace ondaro::sourcestext
