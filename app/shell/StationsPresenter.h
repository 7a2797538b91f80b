#pragma once

#include "app/model/AppModel.h"
#include "app/screens/MediaPickerData.h"
#include "app/screens/PlaylistData.h"

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <memory>

namespace ondaro {

// The station screens' values and calls: the station list (each station as the map
// `stations::stationMap` makes), its counts and marks, creating and deleting stations, and for
// the workbench the playlist's loads and edits, the cycle length and the picker's library. Edits
// go to the model as intents (append these items; remove or move these entries), applied to the
// rows as stored when written. Every answer comes on the GUI thread; one for a screen or list that
// is gone is dropped. `revision` moves on when the stations, their faces, the tuners in use or the
// server state change. It observes the model once (observers cannot be removed) and must be
// destroyed after it. GUI thread only.
class StationsPresenter final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
    Q_PROPERTY(QUrl artworkFolder READ artworkFolder CONSTANT)

public:
    explicit StationsPresenter(AppModel& model, QObject* parent = nullptr);

    int revision() const { return revision_; }
    QUrl artworkFolder() const;

    // The stations in channel-number order.
    Q_INVOKABLE QVariantList list() const;
    // The model's first station (its own order), undefined when there is none.
    Q_INVOKABLE QVariant firstStationID() const;
    // The station's map, or an empty map when it is gone.
    Q_INVOKABLE QVariantMap station(const QVariant& id) const;
    Q_INVOKABLE QString subtitle() const;
    // "Delete Classics?", or "Delete station?" when it is gone.
    Q_INVOKABLE QString deleteTitle(const QVariant& id) const;
    // How many tuners serve the number (exact text).
    Q_INVOKABLE int tunedCount(const QString& guideNumber) const;
    // The media item the station's guide row airs at the model's clock, undefined for none.
    Q_INVOKABLE QVariant airingItemID(const QString& guideNumber) const;

    // `done(id)` with the new station's id, or undefined when none was made.
    Q_INVOKABLE void createStation(QObject* requester, const QJSValue& done = {});
    Q_INVOKABLE void deleteStation(QObject* requester, qint64 stationID, const QJSValue& done = {});
    // `done(text)` with the cycle length ("—" without a timeline).
    Q_INVOKABLE void cycleLength(QObject* requester, qint64 stationID, const QJSValue& done);

    // The playlist of the list's station; the newest load's answer is shown.
    Q_INVOKABLE void loadPlaylist(ondaro::PlaylistData* playlist);
    // Edits of the list's station; each ends with the stations and the playlist reloaded, then
    // `done()`. A list whose first load has not succeeded takes no edit.
    Q_INVOKABLE void appendItems(ondaro::PlaylistData* playlist, const QVariantList& mediaItemIDs,
                                 const QJSValue& done = {});
    Q_INVOKABLE void removeEntries(ondaro::PlaylistData* playlist, const QVariantList& entryIDs,
                                   const QJSValue& done = {});
    Q_INVOKABLE void moveEntries(ondaro::PlaylistData* playlist, const QVariantList& entryIDs, bool toTop,
                                 const QJSValue& done = {});
    // The whole library, by title, into the picker.
    Q_INVOKABLE void loadLibrary(ondaro::MediaPickerData* picker);

signals:
    void revisionChanged();

private:
    void bump();
    // Runs `done` with the arguments unless the requester went away meanwhile.
    std::function<void(QJSValueList)> reply(QObject* requester, const QJSValue& done) const;
    // After an edit: the model has reloaded the stations; the playlist follows.
    AppModel::FlagDone afterEdit(PlaylistData* playlist, const QJSValue& done);

    AppModel& model_;
    int revision_ = 0;
};

} // namespace ondaro
