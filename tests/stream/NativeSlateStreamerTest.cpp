#include "core/stream/NativeSlateStreamer.h"

#include "core/media/MPEGTS.h"
#include "core/stream/StreamEngine.h"
#include "tests/media/MediaTestSupport.h"
#include "tests/stream/SlateDecodeCheck.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using ondaro::testing::BarValue;
using ondaro::testing::expectBarsAndSilence;
using ondaro::testing::expectedBars;
using ondaro::testing::parsePackets;
using ondaro::testing::payloadUnits;
using ondaro::testing::run;
using ondaro::testing::timestampValue;
using ::testing::HasSubstr;
using SteadyClock = std::chrono::steady_clock;
using mpegts::PID_AUDIO;
using mpegts::PID_PAT;
using mpegts::PID_VIDEO;

int barCentre(int index) {
    return static_cast<int>((index + 0.5) * 1280 / 7);
}

Chunk readAll(NativeSlateStreamer& slate) {
    Chunk stream;
    while (auto chunk = slate.nextChunk()) {
        stream.insert(stream.end(), chunk->begin(), chunk->end());
    }
    return stream;
}

// The PTS of each PES of one PID, in stream order.
std::vector<std::uint64_t> presentationTimes(const Chunk& stream, std::uint16_t pid) {
    std::vector<std::uint64_t> times;
    const auto units = payloadUnits(parsePackets(stream));
    const auto found = units.find(pid);
    if (found == units.end()) {
        return times;
    }
    for (const auto& unit : found->second) {
        EXPECT_GE(unit.size(), 14u);
        if (unit.size() >= 14 && (unit[7] & 0x80)) {
            times.push_back(timestampValue(std::span(unit).subspan(9, 5)));
        }
    }
    return times;
}

bool haveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

void writeFile(const std::filesystem::path& path, const Chunk& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(NativeSlateStreamerTest, BarsPictureHasSevenBarsOfTheStandardColours) {
    const VideoFrame picture = NativeSlateStreamer::barsPicture();
    ASSERT_EQ(picture.width, 1280);
    ASSERT_EQ(picture.height, 720);
    ASSERT_TRUE(picture.hasValidPlanes());

    for (std::size_t i = 0; i < expectedBars.size(); ++i) {
        const BarValue& bar = expectedBars[i];
        const int x = barCentre(static_cast<int>(i));
        for (int y : {0, 359, 719}) {
            EXPECT_NEAR(picture.lumaRow(y)[x], bar.y, 1) << bar.name << " row " << y;
            EXPECT_NEAR(picture.chromaRow(y / 2)[x / 2 * 2], bar.cb, 1) << bar.name;
            EXPECT_NEAR(picture.chromaRow(y / 2)[x / 2 * 2 + 1], bar.cr, 1) << bar.name;
        }
    }
    EXPECT_NEAR(picture.lumaRow(0)[0], expectedBars.front().y, 1) << "leftmost column is grey";
    EXPECT_NEAR(picture.lumaRow(0)[1279], expectedBars.back().y, 1) << "rightmost column is blue";

    // Runs of equal luma along a row: seven, each about 1280 / 7 wide.
    std::vector<int> runs{1};
    for (int x = 1; x < 1280; ++x) {
        if (picture.lumaRow(100)[x] == picture.lumaRow(100)[x - 1]) {
            ++runs.back();
        } else {
            runs.push_back(1);
        }
    }
    ASSERT_EQ(runs.size(), 7u);
    for (int run : runs) {
        EXPECT_GE(run, 182);
        EXPECT_LE(run, 184);
    }
}

struct LengthCase {
    double given;
    double duration;
    std::size_t frames;
};

void PrintTo(const LengthCase& c, std::ostream* out) {
    *out << "given " << c.given;
}

class NativeSlateLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(NativeSlateLengthTest, YieldsTheWholeFramesOfItsDurationThenEnds) {
    const LengthCase& c = GetParam();
    NativeSlateStreamer slate(c.given, false);
    EXPECT_EQ(slate.duration(), c.duration);

    const Chunk stream = readAll(slate);
    EXPECT_EQ(presentationTimes(stream, PID_VIDEO).size(), c.frames);
    // Once over it stays over.
    EXPECT_FALSE(slate.nextChunk());
    EXPECT_FALSE(slate.nextChunk());
}

INSTANTIATE_TEST_SUITE_P(Lengths, NativeSlateLengthTest,
                         ::testing::Values(LengthCase{0.3, 1, 10}, LengthCase{1, 1, 10},
                                           LengthCase{2.55, 2.55, 25}, LengthCase{-5, 1, 10},
                                           LengthCase{std::nan(""), 1, 10}));

TEST(NativeSlateStreamerTest, LengthTooLongToCountIsCapped) {
    const NativeSlateStreamer slate(std::numeric_limits<double>::infinity());
    EXPECT_EQ(slate.duration(), NativeSlateStreamer::maximumDuration);
    EXPECT_EQ(slate.totalFrames(), static_cast<std::int64_t>(NativeSlateStreamer::maximumDuration * 10));
}

TEST(NativeSlateStreamerTest, TimestampsStartAt9000AndAudioFollowsTheVideo) {
    NativeSlateStreamer slate(2, false);
    const Chunk stream = readAll(slate);

    const auto video = presentationTimes(stream, PID_VIDEO);
    ASSERT_EQ(video.size(), 20u);
    for (std::size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i], 9000 + 9000 * i);
    }

    const auto audio = presentationTimes(stream, PID_AUDIO);
    ASSERT_GE(audio.size(), 80u); // 2 s of 48 kHz is 93.75 packets; the encoder holds one or two back
    for (std::size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(audio[i], 9000 + 1920 * i) << "packet " << i;
    }
    EXPECT_LT(audio.back(), 9000u + 20 * 9000);

    const auto packets = parsePackets(stream);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.front().pid, PID_PAT);
    std::map<std::uint16_t, bool> firstMarked;
    for (const auto& packet : packets) {
        firstMarked.try_emplace(packet.pid, packet.discontinuity());
    }
    EXPECT_TRUE(firstMarked[PID_VIDEO]);

    // Sound comes before the PCR passes its time: it was muxed after a block of five pictures,
    // up to 0.1 s behind the clock a player had already reached.
    std::optional<std::uint64_t> pcr;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& packet = packets[i];
        if (packet.pcrBase) {
            pcr = packet.pcrBase;
        }
        if (packet.pid == PID_AUDIO && packet.unitStart && pcr && packet.payload.size() >= 14) {
            EXPECT_GE(timestampValue(std::span(packet.payload).subspan(9, 5)), *pcr) << "packet " << i;
        }
    }
}

