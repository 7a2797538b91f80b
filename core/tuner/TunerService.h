#pragma once

#include "core/database/AppSettings.h"
#include "core/database/DatabasePool.h"
#include "core/database/LibraryRecords.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/library/BookmarkStore.h"
#include "core/sources/RemoteSources.h"
#include "core/stations/GuideModel.h"
#include "core/stations/PublishedLineup.h"
#include "core/stations/StationSchedule.h"
#include "core/stream/EnginePicker.h"
#include "core/stream/SharedUpstreamHub.h"
#include "core/stream/StationCodecPlan.h"
#include "core/stream/StreamEngine.h"
#include "core/tuner/DiscoveryProtocolHandler.h"
#include "core/tuner/GuideSnapshot.h"
#include "core/tuner/HDHRModels.h"
#include "core/tuner/StreamOpenResult.h"
#include "core/tuner/TunerSlotManager.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// The logic behind the tuner's HTTP routes: what the tuner announces about itself, its lineup,
// logos and artwork, each station's timeline, the published guide and playlist, and tuning. It
// holds no mutable state beyond its locked caches and what it has logged: every operation reads
// the database, the settings (asked afresh each time, never cached) and the files at the moment of
// the call, so it is safe from any thread.
// Every operation is synchronous; callers keep them off threads that must not block.
class TunerService {
public:
    using SettingsProvider = std::function<AppSettings()>;
    // The ffmpeg executable in use, if any.
    using FFmpegProvider = std::function<std::optional<std::filesystem::path>()>;
    // The machine's primary IPv4 address as dotted text, if any.
    using AddressProvider = std::function<std::optional<std::string>()>;

    // The store of outside sources; without one there are no outside channels anywhere.
    using RemoteSources = ondaro::RemoteSources;

    struct GuideWindow {
        Date start{};
        Date end{};

        bool operator==(const GuideWindow&) const = default;
    };

    // The channel whose placeholders fill the hours an outside guide leaves empty.
    struct PlaceholderChannel {
        std::string id;
        std::string title;
        std::optional<std::string> category;
    };

    // An outside guide that lists a far-future programme would otherwise have the hours up to it
    // filled one by one.
    static constexpr std::size_t maxPlaceholdersPerChannel = 25'000;
    static constexpr double guideRefreshTTL = 21600; // seconds

    // Without an artwork directory the logo directory serves both. `remoteStore` may be null.
    ~TunerService();
    TunerService(const TunerService&) = delete;
    TunerService& operator=(const TunerService&) = delete;

    TunerService(std::shared_ptr<DatabasePool> dbQueue, std::shared_ptr<BookmarkStore> bookmarkStore,
                 std::shared_ptr<TunerSlotManager> slotManager, std::filesystem::path logoDirectory,
                 std::optional<std::filesystem::path> artworkDirectory,
                 std::shared_ptr<RemoteSources> remoteStore, SettingsProvider settingsProvider,
                 FFmpegProvider ffmpegProvider, AddressProvider primaryAddress = {});

    const std::shared_ptr<DatabasePool>& dbQueue() const { return dbQueue_; }
    const std::shared_ptr<TunerSlotManager>& slotManager() const { return slotManager_; }
    const std::filesystem::path& logoDirectory() const { return logoDirectory_; }
    const std::filesystem::path& artworkDirectory() const { return artworkDirectory_; }
    // The process's one hub of shared outside feeds.
    const std::shared_ptr<SharedUpstreamHub>& hub() const { return hub_; }

    // Catalogue. None of these fails unless it says so.
    DiscoverInfo discoverInfo() const;
    std::string baseURL() const;
    // The address for clients outside the local network, from the external domain setting.
    std::optional<std::string> externalBaseURL() const;
    DiscoveryProtocolHandler::DeviceInfo udpDeviceInfo() const;
    // Stations and published outside channels by guide-number key. Throws DatabaseError when the
    // stations cannot be read.
    std::vector<LineupEntry> lineup() const;
    // lineup() as the JSON text of "/lineup.json".
    std::string lineupJSON() const;
    // The outside channels that the lineup publishes; empty when they cannot be read (logged).
    std::vector<PublishedLineup::Entry> publishedLineup() const;
    // The enabled outside channels of enabled sources that the lineup leaves out for their
    // numbers (a station or another published channel holds them); empty when they cannot be
    // read. Each is logged the first time the service leaves it out.
    std::vector<PublishedLineup::LeftOut> channelsLeftOut() const;

