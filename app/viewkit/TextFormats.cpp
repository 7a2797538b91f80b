/*
 * Builds the short texts for durations, counts, memory and CPU use. Each function depends on its
 * arguments alone. Values are rounded or truncated before the layout is chosen, so that a figure
 * at a boundary already takes the larger unit's form.
 */
#include "app/viewkit/TextFormats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace ondaro::viewkit {

namespace {

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    std::array<char, 64> buffer{};
    int length = std::snprintf(buffer.data(), buffer.size(), pattern, args...);
    // snprintf returns the length the full text would have had, so it is capped at the 63
    // characters that fit; a failure gives an empty string.
    std::size_t written = length < 0 ? 0 : static_cast<std::size_t>(length);
    return std::string(buffer.data(), std::min(written, buffer.size() - 1));
}

} // namespace

std::string uptimeText(std::chrono::system_clock::time_point start,
                       std::chrono::system_clock::time_point now) {
    // duration_cast truncates toward zero, as do / and % below.
    long long s = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    if (s < 86'400) {
        if (s % 86'400 < 3'600) {
            return std::to_string((s % 3'600) / 60) + "m";
        }
        // 3,600 seconds give "1h 00m"; 90,000 seconds pass the day limit and give "1d 01h".
        return format("%lldh %02lldm", (s % 86'400) / 3'600, (s % 3'600) / 60);
    }
    return format("%lldd %02lldh", s / 86'400, (s % 86'400) / 3'600);
}

std::string elapsedText(double seconds) {
    // A cap far beyond any programme keeps llround defined for huge and infinite values.
    constexpr double longest = 1e12;
    // NaN fails the comparison and becomes 0. Rounding comes before the hour test, so 3,599.5
    // seconds read "1:00:00" and not "60:00".
    long long s = seconds > 0 ? std::llround(std::fmin(seconds, longest)) : 0;
    if (s < 3'600) {
        return format("%02lld:%02lld", s / 60, s % 60);
    }
    return format("%lld:%02lld:%02lld", s / 3'600, (s % 3'600) / 60, s % 60);
}

std::string countText(std::int64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string memoryText(std::int64_t bytes) {
    if (bytes < 1'024) {
        long long count = bytes < 0 ? 0 : bytes;
        return std::to_string(count) + (count == 1 ? " byte" : " bytes");
    }
    constexpr std::array<std::string_view, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1'024;
    std::size_t unit = 0;
    // Kilobytes are whole, larger units carry one decimal; step up while the rounded value would
    // read 1,024 of the unit.
    auto rounded = [&] { return unit == 0 ? std::round(value) : std::round(value * 10) / 10; };
    // 1,048,575 bytes are 1,023.999 KB, which would round to 1,024, so one more step makes them "1
    // MB". The unit bound keeps the index inside the list.
    while (unit + 1 < units.size() && rounded() >= 1'024) {
        value /= 1'024;
        ++unit;
    }
    double shown = rounded();
    // A whole value drops its decimal: 1,572,864 bytes read "1.5 MB", 2,097,152 read "2 MB".
    std::string number = shown == std::floor(shown) ? format("%.0f", shown) : format("%.1f", shown);
    return number + " " + std::string(units[unit]);
}

std::string cpuText(double percent) {
    // The doubled percent sign prints a single one.
    return format("%.0f%%", percent);
}

std::string appearanceTooltip(std::string_view modeName) {
    return "Appearance — " + std::string(modeName);
}

} // namespace ondaro::viewkit
