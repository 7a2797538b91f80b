/*
 * Mirrors the model's observed values into fields that back Qt properties, and passes the screens'
 * actions back to the model. The constructor copies the current values first and then registers
 * its observers; from then on a model change runs through an observer into assign, which stores
 * the value and sends the property's signal. Settings, base address and errors each have a helper
 * that serves both the first fill and later changes. Look-ups such as currentBlock and totalMbps
 * keep no copy and ask the model at each call. Errors pass through a queue whose front is the text
 * on show.
 */
#include "app/shell/AppBridge.h"

#include "app/viewkit/QtValues.h"
#include "core/tuner/TunerService.h"

#include <QPointer>
#include <cmath>

namespace ondaro {

namespace {

// Sets `field` and tells `changed` only when the value really changes.
template <typename T, typename Signal>
void assign(AppBridge* bridge, T& field, T value, Signal changed) {
    if (field == value) {
        return;
    }
    // The field is written before the signal goes out, because a directly connected binding reads
    // the property again during the emit and must find the new value.
    field = std::move(value);
    emit(bridge->*changed)();
}

// The length is passed on explicitly, since a string_view need not end in a zero byte.
QString text(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

} // namespace

AppBridge::AppBridge(AppModel& model, QObject* parent)
    : QObject(parent)
    , model_(model)
    , launchedAt_(QDateTime::fromMSecsSinceEpoch(
          static_cast<qint64>(std::llround(unixSeconds(model.launchedAt) * 1000.0)), Qt::UTC))
    , onAir_(model, ActivityLog::shared())
    , stationSettings_(model)
    , stations_(model)
    , sources_(model)
    // The Tuner screen and the settings window.
    , tuner_(model)
    , settings_(model)
    // The Sources screen's sheets.
    , sourceSheets_(model) {
    // These first fills write the fields directly: nothing outside can be connected to the bridge
    // before its constructor returns, so a signal would reach nobody.
    stationCount_ = static_cast<int>(model.stations.get().size());
    folderCount_ = static_cast<int>(model.folders.get().size());
    remoteSourceCount_ = static_cast<int>(model.remoteSources.get().size());
    takeSettings(model.settings.get());
    refreshBaseURL();
    slots_.update(model.activeSlots.get());
    // A database that failed to open has set its error before anyone could observe it.
    queueAlert(model.startupError.get());

    // The running state has no field here. Its getter reads the model, so the signal is sent
    // without a comparison.
    model.serverRunning.observe([this](bool) {
        emit serverRunningChanged();
        refreshBaseURL();
    });
    model.stations.observe([this](const auto& stations) {
        assign(this, stationCount_, static_cast<int>(stations.size()), &AppBridge::stationCountChanged);
    });
    model.folders.observe([this](const auto& folders) {
        assign(this, folderCount_, static_cast<int>(folders.size()), &AppBridge::folderCountChanged);
    });
    model.remoteSources.observe([this](const auto& sources) {
        assign(this, remoteSourceCount_, static_cast<int>(sources.size()),
               &AppBridge::remoteSourceCountChanged);
    });
    model.settings.observe([this](const AppSettings& settings) {
        takeSettings(settings);
        refreshBaseURL();
    });
    model.activeSlots.observe([this](const auto& tuned) { slots_.update(tuned); });
    model.startupError.observe([this](const std::optional<std::string>& error) { queueAlert(error); });

    // The live guide: the window is stored before the rows, so both are current here.
    guide_.show(&model.guideRows.get(), model.guideWindow.get());
    model.guideRows.observe(
        [this](const std::vector<LiveGuideRow>& rows) { guide_.show(&rows, model_.guideWindow.get()); });
    // A second observer on the stations, because the count alone misses edits: renaming one of 12
    // stations leaves stationCount_ at 12 but still moves the revision, say from 4 to 5.
    model.stations.observe([this](const auto&) {
        ++stationsRevision_;
        emit stationsChanged();
    });
    // Both totals are worked out when read, so this signal tells bindings to ask again without
    // checking whether a number moved.
    model.activeSlots.observe([this](const auto&) { emit slotTotalsChanged(); });
}

namespace {

using viewkit::dateOf;

} // namespace

QVariantMap AppBridge::currentBlock(const QString& rowID, const QDateTime& at) const {
    const auto block = model_.currentBlock(rowID.toStdString(), dateOf(at));
    return block ? guideBlockValue(*block) : QVariantMap();
}

QVariantList AppBridge::upcomingBlocks(int limit, const QDateTime& at) const {
    QVariantList list;
    // The clamp comes before the cast: a limit of -1 would otherwise turn into a huge unsigned
    // count instead of 0.
    for (const auto& [row, block] :
         model_.upcomingBlocks(static_cast<std::size_t>(std::max(0, limit)), dateOf(at))) {
        list.push_back(QVariantMap{{QStringLiteral("rowID"), QString::fromStdString(row->id)},
                                   {QStringLiteral("rowName"), QString::fromStdString(row->name)},
                                   {QStringLiteral("block"), guideBlockValue(*block)}});
    }
    return list;
}

QUrl AppBridge::artworkURL(const QString& rowID, const QVariant& stationID) const {
    std::optional<std::int64_t> station;
    // An undefined or null argument must stay "no station"; converted as it is, it would become
    // the number 0 and ask for a station with that id.
    if (stationID.isValid() && !stationID.isNull()) {
        station = stationID.toLongLong();
    }
    const auto path = model_.artworkURL(rowID.toStdString(), station);
    return path ? QUrl::fromLocalFile(QString::fromStdString(path->string())) : QUrl();
}

// An invalid QVariant reaches QML as undefined, which keeps "nothing measured" apart from a
// measured rate of 0.
QVariant AppBridge::totalMbps() const {
    const auto total = model_.totalMbps();
    return total ? QVariant(*total) : QVariant();
}

QDateTime AppBridge::now() const {
    return QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(std::llround(unixSeconds(model_.guideClock()) * 1000.0)), Qt::UTC);
}

AppModel::Done AppBridge::reply(QObject* requester, const QJSValue& done) {
    // Without a requester the answer always comes; with one, only while it is still there.
    const bool guarded = requester != nullptr;
    // A QPointer turns null when its object is destroyed, but it is also null when none was given.
    // The flag taken beforehand tells the two apart: no requester still gets its answer, a
    // destroyed one does not. The default `done` is not callable, so leaving it out is fine.
    return [guarded, requester = QPointer<QObject>(requester), done] {
        if ((guarded && !requester) || !done.isCallable()) {
            return;
        }
        QJSValue(done).call();
    };
}

void AppBridge::refreshGuide(QObject* requester, bool force, const QJSValue& done) {
    model_.refreshGuide(force, reply(requester, done));
}

void AppBridge::rerollAllStations(QObject* requester, const QJSValue& done) {
    model_.rerollEnabledStations(reply(requester, done));
}

// An unknown word is ignored. Otherwise the whole settings are copied, one field is changed and
// the copy is applied, so the other settings keep their values. The appearanceMode_ field is not
// touched here; takeSettings writes it when the settings observer runs.
void AppBridge::setAppearanceMode(const QString& raw) {
    const auto mode = appearanceModeFromRaw(raw.toStdString());
    if (!mode) {
        return;
    }
    AppSettings changed = model_.settings.get();
    changed.appearanceMode = *mode;
    model_.applySettings(changed);
}

// Each field is compared on its own, so going from 2 to 4 tuners sends tunerCountChanged and
// leaves the other three signals quiet.
void AppBridge::takeSettings(const AppSettings& settings) {
    assign(this, xmltvWindowHours_, static_cast<int>(settings.xmltvWindowHours),
           &AppBridge::xmltvWindowHoursChanged);
    assign(this, tunerCount_, static_cast<int>(settings.tunerCount), &AppBridge::tunerCountChanged);
    assign(this, appShapeMode_, text(rawValue(settings.appShapeMode)), &AppBridge::appShapeModeChanged);
    assign(this, appearanceMode_, text(rawValue(settings.appearanceMode)), &AppBridge::appearanceModeChanged);
}

// The address is empty while there is no tuner service. It is asked for again after a server or
// settings change, and bindings hear of it when the text differs.
void AppBridge::refreshBaseURL() {
    const auto& service = model_.tunerService();
    assign(this, baseURL_, service ? QString::fromStdString(service->baseURL()) : QString(),
           &AppBridge::baseURLChanged);
}

void AppBridge::queueAlert(const std::optional<std::string>& error) {
    if (!error) {
        return;
    }
    alerts_.push_back(QString::fromStdString(*error));
    // A model that keeps failing must not grow the queue without end: past the bound, the oldest
    // waiting text goes (never the one shown, never the newest).
    if (alerts_.size() > maxQueuedAlerts) {
        // With 50 texts queued, a new one makes 51; the second entry goes and 50 remain. The front
        // has to stay because it is on screen and no signal is sent for this removal.
        alerts_.erase(alerts_.begin() + 1);
    }
    // The front changes here just when the queue was empty before, so later errors wait without a
    // signal.
    if (alerts_.size() == 1) {
        emit alertTextChanged();
    }
}

QString AppBridge::alertText() const {
    return alerts_.empty() ? QString() : alerts_.front();
}

void AppBridge::startServer() {
    model_.startServer();
}

void AppBridge::stopServer() {
    model_.stopServer();
}

void AppBridge::toggleServer() {
    if (model_.serverRunning.get()) {
        model_.stopServer();
    } else {
        model_.startServer();
    }
}

// The model's error stays set while other texts wait. The queue is tested again after the signal,
// so an error queued by a slot during the emit also keeps the model's error from being cleared.
void AppBridge::dismissAlert() {
    if (alerts_.empty()) {
        return;
    }
    alerts_.pop_front();
    emit alertTextChanged();
    if (alerts_.empty()) {
        model_.clearStartupError();
    }
}

} // namespace ondaro
