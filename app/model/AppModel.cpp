/*
 * Holds the application state behind the screens and drives the stores, the tuner server and the
 * indexer. Most operations share one shape: a work lambda goes to one of three task queues, and
 * its follow-up publishes the result in observed values and calls the caller's callback. start()
 * chains the steps, since later ones read what earlier ones published: folder access, folders,
 * stations, sources, server, then scans. A finished scan feeds back through handleScanProgress(),
 * which reloads the folders, re-evaluates the smart stations and reloads the stations. If the
 * database cannot be opened, the stores stay null and the methods return early.
 */
#include "app/model/AppModel.h"

#include "app/model/AppModelTasks.h"
#include "app/model/MainTimer.h"
#include "app/model/ServingActivity.h"
#include "core/common/HDHRDeviceID.h"
#include "core/common/Log.h"
#include "core/common/PathText.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "core/database/SettingsStore.h"
#include "core/database/TaskQueue.h"
#include "core/database/UserStore.h"
#include "core/library/BookmarkStore.h"
#include "core/library/FolderWatcher.h"
#include "core/sources/RemoteSourceStore.h"
#include "core/stations/GuideNumber.h"
#include "core/stations/SmartStationEvaluator.h"
#include "core/stream/AudioBoost.h"
#include "core/tuner/NetworkInfo.h"
#include "core/tuner/TunerHTTPServer.h"
#include "core/tuner/TunerService.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <locale>
#include <set>
#include <variant>

