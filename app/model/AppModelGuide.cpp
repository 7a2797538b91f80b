/*
 * Keeps the live guide rows current and answers questions about what is on. refreshGuide decides
 * whether a build is needed, startGuideBuild copies the model's state into a snapshot, a
 * background task builds the rows from it, and a task posted to `main_` publishes them, reloads
 * the artwork paths and then calls those waiting. One build runs at a time through refreshGuide;
 * forced requests that arrive meanwhile share a single follow-up build. Edits use invalidateGuide
 * or followTimelineChange so that rows built from older data do not count as fresh.
 */
#include "app/model/AppModel.h"
#include "app/model/AppModelTasks.h"
#include "core/common/Log.h"
#include "core/database/LibraryStore.h"
#include "core/database/TaskQueue.h"
#include "core/sources/RemoteSourceStore.h"
#include "core/tuner/TunerService.h"

#include <algorithm>

namespace ondaro {

// Age alone is not enough: each enabled station must also have a row under its guide number. With
// stations "2" and "3" enabled and only a row "2", the guide is stale however new it is. Disabled
// stations are not looked for.
bool AppModel::guideIsFresh() const {
    if (!guideComputedAt_ || guideRows.get().empty()) {
        return false;
    }
    if ((guideClock() - *guideComputedAt_).count() >= LiveGuide::throttleSeconds) {
        return false;
    }
    const auto& rows = guideRows.get();
    return std::all_of(stations.get().begin(), stations.get().end(), [&rows](const StationRecord& station) {
        return !station.isEnabled ||
               std::any_of(rows.begin(), rows.end(),
                           [&station](const LiveGuideRow& row) { return row.id == station.guideNumber; });
    });
}

// A non-forced request is answered at once if the rows are fresh or a build is running, so its
// `done` may run before new rows arrive. A forced one waits for a build that starts after the
// request.
void AppModel::refreshGuide(bool force, Done done) {
    if (!force && guideIsFresh()) {
        if (done) {
            done();
        }
        return;
    }
    if (guideComputing.get()) {
        // The running build may have read the stores before the change that made this refresh
        // forced, so a forced one runs again after it; a non-forced one is served by it.
        if (force) {
            if (!guideForcedAfter_) {
                guideForcedAfter_.emplace();
            }
            // Requests collect here: three forced calls during one build lead to one more build,
            // which then calls all three. An empty `done` is stored too, since the request itself
            // must trigger that build.
            guideForcedAfter_->push_back(std::move(done));
        } else if (done) {
            done();
        }
        return;
    }
    if (!tunerService_) {
        if (done) {
            done();
        }
        return;
    }
    std::vector<Done> waiting;
    waiting.push_back(std::move(done));
    startGuideBuild(std::move(waiting));
}

void AppModel::rerollEnabledStations(Done done) {
    std::vector<std::int64_t> enabled;
    for (const StationRecord& station : stations.get()) {
        if (station.isEnabled && station.id) {
            enabled.push_back(*station.id);
        }
    }
    // The reload comes first because the build copies `stations`. The refresh is forced, as rows
    // younger than the throttle would otherwise be kept despite the re-roll.
    const auto finish = [this, done] { reloadStations([this, done] { refreshGuide(true, done); }); };
    if (!library_) {
        finish();
        return;
    }
    background(
        [library = library_.get(), enabled = std::move(enabled)] {
            for (const std::int64_t id : enabled) {
                try {
                    library->reshuffleStation(id);
                } catch (const std::exception& e) {
                    logger(logCategory::app)->warn("Could not re-roll station {}: {}", id, e.what());
                }
            }
        },
        finish);
}

// Expects a tuner service and no running build; refreshGuide checks both. The snapshot and the
// sources are handed over by value, so the worker does not read the model's lists while they
// change.
void AppModel::startGuideBuild(std::vector<Done> waiting) {
    guideComputing.set(true);
    guideBuildStarted_ = true;

    LiveGuide::Snapshot snapshot;
    for (const StationRecord& station : stations.get()) {
        if (station.isEnabled) {
            snapshot.stations.push_back(station);
        }
    }
    snapshot.window = LiveGuide::window(guideClock());
    for (const MediaFolderRecord& folder : folders.get()) {
        if (folder.id) {
            // Uses the last part of the path as the name: "/media/Films" gives "Films".
            snapshot.folderNames[*folder.id] = std::filesystem::path(folder.displayPath).filename().string();
        }
    }
    LiveGuide::Sources sources;
    sources.schedule = [service = tunerService_](const StationRecord& station) {
        return service->schedule(*station.id, station);
    };
    sources.mediaItems = [service = tunerService_](std::int64_t stationID) {
        return service->metadataByID(stationID);
    };
    if (remoteStore_) {
        sources.outsideSources = [store = remoteStore_] { return store->allSources(); };
        sources.outsideChannels = [store = remoteStore_](std::int64_t sourceID) {
            return store->channels(sourceID);
        };
        sources.outsideGuide = [store = remoteStore_](std::int64_t sourceID) {
            return store->parsedGuide(sourceID);
        };
    }

    // Read before the task is posted, so that any later invalidateGuide makes the numbers differ
    // when the build ends.
    const std::uint64_t changes = guideChanges_;
    const std::uint64_t ticket = guideBuilds_.begin();
    const LiveGuideWindow window = snapshot.window;
    std::weak_ptr<bool> alive = alive_;
    background_->post([this, alive, snapshot = std::move(snapshot), sources = std::move(sources), changes,
                       ticket, window, waiting = std::move(waiting)]() mutable {
        auto rows = std::make_shared<std::vector<LiveGuideRow>>(LiveGuide::buildRows(snapshot, sources));
        main_.post([this, alive, rows, changes, ticket, window, waiting = std::move(waiting)]() mutable {
            // The model may be gone by the time this runs. `this` must not be touched before the
            // check, and the waiting callbacks are dropped in that case.
            if (!alive.lock()) {
                return;
            }
            if (guideBuilds_.accept(ticket)) {
                // The window first: observers of the rows read it with them.
                guideWindow.set(window);
                guideRows.setAlways(std::move(*rows));
            }
            // A timeline that changed during the build is not in these rows.
            if (changes == guideChanges_) {
                guideComputedAt_ = guideClock();
            }
            reloadArtworkPaths([this, waiting = std::move(waiting)] {
                // The flag stays set until the artwork paths are in, so forced requests arriving
                // during that reload are queued as well.
                guideComputing.set(false);
                for (const Done& done : waiting) {
                    if (done) {
                        done();
                    }
                }
                if (guideForcedAfter_) {
                    auto next = std::move(*guideForcedAfter_);
                    // Emptied before the next build starts, so that requests arriving during that
                    // build collect in a new list and are not taken for served.
                    guideForcedAfter_.reset();
                    startGuideBuild(std::move(next));
                }
            });
        });
    });
}

// Both steps are needed: clearing the time makes the finished rows stale, and the counter keeps a
// build already running from stamping itself as fresh.
void AppModel::invalidateGuide() {
    guideComputedAt_.reset();
    ++guideChanges_;
}

void AppModel::followTimelineChange() {
    invalidateGuide();
    // Before the first build nobody shows the rows; after it, what airs now follows the edit on
    // every screen at once rather than when the guide screens next ask.
    if (guideBuildStarted_) {
        refreshGuide(true);
    }
}

void AppModel::reloadArtworkPaths(Done done) {
    if (!library_) {
        artworkPathsByItem.set({});
        if (done) {
            done();
        }
        return;
    }
    const std::uint64_t ticket = artworkReloads_.begin();
    std::weak_ptr<bool> alive = alive_;
    background_->post([this, alive, library = library_.get(), ticket, done = std::move(done)]() mutable {
        std::map<std::int64_t, std::string> paths;
        try {
            paths = library->artworkPathsForEnabledStations();
        } catch (const std::exception& e) {
            // The screens fall back to the station pictures.
            logger(logCategory::app)->warn("Could not read the artwork of the stations: {}", e.what());
        }
        main_.post([this, alive, ticket, paths = std::move(paths), done = std::move(done)]() mutable {
            if (!alive.lock()) {
                return;
            }
            // A reload whose ticket is not accepted leaves the paths alone but still calls `done`,
            // because a guide build waits on it. A failed read arrives as an empty map and
            // replaces the earlier paths.
            if (artworkReloads_.accept(ticket)) {
                artworkPathsByItem.set(std::move(paths));
            }
            if (done) {
                done();
            }
        });
    });
}

std::optional<LiveGuideBlock> AppModel::currentBlock(const std::string& rowID, Date at) const {
    return LiveGuide::currentBlock(guideRows.get(), rowID, at);
}

// Passes only the guide numbers of enabled stations as the filter. The result holds pointers, not
// copies, so use it before the next build replaces the rows.
std::vector<std::pair<const LiveGuideRow*, const LiveGuideBlock*>> AppModel::upcomingBlocks(std::size_t limit,
                                                                                            Date at) const {
    std::set<std::string> numbers;
    for (const StationRecord& station : stations.get()) {
        if (station.isEnabled) {
            numbers.insert(station.guideNumber);
        }
    }
    return LiveGuide::upcomingBlocks(guideRows.get(), numbers, limit, at);
}

std::optional<std::filesystem::path> AppModel::artworkURL(const std::string& rowID,
                                                          std::optional<std::int64_t> stationID) const {
    if (const auto block = currentBlock(rowID, guideClock()); block && block->mediaItemID) {
        const auto& paths = artworkPathsByItem.get();
        // An empty path counts as no artwork: joined to `artworkDirectory` it would name the
        // directory itself. The station's picture is tried next, and without a `stationID` or a
        // picture the result is empty.
        if (const auto found = paths.find(*block->mediaItemID);
            found != paths.end() && !found->second.empty()) {
            return artworkDirectory / found->second;
        }
    }
    if (stationID) {
        if (const auto face = stationFaces.get().find(*stationID); face != stationFaces.get().end()) {
            return face->second;
        }
    }
    return std::nullopt;
}

} // namespace ondaro
