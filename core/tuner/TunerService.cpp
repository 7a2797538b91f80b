/*
 * Answers the tuner's requests from the database and the current settings: the device description,
 * the lineup texts, logos and artwork, and the stream behind a guide number. The lineup texts are
 * kept in a shared snapshot, which holds only while the database's change stamp, the settings and
 * the base URL stay as they were. A tune goes from guide number to station, schedule and
 * playability check, and only then takes a tuner slot. The stream engine then asks for a plan item
 * by item, and its callbacks keep the slot's details and free it. A number that belongs to no
 * enabled station is tried as an outside channel.
 */
#include "core/tuner/TunerService.h"

#include "core/common/FileDescriptor.h"
#include "core/common/HDHRDeviceID.h"
#include "core/common/ItemFile.h"
#include "core/common/Log.h"
#include "core/database/LibraryStore.h"
#include "core/media/AVIDemuxer.h"
#include "core/sources/RemoteSourceStore.h"
#include "core/stations/GuideNumber.h"
#include "core/stream/NativeCapabilities.h"
#include "core/stream/SessionToken.h"
#include "core/stream/StreamBodySequence.h"
#include "core/tuner/NetworkInfo.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <system_error>
#include <utility>

namespace ondaro {

namespace {

constexpr std::string_view friendlyName = "Ondaro";
constexpr std::string_view modelNumber = "OndaroTV2.0";
constexpr std::string_view firmwareName = "hdhomeruntc_atsc";
constexpr std::string_view firmwareVersion = "20190621";

// Reasons for an unavailable outcome: the tune route logs them and passes them to its failure
// listener, while the client gets only the general 806 error.
constexpr std::string_view noPlayableItems = "Station has no playable items";
constexpr std::string_view nothingPlayable = "No station item is playable with the configured engines";

// Slot details: what serves the tune. The native encoder here is x264, in software.
constexpr std::string_view ffmpegLabel = "Transcode (ffmpeg)";
constexpr std::string_view nativeTranscodeLabel = "Transcode (x264)";
constexpr std::string_view directPlayLabel = "Direct Play";
constexpr std::string_view audioToAACNote = "audio to AAC";

// Spaces, tabs and the other Unicode space separators; line breaks are not trimmed.
bool isTrimmedSpace(UChar32 c) {
    // ICU gives a negative code point for ill-formed UTF-8. It is not a space, so trimming stops
    // there and the bytes are kept.
    return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR);
}

// Trims whole code points from both ends, so that a space of several bytes, such as U+3000, goes
// as one and no character is cut in half. Text of spaces alone gives an empty string.
std::string trimSpaces(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU's macros index with int32_t, so the length is capped to what that type can hold.
    const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (!isTrimmedSpace(c)) {
            break;
        }
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c = 0;
        // Steps back one code point but never below `start`, so the two trims cannot cross.
        U8_PREV(bytes, start, previous, c);
        if (!isTrimmedSpace(c)) {
            break;
        }
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // std::tolower is undefined for negative values other than EOF, and a plain char
               // may be negative for bytes above 0x7F; hence the casts.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Logo and artwork paths are stored relative to their folder. They are served to any client on the
// network, so a path that would leave the folder (absolute, or with a ".." component) reads as
// missing.
std::optional<std::filesystem::path> joinInside(const std::filesystem::path& directory,
                                                std::string_view relative) {
    // An empty path would name the folder itself. A NUL is refused because the file is opened
    // through c_str(), which ends there: the name opened would not be the whole name checked here.
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // Looks at one component at a time, so "a/../b" is refused at its second piece while "a..b"
    // passes, being a name like others. `find` gives npos after the last slash, which std::min
    // turns into the end of the text; the next start is then past the size and ends the loop.
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        if (relative.substr(start, end - start) == "..") {
            return std::nullopt;
        }
        start = end + 1;
    }
    return directory / std::filesystem::path(std::string(relative));
}

// Regular files only: a FIFO or device at that place would block the request or never end.
std::optional<Bytes> readFile(const std::filesystem::path& directory, std::string_view relative) {
    const auto path = joinInside(directory, relative);
    if (!path) {
        return std::nullopt;
    }
    std::error_code error;
    // With an error code the check returns false instead of throwing, so a file that cannot be
    // looked at reads as missing.
    if (!std::filesystem::is_regular_file(*path, error)) {
        return std::nullopt;
    }
    return readWholeFile<Bytes>(path->c_str());
}

} // namespace

