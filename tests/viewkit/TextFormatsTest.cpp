/*
 * Pins down the exact text the formatting functions give, mostly through tables of input and
 * expected output. The rows sit on both sides of the points where a unit, a rounding or a plural
 * changes, so they serve as the specification of those limits. Each failure prints the input that
 * caused it.
 */
#include "app/viewkit/TextFormats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ondaro::viewkit {
namespace {

TEST(UptimeText, MinutesThenHoursThenDays) {
    using namespace std::chrono;
    struct Case {
        milliseconds elapsed;
        std::string expected;
    };
    // Two units at most, and the rest is dropped: 90,061 s is 1 day, 1 hour, 1 minute and 1
    // second, shown as "1d 01h".
    const std::vector<Case> cases{
        {0s, "0m"},
        {59s, "0m"},
        {milliseconds(59'999), "0m"}, // truncated, never rounded up
        {60s, "1m"},
        {3'599s, "59m"},
        {3'600s, "1h 00m"},
        {3'660s, "1h 01m"},
        {86'399s, "23h 59m"},
        {86'400s, "1d 00h"},
        {90'061s, "1d 01h"},
        {10 * 86'400s + 5 * 3'600s + 59min, "10d 05h"},
        {400 * 86'400s, "400d 00h"},
    };
    // The starting moment is arbitrary; the expected text depends on the difference alone.
    const system_clock::time_point start = system_clock::time_point(seconds(1'700'000'000));
    for (const auto& c : cases) {
        EXPECT_EQ(uptimeText(start, start + c.elapsed), c.expected) << c.elapsed.count() << " ms";
    }
}

TEST(ElapsedText, RoundsHalfAwayFromZeroAndClampsNegative) {
    struct Case {
        double seconds;
        std::string expected;
    };
    // Rounding comes before the split into fields: 3,599.5 becomes 3,600 and reads "1:00:00",
    // never "59:60". NaN counts as zero.
    const std::vector<Case> cases{
        {-5, "00:00"},
        {0, "00:00"},
        {0.49, "00:00"},
        {0.5, "00:01"},
        {59.5, "01:00"},
        {425, "07:05"},
        {3'599.4, "59:59"},
        {3'599.5, "1:00:00"},
        {3'600, "1:00:00"},
        {3'723, "1:02:03"},
        {36'000, "10:00:00"},
        {std::nan(""), "00:00"},
        {-std::numeric_limits<double>::infinity(), "00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(elapsedText(c.seconds), c.expected) << c.seconds;
    }
}

TEST(ElapsedText, HugeValuesStayDefined) {
    // Converting infinity to an integer is undefined in C++, so it has to be capped first; it
    // reads the same as 1e12.
    EXPECT_EQ(elapsedText(std::numeric_limits<double>::infinity()), elapsedText(1e12));
    // 277,777,777 hours leave 2,800 seconds, which is 46:40.
    EXPECT_EQ(elapsedText(1e12), "277777777:46:40");
}

TEST(MemoryText, MultiplesOf1024WithTheUnit) {
    constexpr std::int64_t KB = 1'024;
    constexpr std::int64_t MB = KB * KB;
    constexpr std::int64_t GB = MB * KB;
    struct Case {
        std::int64_t bytes;
        std::string expected;
    };
    // Kilobytes are whole and larger units have one decimal. A value that rounds up to 1024 moves
    // to the next unit: 1,023.5 KB would round to 1024 KB and so reads "1 MB". The largest 64-bit
    // value is one byte short of 8 EB.
    const std::vector<Case> cases{
        {-1, "0 bytes"},
        {0, "0 bytes"},
        {1, "1 byte"},
        {1'023, "1023 bytes"},
        {KB, "1 KB"},
        {KB + 511, "1 KB"},
        {KB + 512, "2 KB"}, // whole kilobytes, halves up
        {512 * KB, "512 KB"},
        {MB - KB / 2, "1 MB"}, // would read 1024 KB
        {MB, "1 MB"},
        {static_cast<std::int64_t>(12.3 * MB), "12.3 MB"},
        {static_cast<std::int64_t>(12.96 * MB), "13 MB"}, // no trailing ".0"
        {GB - MB / 20, "1 GB"},                           // 1023.95 MB rounds to 1024.0
        {GB + GB / 2, "1.5 GB"},
        {1'000 * GB, "1000 GB"},
        {1'024 * GB, "1 TB"},
        {std::numeric_limits<std::int64_t>::max(), "8 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(memoryText(c.bytes), c.expected) << c.bytes;
    }
}

TEST(CountText, SingularForOneOnly) {
    struct Case {
        std::int64_t count;
        std::string expected;
    };
    // The singular is for exactly 1, so -1 takes the plural.
    const std::vector<Case> cases{
        {0, "0 FOLDERS"}, {1, "1 FOLDER"}, {2, "2 FOLDERS"}, {11, "11 FOLDERS"}, {-1, "-1 FOLDERS"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(countText(c.count, "FOLDER", "FOLDERS"), c.expected) << c.count;
    }
}

TEST(CpuText, NoDecimalsThenAPercentSign) {
    struct Case {
        double percent;
        std::string expected;
    };
    // Values above 100 are legal and not capped.
    const std::vector<Case> cases{
        {0, "0%"}, {0.4, "0%"}, {12.6, "13%"}, {100, "100%"}, {237.2, "237%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpuText(c.percent), c.expected) << c.percent;
    }
}

TEST(AppearanceTooltip, NamesTheMode) {
    // The dash is not ASCII, so its UTF-8 bytes must match the function's.
    EXPECT_EQ(appearanceTooltip("System"), "Appearance — System");
    EXPECT_EQ(appearanceTooltip("Dark"), "Appearance — Dark");
}

} // namespace
} // namespace ondaro::viewkit
