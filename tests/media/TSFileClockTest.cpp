#include "core/media/TSFileClock.h"

#include "tests/support/SharedClip.h"
#include "tests/support/SparseTransportStream.h"
#include "tests/support/TempDir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1u << 20;

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes clip(const std::string& name, const std::string& arguments) {
    std::string error;
    const auto path = testing::sharedClip(name, arguments, &error);
    EXPECT_EQ(error, "");
    return readFile(path);
}

// A recording of `seconds` made by ffmpeg on its own, its clock starting `shift` seconds on.
Bytes recording(double seconds, const std::string& tone, double shift = 0, const std::string& extra = {}) {
    return clip("clock-" + tone + ".ts",
                "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=frequency=" + tone +
                    ":sample_rate=48000 -t " + std::to_string(seconds) +
                    " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -output_ts_offset " +
                    std::to_string(shift) + " " + extra + " -f mpegts");
}

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes repeated(const Bytes& part, std::size_t times) {
    return joined(std::vector<Bytes>(times, part));
}

// A file the survey reads through ReadAt, and what it read of it.
struct CountedFile {
    std::uint64_t size = 0;
    // Fills `into` with the file's bytes from `at`.
    std::function<void(std::uint64_t at, std::span<std::uint8_t> into)> fill;

    std::size_t reads = 0;
    std::uint64_t bytes = 0;
    // Bytes handed out more than once.
    std::uint64_t readAgain = 0;
    std::map<std::uint64_t, std::uint64_t> ranges; // from -> to, of every read

    TSFileClock::ReadAt reader() {
        return [this](std::uint64_t at, std::span<std::uint8_t> into) {
            const std::size_t taken =
                static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size - std::min(at, size)));
            fill(at, into.first(taken));
            ++reads;
            bytes += taken;
            for (const auto& [from, to] : ranges) {
                const std::uint64_t overlap = std::min(to, at + taken) > std::max(from, at)
                                                  ? std::min(to, at + taken) - std::max(from, at)
                                                  : 0;
                readAgain += overlap;
            }
            ranges[at] = std::max(ranges[at], at + taken);
            return taken;
        };
    }
};

CountedFile inMemory(const Bytes& file) {
    CountedFile counted;
    counted.size = file.size();
    counted.fill = [&file](std::uint64_t at, std::span<std::uint8_t> into) {
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
    };
    return counted;
}

TSFileClock::Survey survey(CountedFile& file, const TSFileClock::SurveyOptions& options,
                           std::optional<std::uint16_t> pcrPID = 0x100) {
    Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, 4096)));
    file.fill(0, head);
    const std::array<std::size_t, 2> strides{188, 192};
    const auto sync = TSFileClock::detectSync(head, strides);
    EXPECT_TRUE(sync);
    TSFileClock::File layout;
    layout.size = file.size;
    layout.sync = sync.value_or(TSFileClock::Sync{0, 188, 0});
    layout.pcrPID = pcrPID;
    return TSFileClock::survey(file.reader(), layout, options);
}

TSFileClock::Survey survey(const Bytes& file, const TSFileClock::SurveyOptions& options) {
    CountedFile counted = inMemory(file);
    return survey(counted, options);
}

// The library's probe surveys with the defaults; a tune as TSStreamer does, past the two
// megabytes of each end it reads anyway.
const TSFileClock::SurveyOptions probing{};
const TSFileClock::SurveyOptions tuning{.edgeBytes = 2'000'000, .samples = 16, .mostBytes = 2 * MiB};

