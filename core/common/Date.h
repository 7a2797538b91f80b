#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ondaro {

// An instant as double-precision seconds on the system clock's axis, so that timelines can add
// fractional seconds without rounding.
using Seconds = std::chrono::duration<double>;
using Date = std::chrono::time_point<std::chrono::system_clock, Seconds>;

Date currentDate();
Date dateFromUnixSeconds(double seconds);
double unixSeconds(Date date);

// The stored form of a date in every table: "yyyy-MM-dd HH:mm:ss.SSS" in UTC, rounded to the
// nearest millisecond.
std::string formatDatabaseDate(Date date);

// Reads the stored form and the shorter forms "yyyy-MM-dd", "yyyy-MM-dd HH:mm" and
// "yyyy-MM-dd HH:mm:ss" (a "T" may stand for the space, fractions may have 1 to 9 digits).
std::optional<Date> parseDatabaseDate(std::string_view text);

// Exactly `count` ASCII digits at `pos` as a number; nothing when the text is shorter or holds
// anything else there.
std::optional<int> fixedDigits(std::string_view text, std::size_t pos, std::size_t count);

} // namespace ondaro
