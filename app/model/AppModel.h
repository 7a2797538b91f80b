#pragma once

#include "app/model/ActivityLog.h"
#include "app/model/GuidePreview.h"
#include "app/model/LiveGuide.h"
#include "app/model/MainExecutor.h"
#include "app/model/Observed.h"
#include "core/database/AppSettings.h"
#include "core/database/AtomicBox.h"
#include "core/database/LibraryRecords.h"
#include "core/database/LibraryStore.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/database/UserRecords.h"
#include "core/library/MediaIndexer.h"
#include "core/sources/HDHomeRunSource.h"
#include "core/stations/GuideValidator.h"
#include "core/stations/LineupOrganizer.h"
#include "core/stations/StationSchedule.h"
#include "core/stream/FFmpegLocator.h"
#include "core/tuner/TunerSlotManager.h"
#include "core/tuner/UDPDiscoveryResponder.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ondaro {

class BookmarkStore;
class DatabaseManager;
class FolderWatcher;
class MainTimer;
class RemoteSourceStore;
class ServingActivity;
class SettingsStore;
class TaskQueue;
class TunerHTTPServer;
class TunerService;
class UserStore;

// Where the app model keeps its data and how this run differs from the stored settings.
struct AppModelOptions {
    std::filesystem::path dataFolder;          // holds db.sqlite, Logos/ and Artwork/
    std::optional<std::uint16_t> portOverride; // replaces the HTTP port for this run only
    std::uint16_t discoveryPort = 65001;
    // How long the folder watcher waits for the file system to settle before a rescan.
    double folderWatchDebounce = 3.0;
    // How long an item whose file is not seen keeps its row and station entries.
    Seconds missingItemGrace = MediaIndexer::defaultMissingGrace;
    // Where tuner discovery looks (tests point it at loopback).
    HDHomeRunSource::Options hdhomerun = {};
    // The model's idea of now, for tuner slots and the times held (tests set their own).
    std::function<Date()> clock = currentDate;
};

// The one object that owns every store and service and holds what the screens show. It lives
// on the main executor: every public operation is called there, and completions (`done`) run
// there. Blocking work (database, server start) runs on the model's own background threads.
class AppModel {
public:
    using Done = std::function<void()>;

    AppModel(MainExecutor& main, AppModelOptions options);
    ~AppModel();
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // The start-up chain: folder access, reloads, then the tuner server and discovery.
    void start(Done done = {});
    // A failure to start goes to startupError and the activity log.
    void startServer(Done done = {});
    void stopServer(Done done = {});
    // Applies settings that the server reads when it starts (its port, discovery) and restarts it
    // on them. A port the server does not serve now is checked first: when it cannot be listened
    // on, nothing changes (the server goes on as it was, the settings stay) and `done` gets why.
    // A server that still cannot start on the new port is started again on the settings as they
    // were, and `done` gets why. `portChosen`: the user picked the port, which a port given for
    // this run only then no longer keeps from being stored, even when it is the same number.
    using RefusalDone = std::function<void(std::optional<std::string> refusal)>;
    void applyAndRestartServer(AppSettings changed, bool portChosen, RefusalDone done = {});
    // The user picked the port the settings hold: it is stored from now on, also when it is the
    // port given for this run only. Nothing restarts.
    void keepChosenPort();
    void restoreFolderAccess(Done done = {});
    void reloadFolders(Done done = {});
    void reloadStations(Done done = {});
    void reloadRemoteSources(Done done = {});
    // The users, and each one's five latest watches and devices; all empty when they cannot be
    // read. Once, during start-up.
    void reloadUsers(Done done = {});
    // Downloads the source's channels and guide, reloads the sources and logs the outcome.
    void refreshRemoteSource(std::int64_t sourceID, Done done = {});
    // Probes the tuner at the address, stores it as a source, refreshes and reloads it; `done`
    // gets the error text (the tuner client's or the store's) when it could not be added.
    using AddDone = std::function<void(std::optional<std::string> error)>;
    void addHDHomeRun(const std::string& address, const std::optional<std::string>& guideURL,
                      std::optional<std::int64_t> numberBase, AddDone done);