namespace ondaro {

namespace {

constexpr int backgroundThreads = 2;
// A scan of one folder and the probe heal at the same time; more would only contend for the disk.
constexpr int scanThreads = 2;
// Start-up refreshes of several sources run side by side.
constexpr int refreshThreads = 4;

// An empty callback means the caller does not wait for the end. Calling an empty std::function
// would throw, so the optional callbacks go through here.
void finish(const AppModel::Done& done) {
    if (done) {
        done();
    }
}

// "1,234" where the user's locale groups digits so; the plain number where it cannot be read.
std::string groupedNumber(std::int64_t value) {
    // std::locale("") throws when the environment names a locale that is not installed; 1234 then
    // comes out as "1234".
    try {
        return fmt::format(std::locale(""), "{:L}", value);
    } catch (const std::exception&) {
        return std::to_string(value);
    }
}

// How many stations hold items of each folder; none when the read fails, until the next reload.
std::map<std::int64_t, std::int64_t> readStationCounts(LibraryStore& library) {
    try {
        return library.stationCountsByFolder();
    } catch (const std::exception& e) {
        logger(logCategory::app)->warn("Could not count the stations of each folder: {}", e.what());
        return {};
    }
}

// The stored folder, or why it could not be added.
struct FolderAdded {
    // Empty when adding failed, and failure then holds the reason; with an ID, failure is empty.
    std::optional<std::int64_t> folderID;
    std::string failure;
};

} // namespace

// The two directories and launchedAt read the parameter before options_ takes it by move, so they
// must be initialised first. The body then builds in order of dependence: the database, the stores
// on its queue, the settings, the slot manager, the remote store, and the tuner service that needs
// them all, followed by the HTTP server on top of that service.
AppModel::AppModel(MainExecutor& main, AppModelOptions options)
    : logoDirectory(options.dataFolder / "Logos")
    , artworkDirectory(options.dataFolder / "Artwork")
    , launchedAt(options.clock ? options.clock() : currentDate())
    , main_(main)
    , options_(std::move(options))
    , alive_(std::make_shared<bool>(true))
    , bookmarkStore_(std::make_shared<BookmarkStore>())
    , settingsBox_(AppSettings{})
    , ffmpegBox_(std::nullopt)
    , background_(std::make_unique<TaskQueue>(backgroundThreads))
    , scans_(std::make_unique<TaskQueue>(scanThreads))
    , refreshes_(std::make_unique<TaskQueue>(refreshThreads)) {
    if (options_.clock) {
        guideClock = options_.clock;
    }
    // The error_code overloads do not throw, so a folder that cannot be created does not stop the
    // model from being built.
    std::error_code ignored;
    std::filesystem::create_directories(logoDirectory, ignored);
    std::filesystem::create_directories(artworkDirectory, ignored);

    try {
        database_ = std::make_unique<DatabaseManager>(options_.dataFolder / "db.sqlite");
    } catch (const std::exception& e) {
        // Returning here leaves every store, the service, the server and the indexer null. Code
        // that uses them has to test the pointer first, as the methods below do.
        startupError.set(fmt::format("Could not open the Ondaro database: {}", e.what()));
        return;
    }
    library_ = std::make_unique<LibraryStore>(database_->dbQueue(), smartStationSelection());
    settingsStore_ = std::make_unique<SettingsStore>(database_->dbQueue());
    userStore_ = std::make_shared<UserStore>(database_->dbQueue());

    AppSettings loaded;
    // A failed read leaves the default-constructed settings in place, and construction goes on
    // with them.
    try {
        loaded = settingsStore_->load();
    } catch (const std::exception& e) {
        logger(logCategory::app)->warn("Could not load the settings, using the defaults: {}", e.what());
    }
    // The override goes in before the settings are published, so the observed value and the box
    // both carry the port that will really be served. Nothing is saved here.
    if (options_.portOverride) {
        loaded.httpPort = *options_.portOverride;
    }
    settings.set(loaded);
    // The settings exist twice: the observed value for the model and its screens, and this box,
    // which the lambdas given to the remote store and the tuner service read. A change has to
    // reach both, or the services go on with old values.
    settingsBox_.setValue(loaded);
    AudioBoost::setLevel(loaded.audioBoostDB);

    slotManager_ = std::make_shared<TunerSlotManager>(
        loaded.tunerCount, options_.clock ? options_.clock : TunerSlotManager::Clock(currentDate));
    ffmpegResolved.set(FFmpegLocator::resolve(loaded.ffmpegBookmark));
    // The same split as for the settings: the service and the indexer look the tools up in the box
    // at each call, so a newly resolved ffmpeg reaches them without rebuilding either.
    ffmpegBox_.setValue(ffmpegResolved.get());
    RemoteSourceStoreOptions sourceOptions;
    // The addresses this tuner answers on: a source that points back at them would republish the
    // tuner's own channels on every refresh.
    sourceOptions.identity = [box = &settingsBox_] {
        const AppSettings current = box->value();
        TunerIdentity identity;
        identity.deviceID = fmt::format("{:08X}", current.deviceID);
        const std::string port = std::to_string(current.httpPort);
        identity.hostPorts = {"127.0.0.1:" + port, "localhost:" + port};
        if (const auto address = NetworkInfo::primaryIPv4()) {
            identity.hostPorts.push_back(*address + ":" + port);
        }
        if (current.baseURLOverride) {
            if (auto own = RemoteAddress::hostPort(*current.baseURLOverride)) {
                identity.hostPorts.push_back(std::move(*own));
            }
        }
        return identity;
    };
    // No outside channel may be given, or shown with, a number the lineup counts as taken.
    sourceOptions.numberIdentity = guideNumberIdentity;
    sourceOptions.hdhomerun = options_.hdhomerun;
    if (options_.clock) {
        sourceOptions.clock = options_.clock;
    }
    remoteStore_ = std::make_shared<RemoteSourceStore>(
        database_->dbQueue(), options_.dataFolder / "RemoteGuides", std::move(sourceOptions));
    tunerService_ = std::make_shared<TunerService>(
        database_->dbQueue(), bookmarkStore_, slotManager_, logoDirectory, artworkDirectory, remoteStore_,
        [this] { return settingsBox_.value(); },
        [this]() -> std::optional<std::filesystem::path> {
            // No resolved ffmpeg is a normal state, passed on as an empty optional instead of an
            // empty path.
            const auto resolved = ffmpegBox_.value();
            return resolved ? std::optional(resolved->ffmpeg) : std::nullopt;
        });
    // The published guide is written beside the database, not into a temporary folder that may
    // live in memory.
    tunerService_->setGuideDirectory(options_.dataFolder);
    httpServer_ = std::make_shared<TunerHTTPServer>(tunerService_);
    // A refused tune's TUNE and END lines would otherwise read as a tune that went well.
    httpServer_->setTuneFailureListener([&main = main_, alive = std::weak_ptr<bool>(alive_)](
                                            const std::string& guideNumber, const std::string& client,
                                            const std::string& reason) {
        // The text is put together on the calling thread and only the finished message is posted.
        // The lambda holds a weak reference to alive_, so a post that runs after the model is gone
        // does nothing.
        main.post([alive, message = fmt::format("{} could not tune {}: {}", client, guideNumber, reason)] {
            if (alive.lock()) {
                ActivityLog::shared().log(ActivityLog::Kind::error, message);
            }
        });
    });
    MediaIndexer::Options indexing;
    indexing.missingGrace = options_.missingItemGrace;
    indexing.clock = options_.clock;
    indexer_ = std::make_shared<MediaIndexer>(
        database_->dbQueue(), artworkDirectory,
        [box = &ffmpegBox_]() -> MediaIndexer::Tools {
            // Without a resolved ffmpeg the indexer gets an empty Tools value. The box is read at
            // each call, so tools found later are picked up.
            const auto resolved = box->value();
            if (!resolved) {
                return {};
            }
            return {resolved->ffprobe, resolved->ffmpeg};
        },
        std::move(indexing));
}

AppModel::~AppModel() {
    // Goes first: the posted lambdas hold a weak reference to this flag and test it before they
    // touch the model, so from here on those still waiting do nothing. After that, whatever
    // produces work is stopped before the queue or store it uses is released.
    alive_.reset();
    // Scans end early and the watcher's thread is joined before the stores they use go away.
    if (indexer_) {
        indexer_->stop();
    }
    scanProgress_.reset();
    missingItemCheck_.reset();
    if (folderWatcher_) {
        folderWatcher_->stop();
        folderWatcher_.reset();
    }
    scans_.reset();
    // Downloads and their retry waits end at once; the refresh threads then have nothing to wait for.
    if (remoteStore_) {
        remoteStore_->cancelAll();
    }
    refreshes_.reset();
    if (udpResponder_) {
        udpResponder_->stop();
    }
    if (httpServer_) {
        httpServer_->stop();
    }
    background_.reset();
}

// Each step starts in the callback of the one before, because it reads what that one published:
// the scans need the folder roots and the folder list, and the refresh loop needs remoteSources.
// startServer() calls back after a failure too, so a port that is taken does not keep the scans
// from running. The caller's done comes after the last folder scan; in the degraded state it comes
// at once and nothing is started.
void AppModel::start(Done done) {
    if (isDegraded()) {
        finish(done);
        return;
    }
    restoreFolderAccess([this, done] {
        reloadFolders([this, done] {
            reloadStations([this, done] {
                reloadRemoteSources([this, done] {
                    // Not awaited: nothing that follows reads them.
                    reloadUsers();
                    startSlotWatcher();
                    startScanProgressWatcher();
                    applyAppearance();
                    startServer([this, done] {
                        // Not awaited: a slow provider must not hold up the scans.
                        for (const RemoteSourceRecord& source : remoteSources.get()) {
                            if (source.id && source.isEnabled) {
                                refreshRemoteSource(*source.id);
                            }
                        }
                        refreshGuide(true);
                        // Watching starts before the scans, so that a file that arrives while a
                        // folder is walked brings a rescan instead of waiting for the next change.
                        startFolderWatcher();
                        startMissingItemCheck();
                        scanAllFolders([done] { finish(done); });
                    });
                });
            });
        });
    });
}

// Resolves the stored bookmark of each folder on a worker and records the outcome in the folder's
// stale flag: success clears it, a BookmarkError sets it, and another exception leaves it as it
// was. Failures reach the log only, and done is called whatever happened. It has to run before the
// first scan, which passes over folders without a root.
void AppModel::restoreFolderAccess(Done done) {
    if (!library_) {
        finish(done);
        return;
    }
    background(
        [library = library_.get(), bookmarks = bookmarkStore_] {
            std::vector<MediaFolderRecord> stored;
            try {
                stored = library->folders();
            } catch (const std::exception& e) {
                // No folder gets its access back; the library shows none until the next reload.
                logger(logCategory::app)->warn("Could not read the media folders to restore: {}", e.what());
            }
            for (const auto& folder : stored) {
                if (!folder.id) {
                    continue;
                }
                try {
                    bookmarks->resolve(*folder.id, folder.bookmarkData);
                    // A folder that is back after being missing is no longer stale.
                    if (folder.isStale) {
                        // A throw from this write lands in the std::exception handler below: the
                        // folder has its access back, and only the old stale mark remains.
                        library->updateFolderBookmark(*folder.id, folder.bookmarkData, false);
                    }
                } catch (const BookmarkError&) {
                    try {
                        // The bookmark is written back unchanged; only the flag differs, so a
                        // later start can try the same bookmark again.
                        library->updateFolderBookmark(*folder.id, folder.bookmarkData, true);
                    } catch (const std::exception& e) {
                        // The folder is unreachable either way; only its stale mark is missing.
                        logger(logCategory::app)
                            ->warn("Could not mark folder {} as stale: {}", *folder.id, e.what());
                    }
                } catch (const std::exception& e) {
                    // One folder's failure leaves the others to be restored.
                    logger(logCategory::app)->warn("Could not restore folder {}: {}", *folder.id, e.what());
                }
            }
        },
        [done] { finish(done); });
}

// Reads the folders, their item counts and their station counts on a worker, then publishes them
// together. A result that a newer reload has overtaken is dropped, but done is still called, so
// chains built on this method go on.
void AppModel::reloadFolders(Done done) {
    if (!library_) {
        finish(done);
        return;
    }
    struct Loaded {
        std::vector<MediaFolderRecord> folders;
        std::map<std::int64_t, std::int64_t> counts;
        std::map<std::int64_t, std::int64_t> stationCounts;
    };
    const auto ticket = folderReloads_.begin();
    // The station counts have a ticket of their own because reloadStations() reads them too. If
    // this reload begins first and a station reload begins later but ends sooner, the counts read
    // here are refused as old while the folders read here are still accepted.
    const auto countTicket = stationCountReloads_.begin();
    background(
        [library = library_.get()] {
            Loaded loaded;
            // Each read that fails gives its empty value, and the screens show that until the next
            // reload.
            try {
                loaded.folders = library->folders();
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Could not read the media folders: {}", e.what());
            }
            try {
                loaded.counts = library->itemCountsByFolder();
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Could not count the items of each folder: {}", e.what());
            }
            loaded.stationCounts = readStationCounts(*library);
            return loaded;
        },
        [this, done, ticket, countTicket](Loaded loaded) {
            // A reload that started earlier and ended later has nothing newer to say.
            if (stationCountReloads_.accept(countTicket)) {
                folderStationCounts.set(std::move(loaded.stationCounts));
            }
            if (!folderReloads_.accept(ticket)) {
                finish(done);
                return;
            }
            folders.set(std::move(loaded.folders));
            folderCounts.set(std::move(loaded.counts));
            finish(done);
        });
}

// Reads the stations with a picture for each, publishes both, and reports a timeline change only
// when the signature differs. Like reloadFolders(), it drops overtaken results and still calls
// done.
void AppModel::reloadStations(Done done) {
    if (!library_) {
        finish(done);
        return;
    }
    struct Loaded {
        std::vector<StationRecord> stations;
        std::map<std::int64_t, std::filesystem::path> faces;
        std::map<std::int64_t, std::int64_t> stationCounts;
    };
    const auto ticket = stationReloads_.begin();
    const auto countTicket = stationCountReloads_.begin();
    background(
        [library = library_.get(), logos = logoDirectory, artwork = artworkDirectory] {
            Loaded loaded;
            // Every change of a playlist ends in this reload: the folders' station counts follow.
            loaded.stationCounts = readStationCounts(*library);
            // A failed read gives no stations (or no face) until the next reload.
            try {
                loaded.stations = library->stations();
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Could not read the stations: {}", e.what());
            }
            for (const auto& station : loaded.stations) {
                if (!station.id) {
                    continue;
                }
                // The station's own logo wins over artwork from its items. A station with neither
                // gets no entry in faces, so a reader of the map must expect a missing key.
                if (station.logoPath) {
                    loaded.faces[*station.id] = logos / *station.logoPath;
                    continue;
                }
                // The try sits inside the loop, so a failed lookup costs one station its picture
                // and not the whole list.
                try {
                    if (auto path = library->firstArtworkPath(*station.id)) {
                        loaded.faces[*station.id] = artwork / *path;
                    }
                } catch (const std::exception& e) {
                    logger(logCategory::app)
                        ->warn("Could not find artwork for station {}: {}", *station.id, e.what());
                }
            }
            return loaded;
        },
        [this, done, ticket, countTicket](Loaded loaded) {
            if (stationCountReloads_.accept(countTicket)) {
                folderStationCounts.set(std::move(loaded.stationCounts));
            }
            if (!stationReloads_.accept(ticket)) {
                finish(done);
                return;
            }
            // Has to be taken before the next line moves the list away.
            const auto signature = timelineSignature(loaded.stations);
            stations.set(std::move(loaded.stations));
            stationFaces.set(std::move(loaded.faces));
            // Most edits do not touch the timeline: a new logo, for instance, leaves the signature
            // as it was, and the follow-up work is skipped.
            if (signature != stationTimelineSignature_) {
                stationTimelineSignature_ = signature;
                followTimelineChange();
            }
            finish(done);
        });
}

// Reads the users together with their recent watches and devices, and publishes the three as one
// set, so the two maps belong to the users in the list.
void AppModel::reloadUsers(Done done) {
    if (!userStore_) {
        finish(done);
        return;
    }
    struct Loaded {
        std::vector<UserRecord> users;
        std::map<std::int64_t, std::vector<UserWatchRecord>> watches;
        std::map<std::int64_t, std::vector<UserDeviceRecord>> devices;
    };
    background(
        [store = userStore_] {
            Loaded loaded;
            // One try spans all the reads, unlike in reloadFolders(): a failure at the third user
            // would leave half-filled maps, so everything is cleared and the screens show no
            // users.
            try {
                loaded.users = store->users();
                for (const UserRecord& user : loaded.users) {
                    if (user.id) {
                        loaded.watches[*user.id] = store->recentlyWatched(*user.id, recentWatchesPerUser);
                        loaded.devices[*user.id] = store->devices(*user.id);
                    }
                }
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Could not read the users: {}", e.what());
                loaded = {};
            }
            return loaded;
        },
        [this, done](Loaded loaded) {
            users.set(std::move(loaded.users));
            userRecentWatches.set(std::move(loaded.watches));
            userDevices.set(std::move(loaded.devices));
            finish(done);
        });
}

// Reads the sources on a worker and counts the channels of each: in total, enabled, and left out
// of the lineup. The lineup is asked once, before the loop, and its left-out channels are sorted
// by source.
void AppModel::reloadRemoteSources(Done done) {
    if (!remoteStore_) {
        finish(done);
        return;
    }
    struct Loaded {
        std::vector<RemoteSourceRecord> sources;
        std::map<std::int64_t, ChannelCount> counts;
    };
    const auto ticket = sourceReloads_.begin();
    background(
        [store = remoteStore_, service = tunerService_] {
            Loaded loaded;
            try {
                loaded.sources = store->allSources();
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Could not read the outside sources: {}", e.what());
            }
            // What the lineup leaves out is counted as such, never as shown.
            std::map<std::int64_t, std::int64_t> leftOut;
            if (service) {
                for (const PublishedLineup::LeftOut& out : service->channelsLeftOut()) {
                    // operator[] starts an unknown source at zero, so the first channel left out
                    // makes it 1. A source without such channels has no entry here, and its
                    // leftOut keeps its default.
                    ++leftOut[out.channel.sourceId];
                }
            }
            for (const RemoteSourceRecord& source : loaded.sources) {
                if (!source.id) {
                    continue;
                }
                ChannelCount count;
                try {
                    for (const RemoteChannelRecord& channel : store->channels(*source.id)) {
                        ++count.total;
                        count.enabled += channel.isEnabled ? 1 : 0;
                    }
                } catch (const std::exception&) {
                    // The source stays in the list with its counts back at their defaults; half a
                    // count would look like a real one.
                    count = {};
                }
                if (const auto found = leftOut.find(*source.id); found != leftOut.end()) {
                    // The lineup and the channel list are read at different moments, so the two
                    // can disagree. The cap keeps leftOut within enabled: 12 left out against 10
                    // now enabled gives 10.
                    count.leftOut = std::min(found->second, count.enabled);
                }
                loaded.counts[*source.id] = count;
            }
            return loaded;
        },
        [this, done, ticket](Loaded loaded) {
            if (!sourceReloads_.accept(ticket)) {
                finish(done);
                return;
            }
            remoteSources.set(std::move(loaded.sources));
            remoteChannelCounts.set(std::move(loaded.counts));
            finish(done);
        });
}

// Adds the tuner on the refresh queue, then reloads the sources before it logs and calls done, so
// the caller finds the new source in remoteSources. A failure skips the reload and hands the
// exception's text to done; an empty value stands for success.
void AppModel::addHDHomeRun(const std::string& address, const std::optional<std::string>& guideURL,
                            std::optional<std::int64_t> numberBase, AddDone done) {
    if (!remoteStore_) {
        if (done) {
            done(std::nullopt);
        }
        return;
    }
    using Outcome = std::variant<RemoteSourceRecord, std::string>;
    runOn(
        *refreshes_,
        [store = remoteStore_, address, guideURL, numberBase]() -> Outcome {
            try {
                // A given base is clamped into the permitted range instead of being refused. No
                // base stays empty, which is not the same as the lowest one.
                const auto base = numberBase
                                      ? std::optional(std::clamp(*numberBase, minNumberBase, maxNumberBase))
                                      : std::nullopt;
                return store->addHDHomeRun(address, base, guideURL);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        },
        [this, done](Outcome outcome) {
            // The string alternative of the variant is the failure and the record is the success,
            // so this test has to come before std::get, which would throw on the wrong one.
            if (const auto* error = std::get_if<std::string>(&outcome)) {
                if (done) {
                    done(*error);
                }
                return;
            }
            const RemoteSourceRecord added = std::get<RemoteSourceRecord>(outcome);
            reloadRemoteSources([added, done] {
                ActivityLog::shared().log(ActivityLog::Kind::source,
                                          "HDHomeRun added — " + added.name + " (" +
                                              added.deviceModel.value_or("?") + ")");
                if (done) {
                    done(std::nullopt);
                }
            });
        });
}

// Gives each device found one state, then sorts. It uses only its arguments, so it can be called
// without a model.
std::vector<AppModel::DiscoveredTuner>
AppModel::classifyTuners(const std::vector<HDHomeRunSource::Device>& devices,
                         const std::vector<RemoteSourceRecord>& sources, std::uint32_t ownDeviceID) {
    std::set<std::string> added;
    for (const RemoteSourceRecord& source : sources) {
        if (source.deviceID) {
            added.insert(*source.deviceID);
        }
    }
    const std::string own = HDHRDeviceID::hexString(ownDeviceID);
    const auto sameIgnoringCase = [](const std::string& a, const std::string& b) {
        // The sizes are compared first because this form of std::equal reads as many characters
        // from b as a has. The casts matter as well: toupper is undefined for negative char
        // values. "10ab" and "10AB" come out equal.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::toupper(static_cast<unsigned char>(x)) ==
                          std::toupper(static_cast<unsigned char>(y));
               });
    };
    std::vector<DiscoveredTuner> tuners;
    for (const HDHomeRunSource::Device& device : devices) {
        DiscoveredTunerState state = DiscoveredTunerState::addable;
        // The first match decides. This tuner's own ID is tested first, so this computer is not
        // listed as another instance although isOndaro may hold for it too; a second instance that
        // was already added shows as added.
        if (sameIgnoringCase(device.deviceID, own)) {
            state = DiscoveredTunerState::thisComputer;
        } else if (added.contains(device.deviceID)) {
            state = DiscoveredTunerState::alreadyAdded;
        } else if (device.isOndaro) {
            state = DiscoveredTunerState::anotherInstance;
        }
        tuners.push_back({device, state});
    }
    // Smaller ranks come first in the list: the tuners that can be added lead, and this computer
    // ends it.
    const auto rank = [](DiscoveredTunerState state) {
        switch (state) {
        case DiscoveredTunerState::addable:
            return 0;
        case DiscoveredTunerState::alreadyAdded:
            return 1;
        case DiscoveredTunerState::anotherInstance:
            return 2;
        case DiscoveredTunerState::thisComputer:
            return 3;
        }
        return 4;
    };
    // Orders by rank and then by name. The sort is stable, so devices with the same state and the
    // same name keep the order in which they were found.
    std::stable_sort(tuners.begin(), tuners.end(), [&](const DiscoveredTuner& a, const DiscoveredTuner& b) {
        if (rank(a.state) != rank(b.state)) {
            return rank(a.state) < rank(b.state);
        }
        return a.device.friendlyName < b.device.friendlyName;
    });
    return tuners;
}