// Read whole, and sampled at a few positions and halved down to the breaks: the same stretches.
const std::vector<std::pair<std::string, TSFileClock::SurveyOptions>> readings = {
    {"whole", {.edgeBytes = 64 * MiB}},
    {"sampled", {.edgeBytes = 4096, .samples = 5, .mostBytes = 64 * MiB}},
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

// One second of pictures and sound, 58 kB.
Bytes loopedSecond() {
    return clip("looped-second.ts",
                "-f lavfi -i testsrc2=size=352x198:rate=25 -f lavfi -i sine=sample_rate=48000 "
                "-t 1 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -f mpegts");
}

// A clip written over and over into one file plays every copy. Samples spaced evenly used to meet
// every copy at the same moment of it where the copies filled the spacing a whole number of times
// (256 copies and 256 samples), and the file read as one copy long.
TEST(TSFileClockTest, AClipWrittenOverAndOverPlaysEveryCopy) {
    const Bytes second = loopedSecond();
    struct Case {
        const char* name;
        std::size_t copies;
        TSFileClock::SurveyOptions options;
        double tolerance; // of the seconds a whole read finds, as a share of them
    };
    const std::vector<Case> cases = {
        // Bytes enough to find every break.
        {"256 copies, as the library probes", 256, probing, 0.01},
        {"64 copies, as the library probes", 64, probing, 0.01},
        {"256 copies, sampled at as many places as there are copies",
         256,
         {.edgeBytes = 4096, .samples = 256, .mostBytes = 64 * MiB},
         0.01},
        // Most breaks lie in intervals a tune has no bytes left to read: those play what their
        // bytes do at the file's rate.
        {"256 copies, as a tune surveys", 256, tuning, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = repeated(second, c.copies);
        // Each copy plays from its first PCR to its last, and a step between neighbouring PCRs
        // where the next one starts: within a few hundredths of a second of its length.
        const double whole = survey(file, {.edgeBytes = 64 * MiB}).seconds();
        EXPECT_NEAR(whole, static_cast<double>(c.copies), 0.05 * static_cast<double>(c.copies));
        CountedFile counted = inMemory(file);
        const auto found = survey(counted, c.options);
        EXPECT_GT(found.breaks, 0u);
        EXPECT_NEAR(found.seconds(), whole, whole * c.tolerance);
        // The middle of the file plays half-way through.
        const auto middle = found.positionAt(found.seconds() / 2);
        ASSERT_TRUE(middle);
        EXPECT_NEAR(static_cast<double>(*middle), static_cast<double>(file.size()) / 2,
                    static_cast<double>(file.size()) * c.tolerance);
        EXPECT_LE(counted.bytes,
                  std::min<std::uint64_t>(file.size(), 2 * c.options.edgeBytes + c.options.mostBytes) +
                      counted.reads * 380);
    }
}

// A file of `size` bytes of null packets with a PCR of PID 0x100 in its first packet, at every
// `spacing` bytes on, and in its last whole packet: the PCR at `at` is `clock(at)`.
CountedFile sparseClock(std::uint64_t size, std::uint64_t spacing,
                        std::function<std::uint64_t(std::uint64_t)> clock) {
    CountedFile file;
    file.size = size;
    file.fill = [size, spacing, clock](std::uint64_t at, std::span<std::uint8_t> into) {
        for (std::size_t i = 0; i < into.size();) {
            const std::uint64_t position = at + i;
            const std::uint64_t packet = position / 188 * 188;
            const std::size_t within = static_cast<std::size_t>(position - packet);
            std::array<std::uint8_t, 188> bytes;
            bytes.fill(0xFF);
            if (packet % spacing == 0 || packet / 188 == size / 188 - 1) {
                bytes = ondaro::testing::pcrPacket(clock(packet));
            } else {
                std::copy(ondaro::testing::nullPacketHead.begin(), ondaro::testing::nullPacketHead.end(),
                          bytes.begin());
            }
            const std::size_t taken = std::min(into.size() - i, 188 - within);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(within), taken,
                        into.begin() + static_cast<std::ptrdiff_t>(i));
            i += taken;
        }
    };
    return file;
}

// What a survey costs is bounded in bytes: a file whose clock never breaks costs its edges and a
// read or two at each sample, however its rate varies, and a file whose PCRs lie 16 MB apart
// costs no more than the survey's bytes, however large. No byte is read twice, past the rest of a
// packet where one read ends and the next begins.
TEST(TSFileClockTest, ASurveyKeepsToItsBytes) {
    // Thirty seconds: six of noise, eighteen of a still grey picture, six of noise; its rate varies
    // fifty times over.
    const Bytes variable = clip(
        "variable-rate.ts",
        "-f lavfi -i testsrc2=size=352x198:rate=25:duration=6,noise=alls=60:allf=t -f lavfi -i "
        "color=c=gray:size=352x198:rate=25:duration=18 -f lavfi -i "
        "testsrc2=size=352x198:rate=25:duration=6,noise=alls=60:allf=t -f lavfi -i "
        "sine=sample_rate=48000:duration=30 -filter_complex [0:v][1:v][2:v]concat=n=3:v=1:a=0[v] -map [v] "
        "-map 3:a -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -f mpegts");
    const std::uint64_t gigabyte = 1024 * MiB;
    const std::uint64_t spacing = 16 * MiB;
    const auto rising = [=](std::uint64_t at) { return at / spacing * 10 * 90000; }; // 10 s each
    const auto restarting = [=](std::uint64_t at) {
        return (at < gigabyte / 2 ? at : at - gigabyte / 2) / spacing * 10 * 90000;
    };
    struct Case {
        const char* name;
        std::function<CountedFile()> file;
        TSFileClock::SurveyOptions options;
        std::optional<double> seconds; // where its clock holds
        std::optional<std::size_t> mostReads;
    };
    const std::vector<Case> cases = {
        {"a file of variable rate, as the library probes", [&] { return inMemory(variable); }, probing, 30,
         2 + 2 * probing.samples},
        {"a file of variable rate, as a tune surveys", [&] { return inMemory(variable); }, tuning, 30,
         4 + 2 * tuning.samples},
        {"a gigabyte with a PCR every 16 MB, as the library probes",
         [&] { return sparseClock(gigabyte, spacing, rising); }, probing, 630, std::nullopt},
        {"a gigabyte with a PCR every 16 MB, as a tune surveys",
         [&] { return sparseClock(gigabyte, spacing, rising); }, tuning, 630, std::nullopt},
        {"the same, its clock starting again half-way, as the library probes",
         [&] { return sparseClock(gigabyte, spacing, restarting); }, probing, std::nullopt, std::nullopt},
        {"the same, as a tune surveys", [&] { return sparseClock(gigabyte, spacing, restarting); }, tuning,
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountedFile file = c.file();
        const auto found = survey(file, c.options);
        if (c.seconds) {
            EXPECT_EQ(found.breaks, 0u);
            EXPECT_NEAR(found.seconds(), *c.seconds, 0.5);
        }
        if (c.mostReads) {
            EXPECT_LE(file.reads, *c.mostReads);
            EXPECT_LE(file.bytes, 2 * c.options.edgeBytes + c.options.samples * 64 * 1024);
        }
        EXPECT_LE(file.bytes, 2 * c.options.edgeBytes + 2 * MiB + c.options.mostBytes + file.reads * 380);
        EXPECT_LE(file.readAgain, file.reads * 380) << "windows overlap";
        for (std::size_t i = 1; i < found.points.size(); ++i) {
            EXPECT_GT(found.points[i].at, found.points[i - 1].at);
            EXPECT_GE(found.points[i].seconds, found.points[i - 1].seconds);
        }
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
    // A second of 198 kB written 256 times, 50 MB: the library's probe reads two thirds of it at
    // the most, and counts every copy, as a whole read does, within a second or two.
    const Bytes looped =
        repeated(clip("looped-960x540.ts", "-f lavfi -i testsrc2=size=960x540:rate=25 -f lavfi "
                                           "-i sine=sample_rate=48000 -t 1 -c:v libx264 -g 25 "
                                           "-pix_fmt yuv420p -c:a aac -f mpegts"),
                 256);
    const double whole = survey(looped, {.edgeBytes = 64 * MiB}).seconds();
    EXPECT_NEAR(TSFileClock::brokenClockSeconds(write("looped.ts", looped)).value_or(0), whole, 0.02 * whole);
    EXPECT_EQ(TSFileClock::brokenClockSeconds(dir / "missing.ts"), std::nullopt);

    // What is not a regular file is refused without waiting on it.
    ASSERT_EQ(::mkfifo((dir / "fifo.ts").c_str(), 0600), 0);
    auto refused =
        std::async(std::launch::async, [&] { return TSFileClock::brokenClockSeconds(dir / "fifo.ts"); });
    ASSERT_EQ(refused.wait_for(10s), std::future_status::ready) << "the FIFO blocked its opening";
    EXPECT_EQ(refused.get(), std::nullopt);
}

// A hostile file, a gigabyte of packets each with a PCR that leaps: every interval breaks, the
// survey spends its bytes, its line stops growing once full, and nothing grows with the file.
TEST(TSFileClockTest, AClockThatBreaksAtEveryPacketIsReadOnlyAsFarAsItsBytesGo) {
    constexpr std::uint64_t size = std::uint64_t{1} << 30;
    CountedFile file = sparseClock(
        size, 188, [](std::uint64_t at) { return (at / 188 * 2654435761u) % (std::uint64_t{1} << 33); });
    const auto found = survey(file, probing);
    EXPECT_GT(found.breaks, 1000u);
    EXPECT_LE(found.points.size(), std::size_t{1} << 17);
    EXPECT_LE(file.bytes, 2 * probing.edgeBytes + probing.mostBytes + file.reads * 380);
}

} // namespace
} // namespace ondaro