    // The lineup's JSON and the playlist, built once per database change, settings and base
    // address, so that a request only copies them. Throws DatabaseError when the stations cannot
    // be read.
    struct LineupSnapshot {
        std::string changeStamp;
        AppSettings settings;
        std::string base;
        std::string lineupJSON;
        std::string m3u;
        // The same without the outside channels: what another instance is given, so that it
        // never republishes what it (or a third) gave us.
        std::string stationLineupJSON;
        std::string stationM3U;
    };
    std::shared_ptr<const LineupSnapshot> lineupSnapshot() const;
    // The snapshot kept, when it is still current; else null, and lineupSnapshot() must build one.
    // Reads no database and waits for no build: for threads that must not block.
    std::shared_ptr<const LineupSnapshot> currentLineupSnapshot() const;
    std::optional<Bytes> logoData(std::int64_t stationID) const;
    std::optional<Bytes> artworkData(std::int64_t mediaItemID) const;

    // Station timelines. Both throw DatabaseError when a read fails.
    // `station`, when given, spares the read of the station row. None when the station does not
    // exist or has no playable item.
    std::optional<StationSchedule> schedule(std::int64_t stationID,
                                            const std::optional<StationRecord>& station = std::nullopt) const;
    // Every item of the station's playlist, playable or not, once per id.
    std::map<std::int64_t, MediaItemRecord> metadataByID(std::int64_t stationID) const;

    // Reads, each inside an access the caller opened.
    static std::vector<StationRecord> fetchEnabledStations(Connection& db);
    static std::optional<StationRecord> fetchEnabledStation(Connection& db, const std::string& guideNumber);
    static std::vector<PlaylistItem> fetchPlayableItems(Connection& db, std::int64_t stationID,
                                                        std::string_view orderClause);
    static std::vector<MediaItemRecord> fetchStationMediaItems(Connection& db, std::int64_t stationID);
    static std::vector<RemoteSourceRecord> fetchEnabledSources(Connection& db);
    // The enabled channels of the enabled outside sources, by sort order.
    static std::vector<RemoteChannelRecord> fetchEnabledRemoteChannels(Connection& db);
    // Every channel of one source, enabled or not, by sort order.
    static std::vector<RemoteChannelRecord> fetchChannels(Connection& db, std::int64_t sourceID);

    // Published guide and playlist. xmltv throws DatabaseError when the stations, a station's
    // timeline or a station's items cannot be read; m3u only when the stations cannot be read.
    std::string xmltv(Date now) const;
    // The same document handed to `out` a page at a time; throws as xmltv() does, and then before
    // anything was handed out.
    using TextSink = std::function<void(std::string_view)>;
    void writeXMLTV(Date now, const TextSink& out) const;
    // The published guide for `now`: the build made (or being made) for the same database,
    // settings, base address, outside guides and UTC hour, else a new build started in the
    // background. Never fails; a build that fails says so through the snapshot. A build that had
    // to leave out outside channels it could not read is answered to the requests that share it,
    // never kept: the next request builds again.
    std::shared_ptr<const GuideSnapshot> guideSnapshot(Date now) const;
    // The build guideSnapshot(now) would answer, when it exists and has its first bytes written;
    // else null. Starts no build and waits for none: for threads that must not block.
    std::shared_ptr<const GuideSnapshot> currentGuideSnapshot(Date now) const;
    // A response body that sends a snapshot from its file.
    std::unique_ptr<HTTPBodyStream> guideBody(std::shared_ptr<const GuideSnapshot> snapshot) const;
    // Where guide snapshots are written (as unnamed files); the system's temporary folder unless
    // set. Before the service is shared with other threads.
    void setGuideDirectory(std::filesystem::path directory);
    static constexpr std::size_t guidePageBytes = 256 * 1024;
    // Outside programmes longer than this are taken for mistakes and left out.
    static constexpr double maxOutsideProgrammeSeconds = 7 * 86400;
    std::string m3u() const;
    static GuideProgramme programme(const SchedulePosition& position, const StationRecord& station,
                                    const std::map<std::int64_t, MediaItemRecord>& metadata,
                                    const std::optional<std::string>& artworkBaseURL);
    // Splices the cached guides of the outside sources into a generated document. Never fails:
    // what cannot be read is left out, with a warning.
    void spliceOutsideGuides(std::string& document, GuideWindow window, bool strict) const;
    // Hourly placeholders (cut at whole UTC hours) over the parts of the window that no covered
    // interval covers; at most maxPlaceholdersPerChannel of them.
    static std::string gapPlaceholders(const PlaceholderChannel& channel, std::vector<GuideWindow> covered,
                                       GuideWindow window);