    // How a tuner found on the network relates to this application, in display order.
    enum class DiscoveredTunerState { addable, alreadyAdded, thisComputer, anotherInstance };
    struct DiscoveredTuner {
        HDHomeRunSource::Device device;
        DiscoveredTunerState state = DiscoveredTunerState::addable;
    };
    // The tuners on the network, classified against the sources and this tuner's own id, sorted:
    // addable, already added, another instance, this computer; then by name.
    void discoverTuners(std::function<void(std::vector<DiscoveredTuner>)> done);
    static std::vector<DiscoveredTuner> classifyTuners(const std::vector<HDHomeRunSource::Device>& devices,
                                                       const std::vector<RemoteSourceRecord>& sources,
                                                       std::uint32_t ownDeviceID);
    void applyAppearance();
    void clearStartupError() { startupError.set(std::nullopt); }

    // Folder actions. Scans run on the model's scan threads, one folder after another per call;
    // the folder lists are reloaded after each.
    void scanAllFolders(Done done = {});
    void rescanFolder(std::int64_t folderID, Done done = {});
    void scanChangedFolders(const std::set<std::int64_t>& folderIDs, Done done = {});
    // Stores the folder, gains access, watches it and scans it. A folder already in the library,
    // inside one or containing one is refused; failures go to startupError.
    void addFolder(const std::filesystem::path& folder, Done done = {});
    // Points a folder at where it is now (a folder whose access was lost): the row keeps its id,
    // its path and bookmark are replaced, access is restored and it is scanned, so items found at
    // the same relative paths keep their ids and their station entries. Another folder's path, or
    // one inside or around it, is refused; failures go to startupError.
    void reconnectFolder(std::int64_t folderID, const std::filesystem::path& folder, Done done = {});
    // Failures go to startupError; the lists are reloaded either way.
    void removeFolder(std::int64_t folderID, Done done = {});

    // Station and lineup actions. An edit to a station is one write that reads the row and
    // changes only its own fields, so it never undoes an edit made since the last reload.
    using StationDone = std::function<void(std::optional<StationRecord>)>;
    // "Channel N" with the smallest whole number that no station and no published outside channel
    // holds; `done` gets the stored station, or nothing when the insert failed.
    void createStation(StationDone done = {});
    void rerollTimeline(std::int64_t stationID, Done done = {});
    // Stores the picture as the station's logo; failures go to startupError.
    void setStationLogo(std::int64_t stationID, const std::filesystem::path& image, Done done = {});
    using OrganizeDone = std::function<void(std::optional<LineupOrganizer::Summary>)>;
    void organizeLineup(LineupLayout layout, OrganizeDone done = {});

    // Settings. The screens hand in the edited value; it is stored in `settings`, saved, and
    // pushed to every part that keeps its own copy.
    void applySettings(AppSettings changed);
    void applySettings();
    // The autostart entry matches `launchAtLogin`.
    void updateLoginItem();
    // Stores the chosen ffmpeg, resolves it again, then re-probes and rescans the library; `done`
    // runs when that follow-up has ended (or at once when the choice was refused).
    void setFFmpegLocation(const std::filesystem::path& executable, Done done = {});
    // $XDG_CONFIG_HOME/autostart/ondaro.desktop (~/.config when the variable is unset or relative).
    static std::filesystem::path autostartFile();
    // Numbering bases stay in this range, so that counting on from one never overflows.
    static constexpr std::int64_t minNumberBase = 1;
    static constexpr std::int64_t maxNumberBase = 99'999;

    // What the screens change and read through the model: each runs its store work off the main
    // thread and calls `done` on it. A failed store call is logged and reported as false or
    // nothing; the screens show no message for it.
    using FlagDone = std::function<void(bool)>;
    template <typename T>
    using ListDone = std::function<void(std::optional<std::vector<T>>)>; // nothing: the read failed