// Searches on the refresh queue and classifies in the follow-up, where the sources and settings
// are read as they stand once the search has ended. A failed search is logged and gives the caller
// an empty list, the same as a search that found nothing.
void AppModel::discoverTuners(std::function<void(std::vector<DiscoveredTuner>)> done) {
    runOn(
        *refreshes_,
        [options = options_.hdhomerun] {
            try {
                return HDHomeRunSource::discover(options);
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Tuner discovery failed: {}", e.what());
                return std::vector<HDHomeRunSource::Device>{};
            }
        },
        [this, done](std::vector<HDHomeRunSource::Device> devices) {
            auto tuners = classifyTuners(devices, remoteSources.get(), settings.get().deviceID);
            if (done) {
                done(std::move(tuners));
            }
        });
}

// This method and externalSources() split the list by the same test on kind, so a source is in
// exactly one of the two. Both return copies in the order of remoteSources.
std::vector<RemoteSourceRecord> AppModel::hdhomerunSources() const {
    std::vector<RemoteSourceRecord> tuners;
    std::copy_if(remoteSources.get().begin(), remoteSources.get().end(), std::back_inserter(tuners),
                 [](const RemoteSourceRecord& source) { return source.kind == "hdhr"; });
    return tuners;
}

std::vector<RemoteSourceRecord> AppModel::externalSources() const {
    std::vector<RemoteSourceRecord> others;
    std::copy_if(remoteSources.get().begin(), remoteSources.get().end(), std::back_inserter(others),
                 [](const RemoteSourceRecord& source) { return source.kind != "hdhr"; });
    return others;
}

