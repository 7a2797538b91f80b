#include "app/model/AppModel.h"

#include "app/model/ServingActivity.h"
#include "core/common/Log.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "core/database/SettingsStore.h"
#include "core/database/TaskQueue.h"
#include "core/library/BookmarkStore.h"
#include "core/stations/SmartStationEvaluator.h"
#include "core/stream/AudioBoost.h"
#include "core/tuner/TunerHTTPServer.h"
#include "core/tuner/TunerService.h"

#include <fmt/format.h>

namespace ondaro {

namespace {

constexpr int backgroundThreads = 2;

} // namespace

template <typename Work, typename Then>
void AppModel::background(Work work, Then then) {
    std::weak_ptr<bool> alive = alive_;
    background_->post([this, alive, work = std::move(work), then = std::move(then)]() mutable {
        using R = decltype(work());
        if constexpr (std::is_void_v<R>) {
            work();
            main_.post([alive, then = std::move(then)]() mutable {
                if (alive.lock()) {
                    then();
                }
            });
        } else {
            auto result = std::make_shared<R>(work());
            main_.post([alive, then = std::move(then), result]() mutable {
                if (alive.lock()) {
                    then(std::move(*result));
                }
            });
        }
    });
}

AppModel::AppModel(MainExecutor& main, AppModelOptions options)
    : logoDirectory(options.dataFolder / "Logos")
    , artworkDirectory(options.dataFolder / "Artwork")
    , launchedAt(currentDate())
    , main_(main)
    , options_(std::move(options))
    , alive_(std::make_shared<bool>(true))
    , bookmarkStore_(std::make_shared<BookmarkStore>())
    , settingsBox_(AppSettings{})
    , ffmpegBox_(std::nullopt)
    , background_(std::make_unique<TaskQueue>(backgroundThreads)) {
    std::error_code ignored;
    std::filesystem::create_directories(logoDirectory, ignored);
    std::filesystem::create_directories(artworkDirectory, ignored);

    try {
        database_ = std::make_unique<DatabaseManager>(options_.dataFolder / "db.sqlite");
    } catch (const std::exception& e) {
        startupError.set(fmt::format("Could not open the Ondaro database: {}", e.what()));
        return;
    }
    library_ = std::make_unique<LibraryStore>(database_->dbQueue(), smartStationSelection());
    settingsStore_ = std::make_unique<SettingsStore>(database_->dbQueue());

    AppSettings loaded;
    try {
        loaded = settingsStore_->load();
    } catch (const std::exception& e) {
        logger(logCategory::app)->warn("Could not load the settings, using the defaults: {}", e.what());
    }
    if (options_.portOverride) {
        loaded.httpPort = *options_.portOverride;
    }
    settings.set(loaded);
    settingsBox_.setValue(loaded);
    AudioBoost::setLevel(loaded.audioBoostDB);

    slotManager_ = std::make_shared<TunerSlotManager>(loaded.tunerCount);
    ffmpegResolved.set(FFmpegLocator::resolve(loaded.ffmpegBookmark));
    ffmpegBox_.setValue(ffmpegResolved.get());
    tunerService_ = std::make_shared<TunerService>(
        database_->dbQueue(), bookmarkStore_, slotManager_, logoDirectory, artworkDirectory, nullptr,
        [this] { return settingsBox_.value(); },
        [this]() -> std::optional<std::filesystem::path> {
            const auto resolved = ffmpegBox_.value();
            return resolved ? std::optional(resolved->ffmpeg) : std::nullopt;
        });
    httpServer_ = std::make_shared<TunerHTTPServer>(tunerService_);
}

AppModel::~AppModel() {
    alive_.reset();
    if (udpResponder_) {
        udpResponder_->stop();
    }
    if (httpServer_) {
        httpServer_->stop();
    }
    background_.reset();
}

void AppModel::start(Done done) {
    if (isDegraded()) {
        if (done) {
            done();
        }
        return;
    }
    restoreFolderAccess([this, done] {
        reloadFolders([this, done] {
            reloadStations([this, done] {
                reloadRemoteSources([this, done] {
                    applyAppearance();
                    startServer(done);
                });
            });
        });
    });
}

void AppModel::restoreFolderAccess(Done done) {
    if (!library_) {
        if (done) {
            done();
        }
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
                        library->updateFolderBookmark(*folder.id, folder.bookmarkData, false);
                    }
                } catch (const BookmarkError&) {
                    try {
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
        [done] {
            if (done) {
                done();
            }
        });
}

void AppModel::reloadFolders(Done done) {
    if (!library_) {
        if (done) {
            done();
        }
        return;
    }
    struct Loaded {
        std::vector<MediaFolderRecord> folders;
        std::map<std::int64_t, std::int64_t> counts, stationCounts;
    };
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
            try {
                loaded.stationCounts = library->stationCountsByFolder();
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Could not count the stations of each folder: {}", e.what());
            }
            return loaded;
        },
        [this, done](Loaded loaded) {
            folders.set(std::move(loaded.folders));
            folderCounts.set(std::move(loaded.counts));
            folderStationCounts.set(std::move(loaded.stationCounts));
            if (done) {
                done();
            }
        });
}