    // Tunes a guide number. Never fails: every problem is a refusal. `hops` are the devices the
    // request came through (RelayHops), passed on by every relay of an outside channel. `stop`
    // (the tuner's stop) refuses at once a tune still waiting for an outside feed's first block.
    StreamOpenResult openStream(const std::string& guideNumber, const std::string& clientAddress,
                                const std::vector<std::string>& hops = {}, std::stop_token stop = {}) const;

    // How long an outside feed without viewers stays open.
    static constexpr std::chrono::seconds hubLinger{5};

    // One attempt to relay an outside channel from one stream URL.
    class OutsideRelay {
    public:
        virtual ~OutsideRelay() = default;
        // Blocks until the next block of the body; none at the end or after cancel(); may throw.
        virtual std::optional<Chunk> nextChunk() = 0;
        // Any thread, any number of times; a blocked nextChunk() returns soon.
        virtual void cancel() = 0;
        // The addresses the bytes came from, percent-decoded.
        virtual std::vector<std::string> trail() const = 0;
    };
    // What every relay of one tune carries: the hop header naming this tuner and the devices before
    // it, and the refusal of connections that would reach this tuner.
    struct RelayContext {
        std::vector<std::string> headers;
        std::function<bool(std::string_view address, int port)> refuseConnection;
    };
    // None when the URL cannot be relayed (not http or https).
    using RelayFactory = std::function<std::unique_ptr<OutsideRelay>(const std::string& streamURL,
                                                                     const RelayContext& context)>;
    struct OutsideTuneLimits {
        std::chrono::milliseconds firstRelayChunk{8'000};
        std::chrono::milliseconds firstFeedChunk{20'000};
    };
    // Plain HTTP streams through RemoteProxySource, HLS through HLSProxySource, whose segments go
    // out on one clock at real time: a live stream's edge at once, an ended playlist at most a
    // burst of this many seconds ahead.
    static constexpr double endedPlaylistBurstSeconds = 10;
    static RelayFactory defaultRelayFactory(double endedPlaylistBurst = endedPlaylistBurstSeconds);
    // Both before the service is shared with other threads.
    void setRelayFactory(RelayFactory factory) { relayFactory_ = std::move(factory); }
    void setOutsideTuneLimits(OutsideTuneLimits limits) { outsideLimits_ = limits; }
    // The feed of one outside channel identity in the shared hub: its tvg id, else its number, each
    // under a prefix of its own so that the two can never meet.
    static std::string feedKey(const RemoteChannelRecord& primary);
    // The start of an MPEG transport stream: sync bytes at 0 and 188.
    static bool looksLikeTransportStream(std::span<const std::uint8_t> head);

    // The items a tune found unplayable and said so of, each once however often its engine asks.
    class ReportedItems {
    public:
        // True the first time it is told of `mediaItemID`.
        bool firstReport(std::int64_t mediaItemID);

    private:
        std::mutex lock_;
        std::set<std::int64_t> reported_;
    };
    // What the engine plan of one tune reads; captured by value when the engine is built.
    struct EnginePlanInputs {
        std::shared_ptr<DatabasePool> dbQueue;
        std::shared_ptr<BookmarkStore> bookmarkStore;
        SettingsProvider settingsProvider;
        bool alwaysTranscode = false;
        std::optional<std::filesystem::path> ffmpegURL;
        bool nativeAvailable = true;
        // Which items re-encode their video or audio so that the tune stays on one codec of each.
        StationCodecPlan codecPlan;
    };
    // The station's plan over its items as each would play; the slate takes part when the
    // timeline has gaps or an item cannot play.
    static StationCodecPlan codecPlan(const StationSchedule& schedule,
                                      const std::map<std::int64_t, MediaItemRecord>& items,
                                      bool alwaysTranscode, bool ffmpegAvailable,
                                      bool nativeAvailable = true);
    // The engine for one item: the picker's choice, where the native pipeline (or its streamer for
    // the item's container) is missing its fallback (ffmpeg when available, else nothing).
    static std::optional<EnginePicker::Choice> chooseEngine(const MediaItemRecord& item, bool alwaysTranscode,
                                                            bool ffmpegAvailable,
                                                            bool nativeAvailable = true);
    // The stream engine's resolver: how the item plays, or none (the engine plays slate in its
    // place). Sets the tuner slot's detail for a playable item. Never fails. An item that cannot
    // be read is logged, once a tune where its tune's `reported` is given.
    static std::optional<ResolvedItemEngine>
    enginePlan(const EnginePlanInputs& inputs, std::int64_t mediaItemID, ReportedItems* reported = nullptr);

private:
    std::string baseURL(const AppSettings& settings) const;
    // The snapshot kept when it was built for these inputs, else null.
    std::shared_ptr<const LineupSnapshot> keptLineupSnapshot(const std::string& changeStamp,
                                                             const AppSettings& settings,
                                                             const std::string& base) const;
    std::optional<StationSchedule> scheduleIn(Connection& db, std::int64_t stationID,
                                              const std::optional<StationRecord>& station) const;
    static std::map<std::int64_t, MediaItemRecord> metadataIn(Connection& db, std::int64_t stationID);
    // base + "/logo/" + id when the station has a logo path or an item with artwork.
    static std::optional<std::string> stationLogoURL(Connection& db, const StationRecord& station,
                                                     const std::string& base);
    // None, and a log line, when the channels cannot be read.
    std::optional<PublishedLineup::Resolved> readPublishedLineup(const AppSettings& settings) const;
    // Logs each channel left out that it was not told of before.
    void reportLeftOut(const std::vector<PublishedLineup::LeftOut>& leftOut) const;
    std::vector<LineupEntry> buildLineup(const std::string& base,
                                         const std::vector<PublishedLineup::Entry>& published) const;
    std::string buildM3U(const std::string& base, const std::vector<PublishedLineup::Entry>& published) const;
    class OutsideGuide;
    // What one guide is written from, read once; a build writes it twice: to measure, then to keep.
    struct GuideParts;
    // Throws as xmltv() does.
    GuideParts readGuideParts(Date now) const;
    void writeGuideParts(const GuideParts& parts, const TextSink& out) const;
    // None when nothing outside is published. Sources, or a source's channels, that cannot be
    // read are left out with a warning, and `complete` is cleared.
    std::unique_ptr<OutsideGuide> prepareOutsideGuide(GuideWindow window, const AppSettings& settings,
                                                      const std::string& base,
                                                      std::span<const std::string> stationNumbers,
                                                      bool& complete) const;
    StreamOpenResult openRemoteChannel(const std::string& guideNumber, const std::string& clientAddress,
                                       const std::vector<std::string>& hops, std::stop_token stop) const;
    struct FailureLog;
    static std::optional<SharedUpstreamHub::Upstream>
    openUpstream(const std::vector<RemoteChannelRecord>& providers, const std::shared_ptr<FailureLog>& log,
                 const std::shared_ptr<RemoteSources>& store, const RelayFactory& relays,
                 const RelayContext& context, OutsideTuneLimits limits, std::stop_token stop);

    std::shared_ptr<DatabasePool> dbQueue_;
    std::shared_ptr<BookmarkStore> bookmarkStore_;
    std::shared_ptr<TunerSlotManager> slotManager_;
    SettingsProvider settingsProvider_;
    FFmpegProvider ffmpegProvider_;
    std::filesystem::path logoDirectory_;
    std::filesystem::path artworkDirectory_;
    std::shared_ptr<RemoteSources> remoteStore_;
    AddressProvider primaryAddress_;
    std::shared_ptr<SharedUpstreamHub> hub_;
    // Makes the sources of every station tune, so that their slates share one encoding of the bars.
    std::shared_ptr<StreamEngine::SourceFactory> stationSources_;
    RelayFactory relayFactory_;
    OutsideTuneLimits outsideLimits_;
    // The reasons collected by each opening feed, for viewers that join it while it opens.
    struct OpeningFeeds;
    static std::shared_ptr<OpeningFeeds> newOpeningFeeds();
    std::shared_ptr<OpeningFeeds> openingFeeds_;
    struct SnapshotCache {
        std::mutex buildLock; // held while a snapshot is built
        std::mutex lock;
        std::shared_ptr<const LineupSnapshot> snapshot;
    };
    std::shared_ptr<SnapshotCache> snapshotCache_;
    // The channels left out of the lineup that were logged, by channel, number and holder.
    struct LeftOutReports {
        std::mutex lock;
        std::set<std::string> reported;
    };
    std::shared_ptr<LeftOutReports> leftOutReports_ = std::make_shared<LeftOutReports>();
    // Last: its builds use everything above, and it is stopped first.
    struct GuideCache;
    struct GuideCacheDeleter {
        void operator()(GuideCache* cache) const;
    };
    static std::unique_ptr<GuideCache, GuideCacheDeleter> newGuideCache();
    std::unique_ptr<GuideCache, GuideCacheDeleter> guideCache_;
};

} // namespace ondaro
