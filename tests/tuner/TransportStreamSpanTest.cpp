#include "core/tuner/TransportStreamSpan.h"

#include "tests/support/SharedClip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t pcrHz = 27'000'000;
constexpr std::uint64_t pcrWrap = (std::uint64_t{1} << 33) * 300;
constexpr std::uint16_t videoPID = 0x100;

// One packet of `pid`: an adaptation field with this PCR (27 MHz), or payload only without one.
Bytes packet(std::uint16_t pid, std::optional<std::uint64_t> pcr) {
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>(pid >> 8);
    p[2] = static_cast<std::uint8_t>(pid);
    if (!pcr) {
        p[3] = 0x10;
        return p;
    }
    const std::uint64_t value = *pcr % pcrWrap;
    const std::uint64_t base = value / 300;
    const std::uint64_t extension = value % 300;
    p[3] = 0x20;
    p[4] = 183;
    p[5] = 0x10;
    p[6] = static_cast<std::uint8_t>(base >> 25);
    p[7] = static_cast<std::uint8_t>(base >> 17);
    p[8] = static_cast<std::uint8_t>(base >> 9);
    p[9] = static_cast<std::uint8_t>(base >> 1);
    p[10] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E | (extension >> 8));
    p[11] = static_cast<std::uint8_t>(extension);
    return p;
}

// `count` PCRs of `pid` from `first`, `step` apart (seconds), each followed by a payload packet.
Bytes clock(std::uint64_t first, double step, int count, std::uint16_t pid = videoPID) {
    Bytes bytes;
    for (int i = 0; i < count; ++i) {
        const auto at = first + static_cast<std::uint64_t>(i * step * pcrHz);
        for (const auto& part : {packet(pid, at), packet(pid, std::nullopt)}) {
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
    }
    return bytes;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes interleaved(const Bytes& a, const Bytes& b) {
    Bytes bytes;
    for (std::size_t at = 0; at < std::max(a.size(), b.size()); at += 188) {
        for (const Bytes* run : {&a, &b}) {
            if (at < run->size()) {
                bytes.insert(bytes.end(), run->begin() + static_cast<long>(at),
                             run->begin() + static_cast<long>(at + 188));
            }
        }
    }
    return bytes;
}

TEST(TransportStreamSpanTest, CountsThePCRStepsOfOnePIDAndOneStepMore) {
    const std::uint64_t start = 10 * pcrHz;
    const Bytes second = clock(start, 0.04, 25);
    const struct {
        const char* name;
        Bytes bytes;
        std::optional<double> seconds;
    } cases[] = {
        {"25 PCRs 40 ms apart", second, 1.0},
        {"across the wrap of the clock", clock(pcrWrap - pcrHz / 2, 0.04, 25), 1.0},
        {"a jump forward counts nothing", clock(start, 0.1, 10) + clock(start + 60 * pcrHz, 0.1, 10), 2.0},
        {"a step back counts nothing", clock(start, 0.1, 10) + clock(start / 2, 0.1, 10), 2.0},
        {"another PID's clock is not read", interleaved(second, clock(start + 5 * pcrHz, 0.2, 25, 0x101)),
         1.0},
        {"a partial packet first", Bytes(100, 0x47) + second, 1.0},
        {"damage in the middle",
         clock(start, 0.04, 10) + Bytes(77, 0x00) + clock(start + pcrHz * 4 / 10, 0.04, 15), 1.0},
        {"a partial packet last", second + Bytes(100, 0x47), 1.0},
        {"one PCR", clock(start, 0.04, 1), std::nullopt},
        {"the same PCR again and again", clock(start, 0, 25), std::nullopt},
        {"no PCR", packet(videoPID, std::nullopt) + packet(videoPID, std::nullopt), std::nullopt},
        {"shorter than a packet", Bytes(187, 0x47), std::nullopt},
        {"nothing", Bytes{}, std::nullopt},
    };
    for (const auto& test : cases) {
        const auto seconds = transportStreamSeconds(test.bytes);
        ASSERT_EQ(seconds.has_value(), test.seconds.has_value()) << test.name;
        if (seconds) {
            EXPECT_NEAR(*seconds, *test.seconds, 1e-6) << test.name;
        }
    }
}

TEST(TransportStreamSpanTest, ASegmentMadeByFFmpegSpansItsOwnLength) {
    std::string error;
    const auto clip = testing::sharedClip("outside-segment.ts",
                                          "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v libx264 -g 25 "
                                          "-pix_fmt yuv420p -f mpegts",
                                          &error);
    ASSERT_TRUE(std::filesystem::exists(clip)) << error;
    std::ifstream in(clip, std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    const auto seconds = transportStreamSeconds(bytes);
    ASSERT_TRUE(seconds.has_value());
    EXPECT_NEAR(*seconds, 1.0, 0.05);
}

} // namespace
} // namespace ondaro