// Without an artwork folder, artwork is read from the logo folder. The fallback copies the member
// `logoDirectory_`, as the parameter has been moved from by then, so that member must be declared
// before `artworkDirectory_`. Without an address provider, the machine's primary IPv4 address is
// looked up.
TunerService::TunerService(std::shared_ptr<DatabasePool> dbQueue,
                           std::shared_ptr<BookmarkStore> bookmarkStore,
                           std::shared_ptr<TunerSlotManager> slotManager, std::filesystem::path logoDirectory,
                           std::optional<std::filesystem::path> artworkDirectory,
                           std::shared_ptr<RemoteSources> remoteStore, SettingsProvider settingsProvider,
                           FFmpegProvider ffmpegProvider, AddressProvider primaryAddress)
    : dbQueue_(std::move(dbQueue))
    , bookmarkStore_(std::move(bookmarkStore))
    , slotManager_(std::move(slotManager))
    , settingsProvider_(std::move(settingsProvider))
    , ffmpegProvider_(std::move(ffmpegProvider))
    , logoDirectory_(std::move(logoDirectory))
    , artworkDirectory_(artworkDirectory ? std::move(*artworkDirectory) : logoDirectory_)
    , remoteStore_(std::move(remoteStore))
    , primaryAddress_(primaryAddress ? std::move(primaryAddress)
                                     : AddressProvider([] { return NetworkInfo::primaryIPv4(); }))
    , hub_(std::make_shared<SharedUpstreamHub>(hubLinger))
    , stationSources_(std::make_shared<StreamEngine::SourceFactory>())
    , relayFactory_(defaultRelayFactory())
    , openingFeeds_(newOpeningFeeds())
    , snapshotCache_(std::make_shared<SnapshotCache>())
    , guideCache_(newGuideCache()) {}

// The settings are read once and passed on to baseURL, so that the URLs, the device ID and the
// tuner count all come from the same settings even if they change meanwhile.
DiscoverInfo TunerService::discoverInfo() const {
    const AppSettings settings = settingsProvider_();
    const std::string base = baseURL(settings);
    DiscoverInfo info;
    info.friendlyName = friendlyName;
    info.modelNumber = modelNumber;
    info.firmwareName = firmwareName;
    info.firmwareVersion = firmwareVersion;
    info.deviceID = HDHRDeviceID::hexString(settings.deviceID);
    info.deviceAuth = "";
    info.baseURL = base;
    info.lineupURL = base + "/lineup.json";
    info.tunerCount = settings.tunerCount;
    return info;
}

std::string TunerService::baseURL() const {
    return baseURL(settingsProvider_());
}

// An override is used as it stands, less one trailing slash, because the paths added to it begin
// with one. Otherwise the URL is made from this machine's address and the configured port, with
// loopback when no address is found.
std::string TunerService::baseURL(const AppSettings& settings) const {
    if (settings.baseURLOverride && !settings.baseURLOverride->empty()) {
        std::string base = *settings.baseURLOverride;
        if (base.back() == '/') {
            base.pop_back();
        }
        return base;
    }
    const auto address = primaryAddress_();
    return "http://" + address.value_or("127.0.0.1") + ":" + std::to_string(settings.httpPort);
}

// The address for clients outside the network, or nothing when no domain is set or it is only
// spaces. Spaces are trimmed before slashes, since a space after a slash would hide it. A scheme
// already given is kept, in either case of letters; a bare host gets https.
std::optional<std::string> TunerService::externalBaseURL() const {
    const AppSettings settings = settingsProvider_();
    if (!settings.externalDomain) {
        return std::nullopt;
    }
    std::string domain = trimSpaces(*settings.externalDomain);
    if (domain.empty()) {
        return std::nullopt;
    }
    while (!domain.empty() && domain.back() == '/') {
        domain.pop_back();
    }
    if (startsWithIgnoringCase(domain, "http://") || startsWithIgnoringCase(domain, "https://")) {
        return domain;
    }
    return "https://" + domain;
}

DiscoveryProtocolHandler::DeviceInfo TunerService::udpDeviceInfo() const {
    const AppSettings settings = settingsProvider_();
    const std::string base = baseURL(settings);
    DiscoveryProtocolHandler::DeviceInfo info;
    info.deviceID = settings.deviceID;
    // The count is a single byte here, so it is clamped before the cast: 300 is announced as 255,
    // where the cast alone would give 44, and a negative count becomes 0.
    info.tunerCount = static_cast<std::uint8_t>(std::clamp<std::int64_t>(settings.tunerCount, 0, 255));
    info.baseURL = base;
    info.lineupURL = base + "/lineup.json";
    return info;
}

// Built from the database on each call, unlike lineupJSON(), which takes the text of the kept
// snapshot when that is still current.
std::vector<LineupEntry> TunerService::lineup() const {
    return buildLineup(baseURL(), publishedLineup());
}

std::string TunerService::lineupJSON() const {
    return lineupSnapshot()->lineupJSON;
}

// Gives the cached snapshot only if all three keys match. The base URL is compared besides the
// settings because it can change without them, when the machine gets another address. The lock
// covers just the comparison and the copy of the pointer; the caller's reference keeps the texts
// alive if the snapshot is replaced afterwards.
std::shared_ptr<const TunerService::LineupSnapshot>
TunerService::keptLineupSnapshot(const std::string& changeStamp, const AppSettings& settings,
                                 const std::string& base) const {
    std::lock_guard guard(snapshotCache_->lock);
    const auto& cached = snapshotCache_->snapshot;
    if (cached && cached->changeStamp == changeStamp && cached->settings == settings &&
        cached->base == base) {
        return cached;
    }
    return nullptr;
}

