#pragma once

#include "core/database/DatabasePool.h"
#include "core/database/LibraryRecords.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// One entry of a station's playlist as the screens show it.
struct StationPlaylistEntry {
    std::int64_t id = 0; // the "stationItem" row
    MediaItemRecord mediaItem;

    bool operator==(const StationPlaylistEntry&) const = default;
};

// The store of folders, items, stations and playlists. Every operation is one database access
// (or the few the comment names) run synchronously on the caller's thread; callers keep it off
// threads that must not block. Database errors reach the caller unchanged.
class LibraryStore final {
public:
    // Draws a whole number uniformly from 0…upper (inclusive).
    using Draw = std::function<std::uint64_t(std::uint64_t upper)>;

    // The media item ids a smart station's rules select, in playlist order; nothing when the
    // station's rules cannot be read. The station layer supplies it (`smartStationSelection`),
    // so that the store keeps playlists without knowing what the rules mean.
    using SmartSelection =
        std::function<std::optional<std::vector<std::int64_t>>(const StationRecord&, DatabasePool&)>;

    // Without a selection, smart stations keep the playlists they have.
    explicit LibraryStore(std::shared_ptr<DatabasePool> dbQueue, SmartSelection smartSelection = {})
        : dbQueue_(std::move(dbQueue))
        , smartSelection_(std::move(smartSelection)) {}

    const std::shared_ptr<DatabasePool>& dbQueue() const { return dbQueue_; }

    // Stations and playlists.
    std::vector<StationRecord> stations();
    std::string nextFreeGuideNumber();
    StationRecord createStation(const std::string& guideNumber, const std::string& name);
    void updateStation(const StationRecord& station, bool resetAnchor);
    bool deleteStation(std::int64_t id);
    // Reads the station, changes it and writes it back in one write access, so that an edit
    // made meanwhile by someone else is kept; false when the station does not exist.
    bool changeStation(std::int64_t id, const std::function<void(StationRecord&)>& change, bool resetAnchor);
    std::vector<StationPlaylistEntry> playlist(std::int64_t stationID);
    void setStationItems(std::int64_t stationID, const std::vector<std::int64_t>& mediaItemIDs,
                         bool preserveAnchor);
    // Replaces the playlist with the media item ids `change` makes of the stored rows (in sort
    // order), in one write access like `setStationItems`.
    using PlaylistChange = std::function<std::vector<std::int64_t>(const std::vector<StationItemRecord>&)>;
    void changeStationItems(std::int64_t stationID, const PlaylistChange& change, bool preserveAnchor);
    std::optional<std::string> firstArtworkPath(std::int64_t stationID);
    // The same inside an access that is already open.
    static std::optional<std::string> firstArtworkPath(Connection& db, std::int64_t stationID);
    // Restarts the timeline at the present: a new seed for a shuffled station, a random item
    // of the play order on air now for an ordered one. One write access that changes only the seed
    // and the anchor.
    void reshuffleStation(std::int64_t id);
    void reshuffleStation(std::int64_t id, const Draw& draw);
    static std::vector<MediaItemRecord> naturalOrder(std::vector<MediaItemRecord> items);

    // The ORDER BY clause of a station's play order for its ordering mode.
    static std::string_view playOrderClause(std::string_view orderingMode);
    // Integer components of a guide number, as the station list orders them.
    static std::vector<std::int64_t> guideNumberComponents(std::string_view guideNumber);

    // Folders, items and artwork.
    std::vector<MediaFolderRecord> folders();
    MediaFolderRecord addFolder(const Bytes& bookmarkData, const std::string& displayPath);
    bool removeFolder(std::int64_t id);
    void updateFolderBookmark(std::int64_t id, const Bytes& bookmarkData, bool isStale);
    // The folder now lives at `displayPath`: its bookmark and path are replaced and it is no longer
    // stale; its items and their station entries stay. False when there is no such folder.
    bool repointFolder(std::int64_t id, const Bytes& bookmarkData, const std::string& displayPath);
    std::map<std::int64_t, std::int64_t> itemCountsByFolder();
    std::map<std::int64_t, std::int64_t> stationCountsByFolder();
    std::vector<MediaItemRecord> searchItems(const std::optional<std::string>& matching);
    std::vector<std::string> fetchShowTitles();
    std::vector<MediaItemRecord> fetchItems(const std::vector<std::int64_t>& ids);
    std::map<std::int64_t, std::string> artworkPathsForEnabledStations();
    void resetFailedArtwork();
    // The folders with an item whose file has been missing since `before` or earlier.
    std::vector<std::int64_t> foldersWithItemsMissingSince(Date before);

    // Smart stations: keep a smart station's stored playlist in step with its rules.
    bool refreshSmartStation(std::int64_t id);
    bool excludeFromSmartStation(std::int64_t stationID, std::int64_t mediaItemID);
    bool clearSmartExclusions(std::int64_t stationID);
    void refreshAllSmartStations() noexcept;

private:
    std::shared_ptr<DatabasePool> dbQueue_;
    SmartSelection smartSelection_;
};

} // namespace ondaro