TEST(NativeSlateStreamerTest, FfprobeReadsH264AndAACInMPEGTSOfTheGivenLength) {
    if (!haveTool("ffprobe")) {
        GTEST_SKIP() << "ffprobe is not installed";
    }
    ondaro::testing::TempDir dir;
    NativeSlateStreamer slate(3, false);
    writeFile(dir / "slate.ts", readAll(slate));

    const std::string report = run("ffprobe -v error -show_entries "
                                   "format=format_name,duration:stream=codec_type,codec_name,width,height "
                                   "-of default=noprint_wrappers=1 '" +
                                   (dir / "slate.ts").string() + "'");
    EXPECT_NE(report.find("format_name=mpegts"), std::string::npos) << report;
    EXPECT_NE(report.find("codec_name=h264"), std::string::npos) << report;
    EXPECT_NE(report.find("width=1280"), std::string::npos) << report;
    EXPECT_NE(report.find("height=720"), std::string::npos) << report;
    EXPECT_NE(report.find("codec_name=aac"), std::string::npos) << report;

    std::istringstream lines(report);
    std::optional<double> duration;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("duration=", 0) == 0) {
            duration = std::stod(line.substr(9));
        }
    }
    ASSERT_TRUE(duration) << report;
    EXPECT_NEAR(*duration, 3.0, 0.4);
}