    // The fields a station edit sets; the others keep what is stored when the edit is written.
    struct StationEdit {
        std::optional<std::string> name = std::nullopt;
        std::optional<std::string> guideNumber = std::nullopt;
        std::optional<std::string> orderingMode = std::nullopt;
        std::optional<bool> padToHalfHour = std::nullopt;
        std::optional<bool> alwaysTranscode = std::nullopt;
        std::optional<bool> isEnabled = std::nullopt;
        std::optional<bool> isSmart = std::nullopt;
        // The ordering and the padding reshape the timeline, which then restarts from now.
        bool resetsAnchor() const { return orderingMode.has_value() || padToHalfHour.has_value(); }
    };
    // A station missing from `stations` is left alone (no write, no reload, `done(false)`).
    // Otherwise the row is read and written with only these fields changed, in one write, and the
    // stations are reloaded whether it was stored or refused. A name or channel number that breaks
    // the rules of StationEditRules.h, or a number another channel answers to, is refused with its
    // reason as the startup error; so is, silently, turning a station without readable rules smart.
    void editStation(std::int64_t stationID, StationEdit edit, FlagDone done = {});
    void deleteStation(std::int64_t stationID, FlagDone done = {});
    void fetchPlaylist(std::int64_t stationID, ListDone<StationPlaylistEntry> done);
    // The playlist becomes these items, in order; the timeline restarts unless `keepAnchor`.
    void setStationItems(std::int64_t stationID, std::vector<std::int64_t> mediaItemIDs, bool keepAnchor,
                         FlagDone done = {});
    // The playlist becomes what `change` makes of the stored one, read and written in one write,
    // so that two edits made one after the other both count.
    void changeStationItems(std::int64_t stationID, LibraryStore::PlaylistChange change, bool keepAnchor,
                            FlagDone done = {});
    // Each item joins the station's exclusion set and the smart rules run again, in order.
    void excludeItems(std::int64_t stationID, std::vector<std::int64_t> mediaItemIDs, Done done = {});
    void refreshSmartStation(std::int64_t stationID, FlagDone done = {});
    void searchItems(std::optional<std::string> matching, ListDone<MediaItemRecord> done);
    // A station's timeline and every item of its playlist, for the station editor and its guide
    // preview; nothing when it has no playable item or the read failed.
    struct StationTimeline {
        StationSchedule schedule;
        std::map<std::int64_t, MediaItemRecord> items;
    };
    void loadStationTimeline(std::int64_t stationID, std::optional<StationRecord> station,
                             std::function<void(std::optional<StationTimeline>)> done);
    // The station editor's guide preview: the next 14 days from the model's clock, grouped by
    // the user's days. An empty preview when there is no tuner service, the station is not in
    // `stations`, it has nothing playable, or a read failed.
    void loadGuidePreview(std::int64_t stationID, std::function<void(GuidePreview)> done);

    // Outside sources. Adding and updating refresh the source before `done`; every one of these
    // reloads the sources. `done` gets the store's error text when it failed.
    void addRemoteSource(std::string name, std::string m3uURL, std::optional<std::string> guideURL,
                         std::optional<std::int64_t> numberBase, AddDone done = {});
    void updateRemoteSource(RemoteSourceRecord source, AddDone done = {});
    // A failed delete goes to startupError; the sources are reloaded either way.
    void deleteRemoteSource(std::int64_t sourceID, Done done = {});
    void fetchRemoteChannels(std::int64_t sourceID, ListDone<RemoteChannelRecord> done);
    // What became of showing or hiding outside channels. `stored`: false when nothing was written
    // (the write failed, or the one channel was kept hidden), so that the caller can show what is
    // stored. `keptHidden`: the channels left hidden because a station or another outside channel
    // has their numbers by now.
    struct ChannelSwitch {
        bool stored = false;
        std::int64_t keptHidden = 0;
        bool operator==(const ChannelSwitch&) const = default;
    };
    using SwitchDone = std::function<void(ChannelSwitch)>;
    void setRemoteChannelEnabled(std::int64_t channelID, bool enabled, SwitchDone done = {});
    void setAllRemoteChannelsEnabled(std::int64_t sourceID, bool enabled, SwitchDone done = {});
    // False when the store refused the number (blank, taken, channel gone) or failed.
    void renumberRemoteChannel(std::int64_t channelID, std::string number, FlagDone done = {});

