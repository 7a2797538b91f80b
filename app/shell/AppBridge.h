#pragma once

#include "app/model/AppModel.h"
#include "app/screens/GuideModels.h"
#include "app/shell/OnAirPresenter.h"
#include "app/shell/RemoteSourceSheets.h"
#include "app/shell/SettingsPresenter.h"
#include "app/shell/SlotListModel.h"
// Stations.
#include "app/shell/StationSettings.h"
#include "app/shell/StationsPresenter.h"
// Sources.
#include "app/shell/SourcesPresenter.h"
#include "app/shell/TunerStatus.h"

#include <QDateTime>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <deque>

namespace ondaro {

// The app model as the screens see it: each observed value the screens read is a property with a
// change signal, and each action they take is an invokable. It observes the model once, at
// construction, and must be destroyed after the model (the model's observers cannot be removed).
// Lives on the GUI thread, which is the model's main executor.
//
// Errors: every text the model sets as its startup error waits in a queue; `alertText` is the
// oldest, `dismissAlert` drops it, and clears the model's error once none is left.
class AppBridge final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool serverRunning READ serverRunning NOTIFY serverRunningChanged)
    Q_PROPERTY(int stationCount READ stationCount NOTIFY stationCountChanged)
    Q_PROPERTY(int folderCount READ folderCount NOTIFY folderCountChanged)
    Q_PROPERTY(int remoteSourceCount READ remoteSourceCount NOTIFY remoteSourceCountChanged)
    Q_PROPERTY(int tunerCount READ tunerCount NOTIFY tunerCountChanged)
    Q_PROPERTY(ondaro::SlotListModel* activeSlots READ activeSlots CONSTANT)
    Q_PROPERTY(QString baseURL READ baseURL NOTIFY baseURLChanged)
    Q_PROPERTY(QDateTime launchedAt READ launchedAt CONSTANT)
    Q_PROPERTY(QString alertText READ alertText NOTIFY alertTextChanged)
    Q_PROPERTY(QString appShapeMode READ appShapeMode NOTIFY appShapeModeChanged)
    Q_PROPERTY(QString appearanceMode READ appearanceMode NOTIFY appearanceModeChanged)
    // On Air.
    Q_PROPERTY(ondaro::OnAirPresenter* onAir READ onAir CONSTANT)
    // The live guide.
    Q_PROPERTY(ondaro::GuideData* guide READ guide CONSTANT)
    // Station settings pane: its edits and the guide preview.
    Q_PROPERTY(ondaro::StationSettings* stationSettings READ stationSettings CONSTANT)
    Q_PROPERTY(int stationsRevision READ stationsRevision NOTIFY stationsChanged)
    Q_PROPERTY(int xmltvWindowHours READ xmltvWindowHours NOTIFY xmltvWindowHoursChanged)
    // The rate of the tuners in use (undefined while none is measured) and how many transcode.
    Q_PROPERTY(QVariant totalMbps READ totalMbps NOTIFY slotTotalsChanged)
    Q_PROPERTY(int transcodingSlotCount READ transcodingSlotCount NOTIFY slotTotalsChanged)
    // Stations: the list, the workbench's playlist and the media picker.
    Q_PROPERTY(ondaro::StationsPresenter* stationList READ stationList CONSTANT)
    // Sources.
    Q_PROPERTY(ondaro::SourcesPresenter* sources READ sources CONSTANT)
    // The Tuner screen and the settings window.
    Q_PROPERTY(ondaro::TunerStatus* tuner READ tuner CONSTANT)
    Q_PROPERTY(ondaro::SettingsPresenter* settings READ settings CONSTANT)
    // The Sources screen's sheets: their calls into the model.
    Q_PROPERTY(ondaro::RemoteSourceSheets* sourceSheets READ sourceSheets CONSTANT)