// Never builds anything, so the network thread can call it. Null means that the texts are out of
// date or not made yet, and that lineupSnapshot() has to be called from a thread that may wait.
std::shared_ptr<const TunerService::LineupSnapshot> TunerService::currentLineupSnapshot() const {
    const std::string changeStamp = dbQueue_->changeStamp();
    const AppSettings settings = settingsProvider_();
    return keptLineupSnapshot(changeStamp, settings, baseURL(settings));
}

std::shared_ptr<const TunerService::LineupSnapshot> TunerService::lineupSnapshot() const {
    // The stamp is taken before the database is read. A change that lands during the build then
    // leaves the snapshot with the older stamp, and the next request builds again; a stamp taken
    // afterwards could mark old texts as current.
    std::string changeStamp = dbQueue_->changeStamp();
    AppSettings settings = settingsProvider_();
    std::string base = baseURL(settings);
    if (auto kept = keptLineupSnapshot(changeStamp, settings, base)) {
        return kept;
    }
    // One build at a time: requests that miss together wait for it instead of each building.
    std::lock_guard building(snapshotCache_->buildLock);
    // Looks again now that the build lock is held: of two requests that missed together, the
    // second waited for the first and finds its snapshot here.
    if (auto kept = keptLineupSnapshot(changeStamp, settings, base)) {
        return kept;
    }
    auto snapshot = std::make_shared<LineupSnapshot>();
    snapshot->changeStamp = std::move(changeStamp);
    // Only the texts are kept: with many outside channels their records would cost several times
    // as much.
    bool complete = true;
    {
        // The channel records live only in this block, so they are freed before the station texts
        // are built.
        auto read = readPublishedLineup(settings);
        complete = read.has_value();
        const auto published = read ? std::move(read->entries) : std::vector<PublishedLineup::Entry>{};
        snapshot->lineupJSON = lineupJSONText(buildLineup(base, published));
        snapshot->m3u = buildM3U(base, published);
    }
    // Given no channels, the same two builders write the stations alone, which is what another
    // instance is sent. These texts do not depend on whether the outside channels could be read.
    snapshot->stationLineupJSON = lineupJSONText(buildLineup(base, {}));
    snapshot->stationM3U = buildM3U(base, {});
    snapshot->settings = std::move(settings);
    snapshot->base = std::move(base);
    if (!complete) {
        return snapshot; // answered once, never kept: the next request reads the channels again
    }
    std::shared_ptr<const LineupSnapshot> replaced;
    {
        // The network threads take this lock: the snapshot replaced is freed after it.
        std::lock_guard guard(snapshotCache_->lock);
        replaced = std::exchange(snapshotCache_->snapshot, snapshot);
    }
    return snapshot;
}

// Lists the enabled stations and the given channels in one lineup. Both get the same form of URL,
// since openStream() works out from the number alone which of the two it is.
std::vector<LineupEntry>
TunerService::buildLineup(const std::string& base,
                          const std::vector<PublishedLineup::Entry>& published) const {
    const auto stations = dbQueue_->read([](Connection& db) { return fetchEnabledStations(db); });
    std::vector<LineupEntry> entries;
    for (const StationRecord& station : stations) {
        entries.push_back({station.guideNumber, station.name, base + "/auto/v" + station.guideNumber, 1});
    }
    for (const PublishedLineup::Entry& entry : published) {
        const RemoteChannelRecord& channel = entry.channel;
        entries.push_back({channel.guideNumber, channel.name, base + "/auto/v" + channel.guideNumber, 1});
    }
    // Sorted by parsed number, as text order would put "10" before "9". The sort is stable and the
    // stations were added first, so a station stays ahead of a channel whose number compares
    // equal.
    std::stable_sort(entries.begin(), entries.end(), [](const LineupEntry& a, const LineupEntry& b) {
        return parseGuideNumber(a.guideNumber) < parseGuideNumber(b.guideNumber);
    });
    return entries;
}

// A failed read looks the same here as having no channels. lineupSnapshot() calls
// readPublishedLineup() itself because it has to tell the two apart.
std::vector<PublishedLineup::Entry> TunerService::publishedLineup() const {
    auto read = readPublishedLineup(settingsProvider_());
    return read ? std::move(read->entries) : std::vector<PublishedLineup::Entry>{};
}

std::vector<PublishedLineup::LeftOut> TunerService::channelsLeftOut() const {
    auto read = readPublishedLineup(settingsProvider_());
    return read ? std::move(read->leftOut) : std::vector<PublishedLineup::LeftOut>{};
}

