#include "core/media/TSFileClock.h"

#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A recording of `seconds` made by ffmpeg on its own, its clock starting `shift` seconds on.
Bytes recording(double seconds, const std::string& tone, double shift = 0, const std::string& extra = {}) {
    std::string error;
    const auto path = testing::sharedClip(
        "clock-" + tone + ".ts",
        "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=frequency=" + tone +
            ":sample_rate=48000 -t " + std::to_string(seconds) +
            " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -output_ts_offset " +
            std::to_string(shift) + " " + extra + " -f mpegts",
        &error);
    EXPECT_EQ(error, "");
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TSFileClock::Survey survey(const Bytes& file, const TSFileClock::SurveyOptions& options) {
    const std::array<std::size_t, 2> strides{188, 192};
    const auto sync =
        TSFileClock::detectSync(std::span(file).first(std::min<std::size_t>(file.size(), 4096)), strides);
    EXPECT_TRUE(sync);
    const TSFileClock::ReadAt read = [&](std::uint64_t at, std::span<std::uint8_t> into) {
        const std::size_t from = std::min<std::size_t>(at, file.size());
        const std::size_t taken = std::min(into.size(), file.size() - from);
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(from), taken, into.begin());
        return taken;
    };
    return TSFileClock::survey(read, {file.size(), sync.value_or(TSFileClock::Sync{0, 188, 0}), 0x100},
                               options);
}

// Read whole, and sampled at a few positions and halved down to the breaks: the same stretches.
const std::vector<std::pair<std::string, TSFileClock::SurveyOptions>> readings = {
    {"whole", {}},
    {"sampled", {.wholeReadBytes = 0, .samples = 5, .maxReads = 4096, .readWholeWhenUnclear = false}},
};

struct JoinCase {
    const char* name;
    std::vector<Bytes> parts;
    std::size_t breaks;
    double seconds; // what the parts play one after another
};

TEST(TSFileClockTest, RecordingsJoinedEndToEndPlayForAllTheirStretches) {
    const Bytes a = recording(4, "440");
    const Bytes b = recording(3, "660");
    const Bytes later = recording(3, "880", 3600);
    const Bytes nearWrap = recording(3, "990", 95443); // its clock crosses 2^33 ticks
    const std::vector<JoinCase> cases = {
        {"one recording", {a}, 0, 4},
        {"its clock crossing the wrap", {nearWrap}, 0, 3},
        {"two, the second's clock starting where the first's did", {a, b}, 1, 7},
        {"three", {a, b, a}, 2, 11},
        {"the second's clock an hour on", {a, later}, 1, 7},
        {"the first's clock an hour on", {later, a}, 1, 7},
    };
    for (const JoinCase& c : cases) {
        const Bytes file = joined(c.parts);
        for (const auto& [how, options] : readings) {
            SCOPED_TRACE(std::string(c.name) + ", read " + how);
            const auto found = survey(file, options);
            EXPECT_EQ(found.breaks, c.breaks);
            // Each stretch spans its first to its last PCR: a frame or two short of its length.
            EXPECT_NEAR(found.seconds(), c.seconds, 0.15 * static_cast<double>(c.parts.size()));
            ASSERT_GE(found.points.size(), 2u);
            for (std::size_t i = 1; i < found.points.size(); ++i) {
                EXPECT_GT(found.points[i].at, found.points[i - 1].at);
                EXPECT_GE(found.points[i].seconds, found.points[i - 1].seconds);
            }
        }
    }
}

TEST(TSFileClockTest, AMomentOfAJoinedFileLiesInTheStretchThatPlaysIt) {
    const Bytes a = recording(4, "440");
    const Bytes b = recording(3, "660");
    const Bytes file = joined({a, b});
    for (const auto& [how, options] : readings) {
        SCOPED_TRACE(how);
        const auto found = survey(file, options);
        // 5 s in is a second into the second recording; 2 s in, the middle of the first.
        const auto second = found.positionAt(5.0);
        ASSERT_TRUE(second);
        EXPECT_GT(*second, a.size());
        EXPECT_LT(*second, a.size() + b.size() / 2);
        const auto first = found.positionAt(2.0);
        ASSERT_TRUE(first);
        EXPECT_GT(*first, a.size() / 4);
        EXPECT_LT(*first, a.size() * 3 / 4);
        EXPECT_NEAR(found.secondsAt(*second).value_or(-1), 5.0, 0.2);
        EXPECT_EQ(found.positionAt(found.seconds() + 1), std::nullopt) << "past its end";
    }
}

