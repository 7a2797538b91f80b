#pragma once

#include "app/model/AppModel.h"

#include <QDateTime>
#include <QObject>
#include <QUrl>
#include <QVariantMap>
#include <memory>

namespace ondaro {

// The Sources screen's values, worked out in C++ from the model (the rules live in SourcesText.h)
// and handed to QML as plain maps: the screen asks for `state(now)` and only lays it out, and
// `revision` moves on whenever a value behind it changes. Its actions start the model's operations
// and return at once; their failures reach the window's alert through the model. It observes the
// model once, at construction (observers cannot be removed): it must be destroyed after the model.
// GUI thread only.
//
// state(now) holds:
//   subtitle, empty, rescanEnabled, watchStatus, attention ("" for none)
//   itemsValue, itemsCaption, channelsEnabled, channelsTotal, channelsCaption
//   hasTuner, tunerCaption, tunerInUse ("" without a tuner count, "—" without a live count),
//   tunerTotal ("" without a tuner count), lastScan ("" before the first), lastScanCaption,
//   watching, watchingValue, watchingCaption
//   folders:  [{id, displayPath, stale, statusLine, statusFailed, count, scanning, probeFraction,
//               showsProgress, control ("scanning", "reconnect" or "rescan"), confirmTitle,
//               confirmMessage, confirmAction}]
//   tuners, outside: [{id, source (the record as a map), failed, name, statusLine, tunerCount,
//               tunersInUse (-1 when unknown), showsUse, useText, shown, confirmTitle,
//               confirmMessage, confirmAction}]
class SourcesPresenter final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)

public:
    explicit SourcesPresenter(AppModel& model, QObject* parent = nullptr);

    int revision() const { return revision_; }
    Q_INVOKABLE QVariantMap state(const QDateTime& now) const;

    // A source record as the sheets read it: one key per member of the record, by its name;
    // missing values are null, dates are QDateTime.
    static QVariantMap recordValue(const RemoteSourceRecord& source);

    Q_INVOKABLE void rescanAll();
    Q_INVOKABLE void rescanFolder(qint64 folderID);
    Q_INVOKABLE void removeFolder(qint64 folderID);
    Q_INVOKABLE void addFolder(const QUrl& folder);
    Q_INVOKABLE void reconnectFolder(qint64 folderID, const QUrl& folder);
    Q_INVOKABLE void refreshSource(qint64 sourceID);
    Q_INVOKABLE void removeSource(qint64 sourceID);

signals:
    void changed();

private:
    void bump();

    AppModel& model_;
    int revision_ = 0;
};

} // namespace ondaro