// The lineup is read again and again, so each case is logged only the first time it is seen. The
// case is the channel, its number and whoever holds that number: if the number passes to another
// holder, the channel is reported once more.
void TunerService::reportLeftOut(const std::vector<PublishedLineup::LeftOut>& leftOut) const {
    if (leftOut.empty()) {
        return;
    }
    std::lock_guard guard(leftOutReports_->lock);
    for (const PublishedLineup::LeftOut& out : leftOut) {
        const RemoteChannelRecord& channel = out.channel;
        const std::string holder = out.keptInstead
                                       ? fmt::format("outside channel {} \"{}\" (source {})", out.heldAs,
                                                     out.keptInstead->name, out.keptInstead->sourceId)
                                       : fmt::format("station {}", out.heldAs);
        const std::string key = fmt::format("{}|{}|{}", channel.id.value_or(-1), channel.guideNumber, holder);
        // `insert` tells in its `second` whether the key was new, so the check and the record are
        // a single step under the lock.
        if (leftOutReports_->reported.insert(key).second) {
            logger(logCategory::http)
                ->warn("Outside channel {} \"{}\" (source {}) is left out of the lineup: {} has its number",
                       channel.guideNumber, channel.name, channel.sourceId, holder);
        }
    }
}

// Nothing means that the read failed, and the caller must not keep a lineup made from it. Having
// no remote store is not a failure: it gives an empty result, which makes a complete lineup.
std::optional<PublishedLineup::Resolved>
TunerService::readPublishedLineup(const AppSettings& settings) const {
    if (!remoteStore_) {
        return PublishedLineup::Resolved{};
    }
    std::vector<RemoteChannelRecord> channels;
    std::vector<std::string> stationNumbers;
    try {
        // Channels and station numbers are fetched in one read, since they are resolved against
        // each other: a channel is left out when its number is already held.
        dbQueue_->read([&](Connection& db) {
            channels = fetchEnabledRemoteChannels(db);
            for (StationRecord& station : fetchEnabledStations(db)) {
                stationNumbers.push_back(std::move(station.guideNumber));
            }
        });
    } catch (const std::exception& error) {
        logger(logCategory::http)
            ->warn("Could not read the outside channels: the lineup leaves them out until they can be "
                   "read ({})",
                   error.what());
        return std::nullopt;
    }
    auto resolved =
        PublishedLineup::resolveOwned(std::move(channels), settings.mergeDuplicateStations, stationNumbers);
    reportLeftOut(resolved.leftOut);
    return resolved;
}

// The station's own logo comes first, then the first artwork found among its items. A logo path
// whose file is gone or refused falls through to the artwork too. A database error gives nothing,
// which the logo route answers with 404 like a missing picture.
std::optional<Bytes> TunerService::logoData(std::int64_t stationID) const {
    std::optional<StationRecord> station;
    try {
        station = dbQueue_->read([&](Connection& db) { return fetchRecord<StationRecord>(db, stationID); });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!station) {
        return std::nullopt;
    }
    if (station->logoPath) {
        if (auto bytes = readFile(logoDirectory_, *station->logoPath)) {
            return bytes;
        }
    }
    std::optional<std::string> artworkPath;
    try {
        artworkPath =
            dbQueue_->read([&](Connection& db) { return LibraryStore::firstArtworkPath(db, stationID); });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!artworkPath) {
        return std::nullopt;
    }
    return readFile(artworkDirectory_, *artworkPath);
}

// A failed read, an unknown item, an item without artwork and a file that cannot be read all give
// nothing, so the artwork route has a single case to answer with 404.
std::optional<Bytes> TunerService::artworkData(std::int64_t mediaItemID) const {
    std::optional<MediaItemRecord> item;
    try {
        item = dbQueue_->read([&](Connection& db) { return fetchRecord<MediaItemRecord>(db, mediaItemID); });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!item || !item->artworkPath || item->artworkPath->empty()) {
        return std::nullopt;
    }
    return readFile(artworkDirectory_, *item->artworkPath);
}

// A caller that already has the station record passes it in, which saves a lookup and keeps the
// schedule on the same record the caller has been working with.
std::optional<StationSchedule> TunerService::schedule(std::int64_t stationID,
                                                      const std::optional<StationRecord>& station) const {
    return dbQueue_->read([&](Connection& db) { return scheduleIn(db, stationID, station); });
}

// Works on a connection the caller already holds, so that it can be part of a larger read. Nothing
// is returned when the station does not exist.
std::optional<StationSchedule> TunerService::scheduleIn(Connection& db, std::int64_t stationID,
                                                        const std::optional<StationRecord>& given) const {
    const std::optional<StationRecord> station = given ? given : fetchRecord<StationRecord>(db, stationID);
    if (!station) {
        return std::nullopt;
    }
    auto items = fetchPlayableItems(db, stationID, LibraryStore::playOrderClause(station->orderingMode));
    // Any stored mode other than "shuffle" plays in order. The query above gets its order from the
    // same stored text.
    const OrderingMode mode =
        station->orderingMode == "shuffle" ? OrderingMode::shuffle : OrderingMode::ordered;
    return StationSchedule::make(station->anchorDate, std::move(items), mode,
                                 static_cast<std::uint64_t>(station->shuffleSeed), station->padToHalfHour);
}

