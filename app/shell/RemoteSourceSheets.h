#pragma once

#include "app/model/AppModel.h"

#include <QJSValue>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>

namespace ondaro {

class RemoteChannelList;

// The calls of the Sources screen's three sheets (the outside source form, a source's channels,
// tuner discovery) into the app model. Each runs off the GUI thread in the model and answers on
// it: `done` is called unless `requester` (the sheet that asked) is gone by then. A source is the
// map the screen hands the sheet, keyed by RemoteSourceRecord's member names. GUI thread only;
// destroyed before the model.
class RemoteSourceSheets final : public QObject {
    Q_OBJECT

public:
    explicit RemoteSourceSheets(AppModel& model, QObject* parent = nullptr);

    // Adds a source (`source` null or undefined) or saves the edited one from what the form holds;
    // the sources are reloaded either way. `done(error)`: "" when stored, else the red line to
    // show, the form keeping what was typed. A refresh that fails is no error here: it shows in
    // the source's status.
    Q_INVOKABLE void saveSource(QObject* requester, const QVariant& source, const QString& name,
                                const QString& m3uURL, const QString& guideURL, const QString& numberBaseText,
                                const QJSValue& done = {});

    // Fills `list` with the source's channels (none when the read fails), unless a newer load of
    // the same list was asked for meanwhile; then `done()`.
    Q_INVOKABLE void loadChannels(QObject* requester, qint64 sourceID, ondaro::RemoteChannelList* list,
                                  const QJSValue& done = {});
    // `done(stored, keptHidden)`: stored is false when nothing was written, and the sheet reloads to
    // show what is stored; keptHidden is 1 when showing was refused because the channel's number
    // is taken by now.
    Q_INVOKABLE void setChannelEnabled(QObject* requester, qint64 channelID, bool enabled,
                                       const QJSValue& done = {});
    // `done(keptHidden)`: how many channels stayed hidden because their numbers are taken.
    Q_INVOKABLE void setAllChannelsEnabled(QObject* requester, qint64 sourceID, bool enabled,
                                           const QJSValue& done = {});
    // `done(accepted)`: false when the store refused the number or failed.
    Q_INVOKABLE void renumberChannel(QObject* requester, qint64 channelID, const QString& number,
                                     const QJSValue& done = {});
    // The sources screen's lists follow the channels sheet's changes when it closes.
    Q_INVOKABLE void reloadSources();

    // `done(tuners)`: [{deviceID, friendlyName, modelNumber, firmwareVersion, tunerCount, baseURL,
    // state, ondaro}] in display order; state is "addable", "alreadyAdded", "thisComputer" or
    // "anotherInstance"; ondaro tells whether the device is another copy of this program, whatever
    // its state.
    Q_INVOKABLE void discoverTuners(QObject* requester, const QJSValue& done);
    // `done(error)`: "" when the tuner was added, else the tuner client's or the store's refusal.
    Q_INVOKABLE void addTuner(QObject* requester, const QString& address, const QJSValue& done = {});

    static QVariantMap tunerValue(const AppModel::DiscoveredTuner& tuner);
    // The record a map stands for, as far as it gives the fields; for a source the model no longer
    // lists.
    static RemoteSourceRecord sourceFromMap(const QVariantMap& map);

private:
    AppModel& model_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace ondaro
