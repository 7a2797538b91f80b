#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The short texts the screens show for times, durations and process figures. Plain functions, so
// that the rules are tested without a view; ODFormats hands them to QML.
namespace ondaro::viewkit {

// Time since start, truncated to whole seconds: "59m" under an hour, "1h 00m" under a day, then
// "1d 00h" (minutes are dropped once a day is reached).
std::string uptimeText(std::chrono::system_clock::time_point start,
                       std::chrono::system_clock::time_point now);

// A programme's elapsed or remaining time: rounded to whole seconds (halves away from zero), 0 or
// less (and NaN) as 0; "07:05" under an hour, else "1:02:03".
std::string elapsedText(double seconds);

// A memory size in multiples of 1,024: "N bytes" below 1 KB, whole kilobytes ("512 KB"), then one
// decimal without a trailing ".0" ("12.3 MB", "2 GB"). A value that rounds to 1,024 of a unit is
// written in the next one ("1 MB", never "1024 KB"). Negative counts read as 0.
std::string memoryText(std::int64_t bytes);

// A count and its noun, singular for exactly one: "1 FOLDER", "0 FOLDERS", "12 FOLDERS".
std::string countText(std::int64_t count, std::string_view one, std::string_view many);

// Process CPU time as a percentage, no decimals: "0%", "137%".
std::string cpuText(double percent);

// "Appearance — " and the mode's name: the appearance toggle's tooltip.
std::string appearanceTooltip(std::string_view modeName);

} // namespace ondaro::viewkit
