/*
 * Changes stations and the lineup in the database and brings the model's lists up to date
 * afterwards. Each operation first checks that its store is there, then does its database or file
 * work in a background job that turns a failure into a return value or a log line. The
 * continuation runs through the model's main queue and starts the reload. Where lists are
 * reloaded, the caller's callback waits for that reload.
 */
#include "app/model/AppModel.h"
#include "app/model/AppModelTasks.h"
#include "app/model/AtomicFile.h"
#include "app/model/StationLogo.h"
#include "core/common/Date.h"
#include "core/common/Log.h"
#include "core/common/SystemRandom.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryStore.h"
#include "core/database/Record.h"
#include "core/stations/GuideNumber.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

namespace ondaro {

namespace {

// The numbers a new station must not take: those of the stations and of the outside channels,
// shown or hidden (a hidden channel keeps its number), in any of their forms.
GuideNumberSet takenNumbers(Connection& db) {
    // The result only holds within the transaction it was read in: a number free now may be taken
    // once that ends.
    GuideNumberSet taken;
    for (const auto& number : db.fetchColumn<std::string>("SELECT guideNumber FROM station")) {
        taken.insert(number);
    }
    for (const auto& number : db.fetchColumn<std::string>("SELECT guideNumber FROM remoteChannel")) {
        taken.insert(number);
    }
    return taken;
}

std::int64_t clampBase(std::int64_t base) {
    return std::clamp(base, AppModel::minNumberBase, AppModel::maxNumberBase);
}

} // namespace

void AppModel::createStation(StationDone done) {
    if (!library_) {
        if (done) {
            done(std::nullopt);
        }
        return;
    }
    background(
        [db = library_->dbQueue()]() -> std::optional<StationRecord> {
            try {
                // The free number is found and taken in one write, so two creations cannot pick
                // the same one.
                return db->write([](Connection& connection) {
                    const auto taken = takenNumbers(connection);
                    std::int64_t number = 1;
                    // The search takes the lowest gap: with 1, 2 and 4 taken, the new station gets
                    // number 3 and the name "Channel 3".
                    while (taken.contains(std::to_string(number))) {
                        ++number;
                    }
                    StationRecord station;
                    station.guideNumber = std::to_string(number);
                    station.name = "Channel " + station.guideNumber;
                    station.orderingMode = "ordered";
                    station.shuffleSeed = randomInt64();
                    station.anchorDate = currentDate();
                    insertRecord(connection, station);
                    return station;
                });
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Could not create a station: {}", e.what());
                return std::nullopt;
            }
        },
        [this, done](std::optional<StationRecord> created) {
            // The list is reloaded after a failure too, and done then gets nullopt.
            reloadStations([done, created = std::move(created)] {
                if (done) {
                    done(created);
                }
            });
        });
}

void AppModel::rerollTimeline(std::int64_t stationID, Done done) {
    // Shared by both paths, so done also comes when there is no library or the reshuffle fails; it
    // carries no sign of success.
    const auto reload = [this, done] {
        reloadStations([done] {
            if (done) {
                done();
            }
        });
    };
    if (!library_) {
        reload();
        return;
    }
    // The job holds a plain pointer, so library_ must stay alive until the job has run.
    background(
        [library = library_.get(), stationID] {
            try {
                library->reshuffleStation(stationID);
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Could not re-roll station {}: {}", stationID, e.what());
            }
        },
        reload);
}

void AppModel::setStationLogo(std::int64_t stationID, const std::filesystem::path& image, Done done) {
    // The banner text goes to startupError; done is called without a result, so the caller cannot
    // tell a failure from success by the callback alone.
    const auto fail = [this, done](std::string message) {
        startupError.set(std::move(message));
        if (done) {
            done();
        }
    };
    const auto& known = stations.get();
    // This looks at the list in memory only; the station may be deleted before the job runs, which
    // the count of changed rows catches later.
    const bool present = std::any_of(known.begin(), known.end(),
                                     [stationID](const StationRecord& s) { return s.id == stationID; });
    if (!library_ || !present) {
        return fail("Could not read that image.");
    }
    // Nothing: stored. Otherwise the banner text.
    background(
        [db = library_->dbQueue(), stationID, image, logos = logoDirectory]() -> std::optional<std::string> {
            const auto png = StationLogo::scaledPNGData(image);
            if (!png) {
                return std::string("Could not read that image.");
            }
            const std::string name = StationLogo::fileName(stationID);
            // The file comes first, so that logoPath is not set to a name whose image failed to be
            // written. The column holds only the file name; the folder is logoDirectory.
            if (auto reason = writeFileAtomically(logos / name, *png)) {
                return "Could not save the logo: " + *reason;
            }
            try {
                const int changed = db->write([&](Connection& connection) {
                    return connection.execute("UPDATE station SET logoPath = ? WHERE id = ?", name,
                                              stationID);
                });
                if (changed == 0) {
                    return std::string("Could not save the logo: the station no longer exists");
                }
            } catch (const std::exception& e) {
                return fmt::format("Could not save the logo: {}", e.what());
            }
            return std::nullopt;
        },
        [this, done, fail](std::optional<std::string> failure) {
            if (failure) {
                return fail(std::move(*failure));
            }
            reloadStations([done] {
                if (done) {
                    done();
                }
            });
        });
}

void AppModel::organizeLineup(LineupLayout layout, OrganizeDone done) {
    if (!database_) {
        if (done) {
            done(std::nullopt);
        }
        return;
    }
    // The layout comes from the caller and need not have passed through applySettings, so the same
    // limits are applied here.
    layout.virtualBase = clampBase(layout.virtualBase);
    layout.externalBase = clampBase(layout.externalBase);
    background(
        [db = database_->dbQueue(), layout]() -> std::optional<LineupOrganizer::Summary> {
            try {
                return LineupOrganizer(db).apply(layout);
            } catch (const std::exception& e) {
                logger(logCategory::app)->warn("Could not organize the lineup: {}", e.what());
                return std::nullopt;
            }
        },
        [this, done](std::optional<LineupOrganizer::Summary> summary) {
            // Stations and outside channels are both read again, one after the other, before the
            // guide is refreshed. This happens after a failure as well: only the activity entry
            // depends on the summary, and done gets nullopt.
            reloadStations([this, done, summary] {
                reloadRemoteSources([this, done, summary] {
                    // New numbers everywhere: the guide is rebuilt at once.
                    refreshGuide(true);
                    if (summary) {
                        ActivityLog::shared().log(
                            ActivityLog::Kind::source,
                            fmt::format("Lineup organized — {} tuner, {} virtual, {} external",
                                        summary->tunerChannels, summary->ondaro, summary->externalChannels));
                    }
                    if (done) {
                        done(summary);
                    }
                });
            });
        });
}

} // namespace ondaro