std::map<std::int64_t, MediaItemRecord> TunerService::metadataByID(std::int64_t stationID) const {
    return dbQueue_->read([&](Connection& db) { return metadataIn(db, stationID); });
}

// Covers all of the station's items, also those that failed their probe, so an ID found here is
// not necessarily in the schedule.
std::map<std::int64_t, MediaItemRecord> TunerService::metadataIn(Connection& db, std::int64_t stationID) {
    std::map<std::int64_t, MediaItemRecord> byID;
    for (MediaItemRecord& item : fetchStationMediaItems(db, stationID)) {
        if (item.id) {
            // A repeated playlist entry reads the same row again; one copy is kept.
            byID.try_emplace(*item.id, std::move(item));
        }
    }
    return byID;
}

std::vector<StationRecord> TunerService::fetchEnabledStations(Connection& db) {
    return fetchRecords<StationRecord>(db, "WHERE \"isEnabled\" = 1 ORDER BY \"guideNumber\"");
}

// Matches the number as text only, so "5" does not find a station stored as "5.0". openStream()
// compares the other forms itself when this finds nothing.
std::optional<StationRecord> TunerService::fetchEnabledStation(Connection& db,
                                                               const std::string& guideNumber) {
    auto stations = fetchRecords<StationRecord>(db, "WHERE \"guideNumber\" = ? AND \"isEnabled\" = 1 LIMIT 1",
                                                guideNumber);
    if (stations.empty()) {
        return std::nullopt;
    }
    return std::move(stations.front());
}

// The rows are the schedule's timeline, so an item listed twice in the station comes back twice.
// Items without a duration are left out, as their place in time could not be worked out.
std::vector<PlaylistItem> TunerService::fetchPlayableItems(Connection& db, std::int64_t stationID,
                                                           std::string_view orderClause) {
    std::string sql = "SELECT mediaItem.id AS id, mediaItem.duration AS duration\n"
                      "FROM stationItem\n"
                      "JOIN mediaItem ON mediaItem.id = stationItem.mediaItemId\n"
                      "WHERE stationItem.stationId = ?\n"
                      "  AND mediaItem.probeStatus = 'ok'\n"
                      "  AND mediaItem.duration IS NOT NULL\n";
    // The clause becomes part of the SQL as it is, so it must be text made by the program, as
    // playOrderClause() gives; only the station ID is bound as a parameter.
    sql += orderClause;
    std::vector<PlaylistItem> items;
    db.forEachRow(
        sql,
        [&](const Row& row) {
            items.push_back({readColumn<std::int64_t>(row, "id"), readColumn<double>(row, "duration")});
        },
        stationID);
    return items;
}

// Has no filter on probe status or duration, unlike fetchPlayableItems(), and no order: the result
// goes into a map by ID.
std::vector<MediaItemRecord> TunerService::fetchStationMediaItems(Connection& db, std::int64_t stationID) {
    return fetchRecordsSQL<MediaItemRecord>(db,
                                            "SELECT mediaItem.*\n"
                                            "FROM stationItem\n"
                                            "JOIN mediaItem ON mediaItem.id = stationItem.mediaItemId\n"
                                            "WHERE stationItem.stationId = ?",
                                            stationID);
}

std::vector<RemoteSourceRecord> TunerService::fetchEnabledSources(Connection& db) {
    return fetchRecords<RemoteSourceRecord>(db, "WHERE \"isEnabled\" = 1");
}

std::vector<RemoteChannelRecord> TunerService::fetchEnabledRemoteChannels(Connection& db) {
    return RemoteSourceStore::fetchEnabledChannels(db);
}

std::vector<RemoteChannelRecord> TunerService::fetchChannels(Connection& db, std::int64_t sourceID) {
    return RemoteSourceStore::fetchChannels(db, sourceID);
}

// Tells from the stored paths alone whether there is a picture to link to, without touching the
// files. It looks at the logo and then the artwork, the same order in which logoData() serves
// them. A station not saved yet has no ID to build the link from.
std::optional<std::string> TunerService::stationLogoURL(Connection& db, const StationRecord& station,
                                                        const std::string& base) {
    if (!station.id) {
        return std::nullopt;
    }
    bool hasLogo = station.logoPath.has_value();
    if (!hasLogo) {
        try {
            hasLogo = LibraryStore::firstArtworkPath(db, *station.id).has_value();
        } catch (const DatabaseError&) {
            // Only decorates the answer.
        }
    }
    if (!hasLogo) {
        return std::nullopt;
    }
    return base + "/logo/" + std::to_string(*station.id);
}

