#pragma once

#include "app/model/AppModel.h"
#include "app/screens/GuidePreviewModel.h"

#include <QJSValue>
#include <QObject>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>

namespace ondaro {

// The station settings pane's calls into the model. Each edit is one field (an intent, never a
// whole record), runs off the GUI thread and ends in the model's reload of the stations; `done`
// gets whether it was stored, on the GUI thread, unless `requester` (the control that asked) is
// gone by then. A station id that is not a number counts as -1, which no station has. GUI thread
// only; it observes nothing, and must not outlive the model it holds.
class StationSettings final : public QObject {
    Q_OBJECT

public:
    explicit StationSettings(AppModel& model, QObject* parent = nullptr);

    Q_INVOKABLE void rename(QObject* requester, const QVariant& stationID, const QString& name,
                            const QJSValue& done = {});
    Q_INVOKABLE void renumber(QObject* requester, const QVariant& stationID, const QString& number,
                              const QJSValue& done = {});
    // "ordered" or "shuffle"; either restarts the timeline from now, even when unchanged.
    Q_INVOKABLE void setOrderingMode(QObject* requester, const QVariant& stationID, const QString& mode,
                                     const QJSValue& done = {});
    // One of "padToHalfHour", "alwaysTranscode", "isEnabled", "isSmart"; any other name is ignored.
    Q_INVOKABLE void setOption(QObject* requester, const QVariant& stationID, const QString& option,
                               bool value, const QJSValue& done = {});
    Q_INVOKABLE void chooseLogo(QObject* requester, const QVariant& stationID, const QUrl& image,
                                const QJSValue& done = {});
    Q_INVOKABLE void reroll(QObject* requester, const QVariant& stationID, const QJSValue& done = {});
    // Empties the preview and fills it with the station's next 14 days once they are built. Only
    // the newest load of a preview is shown, and none once the preview is gone.
    Q_INVOKABLE void loadPreview(ondaro::GuidePreviewModel* preview, const QVariant& stationID);

    // A station of the model's list as the pane reads it: the record's fields by name, plus
    // `hasSmartRules` and `faceURL`; an empty map when the list has no such station.
    Q_INVOKABLE QVariantMap stationValue(const QVariant& stationID) const;
    static QVariantMap stationValue(const StationRecord& station,
                                    const std::map<std::int64_t, std::filesystem::path>& faces);

private:
    void edit(QObject* requester, const QVariant& stationID, AppModel::StationEdit change,
              const QJSValue& done);

    AppModel& model_;
};

} // namespace ondaro
