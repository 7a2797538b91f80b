#pragma once

#include "core/common/Date.h"

#include <QtQml/qqmlregistration.h>

#include <QLocale>
#include <QObject>
#include <QString>
#include <QVariant>
#include <optional>

// The station settings pane's rules as plain functions, so that tables test them without a view;
// the pane's QML only lays out what they give.
namespace ondaro::stationSettings {

// Spaces (general category Zs, the no-break space among them) and tabs off both ends; line
// breaks stay, so that a name with one reaches the model's rule and is refused there.
QString commitTrim(const QString& draft);
// What an inline field hands to its owner for this draft: nothing when the trimmed draft is
// blank or canonically equal to the owner's value.
std::optional<QString> committedValue(const QString& draft, const QString& stored);
// The Order menu's label: "Shuffle" for a shuffling station, "In Order" for any other mode.
QString orderLabel(const QString& orderingMode);
// The smart switch turns on only for a station whose rules read; it always turns off.
bool smartSwitchEnabled(bool isSmart, bool hasSmartRules);
// A preview row's time: the locale's short time of day, in the local zone ("9:30 PM").
QString previewTime(Date at, const QLocale& locale = QLocale());

} // namespace ondaro::stationSettings

namespace ondaro {

// The rules above for QML.
class StationSettingsText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    // The committed text, or undefined when there is nothing to commit.
    Q_INVOKABLE QVariant committedValue(const QString& draft, const QString& stored) const;
    Q_INVOKABLE QString orderLabel(const QString& orderingMode) const;
    Q_INVOKABLE bool smartSwitchEnabled(bool isSmart, bool hasSmartRules) const;
};

} // namespace ondaro
