/*
 * Gathers the model's folders, sources, counts and scan stages into one nested map that QML can
 * lay out, and passes the screen's actions back to the model. The constructor subscribes to the
 * model's values, and a change in one of them goes through bump(), which raises revision and emits
 * changed. The screen then calls state() again, which rebuilds the whole map from the model's
 * current values and the given time. folderRow() and sourceRow() build the rows, while wording and
 * thresholds come from the sourcestext functions. Nothing is cached here except the revision
 * number.
 */
#include "app/shell/SourcesPresenter.h"

#include "app/shell/SourcesText.h"
#include "app/viewkit/QtValues.h"

#include <QVariantList>
#include <cmath>

namespace ondaro {

namespace {

using namespace sourcestext;

using viewkit::dateOf;
using viewkit::text;

// A missing date gives an invalid QVariant. Otherwise the seconds are rounded to whole
// milliseconds and marked as UTC, so converting to local time is left to whoever shows them.
QVariant dateValue(const std::optional<Date>& date) {
    if (!date) {
        return {};
    }
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(unixSeconds(*date) * 1000.0)),
                                          Qt::UTC);
}

template <typename T>
QVariant optionalValue(const std::optional<T>& value) {
    if (!value) {
        return {};
    }
    // The choice has to be made at compile time, because the integer cast below would not compile
    // for a string. Types other than std::string must therefore convert to qint64.
    if constexpr (std::is_same_v<T, std::string>) {
        return text(*value);
    } else {
        return QVariant::fromValue(static_cast<qint64>(*value));
    }
}

std::filesystem::path localPath(const QUrl& folder) {
    return std::filesystem::path(folder.isLocalFile() ? folder.toLocalFile().toStdString()
                                                      : folder.toString().toStdString());
}

// Looks up without inserting and returns a copy. A record without an id and an id without an entry
// both give the fallback, so callers need not tell them apart.
template <typename T>
T entry(const std::map<std::int64_t, T>& map, std::optional<std::int64_t> id, T fallback) {
    if (!id) {
        return fallback;
    }
    const auto found = map.find(*id);
    return found == map.end() ? fallback : found->second;
}

void putConfirmation(QVariantMap& row, const Confirmation& asked) {
    row["confirmTitle"] = text(asked.title);
    row["confirmMessage"] = text(asked.message);
    row["confirmAction"] = text(asked.action);
}

// Builds one folder's row. The stage is looked up once and then drives the status line, the
// progress bar and the control, so these agree on what the scan is doing.
QVariantMap folderRow(const AppModel& model, const MediaFolderRecord& folder, Date now) {
    std::optional<ScanProgress::Stage> stage;
    // A folder without an id looks up -1, the same value its row then carries as "id".
    if (const auto found = model.scanStages.get().find(folder.id.value_or(-1));
        found != model.scanStages.get().end()) {
        stage = found->second;
    }
    const std::int64_t items = entry(model.folderCounts.get(), folder.id, std::int64_t{0});
    const std::int64_t stations = entry(model.folderStationCounts.get(), folder.id, std::int64_t{0});
    const auto line = folderStatusLine(folder, stage, stations, now);
    const bool scanning = isScanning(stage);
    const bool probing = stage && stage->kind == ScanProgress::Stage::Kind::probing;

    QVariantMap row;
    row["id"] = QVariant::fromValue(static_cast<qint64>(folder.id.value_or(-1)));
    row["displayPath"] = text(folder.displayPath);
    row["stale"] = folder.isStale;
    row["statusLine"] = text(line.text);
    row["statusFailed"] = line.failed;
    // A stale folder shows a dash in place of its item count, though the removal question below
    // still uses the real number.
    row["count"] = folder.isStale ? QStringLiteral("—") : text(groupedNumber(items));
    row["countLabel"] = text(folderCountLabel(items, folder.isStale));
    row["scanning"] = scanning;
    // Progress needs the probing stage and a known total. While files are being enumerated the row
    // counts as scanning but has no bar, and the check also keeps the division below from dividing
    // by zero. With 30 of 120 done the fraction is 0.25.
    row["showsProgress"] = probing && stage->total > 0;
    row["probeFraction"] = probing && stage->total > 0
                               ? static_cast<double>(stage->done) / static_cast<double>(stage->total)
                               : 0.0;
    // A running scan is tested first, so a stale folder offers "reconnect" only once no scan is
    // under way for it.
    row["control"] = scanning ? QStringLiteral("scanning")
                              : (folder.isStale ? QStringLiteral("reconnect") : QStringLiteral("rescan"));
    putConfirmation(row, folderRemoval(folder, items, stations));
    return row;
}

