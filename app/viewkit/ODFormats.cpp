/*
 * Adapts the plain text formats to QML by converting Qt's dates, numbers and strings on the way in
 * and out. The wording and rounding of durations, memory and CPU stay in TextFormats; only the
 * clock and the fraction are built here.
 */
#include "app/viewkit/ODFormats.h"

#include "app/viewkit/TextFormats.h"

#include <chrono>
#include <cmath>
#include <limits>

namespace {

QString fromStd(const std::string& text) {
    return QString::fromStdString(text);
}

std::chrono::system_clock::time_point timePoint(const QDateTime& moment) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(moment.toMSecsSinceEpoch()));
}

} // namespace

QString ODFormats::uptimeText(const QDateTime& start, const QDateTime& now) {
    return fromStd(ondaro::viewkit::uptimeText(timePoint(start), timePoint(now)));
}

QString ODFormats::elapsedText(double seconds) {
    return fromStd(ondaro::viewkit::elapsedText(seconds));
}

QString ODFormats::memoryText(double bytes) {
    // QML numbers are doubles; byte counts of a process stay far below 2^53.
    constexpr double largest = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
    // Infinity and NaN become 0 and negatives are raised to 0, since casting a double outside the
    // integer's range is undefined. Halving the limit matters: the full maximum would round up to
    // 2^63 as a double, one too many.
    double count = std::isfinite(bytes) ? std::fmin(std::fmax(bytes, 0.0), largest) : 0.0;
    return fromStd(ondaro::viewkit::memoryText(static_cast<std::int64_t>(count)));
}

QString ODFormats::cpuText(double percent) {
    return fromStd(ondaro::viewkit::cpuText(percent));
}

QString ODFormats::clockText(const QDateTime& moment) {
    return moment.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

QString ODFormats::fractionText(int n, int m, const QColor& dimmed) {
    // StyledText reads #AARRGGBB.
    return QStringLiteral("%1<font color=\"%2\"> / %3</font>")
        .arg(n)
        .arg(dimmed.name(QColor::HexArgb))
        .arg(m);
}