    // The settings window's guide check: the published guide and playlist as clients read them,
    // validated off the main thread against a day of listings ahead. Nothing when there is no
    // tuner service or the guide could not be built; a playlist that fails is left out.
    using GuideCheckDone = std::function<void(std::optional<GuideValidator::Report>)>;
    void checkGuide(GuideCheckDone done);

    // Watches the folders with a root while the settings ask for it; stops watching otherwise.
    void startFolderWatcher();
    // Starts the periodic look for missing items past their grace period.
    void startMissingItemCheck();

    // The live guide: a row per enabled station and per enabled outside channel over the window
    // from half an hour ago to twelve hours ahead. A non-forced refresh keeps a build younger than
    // five minutes that still has a row for every enabled station. One build runs at a time: a
    // forced refresh asked for meanwhile runs after it, a non-forced one is dropped. `done` runs
    // once the rows and the artwork map are stored, or at once when nothing is built.
    void refreshGuide(bool force, Done done = {});
    // Gives every station that is enabled now a new timeline from now, one station after another
    // (a failure skips that station), then reloads the stations and forces a guide refresh.
    void rerollEnabledStations(Done done = {});
    std::optional<LiveGuideBlock> currentBlock(const std::string& rowID, Date at) const;
    // Pointers into guideRows, good until it next changes.
    std::vector<std::pair<const LiveGuideRow*, const LiveGuideBlock*>> upcomingBlocks(std::size_t limit,
                                                                                      Date at) const;
    // The artwork of what the row airs now, else the station's face.
    std::optional<std::filesystem::path> artworkURL(const std::string& rowID,
                                                    std::optional<std::int64_t> stationID) const;
    void reloadArtworkPaths(Done done = {});
    // Makes the next refresh rebuild even when the last build is recent, and keeps a build that
    // is running now from counting as fresh: a station's timeline changed.
    void invalidateGuide();
    // A station's timeline or playlist changed: the guide is invalidated and, once it has been
    // built, built again at once, so that what airs now follows the change.
    void followTimelineChange();
    std::optional<Date> guideComputedAt() const { return guideComputedAt_; }
    // The guide's clock; tests set it.
    std::function<Date()> guideClock = currentDate;
    Observed<std::vector<LiveGuideRow>, AppModel> guideRows;
    Observed<LiveGuideWindow, AppModel> guideWindow{LiveGuide::window(currentDate())};
    Observed<std::map<std::int64_t, std::string>, AppModel> artworkPathsByItem;
    Observed<bool, AppModel> guideComputing{false};

private:
    void startGuideBuild(std::vector<Done> waiting);
    bool guideIsFresh() const;

    std::optional<Date> guideComputedAt_;
    bool guideBuildStarted_ = false;
    // Counts invalidations; a build that began under an older count is not fresh.
    std::uint64_t guideChanges_ = 0;
    // Callers of forced refreshes that arrived during the running build.
    std::optional<std::vector<Done>> guideForcedAfter_;
    NewestResult guideBuilds_;
    NewestResult artworkReloads_;

public:
    void startScanProgressWatcher();
    // Mirrors the tuners in use into `activeSlots` and logs a TUNE line when a client starts
    // watching and an END line, with the time held, when it stops. Started once, by `start`.
    void startSlotWatcher();
    // What the On Air screen calls the engine serving a tune, from the slot's detail text.
    static std::string onAirEngineLabel(const std::string& detail);
    // "7m 05s" below an hour, "1h 02m" from then on; whole seconds, never below zero.
    static std::string heldTime(Seconds held);

private:
    // `at` is when the slot manager published the list.
    void handleSlots(const TunerSlotManager::SlotList& slots, Date at);
    Date now() const;

