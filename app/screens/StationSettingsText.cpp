/*
 * Decides what the station settings fields commit and show. The logic sits in free functions
 * without state, and the QML class at the end only forwards to them, turning an empty optional
 * into an undefined value.
 */
#include "app/screens/StationSettingsText.h"

#include "core/stations/TextMatch.h"

#include <QDateTime>
#include <cmath>

namespace ondaro::stationSettings {

QString commitTrim(const QString& draft) {
    return QString::fromStdString(unicode::trimmedSpacesAndTabs(draft.toStdString()));
}

// The normalized forms serve the comparison only; what is returned is the trimmed text as typed.
// The stored value is not trimmed, so the draft "News" against a stored "News " is still a change.
std::optional<QString> committedValue(const QString& draft, const QString& stored) {
    const QString trimmed = commitTrim(draft);
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    if (trimmed.normalized(QString::NormalizationForm_C) == stored.normalized(QString::NormalizationForm_C)) {
        return std::nullopt;
    }
    return trimmed;
}

QString orderLabel(const QString& orderingMode) {
    return orderingMode == QStringLiteral("shuffle") ? QStringLiteral("Shuffle") : QStringLiteral("In Order");
}

bool smartSwitchEnabled(bool isSmart, bool hasSmartRules) {
    return isSmart || hasSmartRules;
}

QString previewTime(Date at, const QLocale& locale) {
    const auto moment =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(unixSeconds(at) * 1000.0)));
    return locale.toString(moment.time(), QLocale::ShortFormat);
}

} // namespace ondaro::stationSettings

namespace ondaro {

QVariant StationSettingsText::committedValue(const QString& draft, const QString& stored) const {
    // The namespace must be spelled out, as the bare name would find this member function first.
    const auto value = stationSettings::committedValue(draft, stored);
    return value ? QVariant(*value) : QVariant();
}

QString StationSettingsText::orderLabel(const QString& orderingMode) const {
    return stationSettings::orderLabel(orderingMode);
}

bool StationSettingsText::smartSwitchEnabled(bool isSmart, bool hasSmartRules) const {
    return stationSettings::smartSwitchEnabled(isSmart, hasSmartRules);
}

} // namespace ondaro