// Whatever can refuse a station's tune without a slot is checked first, so those refusals have
// nothing to give back. Once the slot is taken, the engine's callback is what releases it. `hops`
// and `stop` matter only to outside channels and are passed on to openRemoteChannel().
StreamOpenResult TunerService::openStream(const std::string& guideNumber, const std::string& clientAddress,
                                          const std::vector<std::string>& hops, std::stop_token stop) const {
    std::optional<StationRecord> station;
    try {
        station = dbQueue_->read([&](Connection& db) -> std::optional<StationRecord> {
            if (auto found = fetchEnabledStation(db, guideNumber)) {
                return found;
            }
            // A number names a channel in any of its forms, as the lineup counts it: "5.0" is
            // station 5, never an outside channel the lineup leaves out beside it.
            for (StationRecord& other : fetchEnabledStations(db)) {
                if (sameGuideNumber(other.guideNumber, guideNumber)) {
                    return std::move(other);
                }
            }
            return std::nullopt;
        });
    } catch (const std::exception& e) {
        return StreamOpenResult::unavailable(e.what());
    }
    // Reached only when the stations could be read: a database error was refused above, so a
    // station's number is never sent to the outside channels because of one.
    if (!station || !station->id) {
        return openRemoteChannel(guideNumber, clientAddress, hops, std::move(stop));
    }
    const std::int64_t stationID = *station->id;

    std::optional<StationSchedule> timeline;
    try {
        timeline = schedule(stationID, station);
    } catch (const std::exception&) {
        // Counts as no schedule; the refusal does not reveal the error.
    }
    if (!timeline) {
        return StreamOpenResult::unavailable(std::string(noPlayableItems));
    }

    const bool ffmpegAvailable = ffmpegProvider_().has_value();
    std::map<std::int64_t, MediaItemRecord> items;
    try {
        items = metadataByID(stationID);
    } catch (const std::exception&) {
        // Counts as no items.
    }
    // One playable item is enough, since the others are replaced by slate when their turn comes.
    // If the items could not be read the map is empty, any_of is false and the tune is refused.
    const bool playable = std::any_of(items.begin(), items.end(), [&](const auto& entry) {
        return chooseEngine(entry.second, station->alwaysTranscode, ffmpegAvailable).has_value();
    });
    if (!playable) {
        return StreamOpenResult::unavailable(std::string(nothingPlayable));
    }

    // No slot means that all tuners are taken, which the route answers with 805 rather than 806.
    const auto slot = slotManager_->acquire(stationID, station->guideNumber, station->name, clientAddress);
    if (!slot) {
        return StreamOpenResult::busy();
    }
    // The callbacks below capture the slot manager and the slot's ID instead of `this`, so they do
    // not depend on the service while the stream runs on after this call.
    const auto slots = slotManager_;
    const auto slotID = slot->id;

    EnginePlanInputs inputs;
    inputs.dbQueue = dbQueue_;
    inputs.bookmarkStore = bookmarkStore_;
    inputs.settingsProvider = settingsProvider_;
    inputs.alwaysTranscode = station->alwaysTranscode;
    // Asked again now that the slot is taken; the playability check used the earlier answer.
    inputs.ffmpegURL = ffmpegProvider_();
    // Made while the timeline is still whole, as the engine takes it by move below.
    inputs.codecPlan = codecPlan(*timeline, items, station->alwaysTranscode, inputs.ffmpegURL.has_value());
    // Copied out first because `inputs` is moved into the lambda in the same call, and the order
    // in which the arguments are evaluated is not fixed.
    auto ffmpegURL = inputs.ffmpegURL;
    // The engine calls the second argument with a media item's ID to learn how to play it. The set
    // of reported items is created here, so an unreadable item is logged once per tune however
    // often it comes round.
    auto engine = std::make_shared<StreamEngine>(
        std::move(*timeline), std::move(ffmpegURL),
        [inputs = std::move(inputs), reported = std::make_shared<ReportedItems>()](std::int64_t mediaItemID) {
            return enginePlan(inputs, mediaItemID, reported.get());
        },
        [slots, slotID] { slots->release(slotID); }, stationSources_,
        StreamEngine::Options{
            .audioConversion = [slots,
                                slotID](bool converts) { slots->noteAudioConverted(slotID, converts); },
            .itemStarted = [slots,
                            slotID](const std::string& label) { slots->updateDetail(slotID, label); }});
    // The session token travels with the body, which ties the engine to it: when the client's body
    // is dropped the engine is stopped, and its release callback frees the slot.
    StreamBodySequence body(engineChunkProvider(engine), SessionToken::make(stopEngineOnDeinit(engine)));
    auto metered =
        body.metered([slots, slotID](std::int64_t byteCount) { slots->recordBytes(slotID, byteCount); });
    // The first chunk is made when the tune route waits for it, before it answers.
    return StreamOpenResult::stream(std::move(metered).makeHTTPBodyStream());
}