    std::optional<TunerSlotManager::Subscription> slotWatch_;
    // The last list `activeSlots` was made from; main thread only.
    TunerSlotManager::SlotList handledSlots_;

public:
    bool isWatchingFolders() const { return folderWatching.get(); }

    // Derived values.
    std::optional<double> totalMbps() const;
    // `remoteSources` split for the sources screen: network tuners (kind "hdhr"), and every other
    // source, each in list order.
    std::vector<RemoteSourceRecord> hdhomerunSources() const;
    std::vector<RemoteSourceRecord> externalSources() const;
    int transcodingSlotCount() const;

    // Observed state: read and observed by anyone, changed only by the operations above.
    Observed<AppSettings, AppModel> settings;
    Observed<std::vector<MediaFolderRecord>, AppModel> folders;
    Observed<std::map<std::int64_t, std::int64_t>, AppModel> folderCounts;
    Observed<std::map<std::int64_t, std::int64_t>, AppModel> folderStationCounts;
    Observed<std::vector<StationRecord>, AppModel> stations;
    Observed<std::map<std::int64_t, std::filesystem::path>, AppModel> stationFaces;
    Observed<std::vector<TunerSlotManager::Slot>, AppModel> activeSlots;
    Observed<bool, AppModel> serverRunning{false};
    // Whether the folder watcher runs: told once it has started or stopped, after the settings
    // that asked for it, so a screen reading it then sees the watcher's new state.
    Observed<bool, AppModel> folderWatching{false};
    Observed<std::string, AppModel> discoveryStatus{"Not started"};
    Observed<std::optional<FFmpegLocator::Resolved>, AppModel> ffmpegResolved;
    Observed<std::optional<std::string>, AppModel> startupError;
    // The last stage of every folder scanned in this run.
    Observed<std::map<std::int64_t, ScanProgress::Stage>, AppModel> scanStages;
    Observed<std::optional<Date>, AppModel> lastScanCompletedAt;
    // Outside sources by id, and their channels: (enabled, total, left out) by source id.
    struct ChannelCount {
        std::int64_t enabled = 0;
        std::int64_t total = 0;
        // Enabled, but left out of the lineup: a station or another channel has the number.
        std::int64_t leftOut = 0;
        bool operator==(const ChannelCount&) const = default;
    };
    Observed<std::vector<RemoteSourceRecord>, AppModel> remoteSources;
    Observed<std::map<std::int64_t, ChannelCount>, AppModel> remoteChannelCounts;
    // Viewer profiles by user id: the users in the order they were made, the latest watches of
    // each (newest first) and the devices each was seen on (latest first).
    Observed<std::vector<UserRecord>, AppModel> users;
    Observed<std::map<std::int64_t, std::vector<UserWatchRecord>>, AppModel> userRecentWatches;
    Observed<std::map<std::int64_t, std::vector<UserDeviceRecord>>, AppModel> userDevices;
    static constexpr std::int64_t recentWatchesPerUser = 5;

    const std::filesystem::path logoDirectory;
    const std::filesystem::path artworkDirectory;
    const Date launchedAt;

    bool isDegraded() const { return database_ == nullptr; }
    const std::shared_ptr<TunerService>& tunerService() const { return tunerService_; }
    const std::shared_ptr<RemoteSourceStore>& remoteStore() const { return remoteStore_; }
    const std::shared_ptr<TunerHTTPServer>& httpServer() const { return httpServer_; }
    // The live settings for code off the main thread.
    const AtomicBox<AppSettings>& settingsBox() const { return settingsBox_; }
    const AtomicBox<std::optional<FFmpegLocator::Resolved>>& ffmpegBox() const { return ffmpegBox_; }
    std::uint16_t discoveryPort() const { return options_.discoveryPort; }
    std::string stationTimelineSignature() const { return stationTimelineSignature_; }