// Serves tuners and outside sources alike; the kind decides which status line is used and whether
// tuner use can be shown.
QVariantMap sourceRow(const AppModel& model, const RemoteSourceRecord& source, Date now) {
    const bool tuner = source.isHDHomeRun();
    // Stays empty when the source has no id or no counts yet. That differs from a count of zero:
    // the row then shows a dash and the removal question names no number.
    std::optional<AppModel::ChannelCount> counts;
    if (source.id) {
        if (const auto found = model.remoteChannelCounts.get().find(*source.id);
            found != model.remoteChannelCounts.get().end()) {
            counts = found->second;
        }
    }
    const std::int64_t tunerCount = source.tunerCount.value_or(0);

    QVariantMap row;
    row["id"] = source.id ? QVariant::fromValue(static_cast<qint64>(*source.id)) : QVariant();
    row["source"] = SourcesPresenter::recordValue(source);
    row["name"] = text(source.name);
    row["failed"] = isFailedStatus(source.lastStatus);
    const std::int64_t leftOut = counts ? counts->leftOut : 0;
    row["statusLine"] =
        text(tuner ? tunerStatusLine(source, now, leftOut) : outsideStatusLine(source, now, leftOut));
    // An unknown tuner count was read as 0 above, so the use display is hidden for it too.
    row["showsUse"] = tuner && tunerCount >= 1;
    row["tunerCount"] = QVariant::fromValue(static_cast<qint64>(tunerCount));
    row["tunersInUse"] = QVariant::fromValue(static_cast<qint64>(source.tunersInUse.value_or(-1)));
    row["useText"] = text(tunerUseText(tunerCount, source.tunersInUse));
    // Shown means in the lineup: what it leaves out is said on the status line instead.
    row["shown"] = counts ? QStringLiteral("%1 / %2").arg(counts->enabled - leftOut).arg(counts->total)
                          : QStringLiteral("—");
    // The question counts all the source's channels, not just those shown, hence total.
    putConfirmation(row, sourceRemoval(source, counts ? std::optional(counts->total) : std::nullopt));
    return row;
}

} // namespace

// The callbacks capture this and ignore the new value, since state() reads everything again. A
// model value newly used in state() needs its own observe line here, or the screen will not update
// when it changes.
SourcesPresenter::SourcesPresenter(AppModel& model, QObject* parent)
    : QObject(parent)
    , model_(model) {
    model.folders.observe([this](const auto&) { bump(); });
    model.folderCounts.observe([this](const auto&) { bump(); });
    model.folderStationCounts.observe([this](const auto&) { bump(); });
    model.scanStages.observe([this](const auto&) { bump(); });
    model.lastScanCompletedAt.observe([this](const auto&) { bump(); });
    model.remoteSources.observe([this](const auto&) { bump(); });
    model.remoteChannelCounts.observe([this](const auto&) { bump(); });
    // Watching follows the watcher, which the settings start and stop after telling of their
    // change.
    model.folderWatching.observe([this](const auto&) { bump(); });
}

void SourcesPresenter::bump() {
    // Raised before the signal, so a binding that reads revision in response already sees the new
    // number.
    ++revision_;
    emit changed();
}

QVariantMap SourcesPresenter::recordValue(const RemoteSourceRecord& source) {
    return QVariantMap{{"id", optionalValue(source.id)},
                       {"name", text(source.name)},
                       {"m3uURL", text(source.m3uURL)},
                       {"guideURL", optionalValue(source.guideURL)},
                       {"isEnabled", source.isEnabled},
                       {"lastRefreshAt", dateValue(source.lastRefreshAt)},
                       {"lastStatus", optionalValue(source.lastStatus)},
                       {"numberBase", optionalValue(source.numberBase)},
                       {"kind", text(source.kind)},
                       {"deviceID", optionalValue(source.deviceID)},
                       {"deviceModel", optionalValue(source.deviceModel)},
                       {"firmware", optionalValue(source.firmware)},
                       {"tunerCount", optionalValue(source.tunerCount)},
                       {"tunersInUse", optionalValue(source.tunersInUse)}};
}

