#pragma once

#include "core/database/LibraryRecords.h"

#include <QUrl>
#include <QVariantMap>

// Records as the station screens hand them to QML: one map per record whose keys are the
// record's member names, and back (test fixtures build their records this way too).
namespace ondaro::stations {

// A station, plus `hasSmartRules` (its rules can be read) and `faceURL` (its picture, "" for
// none). An absent optional member is an undefined value.
QVariantMap stationMap(const StationRecord& station, const QUrl& face);
StationRecord stationFromMap(const QVariantMap& map);
MediaItemRecord mediaItemFromMap(const QVariantMap& map);

} // namespace ondaro::stations
