/*
 * Works out all the values of the On Air screen as one map, on request. Observers on the model and
 * the activity log do not build anything: they raise the revision and send one signal, after which
 * a binding calls state again. That call reads the model afresh and hands the pieces to the
 * helpers for cards, coming programmes, tuner tiles and activity lines. The server address is the
 * one value kept between calls, and it has to be renewed before the signal goes out.
 */
#include "app/shell/OnAirPresenter.h"

#include "app/shell/OnAirText.h"
#include "app/viewkit/QtValues.h"
#include "app/viewkit/TextFormats.h"
#include "core/tuner/TunerService.h"

#include <QUrl>
#include <QVariantList>
#include <cmath>

namespace ondaro {

namespace {

using viewkit::dateOf;
using viewkit::text;

// Builds one card from a row that may have a station, a tuner slot, both or neither. The station's
// number and name win over the slot's, and a dash stands in when both are absent. The title is the
// episode's, else the programme's, else the station name when nothing is airing.
QVariantMap card(const AppModel& model, const onair::OnAirRow& onAir, Date displayDate) {
    const LiveGuideBlock* block = onair::airingBlock(onAir.row, displayDate);
    QVariantMap card;
    std::string number = "—";
    std::string name;
    if (onAir.station != nullptr) {
        number = onAir.station->guideNumber;
        name = onAir.station->name;
    } else if (onAir.slot != nullptr) {
        number = onAir.slot->guideNumber;
        name = onAir.slot->stationName;
    }
    card["number"] = text(number);
    card["name"] = text(name);
    card["idle"] = onAir.idle();
    card["title"] = text(block ? block->episodeTitle.value_or(block->title) : name);
    const auto detail = onair::cardDetailParts(block, onAir.station);
    card["detail"] = text(detail.lead + detail.time);
    card["detailLead"] = text(detail.lead);
    card["detailTime"] = text(detail.time);
    double fraction = 0;
    if (block != nullptr) {
        const double length = (block->end - block->start).count();
        // A block of no length would divide by zero, so its fraction stays 0. Otherwise it is time
        // since the start over length: 15 minutes into a 60-minute block gives 0.25.
        if (length > 0) {
            fraction = (displayDate - block->start).count() / length;
        }
        card["elapsed"] = text(viewkit::elapsedText((displayDate - block->start).count()));
        card["remaining"] =
            QStringLiteral("−") + text(viewkit::elapsedText((block->end - displayDate).count()));
    } else {
        card["elapsed"] = QStringLiteral("—");
        card["remaining"] = QString();
    }
    card["fraction"] = fraction;
    // The artwork follows the clock of the moment, not the display date.
    const auto artwork = model.artworkURL(number, onAir.station ? onAir.station->id : std::nullopt);
    // The map holds the address as a string, and an empty one when there is no picture.
    card["artwork"] =
        artwork ? QUrl::fromLocalFile(QString::fromStdString(artwork->string())).toString() : QString();
    card["clientAddress"] = onAir.slot ? text(onAir.slot->clientAddress) : QString();
    card["mode"] = onAir.slot ? text(onair::slotModeText(*onAir.slot)) : QString();
    return card;
}

// Lists at most two coming programmes after the display date.
QVariantList nextUp(const AppModel& model, Date displayDate) {
    QVariantList lines;
    for (const auto& [row, block] : model.upcomingBlocks(2, displayDate)) {
        std::vector<std::string> parts;
        // Looping over pointers to the two optionals avoids copying them and fixes the order:
        // subtitle first, then episode title. An absent one is skipped.
        for (const auto* part : {&block->subtitle, &block->episodeTitle}) {
            if (*part) {
                parts.push_back(**part);
            }
        }
        std::string detail;
        for (const auto& part : parts) {
            // The separator goes in just when text is already there, so "Part 1" and "The Return"
            // become "Part 1 · The Return", while one part alone stands without a dot.
            detail += (detail.empty() ? "" : " · ") + part;
        }
        lines.push_back(QVariantMap{{"time", text(onair::programmeTime(block->start))},
                                    {"number", text(row->id)},
                                    {"title", text(block->title)},
                                    {"detail", text(detail)}});
    }
    if (lines.isEmpty()) {
        lines.push_back(QVariantMap{{"time", QStringLiteral("—")},
                                    {"number", QString()},
                                    {"title", QStringLiteral("Nothing scheduled")},
                                    {"detail", QString()}});
    }
    return lines;
}

// Fills the tiles from the front: with four tiles and two slots in use, tiles 1 and 2 are busy and
// 3 and 4 show the free text. The number in the title is the position in this list, so it can
// change for a client when an earlier slot is released.
QVariantList tiles(const std::vector<TunerSlotManager::Slot>& inUse, int tuners, bool serving) {
    QVariantList tiles;
    for (int i = 0; i < onair::tileCount(tuners); ++i) {
        // The size is checked before indexing, as there can be more tiles than slots in use; a
        // null slot marks a free tile.
        const auto* slot =
            static_cast<std::size_t>(i) < inUse.size() ? &inUse[static_cast<std::size_t>(i)] : nullptr;
        QString title = QStringLiteral("Tuner %1").arg(i + 1);
        if (slot != nullptr) {
            title += QStringLiteral(" · ") + text(slot->guideNumber);
        }
        tiles.push_back(
            QVariantMap{{"title", title},
                        {"mode", text(slot ? onair::slotModeText(*slot) : onair::freeTileText(serving))},
                        {"busy", slot != nullptr}});
    }
    return tiles;
}

QVariantList activityLines(const std::vector<ActivityLog::Entry>& entries) {
    QVariantList lines;
    // Takes the entries from the front of the log, up to the limit. The limit needs its onair::
    // prefix because this function has the same name.
    for (std::size_t i = 0; i < std::min(entries.size(), onair::activityLines); ++i) {
        const auto& entry = entries[i];
        lines.push_back(QVariantMap{{"time", text(onair::clockTime(entry.at))},
                                    {"kind", text(std::string(ActivityLog::rawValue(entry.kind)))},
                                    {"emphasized", ActivityLog::isEmphasized(entry.kind)},
                                    {"message", text(entry.message)}});
    }
    if (lines.isEmpty()) {
        lines.push_back(QVariantMap{
            {"time", QStringLiteral("—")},
            {"kind", QString()},
            {"emphasized", false},
            {"message", QStringLiteral("Nothing yet — tunes, scans and source refreshes land here.")}});
    }
    return lines;
}

} // namespace

OnAirPresenter::OnAirPresenter(AppModel& model, ActivityLog& activity, QObject* parent)
    : QObject(parent)
    , model_(model)
    , activity_(activity) {
    model.stations.observe([this](const auto&) { bump(); });
    model.guideRows.observe([this](const auto&) { bump(); });
    model.activeSlots.observe([this](const auto&) { bump(); });
    // Fills the address once up front, so that state has it even if neither the settings nor the
    // server ever change.
    refreshBaseURL();
    model.settings.observe([this](const auto&) {
        // The address is renewed before bump: the signal can make a binding call state at once,
        // and the status text would otherwise show the old address.
        refreshBaseURL();
        bump();
    });
    model.serverRunning.observe([this](const auto&) {
        refreshBaseURL();
        bump();
    });
    model.artworkPathsByItem.observe([this](const auto&) { bump(); });
    model.stationFaces.observe([this](const auto&) { bump(); });
    // The log can outlive this object, so the callback holds a weak reference to alive_. Once the
    // presenter is destroyed the lock fails and `this` is not touched. A shared_ptr captured here
    // would keep the flag alive and defeat the test.
    activity.observedEntries().observe([this, alive = std::weak_ptr<bool>(alive_)](const auto&) {
        if (alive.lock()) {
            bump();
        }
    });
}

// No tuner service leaves the address unset, which the status text receives as an empty optional.
void OnAirPresenter::refreshBaseURL() {
    const auto& service = model_.tunerService();
    baseURL_ = service ? std::optional(service->baseURL()) : std::nullopt;
}

// The number moves before the signal, so a binding that reads revision while handling it sees a
// new value.
void OnAirPresenter::bump() {
    ++revision_;
    emit changed();
}

// The display date steers the cards, the coming programmes and the schedule caption. Tuner use,
// output rate, server state and activity are those of the moment of the call, whatever date is
// asked for.
QVariantMap OnAirPresenter::state(const QDateTime& displayDate) const {
    const Date at = dateOf(displayDate);
    const auto& inUse = model_.activeSlots.get();
    const AppSettings& settings = model_.settings.get();
    const int tuned = static_cast<int>(inUse.size());
    const int tuners = static_cast<int>(settings.tunerCount);
    const int windowHours = static_cast<int>(settings.xmltvWindowHours);

    QVariantList cards;
    int stationCount = 0;
    for (const auto& row : onair::onAirRows(model_.stations.get(), model_.guideRows.get(), inUse)) {
        // A row known just by its tuner slot gets a card but is not counted as a station: three
        // rows, one of them without a station, give three cards and a stationCount of 2.
        stationCount += row.station != nullptr ? 1 : 0;
        cards.push_back(card(model_, row, at));
    }
    const int transcoding = model_.transcodingSlotCount();
    const bool serving = model_.serverRunning.get();

    QVariantMap state;
    state["cards"] = cards;
    state["stationCount"] = stationCount;
    state["tuned"] = tuned;
    state["tuners"] = tuners;
    state["broadcasting"] = text(onair::broadcastingText(stationCount, tuned, serving));
    state["freeCaption"] = text(onair::freeCaption(tuned, tuners, serving));
    state["output"] = text(onair::outputValue(model_.totalMbps()).value_or(""));
    state["transcoding"] = QString::number(transcoding);
    state["directCaption"] = text(onair::directPlayCaption(tuned, transcoding));
    state["scheduleValue"] = text(onair::scheduleValue(windowHours));
    state["scheduleCaption"] = text(onair::scheduleCaption(at, windowHours));
    state["nextUp"] = nextUp(model_, at);
    state["tunersText"] = text(onair::tunersText(tuned, tuners));
    state["tileColumns"] = onair::tileColumns(tuners);
    state["tiles"] = tiles(inUse, tuners, serving);
    state["activity"] = activityLines(activity_.entries());
    // Uses the stored address, so asking for another display date does not look it up again.
    state["statusText"] = text(onair::statusText(serving, baseURL_));
    state["statusRight"] = serving ? QStringLiteral("ON THE AIR") : QStringLiteral("SERVER STOPPED");
    state["serving"] = serving;
    return state;
}

} // namespace ondaro