TEST(NativeSlateStreamerTest, DecodedFrameShowsTheBars) {
    if (!haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    ondaro::testing::TempDir dir;
    NativeSlateStreamer slate(1, false);
    writeFile(dir / "slate.ts", readAll(slate));

    const auto raw = dir / "frame.nv12";
    run("ffmpeg -v error -nostdin -i '" + (dir / "slate.ts").string() +
        "' -frames:v 1 -f rawvideo -pix_fmt nv12 '" + raw.string() + "' 2>&1");
    std::ifstream in(raw, std::ios::binary);
    const Chunk frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(frame.size(), 1280u * 720 * 3 / 2);

    const std::size_t chroma = 1280u * 720;
    for (std::size_t i = 0; i < expectedBars.size(); ++i) {
        const BarValue& bar = expectedBars[i];
        const int x = barCentre(static_cast<int>(i));
        for (int y : {40, 360, 680}) {
            EXPECT_NEAR(frame[static_cast<std::size_t>(y) * 1280 + x], bar.y, 10) << bar.name;
            const std::size_t at = chroma + static_cast<std::size_t>(y / 2) * 1280 + x / 2 * 2;
            EXPECT_NEAR(frame[at], bar.cb, 10) << bar.name;
            EXPECT_NEAR(frame[at + 1], bar.cr, 10) << bar.name;
        }
    }
}

TEST(NativeSlateStreamerTest, PacedSlateStaysAboutOneSecondAheadOfTheClock) {
    NativeSlateStreamer slate(4, true);
    const auto start = SteadyClock::now();
    std::size_t frames = 0;
    while (auto chunk = slate.nextChunk()) {
        const double elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
        const auto times = presentationTimes(*chunk, PID_VIDEO);
        frames += times.size();
        if (!times.empty()) {
            // End of the last frame delivered, in stream seconds.
            const double delivered = static_cast<double>(times.back() - 9000) / 90000 + 0.1;
            EXPECT_LE(delivered, elapsed + 1.5) << "ran ahead of the clock";
        }
    }
    const double total = std::chrono::duration<double>(SteadyClock::now() - start).count();
    EXPECT_EQ(frames, 40u);
    // 4 s of slate with a one-second allowance takes about 3 s.
    EXPECT_GE(total, 2.5);
}

// The slate used to show 10 frames a second of 1280x720 pictures and stereo 48 kHz AAC in any
// tune; given the tune's format it shows that many frames of its size and its silence takes the
// tune's codec, rate and channels.
TEST(NativeSlateStreamerTest, TakesTheTunesFrameRatePictureSizeSampleRateAndChannels) {
    struct Case {
        StreamFormat format;
        double seconds;
        std::size_t frames;
        std::int64_t frameTicks;
        std::string probed;
        std::string size = "width=1280|height=720";
    };
    const std::vector<Case> cases = {
        {{25, 48000, 2}, 2, 50, 3600, "codec_name=aac|sample_rate=48000|channels=2"},
        {{30000.0 / 1001, 44100, 1}, 2, 59, 3003, "codec_name=aac|sample_rate=44100|channels=1"},
        {{50, 32000, 2}, 1.5, 75, 1800, "codec_name=aac|sample_rate=32000|channels=2"},
        {{25, 44100, 1, TSMuxer::AudioKind::mp3}, 2, 50, 3600, "codec_name=mp3|sample_rate=44100|channels=1"},
        {{25, 48000, 2, TSMuxer::AudioKind::ac3}, 2, 50, 3600, "codec_name=ac3|sample_rate=48000|channels=2"},
        {{25, 48000, 2, TSMuxer::AudioKind::aacADTS, 640, 360},
         1,
         25,
         3600,
         "codec_name=aac|sample_rate=48000|channels=2",
         "width=640|height=360"},
        {{25, 48000, 2, TSMuxer::AudioKind::aacADTS, 321, 181},
         1,
         25,
         3600,
         "codec_name=aac|sample_rate=48000|channels=2",
         "width=320|height=180"},
    };
    for (const Case& c : cases) {
        testing::TempDir dir;
        NativeSlateStreamer slate(c.seconds, false, c.format);
        EXPECT_EQ(slate.frameTicks(), c.frameTicks);
        Chunk stream;
        while (auto chunk = slate.nextChunk()) {
            stream.insert(stream.end(), chunk->begin(), chunk->end());
            EXPECT_EQ(slate.streamFormat(),
                      (StreamFormat{90000.0 / static_cast<double>(c.frameTicks), c.format.sampleRate,
                                    c.format.channels, c.format.audio, c.format.slateSize().width,
                                    c.format.slateSize().height}));
        }
        const auto video = presentationTimes(stream, PID_VIDEO);
        ASSERT_EQ(video.size(), c.frames) << c.probed;
        for (std::size_t i = 1; i < video.size(); ++i) {
            EXPECT_EQ(video[i] - video[i - 1], static_cast<std::uint64_t>(c.frameTicks)) << c.probed;
        }
        const auto file = dir / "slate.ts";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        EXPECT_THAT(
            run("ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,channels "
                "-of compact=p=0 '" +
                file.string() + "'"),
            HasSubstr(c.probed));
        EXPECT_THAT(
            run("ffprobe -v error -select_streams v -show_entries stream=width,height -of compact=p=0 '" +
                file.string() + "'"),
            HasSubstr(c.size));
    }
}

// A slate's pictures used to be encoded one by one: at 3840x2160 and 59.94 fps that cost more
// than real time. Now the picture is encoded once and repeated; what a player decodes is the same.
TEST(NativeSlateStreamerTest, ALargeSlateDecodesAsWholeBarsAndSilence) {
    NativeSlateStreamer slate(
        2.5, false, StreamFormat{60000.0 / 1001, 48000, 2, TSMuxer::AudioKind::aacADTS, 3840, 2160});
    const Chunk stream = readAll(slate);
    expectBarsAndSilence(stream, {3840, 2160}, 90000.0 / static_cast<double>(slate.frameTicks()), 2.5, 48000,
                         2);
    // A key frame every 2 s, as every stream of ours: the first and one more.
    std::size_t keyframes = 0;
    for (const auto& packet : parsePackets(stream)) {
        keyframes += packet.pid == PID_VIDEO && packet.flags && (*packet.flags & 0x40) ? 1 : 0;
    }
    EXPECT_EQ(keyframes, 2u);
}

// A station's slates share their size and rate: the picture is encoded for the first and kept for
// the rest, within a bound of sizes and rates.
TEST(NativeSlateStreamerTest, SlatesOfOneSizeAndRateShareOneEncodedPicture) {
    const MediaTime frame{3600, 90000};
    BarsStills stills;
    const auto first = stills.still({320, 180}, frame);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), 320);
    EXPECT_EQ(stills.still({320, 180}, frame), first);
    EXPECT_NE(stills.still({320, 180}, MediaTime{1001, 30000}), first);
    EXPECT_NE(stills.still({320, 176}, frame), first);
    EXPECT_EQ(stills.still({320, 180}, frame), first);
    // Kept only while among the last few used.
    for (int i = 1; i <= static_cast<int>(BarsStills::kept); ++i) {
        stills.still({64, 16 * i}, frame);
    }
    EXPECT_NE(stills.still({320, 180}, frame), first);
}

