#pragma once

#include "app/model/ActivityLog.h"
#include "app/model/AppModel.h"

#include <QDateTime>
#include <QObject>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <string>

namespace ondaro {

// The On Air screen's values, worked out in C++ from the model (the rules live in OnAirText.h)
// and handed to QML as plain maps and lists: the screen asks for `state(displayDate)` and only lays
// it out. `revision` moves on whenever a value the screen reads changes (stations, guide rows,
// tuners in use, settings, server state, artwork, the activity log), so that a binding on it asks
// again. It observes the model and the log once, at construction (observers cannot be removed): it
// must be destroyed after the model; the process-wide log, which outlives it, finds it gone. GUI
// thread only.
//
// state(displayDate) holds:
//   cards:    [{number, name, idle, title, detail, detailLead, detailTime, elapsed, remaining,
//               fraction, artwork, clientAddress, mode}]  one per on-air row; artwork is a file
//               URL or ""; detail is detailLead followed by detailTime
//   broadcasting, stationCount, tuned, tuners
//   freeCaption, output ("" for none), transcoding, directCaption, scheduleValue, scheduleCaption
//   nextUp:   [{time, number, title, detail}]  (one "Nothing scheduled" line when there is none)
//   tunersText, tileColumns, tiles: [{title, mode, busy}]
//   activity: [{time, kind, emphasized, message}]  (one placeholder line when the log is empty)
//   statusText, statusRight, serving
class OnAirPresenter final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)

public:
    OnAirPresenter(AppModel& model, ActivityLog& activity, QObject* parent = nullptr);

    int revision() const { return revision_; }
    Q_INVOKABLE QVariantMap state(const QDateTime& displayDate) const;

signals:
    void changed();

private:
    void bump();
    // The tuner's address, looked up again only when the server or the settings change (it reads
    // the machine's interfaces).
    void refreshBaseURL();

    AppModel& model_;
    ActivityLog& activity_;
    int revision_ = 0;
    std::optional<std::string> baseURL_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace ondaro
