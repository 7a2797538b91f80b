#pragma once

// The outside guide of a large provider, shared by the benchmarks that read or use one: 2,000
// channels over four days of 90-minute programmes from 2026-12-12, about 50 MB of XMLTV.
#include <fmt/format.h>

#include <string>

namespace ondaro::bench {

constexpr int providerChannels = 2000;
constexpr int providerDays = 4;
constexpr int providerProgrammeMinutes = 90;
// 2026-12-12 00:00:00 UTC
constexpr long long providerFirstDay = 1797033600;

// XMLTV time of a moment within the guide's days, all of which fall in December 2026.
inline std::string providerTimestamp(long long unix) {
    const long long day = unix / 86400;
    const long long second = unix % 86400;
    return fmt::format("202612{:02}{:02}{:02}{:02} +0000", 12 + (day - providerFirstDay / 86400),
                       second / 3600, second % 3600 / 60, second % 60);
}

// Made once per process.
inline const std::string& providerGuideXML() {
    static const std::string text = [] {
        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"bench\">\n";
        out.reserve(52'000'000);
        for (int c = 0; c < providerChannels; ++c) {
            out += fmt::format("  <channel id=\"ch{0}.example\"><display-name>Channel {0}</display-name>"
                               "<icon src=\"http://logos.example/{0}.png\"/></channel>\n",
                               c);
        }
        const long long step = providerProgrammeMinutes * 60;
        for (int c = 0; c < providerChannels; ++c) {
            for (long long t = providerFirstDay; t < providerFirstDay + providerDays * 86400LL; t += step) {
                out += fmt::format(
                    "  <programme start=\"{1}\" stop=\"{2}\" channel=\"ch{0}.example\">\n"
                    "    <title lang=\"en\">Programme {3} on {0}</title>\n"
                    "    <sub-title lang=\"en\">Part {4}</sub-title>\n"
                    "    <desc lang=\"en\">What happens in part {4} &amp; why it matters, told at some "
                    "length.</desc>\n"
                    "    <category lang=\"en\">Series</category>\n"
                    "    <episode-num system=\"xmltv_ns\">0.{4}.</episode-num>\n"
                    "  </programme>\n",
                    c, providerTimestamp(t), providerTimestamp(t + step), t, (t / 5400) % 40);
            }
        }
        out += "</tv>\n";
        return out;
    }();
    return text;
}

} // namespace ondaro::bench
