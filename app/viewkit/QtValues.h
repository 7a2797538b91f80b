#pragma once

#include "core/common/Date.h"

#include <QDateTime>
#include <QString>
#include <string>

// The conversions every presenter and list model makes between the model's values and Qt's.
namespace ondaro::viewkit {

inline QString text(const std::string& value) {
    return QString::fromStdString(value);
}

inline Date dateOf(const QDateTime& moment) {
    return dateFromUnixSeconds(static_cast<double>(moment.toMSecsSinceEpoch()) / 1000.0);
}

} // namespace ondaro::viewkit