// Works everything out from one `now`, so the ages in the summary and in the rows agree. Time
// passing does not raise revision; the caller has to ask again with a later time to move the ages
// on.
QVariantMap SourcesPresenter::state(const QDateTime& nowMoment) const {
    const Date now = dateOf(nowMoment);
    const auto& folders = model_.folders.get();
    const auto& sources = model_.remoteSources.get();
    const auto tuners = model_.hdhomerunSources();
    const auto external = model_.externalSources();
    const bool watching = model_.isWatchingFolders();
    const WatchingText watchingShown = watchingText(folders.size(), watching);

    QVariantMap state;
    state["subtitle"] = text(headerSubtitle(folders.size(), tuners.size(), external.size()));
    // Both lists must be empty: one outside source without folders is enough to leave the empty
    // state, though rescanning stays disabled.
    state["empty"] = folders.empty() && sources.empty();
    state["rescanEnabled"] = !folders.empty();
    state["watchStatus"] = text(watchingShown.status);
    state["attention"] = text(attentionText(folders, sources).value_or(""));

    std::int64_t items = 0;
    for (const auto& [id, count] : model_.folderCounts.get()) {
        items += count;
    }
    state["itemsValue"] = text(groupedNumber(items));
    state["itemsCaption"] = text(itemsCaption(folders.size()));
    std::int64_t enabled = 0;
    std::int64_t total = 0;
    for (const auto& [id, count] : model_.remoteChannelCounts.get()) {
        // The same subtraction as in a row's "shown" text, so the summary equals the sum of the
        // rows: 38 of 50 and 10 of 12 give 48 of 62.
        enabled += count.enabled - count.leftOut;
        total += count.total;
    }
    // Counts over all sources, tuners included, because the caption speaks of both.
    const auto failed = std::count_if(sources.begin(), sources.end(), [](const RemoteSourceRecord& s) {
        return isFailedStatus(s.lastStatus);
    });
    state["channelsEnabled"] = QVariant::fromValue(static_cast<qint64>(enabled));
    state["channelsTotal"] = QVariant::fromValue(static_cast<qint64>(total));
    state["channelsCaption"] = text(channelsCaption(failed));
    state["hasTuner"] = !tuners.empty();
    // Set to empty strings first, so the keys exist for QML even when there is no tuner.
    state["tunerCaption"] = QString();
    state["tunerInUse"] = QString();
    state["tunerTotal"] = QString();
    if (!tuners.empty()) {
        // The summary cell has room for one tuner and takes the first; the others appear only as
        // rows below.
        const auto& first = tuners.front();
        state["tunerCaption"] = text(tunerCellCaption(first));
        // Three cases: no tuner count gives an empty text, a known live count gives the number,
        // and a tuner count without a live one gives a dash.
        state["tunerInUse"] = !first.tunerCount   ? QString()
                              : first.tunersInUse ? QString::number(*first.tunersInUse)
                                                  : QStringLiteral("—");
        state["tunerTotal"] = first.tunerCount ? QString::number(*first.tunerCount) : QString();
    }
    std::int64_t active = 0;
    for (const auto& [id, stage] : model_.scanStages.get()) {
        // Finished and failed stages may still be in the map, so entries are tested instead of
        // taking the map's size.
        active += isScanning(stage) ? 1 : 0;
    }
    const auto& lastScan = model_.lastScanCompletedAt.get();
    // Only the bare age, such as "5m"; the word "ago" comes with the caption.
    state["lastScan"] = lastScan ? text(formatAge(*lastScan, now)) : QString();
    state["lastScanCaption"] = text(lastScanCaption(active));
    state["watching"] = watching;
    state["watchingValue"] = text(watchingShown.value);
    state["watchingCaption"] = text(watchingShown.caption);

    QVariantList folderRows;
    for (const auto& folder : folders) {
        folderRows.push_back(folderRow(model_, folder, now));
    }
    state["folders"] = folderRows;
    QVariantList tunerRows;
    for (const auto& tuner : tuners) {
        tunerRows.push_back(sourceRow(model_, tuner, now));
    }
    state["tuners"] = tunerRows;
    QVariantList outsideRows;
    for (const auto& source : external) {
        outsideRows.push_back(sourceRow(model_, source, now));
    }
    state["outside"] = outsideRows;
    return state;
}

void SourcesPresenter::rescanAll() {
    model_.scanAllFolders();
}

void SourcesPresenter::rescanFolder(qint64 folderID) {
    model_.rescanFolder(folderID);
}

// Acts without asking. The row's confirm texts are there for the caller to put the question first;
// the same holds for removeSource().
void SourcesPresenter::removeFolder(qint64 folderID) {
    model_.removeFolder(folderID);
}

void SourcesPresenter::addFolder(const QUrl& folder) {
    model_.addFolder(localPath(folder));
}

// Keeps the existing folder id and hands the model a newly chosen path for it, where addFolder()
// passes a path alone.
void SourcesPresenter::reconnectFolder(qint64 folderID, const QUrl& folder) {
    model_.reconnectFolder(folderID, localPath(folder));
}

void SourcesPresenter::refreshSource(qint64 sourceID) {
    model_.refreshRemoteSource(sourceID);
}

void SourcesPresenter::removeSource(qint64 sourceID) {
    model_.deleteRemoteSource(sourceID);
}

} // namespace ondaro