    // The signature of the timeline inputs of every station, to notice that one changed.
    static std::string timelineSignature(const std::vector<StationRecord>& stations);

    // Defined by tests/app only, to put values that no operation sets (a changed setting before
    // a restart, slots for the derived figures) into the observed state.
    struct TestAccess;

private:
    // Starts the server on the settings' port; `done` gets why it did not start, which only the
    // activity log has been told.
    void launchServer(std::function<void(std::optional<std::string> failure)> done);
    // Runs `work` on a background thread, then `then` with its result on the main executor.
    template <typename Work, typename Then>
    void background(Work work, Then then);
    // The same on the given queue.
    template <typename Work, typename Then>
    void runOn(TaskQueue& queue, Work work, Then then);

    // Why `folder` cannot join the library beside the folders listed (other than `except`): the
    // same folder, or one inside or around a listed one.
    std::optional<std::string> folderOverlap(const std::filesystem::path& folder,
                                             std::optional<std::int64_t> except) const;
    // Scans the folders one after another, reloading the folder lists after each.
    void scanEach(std::shared_ptr<std::vector<std::int64_t>> folderIDs, std::size_t next, Done done);
    void startProbeHeal();
    // After the re-probe: each folder it left probing shows its stage from `before` again.
    void endHealStages(const std::map<std::int64_t, ScanProgress::Stage>& before);
    void handleScanProgress(const ScanProgress& report);
    // The smart stations' rules over the library as it now stands, then the station list.
    void refreshSmartStations();

    void startUDPDiscovery();
    void handleDiscoveryStatus(const UDPDiscoveryResponder::Status& status);
    void endServingActivity();

    MainExecutor& main_;
    AppModelOptions options_;
    std::shared_ptr<bool> alive_;

    std::shared_ptr<BookmarkStore> bookmarkStore_;
    AtomicBox<AppSettings> settingsBox_;
    // The ffmpeg in use, for code off the main thread.
    AtomicBox<std::optional<FFmpegLocator::Resolved>> ffmpegBox_;
    std::unique_ptr<DatabaseManager> database_;
    std::unique_ptr<LibraryStore> library_;
    std::unique_ptr<SettingsStore> settingsStore_;
    std::shared_ptr<UserStore> userStore_;
    std::shared_ptr<TunerSlotManager> slotManager_;
    std::shared_ptr<RemoteSourceStore> remoteStore_;
    std::shared_ptr<TunerService> tunerService_;
    std::shared_ptr<TunerHTTPServer> httpServer_;
    std::unique_ptr<UDPDiscoveryResponder> udpResponder_;
    std::unique_ptr<ServingActivity> activity_;
    std::string stationTimelineSignature_;
    std::unique_ptr<TaskQueue> background_;
    std::shared_ptr<MediaIndexer> indexer_;
    MediaIndexer::Subscription scanProgress_;
    std::unique_ptr<FolderWatcher> folderWatcher_;
    // Rescans the folders whose missing items have waited out their grace period.
    std::unique_ptr<MainTimer> missingItemCheck_;
    bool probeHealRunning_ = false;
    // Scans and the probe heal: long jobs that must not hold up the quick reloads.
    std::unique_ptr<TaskQueue> scans_;
    // Reloads run side by side; only a result newer than the last one shown is taken.
    NewestResult folderReloads_;
    NewestResult stationReloads_;
    // The folders' station counts are read by both reloads above; the newest read wins.
    NewestResult stationCountReloads_;
    NewestResult sourceReloads_;
    // Source refreshes: network waits that must not hold up the reloads either.
    std::unique_ptr<TaskQueue> refreshes_;
};

} // namespace ondaro
