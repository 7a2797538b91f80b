/*
 * Converts points in time to the text stored in the database and back, with a Date held as
 * fractional seconds since the Unix epoch. Formatting clamps the instant, rounds it to whole
 * milliseconds and splits those into a calendar day and a time of day. Parsing reads digits at
 * fixed columns, checks separators and ranges, and gives nothing for text that does not fit.
 * Neither direction applies a time zone.
 */
#include "core/common/Date.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ondaro {

namespace {

constexpr std::int64_t millisecondsPerDay = 86'400'000;

// Division that rounds down, where C++ rounds toward zero. One millisecond before 1970, -1 /
// 86,400,000 gives 0 with a remainder, so the result becomes -1: the day before, leaving
// 86,399,999 ms, or 23:59:59.999.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t quotient = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --quotient;
    }
    return quotient;
}

} // namespace

// Reads exactly count digits from pos, with no sign or space allowed. The count is compared with
// what is left after pos, so the sum cannot wrap. An int holds nine digits for certain, so callers
// keep count at nine or below.
std::optional<int> fixedDigits(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos > text.size() || count > text.size() - pos) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

Date currentDate() {
    return std::chrono::time_point_cast<Seconds>(std::chrono::system_clock::now());
}

Date dateFromUnixSeconds(double seconds) {
    return Date(Seconds(seconds));
}

double unixSeconds(Date date) {
    return date.time_since_epoch().count();
}

std::string formatDatabaseDate(Date date) {
    using namespace std::chrono;
    // The stored form has four-digit years; instants outside them are clamped so the row stays
    // readable rather than holding a text no reader accepts.
    constexpr double earliest = -62'167'219'200.0; // 0000-01-01 00:00:00
    constexpr double latest = 253'402'300'799.999; // 9999-12-31 23:59:59.999
    double seconds = unixSeconds(date);
    // NaN is caught first because clamp would pass it through to llround; it is stored as the
    // epoch. Infinities end up at the nearer limit.
    seconds = std::isnan(seconds) ? 0.0 : std::clamp(seconds, earliest, latest);
    // Rounding comes before the split so that it carries: 59.9996 seconds becomes the next minute,
    // not a seconds field of 60.
    const auto ms = static_cast<std::int64_t>(std::llround(seconds * 1000.0));
    const std::int64_t days = floorDiv(ms, millisecondsPerDay);
    std::int64_t rest = ms - days * millisecondsPerDay;
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    const auto hour = rest / 3'600'000;
    rest %= 3'600'000;
    const auto minute = rest / 60'000;
    rest %= 60'000;
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hour, minute,
                       rest / 1000, rest % 1000);
}

std::optional<Date> parseDatabaseDate(std::string_view text) {
    using namespace std::chrono;
    const auto yearField = fixedDigits(text, 0, 4);
    const auto monthField = fixedDigits(text, 5, 2);
    const auto dayField = fixedDigits(text, 8, 2);
    // The field checks come first: a day field that was read proves at least ten characters, so
    // indexes 4 and 7 exist.
    if (!yearField || !monthField || !dayField || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const year_month_day ymd{year{*yearField}, month{static_cast<unsigned>(*monthField)},
                             day{static_cast<unsigned>(*dayField)}};
    // Rejects days the calendar lacks, such as 30 February.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    int hour = 0, minute = 0, second = 0;
    double fraction = 0;
    // A date alone means midnight; the time may also stop after the minutes or the seconds.
    if (text.size() > 10) {
        if (text[10] != ' ' && text[10] != 'T') {
            return std::nullopt;
        }
        const auto hourField = fixedDigits(text, 11, 2);
        const auto minuteField = fixedDigits(text, 14, 2);
        if (!hourField || !minuteField || text.size() < 16 || text[13] != ':' || *hourField > 23 ||
            *minuteField > 59) {
            return std::nullopt;
        }
        hour = *hourField;
        minute = *minuteField;
        if (text.size() > 16) {
            const auto secondField = fixedDigits(text, 17, 2);
            if (!secondField || text[16] != ':' || *secondField > 59) {
                return std::nullopt;
            }
            second = *secondField;
            if (text.size() > 19) {
                // Digits start at index 20 and must run to the end of the text, so a trailing zone
                // letter is refused. Nine digits at most still fit fixedDigits' int.
                const std::size_t count = text.size() - 20;
                if (text[19] != '.' || count == 0 || count > 9) {
                    return std::nullopt;
                }
                const auto fractionField = fixedDigits(text, 20, count);
                if (!fractionField) {
                    return std::nullopt;
                }
                // The digit count sets the scale: "5" gives 0.5 and "025" gives 0.025.
                fraction = *fractionField / std::pow(10.0, static_cast<double>(count));
            }
        }
    }
    const auto day = sys_days{ymd}.time_since_epoch().count();
    const double seconds = static_cast<double>(day) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
    return dateFromUnixSeconds(seconds + fraction);
}

} // namespace ondaro