// The outcome of the refresh is not returned by the work step. It is read back from lastStatus
// after the reload, so the log line has to wait for that reload. A source removed in the meantime
// is not found and leaves no line, but done is still called.
void AppModel::refreshRemoteSource(std::int64_t sourceID, Done done) {
    if (!remoteStore_) {
        finish(done);
        return;
    }
    runOn(
        *refreshes_, [store = remoteStore_, sourceID] { store->refresh(sourceID); },
        [this, sourceID, done] {
            reloadRemoteSources([this, sourceID, done] {
                const auto& sources = remoteSources.get();
                const auto found =
                    std::find_if(sources.begin(), sources.end(),
                                 [&](const RemoteSourceRecord& s) { return s.id == sourceID; });
                if (found != sources.end()) {
                    const std::string status = found->lastStatus.value_or("no status");
                    // Success or failure is told by the text alone: a status that starts with
                    // "Failed", in exactly this case, is logged as an error and anything else, "no
                    // status" included, as a source event. A change to that wording has to be made
                    // here too.
                    const bool failed = status.starts_with("Failed");
                    ActivityLog::shared().log(failed ? ActivityLog::Kind::error : ActivityLog::Kind::source,
                                              found->name + " — " + status);
                }
                finish(done);
            });
        });
}

void AppModel::applyAppearance() {
    // Without a window there is no appearance to apply.
}

