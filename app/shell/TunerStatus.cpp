/*
 * Gathers what the tuner screen shows into one map and carries the screen's actions to the model.
 * Observers on the model, the copy timer and the actions call `bump`, which tells the screen to
 * read `state` again; the processor and memory line has its own signal because it changes more
 * often. `begin` resets the view state and starts sampling, and `end` stops it. Settings changes
 * copy the current settings, alter them and hand them back whole. Callbacks hold a weak reference
 * to `alive_`, so they do nothing once this object is gone.
 */
#include "app/shell/TunerStatus.h"

#include "app/viewkit/QtValues.h"
#include "core/tuner/TunerService.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QVariantList>
#include <algorithm>
#include <cmath>

namespace ondaro {

namespace {

using viewkit::dateOf;
using viewkit::text;

// A copy reset is looked at again no sooner than this, so that a clock that does not move (a
// test's) costs a few wake-ups a second and no more.
constexpr int shortestCopyWait = 100;
constexpr double samplingSeconds = 2.0;

// A null slot is an idle tuner: its card has only the title, the busy flag and two lines of text,
// so readers must expect the other keys to be missing. Titles count from 1, so index 0 is "TUNER
// 1".
QVariantMap card(const AppModel& model, int index, const TunerSlotManager::Slot* slot, Date at,
                 bool serving) {
    QVariantMap card;
    card["title"] = QStringLiteral("TUNER %1").arg(index + 1);
    card["busy"] = slot != nullptr;
    if (slot == nullptr) {
        const auto idle = tunerstatus::idleCard(serving);
        card["station"] = text(idle.title);
        card["client"] = text(idle.line);
        return card;
    }
    // The programme is looked up at the same time the progress is measured against, so the two
    // cannot disagree near a programme change.
    const auto progress = tunerstatus::programmeProgress(model.currentBlock(slot->guideNumber, at), at);
    card["chip"] = text(tunerstatus::slotEngineLabel(slot->detail));
    card["station"] = text(slot->guideNumber + " · " + slot->stationName);
    card["client"] = text(slot->clientAddress);
    const auto detail = tunerstatus::slotDetailParts(slot->detail);
    card["detail"] = text(detail.head);
    card["detailTail"] = text(detail.tail);
    card["elapsed"] = text(progress.elapsed);
    card["fraction"] = progress.fraction;
    card["rate"] = text(tunerstatus::slotRateText(slot->mbps));
    return card;
}

} // namespace

TunerStatus::TunerStatus(AppModel& model, QObject* parent)
    : QObject(parent)
    , model_(model) {
    copyReset_.setSingleShot(true);
    // When the timer fires, the mark is moved on to the model's clock and the timer is set again
    // if a reset is still due. The clock may not have reached the reset yet, so one firing does
    // not have to end the mark.
    connect(&copyReset_, &QTimer::timeout, this, [this] {
        copyMark_.advance(model_.guideClock());
        armCopyReset();
        bump();
    });
    // Filled before any observer runs, so the first call to `state` already has the addresses.
    refreshAddresses();
    // The observers keep a weak reference, not a shared one, which would keep the flag alive and
    // make the test useless.
    std::weak_ptr<bool> alive = alive_;
    auto bumped = [this, alive](const auto&) {
        if (alive.lock()) {
            bump();
        }
    };
    model.settings.observe([this, alive](const AppSettings&) {
        if (!alive.lock()) {
            return;
        }
        bump();
        // The tuner service reads the settings the model hands it once the change is applied,
        // which is after this observer: the addresses are looked up again after that.
        QMetaObject::invokeMethod(
            this,
            [this, alive] {
                if (alive.lock()) {
                    refreshAddresses();
                    bump();
                }
            },
            Qt::QueuedConnection);
    });
    // The addresses come from the tuner service, so they are read again when the server starts or
    // stops, and before `bump`, so that the screen does not pick up the old ones.
    model.serverRunning.observe([this, alive](bool) {
        if (alive.lock()) {
            refreshAddresses();
            bump();
        }
    });
    // The slots feed both the cards and the line of statistics, so both signals are needed.
    model.activeSlots.observe([this, alive](const auto&) {
        if (alive.lock()) {
            bump();
            emit statsChanged();
        }
    });
    model.guideRows.observe(bumped);
    model.ffmpegResolved.observe(bumped);
}

QString TunerStatus::copied() const {
    return copyMark_.copied() ? text(*copyMark_.copied()) : QString();
}

// The revision moves before the signal, so a reader woken by it sees the new number.
void TunerStatus::bump() {
    ++revision_;
    emit changed();
}

// `state` shows these stored copies instead of asking the service each time, so this must run
// whenever they may have changed. Without a service the base address is empty and there is no
// outside address.
void TunerStatus::refreshAddresses() {
    const auto& service = model_.tunerService();
    baseURL_ = service ? text(service->baseURL()) : QString();
    externalURL_ = service ? service->externalBaseURL() : std::nullopt;
}

// Uptime, programme and progress are all worked out for the time passed in, not for the model's
// clock, so one map describes a single moment.
QVariantMap TunerStatus::state(const QDateTime& timelineDate) const {
    const Date at = dateOf(timelineDate);
    const AppSettings& settings = model_.settings.get();
    const auto& inUse = model_.activeSlots.get();
    const bool serving = model_.serverRunning.get();
    QVariantMap state;
    state["subtitle"] = text(tunerstatus::deviceSubtitle(settings.deviceID));
    state["serving"] = serving;
    state["servingText"] = serving ? QStringLiteral("Serving") : QStringLiteral("Stopped");
    state["uptime"] = text(tunerstatus::uptimeLine(serving, model_.launchedAt, at));
    state["baseURL"] = baseURL_;
    state["output"] = text(tunerstatus::outputNumber(model_.totalMbps()).value_or(""));
    state["activeCount"] = static_cast<int>(inUse.size());
    state["tunerCount"] = QString::number(settings.tunerCount);

    QVariantList cards;
    // The pool is made from the slots in use and the configured tuner count. An entry may be null,
    // and `card` then shows an idle tuner.
    const auto shown = tunerstatus::poolSlots(inUse, settings.tunerCount);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        cards.push_back(card(model_, static_cast<int>(i), shown[i], at, serving));
    }
    state["cards"] = cards;