// The encoded bars live as long as the last stream that reads them, not until the process's exit:
// a stream thread that goes on making slates while the process exits (its destructors run) still
// reads them whole, and never freed memory.
TEST(NativeSlateStreamerTest, SlatesMadeWhileTheProcessExitsReadBarsThatAreStillThere) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60); // a child that hangs fails rather than holds the test
            // Run by the exit after whatever it meets later: the exit's work takes a while (the
            // stream pumps are waited for), and the slates go on meanwhile.
            std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
            const auto made = std::make_shared<std::atomic<int>>(0);
            std::thread([made, sources = std::make_shared<StreamEngine::SourceFactory>()] {
                const StreamFormat format;
                for (;;) {
                    sources->slate(std::nullopt, 1, format, 1)->nextChunk();
                    ++*made;
                }
            }).detach();
            while (*made < 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NativeSlateStreamerTest, CancelBeforeTheFirstReadPreparesNothing) {
    NativeSlateStreamer slate(10);
    slate.cancel();
    slate.cancel();
    EXPECT_FALSE(slate.nextChunk());
    EXPECT_FALSE(slate.isPrepared());
}

TEST(NativeSlateStreamerTest, CancelFromAnotherThreadEndsAWaitingRead) {
    NativeSlateStreamer slate(60, true);
    std::atomic<int> chunks{0};
    auto reader = std::async(std::launch::async, [&] {
        while (slate.nextChunk()) {
            ++chunks;
        }
    });
    // From the third block on each read waits for the clock.
    while (chunks < 4) {
        ASSERT_NE(reader.wait_for(std::chrono::milliseconds(10)), std::future_status::ready);
    }
    slate.cancel();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(chunks, 100) << "the slate ran on after its cancel";
    EXPECT_FALSE(slate.nextChunk());
    slate.cancel();
}

} // namespace
} // namespace ondaro
