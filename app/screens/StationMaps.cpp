/*
 * Converts station and media records to the variant maps that QML works with, and maps back to
 * records. The small helpers carry the rule both directions share: an absent optional travels as
 * an invalid variant and is read back as absent. Going back, a required member that is missing
 * gets a default instead of an error, so a sparse map still gives a complete record.
 */
#include "app/screens/StationMaps.h"

#include "app/screens/StationText.h"

#include <QDateTime>
#include <cmath>

namespace ondaro::stations {

namespace {

// An absent value becomes an invalid QVariant, which QML sees as undefined. Strings need their own
// branch because a std::string has no conversion to a number; every other type used here must
// convert to double.
template <typename T>
QVariant optional(const std::optional<T>& value) {
    if (!value) {
        return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
        return QString::fromStdString(*value);
    } else {
        // Ids are row ids, far inside a double's whole numbers: QML compares them by value.
        return static_cast<double>(*value);
    }
}

// Missing keys, undefined and null all count as absent, which lets the callers choose between a
// default and an empty optional.
std::optional<std::string> text(const QVariantMap& map, const char* key) {
    const QVariant value = map.value(QLatin1String(key));
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    return value.toString().toStdString();
}

// Takes back the doubles that optional() writes as well as integers. A present value that cannot
// be converted reads as 0, not as absent.
std::optional<std::int64_t> number(const QVariantMap& map, const char* key) {
    const QVariant value = map.value(QLatin1String(key));
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    return value.toLongLong();
}

std::optional<double> real(const QVariantMap& map, const char* key) {
    const QVariant value = map.value(QLatin1String(key));
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    return value.toDouble();
}

} // namespace

QVariantMap stationMap(const StationRecord& station, const QUrl& face) {
    // The anchor is rounded to whole milliseconds, so 12.3456 seconds travel as 12,346 ms and come
    // back as 12.346. The seed keeps its own integer type instead of becoming a double as the ids
    // do. isSmart is the stored flag alone; hasSmartRules says separately whether the rules
    // decode.
    return {
        {QStringLiteral("id"), optional(station.id)},
        {QStringLiteral("guideNumber"), QString::fromStdString(station.guideNumber)},
        {QStringLiteral("name"), QString::fromStdString(station.name)},
        {QStringLiteral("logoPath"), optional(station.logoPath)},
        {QStringLiteral("orderingMode"), QString::fromStdString(station.orderingMode)},
        {QStringLiteral("shuffleSeed"), QVariant::fromValue(station.shuffleSeed)},
        {QStringLiteral("anchorDate"),
         QDateTime::fromMSecsSinceEpoch(
             static_cast<qint64>(std::llround(unixSeconds(station.anchorDate) * 1000.0)), Qt::UTC)},
        {QStringLiteral("padToHalfHour"), station.padToHalfHour},
        {QStringLiteral("alwaysTranscode"), station.alwaysTranscode},
        {QStringLiteral("isEnabled"), station.isEnabled},
        {QStringLiteral("isSmart"), station.isSmart},
        {QStringLiteral("rulesJSON"), optional(station.rulesJSON)},
        {QStringLiteral("excludedJSON"), optional(station.excludedJSON)},
        {QStringLiteral("hasSmartRules"), hasReadableRules(station)},
        {QStringLiteral("faceURL"), face.isEmpty() ? QString() : face.toString()},
    };
}

StationRecord stationFromMap(const QVariantMap& map) {
    StationRecord station;
    station.id = number(map, "id");
    station.guideNumber = text(map, "guideNumber").value_or("");
    station.name = text(map, "name").value_or("");
    station.logoPath = text(map, "logoPath");
    station.orderingMode = text(map, "orderingMode").value_or("ordered");
    station.shuffleSeed = number(map, "shuffleSeed").value_or(0);
    const QDateTime anchor = map.value(QStringLiteral("anchorDate")).toDateTime();
    // An anchor that is missing or is no date falls back to a default Date. The time zone plays no
    // part, since milliseconds since the epoch are the same in every zone.
    station.anchorDate = anchor.isValid()
                             ? dateFromUnixSeconds(static_cast<double>(anchor.toMSecsSinceEpoch()) / 1000.0)
                             : Date{};
    station.padToHalfHour = map.value(QStringLiteral("padToHalfHour")).toBool();
    station.alwaysTranscode = map.value(QStringLiteral("alwaysTranscode")).toBool();
    // The default of true applies only when the key is missing; a key that holds undefined reads
    // as false. The other flags are false in both cases.
    station.isEnabled = map.value(QStringLiteral("isEnabled"), true).toBool();
    station.isSmart = map.value(QStringLiteral("isSmart")).toBool();
    station.rulesJSON = text(map, "rulesJSON");
    station.excludedJSON = text(map, "excludedJSON");
    return station;
}

MediaItemRecord mediaItemFromMap(const QVariantMap& map) {
    MediaItemRecord item;
    item.id = number(map, "id");
    item.relativePath = text(map, "relativePath").value_or("");
    item.duration = real(map, "duration");
    item.videoCodec = text(map, "videoCodec");
    item.height = number(map, "height");
    item.title = text(map, "title").value_or("");
    item.showTitle = text(map, "showTitle");
    item.seasonNumber = number(map, "seasonNumber");
    item.episodeNumber = number(map, "episodeNumber");
    item.year = number(map, "year");
    // Defaults to a finished probe, so a map with nothing but a positive duration already gives an
    // item that isPlayable accepts.
    item.probeStatus = text(map, "probeStatus").value_or("ok");
    item.artworkPath = text(map, "artworkPath");
    return item;
}

} // namespace ondaro::stations
