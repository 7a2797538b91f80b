/*
 * Carries a settings pane's edits to the model and turns a station record into a map the pane can
 * read. The single-field setters build a change with one member set and pass it through `edit`,
 * which converts the id and wraps the callback; the logo and reroll calls go to the model directly
 * with the same wrapper. Answers can come back after the control or preview has gone, so these are
 * held through `QPointer` and checked before use.
 */
#include "app/shell/StationSettings.h"

#include "app/model/StationEditRules.h"
#include "app/viewkit/QtValues.h"

#include <QDateTime>
#include <QPointer>
#include <cmath>

namespace ondaro {

namespace {

// Text such as "12" converts to 12. `toLongLong` returns 0 when it fails, so `ok` is what tells a
// failed conversion from a real 0.
std::int64_t idOf(const QVariant& stationID) {
    bool ok = false;
    const qlonglong id = stationID.toLongLong(&ok);
    return ok ? id : -1;
}

// Calls `done` with the outcome unless the requester went away meanwhile.
AppModel::FlagDone replyWith(QObject* requester, const QJSValue& done) {
    // A `QPointer` is null both when no requester was given and when the requester has been
    // destroyed. This flag tells the two apart: a call made without a requester is still answered.
    const bool guarded = requester != nullptr;
    return [guarded, requester = QPointer<QObject>(requester), done](bool stored) {
        if ((guarded && !requester) || !done.isCallable()) {
            return;
        }
        QJSValue(done).call({QJSValue(stored)});
    };
}

using viewkit::text;

} // namespace

StationSettings::StationSettings(AppModel& model, QObject* parent)
    : QObject(parent)
    , model_(model) {}

void StationSettings::edit(QObject* requester, const QVariant& stationID, AppModel::StationEdit change,
                           const QJSValue& done) {
    model_.editStation(idOf(stationID), std::move(change), replyWith(requester, done));
}

void StationSettings::rename(QObject* requester, const QVariant& stationID, const QString& name,
                             const QJSValue& done) {
    // Only the named member is set; the others keep their defaults. `renumber` and
    // `setOrderingMode` build their change the same way.
    edit(requester, stationID, {.name = name.toStdString()}, done);
}

void StationSettings::renumber(QObject* requester, const QVariant& stationID, const QString& number,
                               const QJSValue& done) {
    edit(requester, stationID, {.guideNumber = number.toStdString()}, done);
}

void StationSettings::setOrderingMode(QObject* requester, const QVariant& stationID, const QString& mode,
                                      const QJSValue& done) {
    // Text that names no mode is dropped before the model is asked, so nothing is stored and
    // `done` is not called.
    if (!orderingModeFromRaw(mode.toStdString())) {
        return;
    }
    edit(requester, stationID, {.orderingMode = mode.toStdString()}, done);
}

void StationSettings::setOption(QObject* requester, const QVariant& stationID, const QString& option,
                                bool value, const QJSValue& done) {
    AppModel::StationEdit change;
    if (option == QStringLiteral("padToHalfHour")) {
        change.padToHalfHour = value;
    } else if (option == QStringLiteral("alwaysTranscode")) {
        change.alwaysTranscode = value;
    } else if (option == QStringLiteral("isEnabled")) {
        change.isEnabled = value;
    } else if (option == QStringLiteral("isSmart")) {
        change.isSmart = value;
    } else {
        // An unknown name ends here, without an edit and without a call to `done`; otherwise the
        // change would reach the model with no member set.
        return;
    }
    edit(requester, stationID, std::move(change), done);
}

void StationSettings::chooseLogo(QObject* requester, const QVariant& stationID, const QUrl& image,
                                 const QJSValue& done) {
    // `toLocalFile` gives an empty string for a URL that is not a file, so such a URL must not
    // reach the model. `done` is not called then.
    if (!image.isLocalFile()) {
        return;
    }
    const auto reply = replyWith(requester, done);
    // The model's completion carries no flag here, so `done` gets true whenever that completion
    // runs.
    model_.setStationLogo(idOf(stationID), image.toLocalFile().toStdString(), [reply] { reply(true); });
}

void StationSettings::reroll(QObject* requester, const QVariant& stationID, const QJSValue& done) {
    const auto reply = replyWith(requester, done);
    model_.rerollTimeline(idOf(stationID), [reply] { reply(true); });
}

void StationSettings::loadPreview(GuidePreviewModel* preview, const QVariant& stationID) {
    if (preview == nullptr) {
        return;
    }
    // The ticket is taken before the request starts and handed back with the result, which lets
    // the preview tell this load from a later one.
    const std::uint64_t ticket = preview->beginLoad();
    model_.loadGuidePreview(idOf(stationID),
                            [preview = QPointer<GuidePreviewModel>(preview), ticket](GuidePreview built) {
                                if (preview) {
                                    preview->show(ticket, std::move(built));
                                }
                            });
}

QVariantMap StationSettings::stationValue(const QVariant& stationID) const {
    const std::int64_t id = idOf(stationID);
    for (const StationRecord& station : model_.stations.get()) {
        // `station.id` is optional, and an empty optional equals no number, so a record without an
        // id is not found even by -1.
        if (station.id == id) {
            return stationValue(station, model_.stationFaces.get());
        }
    }
    return {};
}

// Needs no model, only a record and the faces by station id. Each key is set on every call, so a
// reader finds the same keys whether or not the optional parts exist.
QVariantMap StationSettings::stationValue(const StationRecord& station,
                                          const std::map<std::int64_t, std::filesystem::path>& faces) {
    QVariantMap value;
    value[QStringLiteral("id")] = station.id ? QVariant(static_cast<qlonglong>(*station.id)) : QVariant();
    value[QStringLiteral("name")] = text(station.name);
    value[QStringLiteral("guideNumber")] = text(station.guideNumber);
    value[QStringLiteral("logoPath")] = station.logoPath ? QVariant(text(*station.logoPath)) : QVariant();
    value[QStringLiteral("orderingMode")] = text(station.orderingMode);
    // The date goes from seconds to whole milliseconds by rounding, not cutting: 12.3456 s becomes
    // 12345.6 and then 12346 ms. The result is in UTC.
    value[QStringLiteral("anchorDate")] = QDateTime::fromMSecsSinceEpoch(
        static_cast<qint64>(std::llround(unixSeconds(station.anchorDate) * 1000.0)), Qt::UTC);
    value[QStringLiteral("padToHalfHour")] = station.padToHalfHour;
    value[QStringLiteral("alwaysTranscode")] = station.alwaysTranscode;
    value[QStringLiteral("isEnabled")] = station.isEnabled;
    value[QStringLiteral("isSmart")] = station.isSmart;
    value[QStringLiteral("hasSmartRules")] = stationEditRules::hasReadableRules(station);
    QString face;
    // Faces are keyed by station id, so a record without one cannot have a face. In that case, or
    // when no face is found, `faceURL` is an empty string.
    if (station.id) {
        const auto found = faces.find(*station.id);
        if (found != faces.end()) {
            face = QUrl::fromLocalFile(QString::fromStdString(found->second.string())).toString();
        }
    }
    value[QStringLiteral("faceURL")] = face;
    return value;
}

} // namespace ondaro
