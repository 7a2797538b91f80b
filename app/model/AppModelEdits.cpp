/*
 * Turns requests to change or read stations, playlists, library items and outside sources into
 * background work that reports through a completion callback. A method whose store is missing
 * calls back at once, before it returns. Otherwise the first lambda does the store work and the
 * second receives its result, with exceptions already turned into plain values by the helpers at
 * the top. Edits that alter a model list reload it before calling back, and any guide invalidation
 * follows that reload, since a guide build copies its stations from the model. Work capturing
 * `library_.get()` holds a non-owning pointer, so the library must outlive it.
 */
#include "app/model/AppModel.h"
#include "app/model/AppModelTasks.h"
#include "app/model/StationEditRules.h"
#include "core/common/Date.h"
#include "core/common/Log.h"
#include "core/database/LibraryStore.h"
#include "core/database/Record.h"
#include "core/sources/RemoteSourceStore.h"
#include "core/tuner/TunerService.h"

#include <algorithm>
#include <utility>

namespace ondaro {

namespace {

// Runs `work`, logging what it throws; `fallback` stands in for its result then.
template <typename Work, typename R = decltype(std::declval<Work>()())>
R logged(const char* what, Work&& work, R fallback) {
    // R is deduced from `fallback`, and the result of `work` is converted to it. That is why
    // callers pass a typed empty optional: a bare std::nullopt would make R std::nullopt_t.
    // Exceptions not derived from std::exception are not caught.
    try {
        return work();
    } catch (const std::exception& e) {
        logger(logCategory::app)->warn("{}: {}", what, e.what());
        return fallback;
    }
}

// The same for work without a result: whether it ran through.
template <typename Work>
bool succeeded(const char* what, Work&& work) {
    try {
        // Whatever `work` returns is dropped, so only a thrown std::exception counts as failure.
        work();
        return true;
    } catch (const std::exception& e) {
        logger(logCategory::app)->warn("{}: {}", what, e.what());
        return false;
    }
}

// The sense is the reverse of `succeeded`: an empty result means the work ran through, a filled
// one holds the exception's text. Nothing is logged here, so a caller that wants a log line writes
// it, as deleteRemoteSource does.
template <typename Work>
std::optional<std::string> errorOf(Work&& work) {
    try {
        work();
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

// Callbacks are optional: invoking an empty std::function would throw std::bad_function_call, so
// an empty one is skipped.
template <typename F, typename... Args>
void call(const F& f, Args&&... args) {
    if (f) {
        f(std::forward<Args>(args)...);
    }
}

// Pulls a base outside the range to the nearer bound instead of refusing it, so a base below
// minNumberBase becomes minNumberBase. No base stays no base and is not replaced by a default.
std::optional<std::int64_t> boundedBase(std::optional<std::int64_t> base) {
    if (!base) {
        return base;
    }
    return std::clamp(*base, AppModel::minNumberBase, AppModel::maxNumberBase);
}

} // namespace

// Validates in two stages: the form of the name and number here, before any work is posted, then
// whatever depends on stored data inside the write. `done` receives true only when the record was
// updated.
void AppModel::editStation(std::int64_t stationID, StationEdit edit, FlagDone done) {
    const auto& known = stations.get();
    const bool listed = std::any_of(known.begin(), known.end(),
                                    [stationID](const StationRecord& s) { return s.id == stationID; });
    // An id the model does not list is turned down without a message or a reload. The list may lag
    // behind the database, so the write looks the station up again.
    if (!library_ || !listed) {
        call(done, false);
        return;
    }
    // A name or number of the wrong form is refused before anything is written, whoever asks.
    std::optional<std::string> refusal;
    if (edit.name) {
        if (auto why = stationEditRules::stationNameProblem(*edit.name)) {
            refusal = std::string(stationEditRules::nameRefusal) + *why;
        }
    }
    // Only one refusal is reported at a time: if the name is already refused, the number is not
    // looked at.
    if (edit.guideNumber && !refusal) {
        if (auto why = stationEditRules::channelNumberProblem(*edit.guideNumber)) {
            refusal = std::string(stationEditRules::channelRefusal) + *why;
        }
    }
    if (refusal) {
        startupError.set(std::move(refusal));
        // Nothing has been written, yet `done` still waits for the reload, just as it does after a
        // write.
        reloadStations([done] { call(done, false); });
        return;
    }
    // Separates three endings: stored, refused with a text for the user, and not stored without a
    // text (station gone, no rules, or an exception). The defaults describe the last one, so `{}`
    // and the fallback both mean it.
    struct Outcome {
        bool stored = false;
        std::optional<std::string> refusal = std::nullopt;
    };
    background(
        [db = library_->dbQueue(), stationID, edit = std::move(edit)] {
            return logged(
                "Could not edit a station",
                [&] {
                    // The number is checked against the others and stored in one write, so two
                    // edits cannot both take it.
                    return db->write([&](Connection& connection) -> Outcome {
                        auto station = fetchRecord<StationRecord>(connection, stationID);
                        if (!station) {
                            return {};
                        }
                        // An edit that repeats the station's own number skips the conflict check:
                        // with "5" stored and "5" sent, nothing is compared with the other
                        // stations.
                        if (edit.guideNumber && *edit.guideNumber != station->guideNumber) {
                            if (auto why = stationEditRules::channelNumberConflict(connection, stationID,
                                                                                   *edit.guideNumber)) {
                                return {false, std::string(stationEditRules::channelRefusal) + *why};
                            }
                        }
                        // Smart without rules would empty the playlist and leave nothing to edit it with.
                        if (edit.isSmart == true && !stationEditRules::hasReadableRules(*station)) {
                            logger(logCategory::app)
                                ->warn("Station {} has no rules to be smart with", stationID);
                            return {};
                        }
                        // Tests whether the optional is set, not what it holds. A `padToHalfHour`
                        // of false therefore overwrites a stored true, while an unset one leaves
                        // the stored value alone.
                        const auto take = [](auto& field, const auto& value) {
                            if (value) {
                                field = *value;
                            }
                        };
                        take(station->name, edit.name);
                        take(station->guideNumber, edit.guideNumber);
                        take(station->orderingMode, edit.orderingMode);
                        take(station->padToHalfHour, edit.padToHalfHour);
                        take(station->alwaysTranscode, edit.alwaysTranscode);
                        take(station->isEnabled, edit.isEnabled);
                        take(station->isSmart, edit.isSmart);
                        // Must come before updateRecord, so that the new anchor is stored together
                        // with the fields that call for it.
                        if (edit.resetsAnchor()) {
                            station->anchorDate = currentDate();
                        }
                        updateRecord(connection, *station);
                        return {true};
                    });
                },
                Outcome{});
        },
        [this, done](Outcome outcome) {
            // Only a refusal reaches the user as a message; the other failures show up as
            // `done(false)`.
            if (outcome.refusal) {
                startupError.set(std::move(outcome.refusal));
            }
            reloadStations([done, stored = outcome.stored] { call(done, stored); });
        });
}

// `done` receives false both when the library reports that nothing was deleted and when it throws.
// The stations are reloaded in either case.
void AppModel::deleteStation(std::int64_t stationID, FlagDone done) {
    if (!library_) {
        call(done, false);
        return;
    }
    background(
        [library = library_.get(), stationID] {
            return logged(
                "Could not delete a station", [&] { return library->deleteStation(stationID); }, false);
        },
        [this, done](bool deleted) {
            // The guide is followed from inside the reload's callback because a build copies
            // `stations`; started earlier, it could still include the deleted station.
            reloadStations([this, done, deleted] {
                // Its row leaves the guide at once rather than at the next periodic refresh.
                if (deleted) {
                    followTimelineChange();
                }
                call(done, deleted);
            });
        });
}

// Keeps failure and emptiness apart: std::nullopt means the playlist could not be read, an empty
// vector means it was read and has no entries.
void AppModel::fetchPlaylist(std::int64_t stationID, ListDone<StationPlaylistEntry> done) {
    if (!library_) {
        call(done, std::nullopt);
        return;
    }
    background(
        [library = library_.get(), stationID] {
            return logged(
                "Could not read a playlist", [&] { return std::optional(library->playlist(stationID)); },
                std::optional<std::vector<StationPlaylistEntry>>());
        },
        [done](std::optional<std::vector<StationPlaylistEntry>> entries) { call(done, std::move(entries)); });
}

// Replaces the whole playlist by way of changeStationItems: the change ignores the current items
// it is given and returns the new ids. It returns a copy, so it gives the same answer if called
// more than once.
void AppModel::setStationItems(std::int64_t stationID, std::vector<std::int64_t> mediaItemIDs,
                               bool keepAnchor, FlagDone done) {
    changeStationItems(
        stationID, [ids = std::move(mediaItemIDs)](const std::vector<StationItemRecord>&) { return ids; },
        keepAnchor, std::move(done));
}

// `change` is handed to the library inside the background work, so it should carry its own data
// and not read model state. An empty function is turned down here, before it could throw when
// called.
void AppModel::changeStationItems(std::int64_t stationID, LibraryStore::PlaylistChange change,
                                  bool keepAnchor, FlagDone done) {
    if (!library_ || !change) {
        call(done, false);
        return;
    }
    background(
        [library = library_.get(), stationID, change = std::move(change), keepAnchor] {
            return succeeded("Could not change a playlist",
                             [&] { library->changeStationItems(stationID, change, keepAnchor); });
        },
        [this, done](bool stored) {
            // The face follows the first item with artwork, and the timeline the items.
            reloadStations([this, done, stored] {
                if (stored) {
                    followTimelineChange();
                }
                call(done, stored);
            });
        });
}

// `done` carries no result, so a caller cannot tell from it which items failed; failures are only
// logged. The reload and the guide refresh run whatever the outcome.
void AppModel::excludeItems(std::int64_t stationID, std::vector<std::int64_t> mediaItemIDs, Done done) {
    if (!library_) {
        call(done);
        return;
    }
    background(
        [library = library_.get(), stationID, ids = std::move(mediaItemIDs)] {
            for (const std::int64_t id : ids) {
                // One item that fails does not keep the others in.
                logged(
                    "Could not exclude an item",
                    [&] { return library->excludeFromSmartStation(stationID, id); }, false);
            }
        },
        [this, done] {
            reloadStations([this, done] {
                followTimelineChange();
                call(done);
            });
        });
}

void AppModel::refreshSmartStation(std::int64_t stationID, FlagDone done) {
    if (!library_) {
        call(done, false);
        return;
    }
    background(
        [library = library_.get(), stationID] {
            return logged(
                "Could not refresh a smart station", [&] { return library->refreshSmartStation(stationID); },
                false);
        },
        [this, done](bool changed) {
            // False stands for both "nothing changed" and "failed"; neither gives a reason to
            // reload or to rebuild the guide.
            if (!changed) {
                call(done, false);
                return;
            }
            reloadStations([this, done] {
                followTimelineChange();
                call(done, true);
            });
        });
}

// An unset `matching` is passed on to the library as it is. As in fetchPlaylist, std::nullopt
// reports a failure and an empty vector a search without hits.
void AppModel::searchItems(std::optional<std::string> matching, ListDone<MediaItemRecord> done) {
    if (!library_) {
        call(done, std::nullopt);
        return;
    }
    background(
        [library = library_.get(), matching = std::move(matching)] {
            return logged(
                "Could not search the library", [&] { return std::optional(library->searchItems(matching)); },
                std::optional<std::vector<MediaItemRecord>>());
        },
        [done](std::optional<std::vector<MediaItemRecord>> items) { call(done, std::move(items)); });
}

void AppModel::loadStationTimeline(std::int64_t stationID, std::optional<StationRecord> station,
                                   std::function<void(std::optional<StationTimeline>)> done) {
    if (!tunerService_) {
        call(done, std::nullopt);
        return;
    }
    background(
        [service = tunerService_, stationID, station = std::move(station)] {
            return logged(
                "Could not read a station's timeline",
                [&]() -> std::optional<StationTimeline> {
                    auto schedule = service->schedule(stationID, station);
                    // Without a schedule there is no timeline, so the metadata is not read at all.
                    // `done` gets std::nullopt then, the same as after an exception.
                    if (!schedule) {
                        return std::nullopt;
                    }
                    return StationTimeline{std::move(*schedule), service->metadataByID(stationID)};
                },
                std::optional<StationTimeline>());
        },
        [done](std::optional<StationTimeline> timeline) { call(done, std::move(timeline)); });
}

// `done` receives the exception's text if adding failed and nothing if it succeeded. The base is
// bounded before the work is posted, so the store never sees one out of range.
void AppModel::addRemoteSource(std::string name, std::string m3uURL, std::optional<std::string> guideURL,
                               std::optional<std::int64_t> numberBase, AddDone done) {
    if (!remoteStore_) {
        call(done, std::nullopt);
        return;
    }
    // The refresh waits on the network: the source queue, not the reloads' one.
    runOn(
        *refreshes_,
        [store = remoteStore_, name = std::move(name), m3uURL = std::move(m3uURL),
         guideURL = std::move(guideURL), base = boundedBase(numberBase)] {
            return errorOf([&] { store->addSource(name, m3uURL, guideURL, base); });
        },
        [this, done](std::optional<std::string> error) {
            // Reloads and invalidates after an error as well. invalidateGuide only marks the rows
            // as stale; unlike followTimelineChange it does not ask for a build, so the next
            // refreshGuide does that.
            reloadRemoteSources([this, done, error] {
                invalidateGuide();
                call(done, error);
            });
        });
}

void AppModel::updateRemoteSource(RemoteSourceRecord source, AddDone done) {
    if (!remoteStore_) {
        call(done, std::nullopt);
        return;
    }
    // `source` is the method's own copy, so the base can be bounded in place before the record
    // moves into the work.
    source.numberBase = boundedBase(source.numberBase);
    runOn(
        *refreshes_,
        [store = remoteStore_, source = std::move(source)] {
            return errorOf([&] { store->updateSource(source); });
        },
        [this, done](std::optional<std::string> error) {
            reloadRemoteSources([this, done, error] {
                invalidateGuide();
                call(done, error);
            });
        });
}

// `done` carries no error here, unlike in the add and update methods, so a failure is shown
// through startupError instead.
void AppModel::deleteRemoteSource(std::int64_t sourceID, Done done) {
    if (!remoteStore_) {
        call(done);
        return;
    }
    background([store = remoteStore_, sourceID] { return errorOf([&] { store->deleteSource(sourceID); }); },
               [this, done](std::optional<std::string> failure) {
                   if (failure) {
                       logger(logCategory::app)->warn("Could not remove an outside source: {}", *failure);
                       startupError.set("Could not remove the source: " + *failure);
                   }
                   reloadRemoteSources([this, done] {
                       invalidateGuide();
                       call(done);
                   });
               });
}

void AppModel::fetchRemoteChannels(std::int64_t sourceID, ListDone<RemoteChannelRecord> done) {
    if (!remoteStore_) {
        call(done, std::nullopt);
        return;
    }
    background(
        [store = remoteStore_, sourceID] {
            return logged(
                "Could not read an outside source's channels",
                [&] { return std::optional(store->channels(sourceID)); },
                std::optional<std::vector<RemoteChannelRecord>>());
        },
        [done](std::optional<std::vector<RemoteChannelRecord>> channels) {
            call(done, std::move(channels));
        });
}

void AppModel::setRemoteChannelEnabled(std::int64_t channelID, bool enabled, SwitchDone done) {
    if (!remoteStore_) {
        call(done, ChannelSwitch{});
        return;
    }
    background(
        [store = remoteStore_, channelID, enabled] {
            return logged(
                "Could not change an outside channel",
                [&] {
                    const bool shown = store->setChannelEnabled(channelID, enabled);
                    // Gives one channel the same result shape as the bulk switch: shown yields
                    // {true, 0}, not shown yields {false, 1}. An exception yields a default
                    // ChannelSwitch.
                    return ChannelSwitch{shown, shown ? 0 : 1};
                },
                ChannelSwitch{});
        },
        [done](ChannelSwitch outcome) { call(done, outcome); });
}

void AppModel::setAllRemoteChannelsEnabled(std::int64_t sourceID, bool enabled, SwitchDone done) {
    if (!remoteStore_) {
        call(done, ChannelSwitch{});
        return;
    }
    background(
        [store = remoteStore_, sourceID, enabled] {
            return logged(
                "Could not change an outside source's channels",
                [&] {
                    // The flag is true whenever the call ran through; the count comes from the
                    // store, and the flag does not depend on it.
                    return ChannelSwitch{true, store->setAllChannelsEnabled(sourceID, enabled)};
                },
                ChannelSwitch{});
        },
        [done](ChannelSwitch outcome) { call(done, outcome); });
}

// `done` receives false both when the store turns the number down and when it throws; only the
// latter is logged here.
void AppModel::renumberRemoteChannel(std::int64_t channelID, std::string number, FlagDone done) {
    if (!remoteStore_) {
        call(done, false);
        return;
    }
    background(
        [store = remoteStore_, channelID, number = std::move(number)] {
            return logged(
                "Could not renumber an outside channel",
                [&] { return store->renumberChannel(channelID, number); }, false);
        },
        [done](bool taken) { call(done, taken); });
}

} // namespace ondaro