public:
    explicit AppBridge(AppModel& model, QObject* parent = nullptr);

    bool serverRunning() const { return model_.serverRunning.get(); }
    int stationCount() const { return stationCount_; }
    int folderCount() const { return folderCount_; }
    int remoteSourceCount() const { return remoteSourceCount_; }
    int tunerCount() const { return tunerCount_; }
    SlotListModel* activeSlots() { return &slots_; }
    QString baseURL() const { return baseURL_; }
    QDateTime launchedAt() const { return launchedAt_; }
    QString alertText() const;
    QString appShapeMode() const { return appShapeMode_; }
    QString appearanceMode() const { return appearanceMode_; }
    // The most error texts that wait for the user at once.
    static constexpr std::size_t maxQueuedAlerts = 50;

    Q_INVOKABLE void startServer();
    Q_INVOKABLE void stopServer();
    // Stops a running server and starts a stopped one, as it stands when called.
    Q_INVOKABLE void toggleServer();
    Q_INVOKABLE void dismissAlert();
    // Stores the appearance ("system", "light" or "dark") in the settings and applies them.
    Q_INVOKABLE void setAppearanceMode(const QString& raw);
    Q_INVOKABLE void openMainWindow() { emit mainWindowRequested(); }
    Q_INVOKABLE void openSettings() { emit settingsRequested(); }
    Q_INVOKABLE void quit() { emit quitRequested(); }

    // On Air: the screen's values.
    OnAirPresenter* onAir() { return &onAir_; }
    // Station settings pane.
    StationSettings* stationSettings() { return &stationSettings_; }

    // The live guide. The rows are the model's own, shown without a copy; `stationsRevision`
    // counts changes of the station list.
    GuideData* guide() { return &guide_; }
    int stationsRevision() const { return stationsRevision_; }
    int xmltvWindowHours() const { return xmltvWindowHours_; }
    // The model's clock: every "now" the screens show.
    Q_INVOKABLE QDateTime now() const;
    // Model operations that finish later. `done` is called on the GUI thread when the operation
    // has finished, unless `requester` (the screen that asked, when given) is gone by then.
    Q_INVOKABLE void refreshGuide(QObject* requester, bool force, const QJSValue& done = {});
    // Every enabled station gets a new timeline from now, one after another; then the stations
    // are reloaded and the guide is rebuilt.
    Q_INVOKABLE void rerollAllStations(QObject* requester, const QJSValue& done = {});
    // The guide's look-ups (blocks as guideBlockValue gives them). They read the rows as they
    // stand: a binding that calls them also reads `guide.revision` to follow rebuilds.
    Q_INVOKABLE QVariantMap currentBlock(const QString& rowID, const QDateTime& at) const;
    // [{rowID, rowName, block}], earliest first.
    Q_INVOKABLE QVariantList upcomingBlocks(int limit, const QDateTime& at) const;
    // An empty address when there is no picture; `stationID` may be undefined.
    Q_INVOKABLE QUrl artworkURL(const QString& rowID, const QVariant& stationID) const;
    QVariant totalMbps() const;
    int transcodingSlotCount() const { return model_.transcodingSlotCount(); }
    // Stations.
    StationsPresenter* stationList() { return &stations_; }

    // Sources: the screen's values and actions.
    SourcesPresenter* sources() { return &sources_; }
    // The Tuner screen and the settings window.
    TunerStatus* tuner() { return &tuner_; }
    SettingsPresenter* settings() { return &settings_; }

    // The Sources screen's sheets.
    RemoteSourceSheets* sourceSheets() { return &sourceSheets_; }

signals:
    void serverRunningChanged();
    void stationCountChanged();
    void folderCountChanged();
    void remoteSourceCountChanged();
    void tunerCountChanged();
    void baseURLChanged();
    void alertTextChanged();
    void appShapeModeChanged();
    void appearanceModeChanged();
    // Requests for the shell, which owns the windows and the process.
    void mainWindowRequested();
    void settingsRequested();
    void quitRequested();
    void stationsChanged();
    void xmltvWindowHoursChanged();
    void slotTotalsChanged();

private:
    void takeSettings(const AppSettings& settings);
    void refreshBaseURL();
    void queueAlert(const std::optional<std::string>& error);

    AppModel& model_;
    SlotListModel slots_;
    int stationCount_ = 0;
    int folderCount_ = 0;
    int remoteSourceCount_ = 0;
    int tunerCount_ = 0;
    QString baseURL_;
    QDateTime launchedAt_;
    QString appShapeMode_;
    QString appearanceMode_;
    std::deque<QString> alerts_;
    // On Air.
    OnAirPresenter onAir_;
    // Station settings pane.
    StationSettings stationSettings_;

    // Calls `done` unless the requester went away meanwhile.
    AppModel::Done reply(QObject* requester, const QJSValue& done);

    GuideData guide_;
    int stationsRevision_ = 0;
    int xmltvWindowHours_ = 0;
    // Stations.
    StationsPresenter stations_;
    // Sources.
    SourcesPresenter sources_;
    // The Tuner screen and the settings window.
    TunerStatus tuner_;
    SettingsPresenter settings_;

    // The Sources screen's sheets.
    RemoteSourceSheets sourceSheets_;
};

} // namespace ondaro