    QVariantList connection{QVariantMap{{"label", QStringLiteral("Tuner (Plex, Emby)")}, {"value", baseURL_}},
                            QVariantMap{{"label", QStringLiteral("Guide (XMLTV)")},
                                        {"value", baseURL_ + QStringLiteral("/xmltv.xml")}},
                            QVariantMap{{"label", QStringLiteral("Playlist (M3U)")},
                                        {"value", baseURL_ + QStringLiteral("/playlist.m3u")}}};
    // The outside address has a row only when there is one, so the list has three or four rows.
    if (externalURL_) {
        connection.push_back(
            QVariantMap{{"label", QStringLiteral("Outside the house")}, {"value", text(*externalURL_)}});
    }
    state["connection"] = connection;
    state["hint"] = text(tunerstatus::connectionHint(externalURL_, settings.httpPort));

    state["discovery"] = settings.udpDiscoveryEnabled;
    state["discoveryText"] = text(tunerstatus::discoveryText(settings.udpDiscoveryEnabled, serving));
    state["deviceID"] = text(tunerstatus::deviceIDText(settings.deviceID));
    state["port"] = QString::number(settings.httpPort);
    state["portNote"] = text(tunerstatus::portNote(settings.httpPort));
    state["tunerCountText"] = QString::number(settings.tunerCount);
    state["guideWindowText"] = text(tunerstatus::guideWindowText(settings.xmltvWindowHours));
    state["externalDomain"] = text(settings.externalDomain.value_or(""));
    state["appearance"] = text(std::string(rawValue(settings.appearanceMode)));
    state["appearanceText"] = text(std::string(label(settings.appearanceMode)));
    state["watchFolders"] = settings.watchFoldersEnabled;
    state["launchAtLogin"] = settings.launchAtLogin;
    state["authentication"] = text(std::string(tunerstatus::authenticationText));
    state["engine"] = text(tunerstatus::engineText(model_.ffmpegResolved.get().has_value()));