// Nothing means that the item cannot be played and slate takes its place. The choice is first made
// as if the native pipeline were there; when it is not, a native choice becomes ffmpeg if there is
// one, and nothing otherwise.
std::optional<EnginePicker::Choice> TunerService::chooseEngine(const MediaItemRecord& item,
                                                               bool alwaysTranscode, bool ffmpegAvailable,
                                                               bool nativeAvailable) {
    auto choice = EnginePicker::choose(item.container, item.videoCodec, item.audioCodec, alwaysTranscode,
                                       ffmpegAvailable, NativeCapabilities::hardwareAV1Decode());
    if (choice && choice->kind == EnginePicker::Choice::Kind::native && !nativeAvailable) {
        // What the native pipeline would play goes the way of what it cannot play.
        return ffmpegAvailable ? std::optional(EnginePicker::Choice::ffmpeg()) : std::nullopt;
    }
    return choice;
}

// Gathers what each entry of the schedule would put out with the engine it would get, so that the
// plan can settle on codecs for the whole station. enginePlan() later asks it which items must be
// re-encoded to match.
StationCodecPlan TunerService::codecPlan(const StationSchedule& schedule,
                                         const std::map<std::int64_t, MediaItemRecord>& items,
                                         bool alwaysTranscode, bool ffmpegAvailable, bool nativeAvailable) {
    std::vector<StreamCodecs> carried;
    bool playsSlate = false;
    for (const auto& item : schedule.baseItems()) {
        const auto record = items.find(item.mediaItemID);
        // An item in the schedule whose record was not found counts as unplayable, like one no
        // engine takes.
        const auto choice = record == items.end() ? std::nullopt
                                                  : chooseEngine(record->second, alwaysTranscode,
                                                                 ffmpegAvailable, nativeAvailable);
        if (!choice) {
            playsSlate = true;
            continue;
        }
        carried.push_back(StationCodecPlan::outputCodecs(
            *choice, record->second.videoCodec, record->second.audioCodec, record->second.container));
        // A 1320 s item in an 1800 s slot leaves 480 s for slate, so a station whose items all
        // play may still need the slate's codecs in its plan.
        if (schedule.slotDuration(item.duration) > item.duration) {
            playsSlate = true; // flex fills the rest of the half hour
        }
    }
    // Added once, however many entries lead to slate.
    if (playsSlate) {
        carried.push_back(StationCodecPlan::slateCodecs());
    }
    return StationCodecPlan(carried);
}

// True for the first call with an ID and false afterwards. The lock makes the test and the
// insertion one step, so two threads cannot both be first.
bool TunerService::ReportedItems::firstReport(std::int64_t mediaItemID) {
    std::lock_guard guard(lock_);
    return reported_.insert(mediaItemID).second;
}

