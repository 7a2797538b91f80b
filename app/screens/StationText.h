#pragma once

#include "core/database/LibraryRecords.h"
#include "core/database/LibraryStore.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The station screens' texts, orders and rules as plain functions, so that tables test them
// without a view: the station list, the playlist pane and its rows, and the media picker.
namespace ondaro::stations {

// Station list.
// "3 STATIONS · 2 ENABLED · 1 TUNED IN" ("1 STATION").
std::string listSubtitle(int stations, int enabled, int tunedIn);
std::string deleteTitle(const std::optional<std::string>& stationName);

// A station is smart here only when its rules can be read: a smart flag without them fills
// nothing, so such a station is edited as an ordinary one.
bool hasReadableRules(const StationRecord& station);
bool isSmart(const StationRecord& station);
// Moves change what plays only where the timeline follows the stored order.
bool offersMoves(const StationRecord& station);

// The playlist pane's header, footer and status badge.
// "BROADCASTING · …" only while the server answers: a stopped server puts every enabled station
// "OFF THE AIR". A station with no playable entry (a new one, say) cannot be tuned at all: it
// reads "NOTHING TO PLAY".
std::string statusText(bool enabled, int tunedIn, bool serving, bool playable);
std::string modeLabel(const StationRecord& station);
std::string footerModeText(const StationRecord& station);
std::string summaryLine(std::size_t entries, const StationRecord& station, std::string_view cycle);
// Whole seconds: "42m", "11h 40m", "2d 3h 5m"; "—" without a cycle (nothing playable).
std::string cycleLengthText(std::optional<double> cycleSeconds);
// Rounded to whole seconds, halves away from zero: "0:00", "59:59", "1:00:00", "25:00:00"; "—"
// for a value that is not a finite number in range.
std::string durationText(double seconds);

// The rows.
// Playable by the schedule's rule: probed "ok" with a finite duration above zero. Any other
// entry stays on the playlist but has no place in the timeline.
bool isPlayable(const MediaItemRecord& item);
// "S01E05 · Pilot", "Harbour (1979)" or the title.
std::string entryTitle(const MediaItemRecord& item);
// Why a skipped entry does not play, or its codec and height ("H264 · 1080P", "UNPROBED").
std::string entryDetail(const MediaItemRecord& item, bool skipped);
// The distinct season numbers of the entries, ascending.
std::vector<std::int64_t> seasonNumbers(const std::vector<StationPlaylistEntry>& entries);
struct PlaylistFilter {
    std::string search;
    std::optional<std::int64_t> season;
    bool skippedOnly = false;
};
bool passes(const StationPlaylistEntry& entry, const PlaylistFilter& filter);
// The same with the work shared between entries done once: the search's words (lower-cased) and
// each entry's searched text (title and show title, lower-cased and composed).
std::vector<std::string> searchWords(std::string_view search);
std::string foldedSearchText(const MediaItemRecord& item);
bool passes(const StationPlaylistEntry& entry, const PlaylistFilter& filter, std::string_view foldedText,
            const std::vector<std::string>& words);
std::string removalTitle(std::size_t count, std::string_view stationName);
inline constexpr std::string_view removalMessage = "Your media files are not touched.";

// The media picker.
// "S01E02 · Pilot" under Series; "Night Shift S01E02 · Pilot" or "Harbour (1979)" elsewhere.
std::string seriesRowTitle(const MediaItemRecord& item);
std::string pickerRowTitle(const MediaItemRecord& item);
// Lower-cased show title (else title), "|", season and episode as four digits, "|", the path;
// compared code point by code point after canonical composition.
std::string episodeOrderKey(const MediaItemRecord& item);
inline constexpr std::size_t flatLimit = 1000;
// The note under "Everything": only when more items matched than it lists.
std::string flatFooter(std::size_t matches);
std::string episodeCountText(std::size_t count);
// The tab the picker opens on once the library is read: "series" when it holds an episode, else
// "movies" when it holds anything (a library of films would open on an empty list), else
// "series".
std::string_view openingTab(std::size_t seriesGroups, std::size_t movies);
// Why the list of a tab is empty: the library is, nothing matches the search, or the library
// holds no item of the tab's kind. Nothing for a tab with rows.
std::string emptyListText(std::string_view tab, std::size_t rows, std::size_t library, bool searching);

struct SeriesGroup {
    std::string show;
    std::vector<std::size_t> items; // indexes into the pass's items
};
// One search over the whole library: indexes into `items`, which is in the library's order.
struct PickerPass {
    std::vector<SeriesGroup> series;
    std::vector<std::size_t> movies;
    std::vector<std::size_t> flat;
    std::size_t matches = 0;
};
PickerPass searchPass(const std::vector<MediaItemRecord>& items, std::string_view query);
// The selected ids in the order the playlist gets them: by episodeOrderKey, whatever the order
// they were picked in.
std::vector<std::int64_t> selectedIDsInLibraryOrder(const std::vector<MediaItemRecord>& items,
                                                    const std::set<std::int64_t>& selection);
// Titles in the user's locale, ignoring case; equal titles keep their order.
void sortByTitle(std::vector<std::size_t>& order, const std::vector<MediaItemRecord>& items);

// Selection by mouse: a plain click in the playlist selects the one row (or clears a selection of
// only it), in the picker it selects the one row; Ctrl toggles the row; Shift selects from the
// anchor to the row in `shown` order (the row alone without an anchor in view).
enum class ClickKind { plain, only, toggle, range };
std::set<std::int64_t> clicked(const std::set<std::int64_t>& selection, std::int64_t id, ClickKind kind,
                               std::optional<std::int64_t> anchor, const std::vector<std::int64_t>& shown);

} // namespace ondaro::stations
