#pragma once

#include "app/model/AppModel.h"
#include "app/model/ProcessStatsSampler.h"
#include "app/screens/TunerStatusText.h"
#include "app/shell/QtMainExecutor.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <string>

namespace ondaro {

// The Tuner screen's values and actions, worked out in C++ from the model (the rules live in
// TunerStatusText.h) and handed to QML as plain maps: the screen asks for `state(timelineDate)`
// and lays it out. `revision` moves on whenever a value behind it changes.
//
// The screen's own view state (the copy mark, a lineup run and its result, a refused port, the
// process sampler) lives here too, for one screen at a time: `begin` starts it afresh when a
// screen is built, `end` stops the sampler when it goes; answers that arrive for an earlier
// screen are dropped. GUI thread only; it observes the model once (observers cannot be removed)
// and must be destroyed after it.
//
// state(timelineDate) holds:
//   subtitle, serving, servingText, uptime, baseURL, output ("" for none), activeCount, tunerCount
//   cards: [{title, busy, chip, station, client, detail, detailTail, elapsed, fraction, rate}]; an idle
//          card has its two lines in station and client
//   connection: [{label, value}], hint
//   discovery, discoveryText, deviceID, port, portNote, tunerCountText, guideWindowText,
//   externalDomain, appearance, appearanceText, watchFolders, launchAtLogin, authentication, engine
//   lineupRule, virtualBase, externalBase
//   statusRight
class TunerStatus final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(QString copied READ copied NOTIFY changed)
    Q_PROPERTY(bool organizing READ organizing NOTIFY changed)
    Q_PROPERTY(QString lineupResult READ lineupResult NOTIFY changed)
    Q_PROPERTY(QString portRefusal READ portRefusal NOTIFY changed)
    Q_PROPERTY(bool sampling READ sampling NOTIFY changed)
    // The status bar's process figures: a sample redraws this line alone, not the whole screen.
    Q_PROPERTY(QString statsLine READ statsLine NOTIFY statsChanged)

public:
    TunerStatus(AppModel& model, QObject* parent = nullptr);

    int revision() const { return revision_; }
    QString copied() const;
    bool organizing() const { return organizing_; }
    QString lineupResult() const { return lineupResult_; }
    QString portRefusal() const { return portRefusal_; }
    bool sampling() const { return sampler_ && sampler_->isRunning(); }
    QString statsLine() const;

    Q_INVOKABLE QVariantMap state(const QDateTime& timelineDate) const;

    // A screen was built: fresh view state and a new sampler, sampling every 2 s.
    Q_INVOKABLE void begin();
    // The screen went: the sampler stops, keeping its last figures.
    Q_INVOKABLE void end();

    // Stop, then start, whatever the server's state.
    Q_INVOKABLE void restartServer();
    // Stops a running server and starts a stopped one, as it stands when called.
    Q_INVOKABLE void toggleServer();
    // The text goes on the clipboard and is marked for 1.4 s on the model's clock.
    Q_INVOKABLE void copy(const QString& text);

    // The device grid: each sets one field and applies; the port and discovery restart the server.
    Q_INVOKABLE void setDiscovery(bool enabled);
    // Empty when the port is taken (an unchanged port restarts nothing, but is stored as chosen);
    // else why it was refused, and the field shows the stored port again. A port the server
    // cannot listen on is refused later, with `portRefused` and the reason in `portRefusal`: the
    // server and the settings stay as they were.
    Q_INVOKABLE QString commitPort(const QString& text);
    Q_INVOKABLE void setTunerCount(int count);
    Q_INVOKABLE void setGuideDays(int days);
    // Stores the trimmed address, or none when blank; an address equal to the stored one (up to
    // canonical equivalence) changes nothing.
    Q_INVOKABLE void commitExternalAddress(const QString& draft);
    Q_INVOKABLE void setWatchFolders(bool enabled);
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);

    // The lineup card. `which` is "virtual" or "external"; false when the text is not a number.
    Q_INVOKABLE bool setLineupBase(const QString& which, const QString& text);
    Q_INVOKABLE void organizeLineup();

signals:
    void changed();
    void statsChanged();
    void portRefused();

private:
    void bump();
    void refreshAddresses();
    void armCopyReset();
    template <typename Change>
    void apply(Change change);
    void restart();

    AppModel& model_;
    QtMainExecutor main_;
    int revision_ = 0;
    // Looked up again only when the server or the settings change: they read the interfaces.
    QString baseURL_;
    std::optional<std::string> externalURL_;

    // One screen's view state.
    std::uint64_t screen_ = 0;
    std::unique_ptr<ProcessStatsSampler> sampler_;
    tunerstatus::CopyMark copyMark_;
    QTimer copyReset_;
    bool organizing_ = false;
    QString lineupResult_;
    QString portRefusal_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace ondaro