TEST(TSFileClockTest, AFileIsListedAtWhatItsStretchesPlayOnlyWhereItsClockBreaks) {
    testing::TempDir dir;
    const auto write = [&](const std::string& name, const Bytes& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return dir / name;
    };
    const Bytes a = recording(4, "440");
    const Bytes b = recording(3, "660");
    EXPECT_EQ(TSFileClock::brokenClockSeconds(write("one.ts", a)), std::nullopt);
    EXPECT_NEAR(TSFileClock::brokenClockSeconds(write("joined.ts", joined({a, b}))).value_or(0), 7, 0.3);
    // Damage between the two, and a last packet cut short.
    Bytes damaged = a;
    damaged.insert(damaged.end(), 1000, 0x47);
    damaged.insert(damaged.end(), b.begin(), b.end() - 100);
    EXPECT_NEAR(TSFileClock::brokenClockSeconds(write("damaged.ts", damaged)).value_or(0), 7, 0.3);
    EXPECT_EQ(TSFileClock::brokenClockSeconds(write("garbage.ts", Bytes(100000, 0x47))), std::nullopt);
    EXPECT_EQ(TSFileClock::brokenClockSeconds(dir / "missing.ts"), std::nullopt);

    // What is not a regular file is refused without waiting on it.
    ASSERT_EQ(::mkfifo((dir / "fifo.ts").c_str(), 0600), 0);
    auto refused =
        std::async(std::launch::async, [&] { return TSFileClock::brokenClockSeconds(dir / "fifo.ts"); });
    ASSERT_EQ(refused.wait_for(10s), std::future_status::ready) << "the FIFO blocked its opening";
    EXPECT_EQ(refused.get(), std::nullopt);
}

// Sampling stops at its bound of reads: a file whose clock breaks everywhere (a PCR leaping at
// every packet) is told of as far as the reads went, never read without end.
TEST(TSFileClockTest, ASurveyKeepsToItsReads) {
    Bytes file = joined({recording(4, "440"), recording(3, "660"), recording(4, "440"), recording(3, "660")});
    std::size_t reads = 0;
    const TSFileClock::ReadAt read = [&](std::uint64_t at, std::span<std::uint8_t> into) {
        ++reads;
        const std::size_t from = std::min<std::size_t>(at, file.size());
        const std::size_t taken = std::min(into.size(), file.size() - from);
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(from), taken, into.begin());
        return taken;
    };
    const auto found = TSFileClock::survey(
        read, {file.size(), {0, 188, 0}, 0x100},
        {.wholeReadBytes = 0, .samples = 64, .maxReads = 40, .readWholeWhenUnclear = false});
    EXPECT_LE(reads, 40u + 4u) << "the samples stop with the bound too, the tail aside";
    EXPECT_FALSE(found.points.empty());
}

// A hostile file, a gigabyte of packets each with a PCR that leaps: sampling finds breaks in every
// interval and runs out of reads, the whole read that follows stops once the line is full, and
// nothing grows with the file.
TEST(TSFileClockTest, AClockThatBreaksAtEveryPacketIsReadOnlyAsFarAsTheLineHolds) {
    constexpr std::uint64_t size = std::uint64_t{1} << 30;
    std::uint64_t bytesRead = 0;
    const TSFileClock::ReadAt read = [&](std::uint64_t at, std::span<std::uint8_t> into) {
        const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size - at));
        for (std::size_t i = 0; i < taken; ++i) {
            const std::uint64_t offset = (at + i) % 188;
            const std::uint64_t packet = (at + i) / 188;
            const std::uint64_t base = (packet * 2654435761u) % (std::uint64_t{1} << 33);
            const std::array<std::uint8_t, 12> head{0x47,
                                                    0x01,
                                                    0x00,
                                                    0x20,
                                                    183,
                                                    0x10,
                                                    static_cast<std::uint8_t>(base >> 25),
                                                    static_cast<std::uint8_t>(base >> 17),
                                                    static_cast<std::uint8_t>(base >> 9),
                                                    static_cast<std::uint8_t>(base >> 1),
                                                    static_cast<std::uint8_t>((base << 7) | 0x7E),
                                                    0};
            into[i] = offset < head.size() ? head[offset] : 0xFF;
        }
        bytesRead += taken;
        return taken;
    };
    const auto found = TSFileClock::survey(read, {size, {0, 188, 0}, 0x100});
    EXPECT_GT(found.breaks, 1000u);
    EXPECT_LE(found.points.size(), std::size_t{1} << 17);
    EXPECT_LT(bytesRead, size / 8) << "not read to its end";
}

} // namespace
} // namespace ondaro