    state["lineupRule"] =
        text(tunerstatus::lineupRule(settings.lineupVirtualBase, settings.lineupExternalBase));
    state["virtualBase"] = QString::number(settings.lineupVirtualBase);
    state["externalBase"] = QString::number(settings.lineupExternalBase);

    state["statusRight"] = serving ? QStringLiteral("ON THE AIR") : QStringLiteral("SERVER STOPPED");
    return state;
}

// Shows zeros until the first `begin`. After `end` the sampler is stopped but not destroyed, so
// its last readings remain.
QString TunerStatus::statsLine() const {
    const double cpu = sampler_ ? sampler_->cpuPercent.get() : 0.0;
    const std::uint64_t memory = sampler_ ? sampler_->memoryBytes.get() : 0;
    return text(tunerstatus::statsLine(cpu, memory, model_.activeSlots.get()));
}

void TunerStatus::begin() {
    // A new number for each showing of the screen. `organizeLineup` remembers it, and an answer
    // that belongs to an earlier showing is then recognised and dropped.
    ++screen_;
    copyMark_.clear();
    copyReset_.stop();
    organizing_ = false;
    lineupResult_.clear();
    portRefusal_.clear();
    // Each `begin` replaces the sampler with a new one, so readings start afresh. The observers
    // are attached before `start`, so that the first reading is not missed.
    sampler_ = std::make_unique<ProcessStatsSampler>(main_);
    std::weak_ptr<bool> alive = alive_;
    auto sampled = [this, alive](const auto&) {
        if (alive.lock()) {
            emit statsChanged();
        }
    };
    sampler_->cpuPercent.observe(sampled);
    sampler_->memoryBytes.observe(sampled);
    sampler_->start(samplingSeconds);
    bump();
    emit statsChanged();
}

// The sampler may be null if `begin` was never called. `screen_` is left alone, so a lineup answer
// arriving after this is still taken until the next `begin`.
void TunerStatus::end() {
    if (sampler_) {
        sampler_->stop();
    }
    copyReset_.stop();
    bump();
}

void TunerStatus::restart() {
    // The port and discovery are read when the server starts: stop first, then start.
    model_.stopServer([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) {
            model_.startServer();
        }
    });
}

void TunerStatus::restartServer() {
    restart();
}

void TunerStatus::toggleServer() {
    if (model_.serverRunning.get()) {
        model_.stopServer();
    } else {
        model_.startServer();
    }
}

void TunerStatus::copy(const QString& value) {
    // The clipboard pointer is tested before use, while the mark below is set in either case.
    if (auto* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(value);
    }
    copyMark_.copy(value.toStdString(), model_.guideClock());
    // The mark must be set first, because the timer's wait is worked out from its next reset.
    armCopyReset();
    bump();
}

