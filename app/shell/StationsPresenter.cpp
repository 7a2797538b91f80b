/*
 * Answers the station screens' questions from the model's current values and passes their edits
 * back to it. Readers compute their result on each call and keep nothing; the revision counter
 * tells the screens when to ask again. Playlist edits share one path: check that the list is
 * loaded, send the change to the model, then reload the playlist and answer through `afterEdit`.
 * Callbacks hold the requester, playlist or picker through `QPointer`, because it may be destroyed
 * before the model answers.
 */
#include "app/shell/StationsPresenter.h"

#include "app/model/PlaylistEdits.h"
#include "app/screens/StationMaps.h"
#include "app/screens/StationText.h"
#include "app/shell/OnAirText.h"

#include <algorithm>

namespace ondaro {

namespace {

// `fromLocalFile` takes the text as a path, not as a URL, so a "#" or "?" in a file name stays
// part of the name.
QUrl fileURL(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

// Order and duplicates are kept. A value that does not convert becomes 0 rather than being left
// out.
std::vector<std::int64_t> ids(const QVariantList& values) {
    std::vector<std::int64_t> list;
    list.reserve(static_cast<std::size_t>(values.size()));
    for (const QVariant& value : values) {
        list.push_back(value.toLongLong());
    }
    return list;
}

} // namespace

StationsPresenter::StationsPresenter(AppModel& model, QObject* parent)
    : QObject(parent)
    , model_(model) {
    // The readers below draw on these four values, so a change in any of them moves the revision.
    // The observers hold a plain `this`, which is why the model must be gone before this object
    // is.
    model.stations.observe([this](const auto&) { bump(); });
    model.stationFaces.observe([this](const auto&) { bump(); });
    model.activeSlots.observe([this](const auto&) { bump(); });
    model.serverRunning.observe([this](bool) { bump(); });
}

// The counter moves before the signal, so whoever reads it in answer to the signal sees the new
// number.
void StationsPresenter::bump() {
    ++revision_;
    emit revisionChanged();
}

QUrl StationsPresenter::artworkFolder() const {
    return fileURL(model_.artworkDirectory);
}

QVariantList StationsPresenter::list() const {
    // A copy, because the sort works in place and the model's own order must stay as it is;
    // `firstStationID` depends on that order.
    auto all = model_.stations.get();
    onair::sortStationsByChannelNumber(all);
    const auto& faces = model_.stationFaces.get();
    QVariantList list;
    for (const auto& station : all) {
        // A station without an id is treated like one whose face is not found: both give an empty
        // URL.
        const auto face = station.id ? faces.find(*station.id) : faces.end();
        list.push_back(stations::stationMap(station, face != faces.end() ? fileURL(face->second) : QUrl()));
    }
    return list;
}

QVariant StationsPresenter::firstStationID() const {
    const auto& all = model_.stations.get();
    if (all.empty() || !all.front().id) {
        return {};
    }
    // Ids go to JavaScript as doubles, its number type, which holds whole numbers exactly up to
    // 2^53.
    return static_cast<double>(*all.front().id);
}

QVariantMap StationsPresenter::station(const QVariant& id) const {
    // An undefined or null id would convert to 0 below and could match a station with that id, so
    // it is turned away first.
    if (!id.isValid() || id.isNull()) {
        return {};
    }
    const auto& faces = model_.stationFaces.get();
    for (const auto& station : model_.stations.get()) {
        if (station.id == id.toLongLong()) {
            // The id can be read here without a check: the comparison above holds only when the
            // optional has a value.
            const auto face = faces.find(*station.id);
            return stations::stationMap(station, face != faces.end() ? fileURL(face->second) : QUrl());
        }
    }
    return {};
}

// An empty map from `station` means the station is gone, and the title is then built without a
// name.
QString StationsPresenter::deleteTitle(const QVariant& id) const {
    const QVariantMap found = station(id);
    return QString::fromStdString(stations::deleteTitle(
        found.isEmpty() ? std::nullopt
                        : std::optional(found.value(QStringLiteral("name")).toString().toStdString())));
}

// Numbers are compared as text, so "5.1" and "5.10" are different stations.
int StationsPresenter::tunedCount(const QString& guideNumber) const {
    const std::string number = guideNumber.toStdString();
    const auto& tuned = model_.activeSlots.get();
    return static_cast<int>(std::count_if(tuned.begin(), tuned.end(),
                                          [&](const auto& slot) { return slot.guideNumber == number; }));
}

QString StationsPresenter::subtitle() const {
    const auto& all = model_.stations.get();
    const int enabled =
        static_cast<int>(std::count_if(all.begin(), all.end(), [](const auto& s) { return s.isEnabled; }));
    // This counts tuners, not stations: two tuners on one listed station add 2. A tuner whose
    // number is not in the list adds nothing.
    int tuned = 0;
    for (const auto& slot : model_.activeSlots.get()) {
        tuned += std::any_of(all.begin(), all.end(),
                             [&](const auto& s) { return s.guideNumber == slot.guideNumber; })
                     ? 1
                     : 0;
    }
    return QString::fromStdString(stations::listSubtitle(static_cast<int>(all.size()), enabled, tuned));
}

QVariant StationsPresenter::airingItemID(const QString& guideNumber) const {
    const auto block = model_.currentBlock(guideNumber.toStdString(), model_.guideClock());
    // Undefined covers two cases: nothing airs at this time, or the block that airs has no media
    // item behind it.
    if (!block || !block->mediaItemID) {
        return {};
    }
    return static_cast<double>(*block->mediaItemID);
}

std::function<void(QJSValueList)> StationsPresenter::reply(QObject* requester, const QJSValue& done) const {
    // Recorded now because the `QPointer` cannot say later whether it was null from the start.
    // Without a requester the answer is still delivered; with one, it is dropped once the
    // requester is gone.
    const bool guarded = requester != nullptr;
    return [guarded, requester = QPointer<QObject>(requester), done](QJSValueList arguments) {
        if ((guarded && !requester) || !done.isCallable()) {
            return;
        }
        QJSValue(done).call(arguments);
    };
}

void StationsPresenter::createStation(QObject* requester, const QJSValue& done) {
    // A missing station and a station without an id both reach `done` as undefined, so the script
    // has one case to test.
    model_.createStation([answer = reply(requester, done)](std::optional<StationRecord> station) {
        answer({station && station->id ? QJSValue(static_cast<double>(*station->id))
                                       : QJSValue(QJSValue::UndefinedValue)});
    });
}

void StationsPresenter::deleteStation(QObject* requester, qint64 stationID, const QJSValue& done) {
    // The model's flag is not passed on: `done` runs without arguments whatever the outcome.
    model_.deleteStation(stationID, [answer = reply(requester, done)](bool) { answer({}); });
}

void StationsPresenter::cycleLength(QObject* requester, qint64 stationID, const QJSValue& done) {
    // The station's timeline is loaded just to read its cycle duration. Without a timeline the
    // text function gets an empty optional and picks the wording itself.
    model_.loadStationTimeline(
        stationID, std::nullopt,
        [answer = reply(requester, done)](std::optional<AppModel::StationTimeline> timeline) {
            const auto text = stations::cycleLengthText(
                timeline ? std::optional(timeline->schedule.cycleDuration()) : std::nullopt);
            answer({QJSValue(QString::fromStdString(text))});
        });
}

void StationsPresenter::loadPlaylist(PlaylistData* playlist) {
    if (playlist == nullptr) {
        return;
    }
    // The token belongs to this load. It goes back with the entries so that the playlist can tell
    // an older answer from the newest one.
    const int token = playlist->beginLoad();
    // A record that has no id yet is asked for as -1.
    const auto id = playlist->record().id.value_or(-1);
    model_.fetchPlaylist(id, [playlist = QPointer<PlaylistData>(playlist), token](auto entries) {
        if (playlist) {
            playlist->finishLoad(token, std::move(entries));
        }
    });
}

AppModel::FlagDone StationsPresenter::afterEdit(PlaylistData* playlist, const QJSValue& done) {
    // The model has reloaded the stations before it answers.
    return [this, playlist = QPointer<PlaylistData>(playlist), answer = reply(playlist, done)](bool) {
        if (playlist) {
            loadPlaylist(playlist);
        }
        answer({});
    };
}

void StationsPresenter::appendItems(PlaylistData* playlist, const QVariantList& mediaItemIDs,
                                    const QJSValue& done) {
    // The null test must come first, as the others read through the pointer. The last test allows
    // the id to be dereferenced below. `done` is not called when an edit is turned away here.
    if (playlist == nullptr || playlist->state() != QLatin1String("loaded") || !playlist->record().id) {
        return;
    }
    model_.changeStationItems(*playlist->record().id, PlaylistEdits::append(ids(mediaItemIDs)), false,
                              afterEdit(playlist, done));
}

void StationsPresenter::removeEntries(PlaylistData* playlist, const QVariantList& entryIDs,
                                      const QJSValue& done) {
    if (playlist == nullptr || playlist->state() != QLatin1String("loaded") || !playlist->record().id) {
        return;
    }
    const std::int64_t id = *playlist->record().id;
    if (stations::isSmart(playlist->record())) {
        // The rules pick the playlist: an item leaves it by joining the exclusions, and the
        // timeline keeps its anchor.
        // Each exclusion runs the rules again; the stations are reloaded before the answer.
        model_.excludeItems(id, playlist->mediaItemIDsOf(entryIDs),
                            [finish = afterEdit(playlist, done)] { finish(true); });
        return;
    }
    // The entries are sent as keys, not as positions in the list shown, which may differ from the
    // stored rows by the time the edit is written.
    model_.changeStationItems(id, PlaylistEdits::remove(playlist->keysOf(entryIDs)), false,
                              afterEdit(playlist, done));
}

void StationsPresenter::moveEntries(PlaylistData* playlist, const QVariantList& entryIDs, bool toTop,
                                    const QJSValue& done) {
    // Besides the checks the other edits make, a move needs a playlist that offers moves, so the
    // call has no effect on one that does not, even if a screen asks.
    if (playlist == nullptr || playlist->state() != QLatin1String("loaded") || !playlist->record().id ||
        !stations::offersMoves(playlist->record())) {
        return;
    }
    model_.changeStationItems(*playlist->record().id, PlaylistEdits::move(playlist->keysOf(entryIDs), toTop),
                              false, afterEdit(playlist, done));
}

void StationsPresenter::loadLibrary(MediaPickerData* picker) {
    // The picker may close while the library is read; the result is then thrown away.
    model_.searchItems(std::nullopt, [picker = QPointer<MediaPickerData>(picker)](auto items) {
        if (picker) {
            // A failed read shows an empty library.
            picker->setItems(items ? std::move(*items) : std::vector<MediaItemRecord>());
        }
    });
}

} // namespace ondaro