// Joins the fields that shape the timeline into one string, so that two lists can be compared
// without keeping the old one. Stations 3 and 5 give "3|…;5|…"; swapping them changes the result,
// as the order counts. A field that affects the schedule must be added here, or its change goes
// unnoticed by reloadStations().
std::string AppModel::timelineSignature(const std::vector<StationRecord>& stations) {
    std::string signature;
    for (const auto& s : stations) {
        if (!signature.empty()) {
            signature += ';';
        }
        signature +=
            fmt::format("{}|{}|{}|{}|{}|{}|{}", s.id.value_or(-1), s.guideNumber, s.isEnabled, s.orderingMode,
                        s.shuffleSeed, s.padToHalfHour, formatDatabaseDate(s.anchorDate));
    }
    return signature;
}

// The variant for start-up and fallback: a failure goes into startupError and done is called
// either way, without saying which it was.
void AppModel::startServer(Done done) {
    const std::uint16_t port = settings.get().httpPort;
    launchServer([this, port, done](std::optional<std::string> failure) {
        if (failure) {
            startupError.set(fmt::format("Could not start the tuner server on port {}: {}", port, *failure));
        }
        finish(done);
    });
}

// Starts the server on a worker and hands the failure text to done, or an empty value on success.
// Here done is called without a test, so it must not be empty. The port is copied once, so the log
// names the port that was tried even if the settings change in the meantime.
void AppModel::launchServer(std::function<void(std::optional<std::string> failure)> done) {
    if (!httpServer_) {
        done(std::nullopt);
        return;
    }
    const std::uint16_t port = settings.get().httpPort;
    background(
        [server = httpServer_, port]() -> std::optional<std::string> {
            try {
                server->start(port);
                return std::nullopt;
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        },
        [this, port, done](std::optional<std::string> failure) {
            if (!failure) {
                serverRunning.set(true);
                // Made only when none is held; a failed launch and stopServer() release it.
                if (!activity_) {
                    activity_ = std::make_unique<ServingActivity>();
                }
                ActivityLog::shared().log(ActivityLog::Kind::server,
                                          fmt::format("Tuner serving on port {}", port));
                if (settings.get().udpDiscoveryEnabled) {
                    startUDPDiscovery();
                } else {
                    discoveryStatus.set("Disabled");
                }
            } else {
                // A restart stops the old server first: its responder must not go on announcing
                // a tuner that no longer answers.
                if (udpResponder_) {
                    udpResponder_->stop();
                    udpResponder_.reset();
                    discoveryStatus.set("Stopped");
                }
                endServingActivity();
                serverRunning.set(false);
                ActivityLog::shared().log(ActivityLog::Kind::error,
                                          fmt::format("Server failed on port {}: {}", port, *failure));
            }
            // Comes last, when serverRunning and the log already show the outcome, so the callback
            // can rely on them.
            done(failure);
        });
}

// Replaces the UDP responder with a new one. Its status reports are posted to main_ and dropped
// there if the model has gone, because handleDiscoveryStatus() writes observed values.
void AppModel::startUDPDiscovery() {
    if (!tunerService_) {
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    auto onStatus = [this, alive](const UDPDiscoveryResponder::Status& status) {
        main_.post([this, alive, status] {
            if (alive.lock()) {
                handleDiscoveryStatus(status);
            }
        });
    };
    // The previous responder, if any, stops when it is replaced.
    udpResponder_.reset();
    // The explicit reset above matters: make_unique builds the new responder before the assignment
    // would destroy the old one, so without it both would exist for a moment.
    udpResponder_ = std::make_unique<UDPDiscoveryResponder>(
        options_.discoveryPort,
        [service = tunerService_]() -> std::optional<DiscoveryProtocolHandler::DeviceInfo> {
            return service->udpDeviceInfo();
        },
        onStatus);
    // A start that fails at once is shown from here; what happens later arrives through onStatus.
    if (!udpResponder_->start()) {
        discoveryStatus.set(fmt::format("Could not open port {}", options_.discoveryPort));
    }
}

// Turns a report into the one line of status text. Each report replaces the line, so after
// "Listening on UDP …" the first reply turns it into "Discovered by" and the client's address.
void AppModel::handleDiscoveryStatus(const UDPDiscoveryResponder::Status& status) {
    using Kind = UDPDiscoveryResponder::Status::Kind;
    const auto port = options_.discoveryPort;
    switch (status.kind) {
    case Kind::listening:
        discoveryStatus.set(fmt::format("Listening on UDP {}", port));
        break;
    case Kind::bindFailed:
        discoveryStatus.set(fmt::format("Could not open port {} (errno {})", port, status.error));
        break;
    case Kind::replyFailed:
        discoveryStatus.set(
            fmt::format("Reply blocked — check that the firewall lets UDP port {} through, or add the "
                        "tuner manually at {}",
                        port, tunerService_ ? tunerService_->baseURL() : ""));
        break;
    case Kind::replied:
        discoveryStatus.set("Discovered by " + status.address);
        break;
    case Kind::stopped:
        discoveryStatus.set("Stopped");
        break;
    }
}

// Stops the server on a worker and does the rest in the follow-up: the responder, the log line,
// the observed values and the serving activity. done is called after all of that, so a restart can
// launch from it.
void AppModel::stopServer(Done done) {
    if (!httpServer_) {
        finish(done);
        return;
    }
    background([server = httpServer_] { server->stop(); },
               [this, done] {
                   if (udpResponder_) {
                       udpResponder_->stop();
                       udpResponder_.reset();
                   }
                   // Told once per stop of a server that served, as its start was.
                   if (serverRunning.get()) {
                       ActivityLog::shared().log(ActivityLog::Kind::server, "Tuner stopped");
                   }
                   serverRunning.set(false);
                   discoveryStatus.set("Stopped");
                   endServingActivity();
                   finish(done);
               });
}

// Moves the tuner to changed settings without losing a working port. Say it serves on 5004 and
// 6000 is asked for: the port is probed first, and a refusal ends here with nothing changed.
// Otherwise the settings are applied, the server stops and launches on 6000. If that launch fails,
// the old settings and override come back and it starts on 5004 again. done receives the refusal,
// or an empty value when the port was not refused.
void AppModel::applyAndRestartServer(AppSettings changed, bool portChosen, RefusalDone done) {
    const AppSettings before = settings.get();
    const std::uint16_t port = changed.httpPort;
    // Where the tuner goes on serving when the port is refused (a --port run serves on its own).
    const std::uint16_t serving = httpServer_ && serverRunning.get() ? httpServer_->port() : before.httpPort;
    // The refusal names the port ("Port 6000 is already in use").
    auto answer = [done, serving](std::optional<std::string> refusal) {
        if (refusal) {
            ActivityLog::shared().log(ActivityLog::Kind::error,
                                      fmt::format("{}; the tuner stays on port {}", *refusal, serving));
        }
        if (done) {
            done(std::move(refusal));
        }
    };
    // Holds the changed settings and moves them out when it runs, which is why it is mutable and
    // may run only once.
    auto restart = [this, changed = std::move(changed), portChosen, before, answer]() mutable {
        const auto override = options_.portOverride;
        // A port chosen by the user ends the override from the launch options. The old value is
        // kept in override, because the way back below needs it.
        if (portChosen) {
            options_.portOverride.reset();
        }
        applySettings(std::move(changed));
        stopServer([this, before, override, answer] {
            launchServer([this, before, override, answer](std::optional<std::string> failure) {
                // With the port unchanged there is no other port to go back to. The failure then
                // shows as a start-up error, and the caller gets an empty answer because no new
                // port was refused.
                if (!failure || settings.get().httpPort == before.httpPort) {
                    if (failure) {
                        startupError.set(fmt::format("Could not start the tuner server on port {}: {}",
                                                     before.httpPort, *failure));
                    }
                    answer(std::nullopt);
                    return;
                }
                // Taken between the check and the start: back to the port that served.
                options_.portOverride = override;
                applySettings(before);
                startServer([answer, failure] { answer(failure); });
            });
        });
    };
    // The port served now is ours to take again once the server has stopped.
    if (!httpServer_ || (serverRunning.get() && httpServer_->port() == port)) {
        restart();
        return;
    }
    // The probe runs while the old server is still serving, so a refused port causes no
    // interruption.
    background([server = httpServer_, port] { return server->listenFailure(port); },
               [restart = std::move(restart), answer](std::optional<std::string> failure) mutable {
                   if (failure) {
                       answer(std::move(failure));
                       return;
                   }
                   restart();
               });
}

// Drops the override before the settings are applied, so that they are applied without it.
void AppModel::keepChosenPort() {
    options_.portOverride.reset();
    applySettings();
}

void AppModel::endServingActivity() {
    activity_.reset();
}

// Stays empty until at least one slot has a measured rate, so a caller can tell "not known" from
// zero. Rates of 4.5, none and 3.0 give 7.5.
std::optional<double> AppModel::totalMbps() const {
    std::optional<double> total;
    for (const auto& slot : activeSlots.get()) {
        if (slot.mbps) {
            total = total.value_or(0) + *slot.mbps;
        }
    }
    return total;
}

// Judged by the slot's detail text, whatever its case: "FFmpeg" and "Transcode" both count, and a
// slot that mentions both counts once. Rewording that text elsewhere changes this number.
int AppModel::transcodingSlotCount() const {
    int count = 0;
    for (const auto& slot : activeSlots.get()) {
        std::string detail = slot.detail;
        // The lambda takes an unsigned char because tolower is undefined for negative values,
        // which the bytes of non-ASCII text can be.
        std::transform(detail.begin(), detail.end(), detail.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (detail.find("transcode") != std::string::npos || detail.find("ffmpeg") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// ---- Folders

void AppModel::scanAllFolders(Done done) {
    // Scans the known folders one after another and then starts the probe heal. done does not wait
    // for the heal, only for the last scan and its reload.
    if (!indexer_) {
        finish(done);
        return;
    }
    // The list as it stands now; reloads during the scans do not change the loop.
    auto folderIDs = std::make_shared<std::vector<std::int64_t>>();
    for (const auto& folder : folders.get()) {
        if (folder.id) {
            folderIDs->push_back(*folder.id);
        }
    }
    scanEach(std::move(folderIDs), 0, [this, done] {
        startProbeHeal();
        finish(done);
    });
}

// The same chain as scanAllFolders() for the folders named, without the probe heal at the end. The
// set leaves no duplicates, so a folder is scanned once per report however many of its files
// changed.
void AppModel::scanChangedFolders(const std::set<std::int64_t>& folderIDs, Done done) {
    if (!indexer_) {
        finish(done);
        return;
    }
    scanEach(std::make_shared<std::vector<std::int64_t>>(folderIDs.begin(), folderIDs.end()), 0,
             std::move(done));
}

// Scans one folder and reloads the list. A folder without a root, such as one whose drive is away,
// ends in done with no scan and no error.
void AppModel::rescanFolder(std::int64_t folderID, Done done) {
    const auto root = bookmarkStore_->rootURL(folderID);
    if (!indexer_ || !root) {
        finish(done);
        return;
    }
    runOn(
        *scans_, [indexer = indexer_, folderID, root = *root] { indexer->scan(folderID, root); },
        [this, done] { reloadFolders(done); });
}

// Walks the list through its own callbacks: scan one folder, reload, then call itself with the
// next index. One chain thus uses one scan thread at a time and leaves the other free. With IDs 4,
// 7 and 9, where 7 has no root, it scans 4, skips from index 1 to 2, scans 9 and ends at index 3.
// The shared pointer keeps the list alive between the steps.
void AppModel::scanEach(std::shared_ptr<std::vector<std::int64_t>> folderIDs, std::size_t next, Done done) {
    // A folder without a root (its bookmark did not resolve, or it was removed) is passed over.
    while (next < folderIDs->size() && !bookmarkStore_->rootURL((*folderIDs)[next])) {
        ++next;
    }
    if (next >= folderIDs->size() || !indexer_) {
        finish(done);
        return;
    }
    const std::int64_t folderID = (*folderIDs)[next];
    runOn(
        *scans_,
        [indexer = indexer_, folderID, root = *bookmarkStore_->rootURL(folderID)] {
            indexer->scan(folderID, root);
        },
        [this, folderIDs, next, done] {
            reloadFolders([this, folderIDs, next, done] { scanEach(folderIDs, next + 1, done); });
        });
}

// Probes stale items again on the scan queue. Only one heal runs at a time: the flag is set before
// the work is queued and cleared in the follow-up, and a call in between does nothing.
void AppModel::startProbeHeal() {
    if (probeHealRunning_ || !indexer_) {
        return;
    }
    probeHealRunning_ = true;
    // The follow-up captures a copy of scanStages now, before the heal reports anything. Taken
    // later, the copy would already hold the heal's own probing stages, and endHealStages() would
    // have nothing to go back to.
    runOn(
        *scans_,
        [indexer = indexer_, bookmarks = bookmarkStore_] {
            indexer->reprobeStale(
                [&bookmarks](std::int64_t folderID) { return bookmarks->rootURL(folderID); });
        },
        [this, before = scanStages.get()] {
            probeHealRunning_ = false;
            endHealStages(before);
            // The new probe results can change what a smart station selects, so the stations are
            // evaluated again after the folders are reloaded.
            reloadFolders([this] { refreshSmartStations(); });
        });
}

// Compares the stages now with those from before the heal. A folder at probing 5 of 5 that was
// finished before shows finished again; one with no earlier stage loses its entry.
void AppModel::endHealStages(const std::map<std::int64_t, ScanProgress::Stage>& before) {
    // The re-probe reports its probing and never an end: a folder it probed would show as probing
    // for good (its failed files are tried at every start). Its last batch done, the folder shows
    // again where its scan left it; a scan running meanwhile reports its own end later.
    scanStages.update([&](std::map<std::int64_t, ScanProgress::Stage>& stages) {
        bool changed = false;
        for (auto it = stages.begin(); it != stages.end();) {
            const ScanProgress::Stage& stage = it->second;
            // Only a completed probing stage can be the heal's leftover. Probing 3 of 8 is still
            // moving and stays as it is.
            if (stage.kind != ScanProgress::Stage::Kind::probing || stage.done != stage.total) {
                ++it;
                continue;
            }
            const auto earlier = before.find(it->first);
            if (earlier == before.end()) {
                // erase() gives the next valid iterator, which is why the loop header has no
                // increment and the other branches advance by themselves.
                it = stages.erase(it);
                changed = true;
            } else if (earlier->second.kind == ScanProgress::Stage::Kind::finished ||
                       earlier->second.kind == ScanProgress::Stage::Kind::failed) {
                it->second = earlier->second;
                changed = true;
                ++it;
            } else {
                // The folder was being enumerated or probed when the heal was queued, so a scan of
                // its own is to report the end.
                ++it;
            }
        }
        // Tells update() whether the map was altered.
        return changed;
    });
}

// Takes a folder through a bookmark, the overlap check, the stored row, its root, a reload, the
// watcher and the first scan. A failure on the way sets startupError and still calls done; on
// success done comes after the scan and the reload that follows it.
void AppModel::addFolder(const std::filesystem::path& folder, Done done) {
    if (!library_ || !indexer_) {
        finish(done);
        return;
    }
    const auto fail = [this, done](const std::string& reason) {
        startupError.set("Could not add folder: " + reason);
        finish(done);
    };
    Bytes bookmark;
    try {
        bookmark = BookmarkStore::makeBookmark(folder);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // The bookmark's bytes are the path as makeBookmark() wrote it. The checks, the display path
    // and the scan use this form, not the argument, so that equal folders compare as equal.
    const std::filesystem::path chosen(std::string(bookmark.begin(), bookmark.end()));
    // Checked before anything is written, so a refused folder leaves no row behind.
    if (auto overlap = folderOverlap(chosen, std::nullopt)) {
        return fail(*overlap);
    }
    background(
        [library = library_.get(), bookmarks = bookmarkStore_, bookmark, chosen]() -> FolderAdded {
            MediaFolderRecord record;
            try {
                record = library->addFolder(bookmark, chosen.string());
            } catch (const std::exception& e) {
                return {std::nullopt, e.what()};
            }
            if (!record.id) {
                return {std::nullopt, "the folder was not stored"};
            }
            try {
                // Can only follow the insert, because the root is kept under the ID that the
                // database has just given.
                bookmarks->resolve(*record.id, bookmark);
            } catch (const std::exception& e) {
                return {std::nullopt, e.what()};
            }
            return {record.id, {}};
        },
        [this, done, fail, chosen](FolderAdded outcome) {
            if (!outcome.folderID) {
                // A row stored before a failed resolve stays, and shows at the next reload.
                return fail(outcome.failure);
            }
            const std::int64_t folderID = *outcome.folderID;
            // The reload comes before the watcher, which takes its roots from the published list:
            // without it the new folder would not be watched.
            reloadFolders([this, done, folderID, chosen] {
                const auto root = bookmarkStore_->rootURL(folderID).value_or(chosen);
                startFolderWatcher();
                runOn(
                    *scans_, [indexer = indexer_, folderID, root] { indexer->scan(folderID, root); },
                    [this, done] { reloadFolders(done); });
            });
        });
}

// Returns the sentence to show when the folder clashes with a known one, or nothing when it may be
// used. With /media in the library, /media/tv "is inside" it; with /media/tv in the library,
// /media "contains" it. The comparison uses the published list, so it knows the folders as of the
// last reload.
std::optional<std::string> AppModel::folderOverlap(const std::filesystem::path& chosen,
                                                   std::optional<std::int64_t> except) const {
    // One file must not be two items: a folder is in the library once, never inside another one.
    for (const auto& existing : folders.get()) {
        // A folder being reconnected must not clash with its own old place; with except unset, all
        // folders are compared.
        if (except && existing.id == except) {
            continue;
        }
        std::filesystem::path other;
        try {
            other = BookmarkStore::resolve(existing.bookmarkData).path;
        } catch (const std::exception&) {
            // A bookmark that does not resolve, as with a drive that is away, still occupies its
            // place: the stored display path stands in for it.
            other = existing.displayPath;
        }
        // The equal case is sorted out inside this branch, so it relies on isWithin() taking a
        // path to be within itself.
        if (isWithin(chosen, other)) {
            return chosen == other ? fmt::format("{} is already in the library", chosen.string())
                                   : fmt::format("{} is inside {}, which is already in the library",
                                                 chosen.string(), other.string());
        }
        if (isWithin(other, chosen)) {
            return fmt::format("{} contains {}, which is already in the library", chosen.string(),
                               other.string());
        }
    }
    return std::nullopt;
}

// Points a known folder at a new place and keeps its ID. The path is that of addFolder(), except
// that the folder itself is left out of the overlap check and the stations are reloaded after the
// scan.
void AppModel::reconnectFolder(std::int64_t folderID, const std::filesystem::path& folder, Done done) {
    if (!library_ || !indexer_) {
        finish(done);
        return;
    }
    const auto fail = [this, done](const std::string& reason) {
        startupError.set("Could not reconnect folder: " + reason);
        finish(done);
    };
    const auto& known = folders.get();
    // An early answer from the published list. The folder can still be removed before the worker
    // runs, so the result of repointFolder() is tested again there.
    if (std::none_of(known.begin(), known.end(),
                     [folderID](const MediaFolderRecord& f) { return f.id == folderID; })) {
        return fail("the folder is no longer in the library");
    }
    Bytes bookmark;
    try {
        bookmark = BookmarkStore::makeBookmark(folder);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    const std::filesystem::path chosen(std::string(bookmark.begin(), bookmark.end()));
    if (auto overlap = folderOverlap(chosen, folderID)) {
        return fail(*overlap);
    }
    background(
        [library = library_.get(), bookmarks = bookmarkStore_, bookmark, chosen,
         folderID]() -> std::optional<std::string> {
            try {
                if (!library->repointFolder(folderID, bookmark, chosen.string())) {
                    return "the folder is no longer in the library";
                }
                // The old root (if any was still held) gives way to the new one.
                bookmarks->resolve(folderID, bookmark);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            return std::nullopt;
        },
        [this, done, fail, folderID, chosen](std::optional<std::string> failure) {
            if (failure) {
                // Reloads before reporting, because the list may be out of date by now: the folder
                // may have gone, or its new place may be stored although the resolve failed.
                return reloadFolders([fail, failure] { fail(*failure); });
            }
            reloadFolders([this, done, folderID, chosen] {
                const auto root = bookmarkStore_->rootURL(folderID).value_or(chosen);
                startFolderWatcher();
                runOn(
                    *scans_, [indexer = indexer_, folderID, root] { indexer->scan(folderID, root); },
                    [this, done] { reloadFolders([this, done] { reloadStations(done); }); });
            });
        });
}

// Gives up access to the folder, deletes it with its unused artwork, and reloads the folders and
// stations. The reloads run after a failed delete too, so the screens show what the database
// really holds.
void AppModel::removeFolder(std::int64_t folderID, Done done) {
    if (!library_) {
        finish(done);
        return;
    }
    // Comes before the delete: with the root gone, a scan chain that reaches this folder passes
    // over it.
    bookmarkStore_->stopAccessing(folderID);
    background(
        [library = library_.get(), indexer = indexer_, folderID]() -> std::optional<std::string> {
            try {
                library->removeFolder(folderID);
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Could not remove folder {}: {}", folderID, e.what());
                return std::string(e.what());
            }
            // The folder's items went with it; so do their pictures.
            if (indexer) {
                indexer->removeUnusedArtwork();
            }
            return std::nullopt;
        },
        [this, done](std::optional<std::string> failure) {
            if (failure) {
                startupError.set("Could not remove the folder: " + *failure);
            }
            reloadFolders([this, done] {
                reloadStations([this, done] {
                    // Called after the reload, so the list of watched roots no longer includes the
                    // removed folder.
                    startFolderWatcher();
                    finish(done);
                });
            });
        });
}

// Brings the watcher in line with the setting and the published folders. It serves to start,
// update and stop, so it has to be called again after the folders change, as adding, reconnecting
// and removing do.
void AppModel::startFolderWatcher() {
    if (!settings.get().watchFoldersEnabled) {
        if (folderWatcher_) {
            folderWatcher_->stop();
            folderWatcher_.reset();
        }
        folderWatching.set(false);
        return;
    }
    // The watcher is created once and kept; later calls only hand it a new list of roots.
    if (!folderWatcher_) {
        std::weak_ptr<bool> alive = alive_;
        folderWatcher_ = std::make_unique<FolderWatcher>(
            options_.folderWatchDebounce, [this, alive](std::set<std::int64_t> changed) {
                // On the watcher's thread: only hand the report to the main thread.
                main_.post([this, alive, changed = std::move(changed)] {
                    if (alive.lock()) {
                        scanChangedFolders(changed);
                    }
                });
            });
    }
    std::vector<std::pair<std::int64_t, std::filesystem::path>> roots;
    for (const auto& folder : folders.get()) {
        if (!folder.id) {
            continue;
        }
        // Folders without a root are left out of the watch until a later call finds them resolved.
        if (auto root = bookmarkStore_->rootURL(*folder.id)) {
            roots.emplace_back(*folder.id, std::move(*root));
        }
    }
    folderWatcher_->watch(roots);
    folderWatching.set(true);
}

// Starts the repeating check once; a second call finds the timer and does nothing.
void AppModel::startMissingItemCheck() {
    if (!library_ || !indexer_ || missingItemCheck_) {
        return;
    }
    // A missing item goes at the first scan after its grace period; without a change in its folder
    // that scan comes from here, a sixth of the period late at most.
    const Seconds interval = std::max(options_.missingItemGrace / 6, Seconds(1));
    // A grace period of 600 seconds gives a check every 100. A period of 3 seconds would give less
    // than one, so the lower bound of one second applies and the timer cannot spin.
    missingItemCheck_ = std::make_unique<MainTimer>(main_, interval, [this] {
        // The limit is worked out at each tick, when the lambda is made: at second 1000 with a
        // grace of 600, it asks for folders with items missing since before second 400.
        background(
            [library = library_.get(), before = options_.clock() - options_.missingItemGrace] {
                try {
                    return library->foldersWithItemsMissingSince(before);
                } catch (const std::exception& e) {
                    logger(logCategory::app)->warn("Could not look for missing items: {}", e.what());
                    return std::vector<std::int64_t>{};
                }
            },
            [this](std::vector<std::int64_t> folderIDs) {
                // On most ticks of a complete library there is nothing to do, and no scan is
                // started. Otherwise only the folders concerned are scanned.
                if (!folderIDs.empty()) {
                    scanChangedFolders(std::set<std::int64_t>(folderIDs.begin(), folderIDs.end()));
                }
            });
    });
}

// Subscribes to the indexer's reports and passes each one on through main_. The subscription lives
// as long as scanProgress_ holds it; the destructor releases it before the scan queue.
void AppModel::startScanProgressWatcher() {
    if (!indexer_) {
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    scanProgress_ = indexer_->progressStream([this, alive](const ScanProgress& report) {
        main_.post([this, alive, report] {
            if (alive.lock()) {
                handleScanProgress(report);
            }
        });
    });
}

// Records the stage of the folder for every report, then acts on the two that end a scan: a
// failure is logged, and a finish updates the time, the lists and the smart stations. Enumerating
// and probing change nothing but the stage.
void AppModel::handleScanProgress(const ScanProgress& report) {
    auto stages = scanStages.get();
    stages[report.folderID] = report.stage;
    scanStages.setAlways(std::move(stages));
    switch (report.stage.kind) {
    case ScanProgress::Stage::Kind::failed:
        ActivityLog::shared().log(ActivityLog::Kind::error, "Scan failed: " + report.stage.message);
        return;
    case ScanProgress::Stage::Kind::finished:
        break;
    case ScanProgress::Stage::Kind::enumerating:
    case ScanProgress::Stage::Kind::probing:
        return;
    }
    lastScanCompletedAt.set(now());
    // The log line waits for the reload, because the count in it comes from folderCounts and would
    // otherwise be the one from before the scan.
    reloadFolders([this, folderID = report.folderID] {
        for (const auto& folder : folders.get()) {
            if (folder.id == folderID) {
                const auto found = folderCounts.get().find(folderID);
                // A folder without items may have no entry in the counts, which reads as 0. The
                // text then says "0 items"; 1 gives "1 item".
                const std::int64_t count = found == folderCounts.get().end() ? 0 : found->second;
                ActivityLog::shared().log(ActivityLog::Kind::scan,
                                          fmt::format("{} — {} {}", folder.displayPath, groupedNumber(count),
                                                      count == 1 ? "item" : "items"));
                break;
            }
        }
        // Outside the loop, so the stations are refreshed even if the folder was removed in the
        // meantime and no line was logged.
        refreshSmartStations();
    });
}

// Evaluates the smart stations in the database first and reloads after that, so the reload reads
// their new contents. Nobody is told when it ends; the result shows in the observed stations.
void AppModel::refreshSmartStations() {
    if (!library_) {
        reloadStations();
        return;
    }
    background([library = library_.get()] { library->refreshAllSmartStations(); },
               [this] { reloadStations(); });
}

} // namespace ondaro