// Sets the timer for the mark's next reset, or stops it when none is due. The copy and the timer's
// own timeout both come through here, which keeps the chain going until the mark is cleared.
void TunerStatus::armCopyReset() {
    const auto next = copyMark_.nextReset();
    if (!next) {
        copyReset_.stop();
        return;
    }
    const double wait = (*next - model_.guideClock()).count() * 1000.0;
    // The wait in milliseconds is held between 100 and 60,000: 1.5 s gives 1500, 0.03 s gives 100,
    // and ten minutes give 60,000, after which the timeout sets the timer again. Rounding up
    // avoids waking just before the reset. The upper limit is applied before the cast, so a very
    // long wait cannot overflow the `int`.
    copyReset_.start(std::max(shortestCopyWait, static_cast<int>(std::ceil(std::min(wait, 60'000.0)))));
}

// Works on a copy, so the model's settings change only through `applySettings`. `change` runs
// before this returns, and may therefore capture local variables by reference.
template <typename Change>
void TunerStatus::apply(Change change) {
    AppSettings changed = model_.settings.get();
    change(changed);
    model_.applySettings(std::move(changed));
}

void TunerStatus::setDiscovery(bool enabled) {
    apply([enabled](AppSettings& s) { s.udpDiscoveryEnabled = enabled; });
    // A running server would keep the old discovery setting, so it is restarted after the change
    // has been handed over.
    restart();
}

// The return value holds only what can be known at once, such as text that is not a port. That a
// port is taken turns out later, in the callback, and is reported through `portRefused`. An
// accepted entry clears the earlier refusal.
QString TunerStatus::commitPort(const QString& value) {
    const auto entry = tunerstatus::parsePort(value.toStdString());
    portRefusal_ = text(entry.refusal);
    // Read before the change is applied, so that a later refusal can still name the port that was
    // in use.
    const std::uint16_t kept = model_.settings.get().httpPort;
    // Entering the stored port again needs no restart, so the model is only told that the port is
    // kept.
    if (entry.port && *entry.port == kept) {
        model_.keepChosenPort();
    } else if (entry.port) {
        AppSettings changed = model_.settings.get();
        changed.httpPort = *entry.port;
        model_.applyAndRestartServer(std::move(changed), true,
                                     [this, alive = std::weak_ptr<bool>(alive_), kept](auto refusal) {
                                         // An empty refusal means that the new port was taken into
                                         // use, and there is nothing to report.
                                         if (!alive.lock() || !refusal) {
                                             return;
                                         }
                                         portRefusal_ = text(tunerstatus::portTakenRefusal(*refusal, kept));
                                         emit portRefused();
                                         bump();
                                     });
    }
    bump();
    return portRefusal_;
}

void TunerStatus::setTunerCount(int count) {
    apply([count](AppSettings& s) { s.tunerCount = count; });
}

void TunerStatus::setGuideDays(int days) {
    // The setting is stored in hours: 7 days become 168. The cast comes first, so the product is
    // computed in 64 bits.
    apply([days](AppSettings& s) { s.xmltvWindowHours = static_cast<std::int64_t>(days) * 24; });
}

// The draft has three outcomes: no entry leaves the settings alone, an empty entry removes the
// stored address, and any other text replaces it.
void TunerStatus::commitExternalAddress(const QString& draft) {
    const auto entry =
        tunerstatus::addressCommit(draft.toStdString(), model_.settings.get().externalDomain.value_or(""));
    if (!entry) {
        return;
    }
    apply([&entry](AppSettings& s) {
        s.externalDomain = entry->empty() ? std::nullopt : std::optional<std::string>(*entry);
    });
}

void TunerStatus::setWatchFolders(bool enabled) {
    apply([enabled](AppSettings& s) { s.watchFoldersEnabled = enabled; });
}

void TunerStatus::setLaunchAtLogin(bool enabled) {
    apply([enabled](AppSettings& s) { s.launchAtLogin = enabled; });
}

bool TunerStatus::setLineupBase(const QString& which, const QString& value) {
    const auto base = tunerstatus::parseBase(value.toStdString());
    if (!base) {
        // The field shows the stored base again.
        bump();
        return false;
    }
    // Only the exact text "external" picks the external base; any other value changes the virtual
    // one.
    const bool external = which == u"external";
    apply([external, base](AppSettings& s) {
        (external ? s.lineupExternalBase : s.lineupVirtualBase) = *base;
    });
    return true;
}

void TunerStatus::organizeLineup() {
    // One run at a time: a second call is ignored until the answer arrives or `begin` clears the
    // flag.
    if (organizing_) {
        return;
    }
    organizing_ = true;
    bump();
    const AppSettings& settings = model_.settings.get();
    // The two bases are copied into the layout here, so a later change of the settings does not
    // affect a run already asked for.
    LineupLayout layout = LineupLayout::defaults();
    layout.tunersKeepBroadcastNumbers = true;
    layout.virtualBase = settings.lineupVirtualBase;
    layout.externalBase = settings.lineupExternalBase;
    // The screen number is captured by value and compared when the answer comes. An answer dropped
    // for a newer screen leaves `organizing_` alone, because `begin` has already cleared it and it
    // may now belong to another run.
    model_.organizeLineup(layout, [this, alive = std::weak_ptr<bool>(alive_),
                                   screen = screen_](std::optional<LineupOrganizer::Summary> summary) {
        // A screen built since then has view state of its own.
        if (!alive.lock() || screen != screen_) {
            return;
        }
        organizing_ = false;
        lineupResult_ = text(tunerstatus::lineupResultText(summary));
        bump();
    });
}

} // namespace ondaro
