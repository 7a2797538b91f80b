/*
 * Shows the settings to script as one map and takes changes back by two routes. The plain switches
 * copy the model's settings, change a field and apply it at once, while the tuner's fields gather
 * in draft_ until applyTunerDraft or discardTunerDraft. Either way bump, called directly or by the
 * settings observer, raises the revision and emits changed, the cue to read state() again.
 * Callbacks given to the model carry a weak reference to alive_, as they may run after this object
 * is gone.
 */
#include "app/shell/SettingsPresenter.h"

#include "app/screens/SettingsText.h"
#include "app/screens/TunerStatusText.h"
#include "app/viewkit/QtValues.h"

#include <fmt/format.h>

#include <QVariantList>
#include <algorithm>

#ifndef ONDARO_VERSION
#define ONDARO_VERSION ""
#endif
#ifndef ONDARO_BUILD_NUMBER
#define ONDARO_BUILD_NUMBER ""
#endif

namespace ondaro {

namespace {

using viewkit::text;

// The limits that stepTunerCount keeps the draft within.
constexpr std::int64_t fewestTuners = 1;
constexpr std::int64_t mostTuners = 8;

} // namespace

SettingsPresenter::SettingsPresenter(AppModel& model, QObject* parent)
    : QObject(parent)
    , model_(model) {
    // The observers capture `this` and are not removed here, so each must check the token before
    // it touches a member.
    std::weak_ptr<bool> alive = alive_;
    model.settings.observe([this, alive](const AppSettings&) {
        if (alive.lock()) {
            bump();
        }
    });
    model.ffmpegResolved.observe([this, alive](const auto&) {
        if (alive.lock()) {
            bump();
        }
    });
}

void SettingsPresenter::bump() {
    ++revision_;
    emit changed();
}

SettingsPresenter::TunerDraft SettingsPresenter::draftOf(const AppSettings& settings) {
    // The values are matched by position, so their order must follow TunerDraft's members.
    return {settings.httpPort, settings.tunerCount, settings.udpDiscoveryEnabled, settings.xmltvWindowHours,
            settings.baseURLOverride};
}

SettingsPresenter::TunerDraft SettingsPresenter::shownDraft() const {
    // Without a draft the stored settings show through, including changes made elsewhere. Once
    // there is a draft, all five fields come from it, even those the user has not touched.
    return draft_.value_or(draftOf(model_.settings.get()));
}

bool SettingsPresenter::unapplied() const {
    // Compares values and not the mere presence of a draft: stepping the tuner count from 2 to 3
    // and back to 2 leaves nothing to apply.
    return draft_ && *draft_ != draftOf(model_.settings.get());
}

QVariantMap SettingsPresenter::state() const {
    const AppSettings& settings = model_.settings.get();
    const TunerDraft draft = shownDraft();
    QVariantMap state;
    state["appShapeMode"] = text(std::string(rawValue(settings.appShapeMode)));
    state["launchAtLogin"] = settings.launchAtLogin;
    state["watchFolders"] = settings.watchFoldersEnabled;
    state["mergeDuplicates"] = settings.mergeDuplicateStations;
    state["strictXMLTV"] = settings.strictXMLTV;

    state["port"] = QString::number(draft.httpPort);
    state["portRefusal"] = portRefusal_;
    state["portNote"] = text(tunerstatus::portNote(draft.httpPort));
    state["tunerCount"] = static_cast<int>(draft.tunerCount);
    state["tunerCountLabel"] = text(settingstext::tunerCountLabel(draft.tunerCount));
    state["discovery"] = draft.udpDiscoveryEnabled;
    state["guideHours"] = static_cast<int>(draft.xmltvWindowHours);
    state["guideWindowLabel"] = text(settingstext::guideWindowLabel(draft.xmltvWindowHours));
    state["baseURL"] = text(draft.baseURLOverride.value_or(""));
    state["baseURLRefusal"] = baseURLRefusal_;
    // Padded to eight upper-case hex digits: 0x1A2B reads "00001A2B".
    state["deviceID"] = text(fmt::format("{:08X}", settings.deviceID));
    state["unapplied"] = unapplied();

    state["checking"] = checking_;
    state["hasReport"] = report_.has_value();
    QVariantList findings;
    // The keys set in this block are absent without a report, so a reader must look at "hasReport"
    // first. "findings" is set in either case, as an empty list if need be.
    if (report_) {
        state["summary"] = text(settingstext::guideSummary(*report_));
        state["passes"] = report_->passes();
        state["channels"] = QString::number(report_->channelCount);
        state["programmes"] = QString::number(report_->programmeCount);
        state["coverage"] = text(settingstext::coverageText(report_->minimumForwardCoverageHours));
        for (const auto& finding : report_->findings) {
            findings.push_back(
                QVariantMap{{"severity", text(std::string(GuideValidator::rawValue(finding.severity)))},
                            {"symbol", text(std::string(settingstext::severitySymbol(finding.severity)))},
                            {"message", text(finding.message)}});
        }
    }
    state["findings"] = findings;

    state["audioBoost"] = static_cast<int>(settings.audioBoostDB);
    state["audioBoostLabel"] = text(settingstext::audioBoostLabel(settings.audioBoostDB));
    const auto& ffmpeg = model_.ffmpegResolved.get();
    state["ffmpegFound"] = ffmpeg.has_value();
    state["ffmpegPath"] = ffmpeg ? text(ffmpeg->ffmpeg.string()) : QString();
    state["ffmpegSource"] = ffmpeg ? text(settingstext::ffmpegSourceLine(*ffmpeg)) : QString();

    state["version"] = text(settingstext::versionText(ONDARO_VERSION, ONDARO_BUILD_NUMBER));
    state["ownership"] = QStringLiteral("© 2026 The Ondaro developers");
    return state;
}

template <typename Change>
void SettingsPresenter::apply(Change change) {
    // Starts from the settings as they are now, so that a single switch does not write back old
    // values of the others.
    AppSettings changed = model_.settings.get();
    change(changed);
    model_.applySettings(std::move(changed));
}

void SettingsPresenter::setAppShapeMode(const QString& raw) {
    // An unknown name is ignored and the setting stays as it is.
    if (const auto mode = appShapeModeFromRaw(raw.toStdString())) {
        apply([mode](AppSettings& s) { s.appShapeMode = *mode; });
    }
}

void SettingsPresenter::setLaunchAtLogin(bool enabled) {
    apply([enabled](AppSettings& s) { s.launchAtLogin = enabled; });
}

void SettingsPresenter::setWatchFolders(bool enabled) {
    apply([enabled](AppSettings& s) { s.watchFoldersEnabled = enabled; });
}

void SettingsPresenter::setMergeDuplicates(bool enabled) {
    // The report describes the guide made under the old setting. It goes before the change is
    // applied, so a refresh set off by the observer no longer shows it; the bump at the end covers
    // the case that the observer is not called.
    report_.reset();
    apply([enabled](AppSettings& s) { s.mergeDuplicateStations = enabled; });
    bump();
}

void SettingsPresenter::setStrictXMLTV(bool enabled) {
    report_.reset();
    apply([enabled](AppSettings& s) { s.strictXMLTV = enabled; });
    bump();
}

void SettingsPresenter::stepAudioBoost(int direction) {
    const std::int64_t level = settingstext::audioBoostStep(model_.settings.get().audioBoostDB, direction);
    apply([level](AppSettings& s) { s.audioBoostDB = level; });
}

void SettingsPresenter::chooseFFmpeg(const QUrl& location) {
    // Only a local file has a path to hand on; any other URL is ignored.
    if (!location.isLocalFile()) {
        return;
    }
    model_.setFFmpegLocation(location.toLocalFile().toStdString());
}

template <typename Edit>
void SettingsPresenter::editDraft(Edit edit) {
    // The first edit copies the stored settings into a draft, and later edits build on that draft.
    TunerDraft draft = shownDraft();
    edit(draft);
    draft_ = draft;
    bump();
}

void SettingsPresenter::editPort(const QString& value) {
    const auto entry = tunerstatus::parsePort(value.toStdString());
    portRefusal_ = text(entry.refusal);
    if (entry.port) {
        // Remembers that a port was entered even if it equals the stored one; applyTunerDraft
        // passes this on as the port having been chosen. A refused entry leaves the last accepted
        // port in the draft and only shows its refusal.
        portEdited_ = true;
        editDraft([port = *entry.port](TunerDraft& d) { d.httpPort = port; });
    } else {
        bump();
    }
}

void SettingsPresenter::stepTunerCount(int direction) {
    editDraft([direction](TunerDraft& d) {
        // Each call moves by one and stops at the limits: 8 stays 8 going up, 1 stays 1 going
        // down.
        d.tunerCount =
            std::clamp<std::int64_t>(d.tunerCount + (direction > 0 ? 1 : -1), fewestTuners, mostTuners);
    });
}

void SettingsPresenter::setDiscovery(bool enabled) {
    editDraft([enabled](TunerDraft& d) { d.udpDiscoveryEnabled = enabled; });
}

void SettingsPresenter::stepGuideWindow(int direction) {
    editDraft([direction](TunerDraft& d) {
        d.xmltvWindowHours = settingstext::guideWindowStep(d.xmltvWindowHours, direction);
    });
}

void SettingsPresenter::editBaseURL(const QString& value) {
    const auto entry = settingstext::parseBaseURLOverride(value.toStdString());
    baseURLRefusal_ = text(entry.refusal);
    // Acceptance is judged by the refusal text, not by whether there is a value. A refused entry
    // leaves the draft's address as it was.
    if (entry.refusal.empty()) {
        editDraft([&entry](TunerDraft& d) { d.baseURLOverride = entry.value; });
    } else {
        bump();
    }
}

void SettingsPresenter::applyTunerDraft() {
    const TunerDraft draft = shownDraft();
    AppSettings changed = model_.settings.get();
    // The port before the change, kept for the text shown if the new one is refused.
    const std::uint16_t kept = changed.httpPort;
    const bool portChosen = portEdited_ || draft.httpPort != kept;
    changed.httpPort = draft.httpPort;
    changed.tunerCount = draft.tunerCount;
    changed.udpDiscoveryEnabled = draft.udpDiscoveryEnabled;
    changed.xmltvWindowHours = draft.xmltvWindowHours;
    changed.baseURLOverride = draft.baseURLOverride;
    // Cleared before the model is called: should it answer before returning, clearing afterwards
    // would wipe out the refusal just set.
    portRefusal_.clear();
    baseURLRefusal_.clear();
    // The port and discovery are read when the server starts: the model stops it, then starts it.
    model_.applyAndRestartServer(std::move(changed), portChosen,
                                 [this, alive = std::weak_ptr<bool>(alive_), draft, kept](auto refusal) {
                                     if (!alive.lock()) {
                                         return;
                                     }
                                     if (refusal) {
                                         // A refused port brings the draft back, so that the
                                         // entered values stay on screen beside the reason.
                                         draft_ = draft;
                                         portRefusal_ = text(tunerstatus::portTakenRefusal(*refusal, kept));
                                     } else if (draft_ == draft) {
                                         // Dropped only if it is still the draft that was applied;
                                         // edits made while the server restarted are kept.
                                         draft_.reset();
                                         portEdited_ = false;
                                     }
                                     bump();
                                 });
    // Applied at once unless the port must be checked first; until then the draft stays shown.
    if (!unapplied()) {
        // With a change from port 5004 to 5005, settings that already hold 5005 make the draft
        // needless. While they still hold 5004 it stays, and the callback above decides.
        draft_.reset();
        portEdited_ = false;
    } else {
        draft_ = draft;
    }
    bump();
}

void SettingsPresenter::discardTunerDraft() {
    draft_.reset();
    portEdited_ = false;
    // Refused text never entered the draft, so dropping the draft alone would leave these messages
    // standing.
    portRefusal_.clear();
    baseURLRefusal_.clear();
    bump();
}

void SettingsPresenter::checkGuide() {
    if (!model_.tunerService()) {
        return;
    }
    checking_ = true;
    // Numbers the checks so that only the latest one counts: if check 2 starts while 1 is running,
    // the answer to 1 is ignored and "checking" stays true until 2 answers.
    const std::uint64_t check = ++checks_;
    bump();
    model_.checkGuide([this, alive = std::weak_ptr<bool>(alive_), check](auto report) {
        if (!alive.lock() || check != checks_) {
            return;
        }
        report_ = std::move(report);
        checking_ = false;
        bump();
    });
}

QString SettingsPresenter::licenseText() const {
    return text(settingstext::ffmpegLicenseText());
}

} // namespace ondaro