// Decides how one item is played, or returns nothing, and slate fills its slot. It takes all it
// needs from `inputs`, because the engine calls it long after openStream() has returned. The
// engine is chosen first and may then be changed to ffmpeg, for a large AVI file or for the
// station's codecs; the re-encoding flags and the label follow from the final choice, so they must
// stay below those changes.
std::optional<ResolvedItemEngine>
TunerService::enginePlan(const EnginePlanInputs& inputs, std::int64_t mediaItemID, ReportedItems* reported) {
    const auto unreadable = [&](const std::string& why) {
        // Without a set of reported items, each failure is logged.
        if (reported == nullptr || reported->firstReport(mediaItemID)) {
            logger(logCategory::http)
                ->warn("Could not read media item {}: it plays as slate ({})", mediaItemID, why);
        }
    };
    std::optional<MediaItemRecord> item;
    try {
        item = inputs.dbQueue->read(
            [&](Connection& db) { return fetchRecord<MediaItemRecord>(db, mediaItemID); });
    } catch (const std::exception& error) {
        unreadable(error.what());
        return std::nullopt;
    }
    if (!item || item->missingSince) {
        // A file the library found gone plays slate until it comes back: opening it would only fail.
        return std::nullopt;
    }
    // The stored path is relative to a library folder, which the bookmark store turns into a full
    // one. Without that store no item can be located.
    const auto url = inputs.bookmarkStore ? inputs.bookmarkStore->fileURL(item->folderId, item->relativePath)
                                          : std::nullopt;
    if (!url) {
        return std::nullopt;
    }
    // A file whose file system does not answer is planned all the same: its source then fails at
    // once (ItemFile), and the stream plays slate in its slot and says so, once.
    ItemFile::Status file{.exists = true, .regular = true};
    try {
        file = ItemFile::status(*url);
    } catch (const ItemFileError&) {
    }
    if (!file.exists) {
        // Gone since the library last looked: slate fills its slot, known as early as any other
        // source, where opening the file would fail only when its turn came.
        return std::nullopt;
    }
    if (!file.regular) {
        // A FIFO, a device or a socket in the file's place: no source could play it, and ffmpeg
        // would wait on a FIFO without end.
        unreadable(url->filename().string() + " is not a regular file");
        return std::nullopt;
    }
    // Joins the codecs that are known for the slot's label: "h264+aac" for both, "h264" alone when
    // there is no audio codec.
    std::string codecs;
    for (const auto& codec : {item->videoCodec, item->audioCodec}) {
        if (codec) {
            codecs += (codecs.empty() ? "" : "+") + *codec;
        }
    }

    auto choice =
        chooseEngine(*item, inputs.alwaysTranscode, inputs.ffmpegURL.has_value(), inputs.nativeAvailable);
    if (!choice) {
        return std::nullopt;
    }
    // Asked only when ffmpeg is there to take over and the native pipeline would use its AVI
    // streamer, so that other files are not opened just for this check.
    if (choice->kind == EnginePicker::Choice::Kind::native && inputs.ffmpegURL &&
        StreamEngine::nativeStreamerKind(*url) == StreamEngine::NativeStreamerKind::avi) {
        try {
            if (AVIDemuxer::isOpenDML(*url)) {
                // The AVI streamer reads the first RIFF part only; ffmpeg plays a file past its
                // first gigabyte.
                choice = EnginePicker::Choice::ffmpeg();
            }
        } catch (const ItemFileError&) {
            // Its source says so as it fails.
        }
    }
    // What the item would send with the engine chosen so far, to be compared with what the
    // station's plan keeps.
    StreamCodecs carried =
        StationCodecPlan::outputCodecs(*choice, item->videoCodec, item->audioCodec, item->container);
    if (StationCodecPlan::passesPacketsThrough(*choice, item->container) && inputs.ffmpegURL &&
        (inputs.codecPlan.transcodesVideo(carried) || inputs.codecPlan.transcodesAudio(carried))) {
        // The MPEG-TS file streamer cannot re-encode: where the station keeps other codecs, ffmpeg
        // plays the file in its place.
        choice = EnginePicker::Choice::ffmpeg();
        // ffmpeg may put out other codecs than the file's own packets, so the value is worked out
        // again for the comparisons below.
        carried = StationCodecPlan::outputCodecs(*choice, item->videoCodec, item->audioCodec);
    }
    // Without ffmpeg such a file still passes as it is: a codec change beats slate.
    const bool passesThrough = StationCodecPlan::passesPacketsThrough(*choice, item->container);
    const bool isFFmpeg = choice->kind == EnginePicker::Choice::Kind::ffmpeg;
    // A file passed through is never forced, as its packets go out unchanged. For the rest, either
    // the engine choice or the station's plan can ask for the video to be encoded.
    const bool forceVideo =
        !passesThrough && (choice->forceTranscode || inputs.codecPlan.transcodesVideo(carried));
    const bool forceAudio = !passesThrough && inputs.codecPlan.transcodesAudio(carried);
    std::string_view label = ffmpegLabel;
    if (!isFFmpeg) {
        // Direct play is about the pictures: H.264 or HEVC video that is not re-encoded counts as
        // direct even when the audio is converted, which the note below adds.
        const bool direct =
            passesThrough || (!forceVideo && (item->videoCodec == "h264" || item->videoCodec == "hevc"));
        label = direct ? directPlayLabel : nativeTranscodeLabel;
    }
    std::string detail = std::string(label) + " — " + item->title;
    if (!codecs.empty()) {
        detail += " (" + codecs;
        // The native road encodes audio it cannot pass through, or that the station's plan re-encodes.
        const bool encodesAudio =
            !isFFmpeg && item->audioCodec && (forceAudio || carried.audio != item->audioCodec);
        // With native H.264 video left as it is and DTS audio that comes out as another codec, the
        // text after the title reads "(h264+dts, audio to AAC)".
        if (encodesAudio) {
            detail += ", ";
            detail += audioToAACNote;
        }
        detail += ")";
    }
    // The slot shows it once its source takes its turn (StreamEngine::Options::itemStarted).
    ResolvedItemEngine plan = ResolvedItemEngine::native(*url, forceVideo, forceAudio);
    if (isFFmpeg) {
        // Read for each item as it is planned, so a changed boost applies from the next item
        // planned on. It is passed to ffmpeg only; the native plan takes no boost.
        const std::int64_t boost = inputs.settingsProvider ? inputs.settingsProvider().audioBoostDB : 0;
        // AVI keeps no presentation times: reordered pictures (H.264 with B-frames) that ffmpeg
        // copies have none for the muxer, which refuses them, and the ones ffmpeg can make up
        // (+genpts) are out of order. Encoded, they take the decoder's.
        const bool encodesPictures =
            forceVideo || StreamEngine::nativeStreamerKind(*url) == StreamEngine::NativeStreamerKind::avi;
        // A station set to always transcode has both video and audio encoded, whatever the flags
        // worked out above say.
        plan = ResolvedItemEngine::ffmpeg(
            *url, TranscodeDecider::args(item->videoCodec, item->audioCodec,
                                         inputs.alwaysTranscode || encodesPictures,
                                         inputs.alwaysTranscode || forceAudio, boost));
    }
    plan.label = std::move(detail);
    return plan;
}

} // namespace ondaro