void AppModel::reloadStations(Done done) {
    if (!library_) {
        if (done) {
            done();
        }
        return;
    }
    struct Loaded {
        std::vector<StationRecord> stations;
        std::map<std::int64_t, std::filesystem::path> faces;
    };
    background(
        [library = library_.get(), logos = logoDirectory, artwork = artworkDirectory] {
            Loaded loaded;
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
                if (station.logoPath) {
                    loaded.faces[*station.id] = logos / *station.logoPath;
                    continue;
                }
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
        [this, done](Loaded loaded) {
            const auto signature = timelineSignature(loaded.stations);
            stations.set(std::move(loaded.stations));
            stationFaces.set(std::move(loaded.faces));
            stationTimelineSignature_ = signature;
            if (done) {
                done();
            }
        });
}

void AppModel::reloadRemoteSources(Done done) {
    // Outside sources are not part of this build: there is nothing to load.
    if (done) {
        done();
    }
}

void AppModel::applyAppearance() {
    // Without a window there is no appearance to apply.
}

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

void AppModel::startServer(Done done) {
    if (!httpServer_) {
        if (done) {
            done();
        }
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
                startupError.set(
                    fmt::format("Could not start the tuner server on port {}: {}", port, *failure));
                ActivityLog::shared().log(ActivityLog::Kind::error,
                                          fmt::format("Server failed on port {}: {}", port, *failure));
            }
            if (done) {
                done();
            }
        });
}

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
    udpResponder_ = std::make_unique<UDPDiscoveryResponder>(
        options_.discoveryPort,
        [service = tunerService_]() -> std::optional<DiscoveryProtocolHandler::DeviceInfo> {
            return service->udpDeviceInfo();
        },
        onStatus);
    if (!udpResponder_->start()) {
        discoveryStatus.set(fmt::format("Could not open port {}", options_.discoveryPort));
    }
}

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

void AppModel::stopServer(Done done) {
    if (!httpServer_) {
        if (done) {
            done();
        }
        return;
    }
    background([server = httpServer_] { server->stop(); },
               [this, done] {
                   if (udpResponder_) {
                       udpResponder_->stop();
                       udpResponder_.reset();
                   }
                   serverRunning.set(false);
                   discoveryStatus.set("Stopped");
                   endServingActivity();
                   if (done) {
                       done();
                   }
               });
}

void AppModel::endServingActivity() {
    activity_.reset();
}

std::optional<double> AppModel::totalMbps() const {
    std::optional<double> total;
    for (const auto& slot : activeSlots.get()) {
        if (slot.mbps) {
            total = total.value_or(0) + *slot.mbps;
        }
    }
    return total;
}

int AppModel::transcodingSlotCount() const {
    int count = 0;
    for (const auto& slot : activeSlots.get()) {
        std::string detail = slot.detail;
        std::transform(detail.begin(), detail.end(), detail.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (detail.find("transcode") != std::string::npos || detail.find("ffmpeg") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

} // namespace ondaro
