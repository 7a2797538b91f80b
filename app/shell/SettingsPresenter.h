#pragma once

#include "app/model/AppModel.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <string>

namespace ondaro {

// The settings window's values and actions (the rules live in SettingsText.h). The General,
// Guide and Streaming tabs apply each change at once. The Tuner tab edits a draft instead: it
// survives tab switches, is marked unapplied, and reaches the settings only through
// `applyTunerDraft` (apply, then stop and start the server); `discardTunerDraft` drops it.
// Without a draft the tab shows the stored settings. The guide check keeps only the newest
// answer. GUI thread only; it observes the model once and must be destroyed after it.
//
// state() holds:
//   appShapeMode, launchAtLogin, watchFolders, mergeDuplicates, strictXMLTV
//   port, portRefusal, tunerCount, tunerCountLabel, discovery, guideHours, guideWindowLabel,
//   baseURL, baseURLRefusal, deviceID, unapplied
//   checking, hasReport, summary, passes, channels, programmes, coverage,
//   findings: [{severity, symbol, message}]
//   audioBoost, audioBoostLabel, ffmpegFound, ffmpegPath, ffmpegSource
//   version, ownership
class SettingsPresenter final : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool unapplied READ unapplied NOTIFY changed)

public:
    SettingsPresenter(AppModel& model, QObject* parent = nullptr);

    int revision() const { return revision_; }
    bool unapplied() const;
    Q_INVOKABLE QVariantMap state() const;

    // General, Guide and Streaming: each change is applied at once.
    Q_INVOKABLE void setAppShapeMode(const QString& raw);
    Q_INVOKABLE void setLaunchAtLogin(bool enabled);
    Q_INVOKABLE void setWatchFolders(bool enabled);
    // Both drop the shown report: it describes the guide before the change.
    Q_INVOKABLE void setMergeDuplicates(bool enabled);
    Q_INVOKABLE void setStrictXMLTV(bool enabled);
    Q_INVOKABLE void stepAudioBoost(int direction);
    Q_INVOKABLE void chooseFFmpeg(const QUrl& location);

    // The Tuner tab's draft. Text fields are read when editing ends; a refused entry leaves the
    // draft as it was and says why.
    Q_INVOKABLE void editPort(const QString& text);
    Q_INVOKABLE void stepTunerCount(int direction);
    Q_INVOKABLE void setDiscovery(bool enabled);
    Q_INVOKABLE void stepGuideWindow(int direction);
    Q_INVOKABLE void editBaseURL(const QString& text);
    // A port the server cannot listen on keeps the draft, unapplied, and says why.
    Q_INVOKABLE void applyTunerDraft();
    Q_INVOKABLE void discardTunerDraft();

    Q_INVOKABLE void checkGuide();
    Q_INVOKABLE QString licenseText() const;

signals:
    void changed();

private:
    struct TunerDraft {
        std::uint16_t httpPort = 0;
        std::int64_t tunerCount = 0;
        bool udpDiscoveryEnabled = false;
        std::int64_t xmltvWindowHours = 0;
        std::optional<std::string> baseURLOverride;
        bool operator==(const TunerDraft&) const = default;
    };
    static TunerDraft draftOf(const AppSettings& settings);
    TunerDraft shownDraft() const;
    template <typename Edit>
    void editDraft(Edit edit);
    template <typename Change>
    void apply(Change change);
    void bump();

    AppModel& model_;
    int revision_ = 0;
    std::optional<TunerDraft> draft_;
    // The draft's port was typed, so applying it stores it even when it is the run's own port.
    bool portEdited_ = false;
    QString portRefusal_;
    QString baseURLRefusal_;
    bool checking_ = false;
    std::uint64_t checks_ = 0;
    std::optional<GuideValidator::Report> report_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace ondaro
