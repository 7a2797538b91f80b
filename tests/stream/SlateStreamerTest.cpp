#include "core/stream/SlateStreamer.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace ondaro {
namespace {

using ondaro::testing::run;
using ::testing::HasSubstr;

TEST(SlateStreamerTest, Arguments) {
    const std::vector<std::string> expected{"-hide_banner",
                                            "-loglevel",
                                            "error",
                                            "-nostdin",
                                            "-re",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "smptehdbars=size=1280x720:rate=30",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "anullsrc=r=48000:cl=stereo",
                                            "-t",
                                            "95.4",
                                            "-c:v",
                                            "libx264",
                                            "-preset",
                                            "veryfast",
                                            "-tune",
                                            "zerolatency",
                                            "-bf",
                                            "0",
                                            "-b:v",
                                            "2000k",
                                            "-pix_fmt",
                                            "yuv420p",
                                            "-c:a",
                                            "aac",
                                            "-b:a",
                                            "96k",
                                            "-f",
                                            "mpegts",
                                            "-mpegts_flags",
                                            "+initial_discontinuity",
                                            "-muxdelay",
                                            "0",
                                            "-flush_packets",
                                            "1",
                                            "pipe:1"};
    EXPECT_EQ(SlateStreamer::ffmpegArguments(95.4), expected);

    struct Case {
        double seconds;
        std::string length;
    };
    for (const Case& c :
         std::vector<Case>{{0.3, "1.0"}, {1, "1.0"}, {14400, "14400.0"}, {std::nan(""), "1.0"}}) {
        const auto arguments = SlateStreamer::ffmpegArguments(c.seconds);
        const auto t = std::find(arguments.begin(), arguments.end(), "-t");
        ASSERT_NE(t, arguments.end());
        EXPECT_EQ(*(t + 1), c.length) << c.seconds;
    }
}

TEST(SlateStreamerTest, AnExecutableThatCannotStartFails) {
    EXPECT_THROW(SlateStreamer("/nonexistent/ffmpeg", 1), StreamError);
}

// Debian's ffmpeg makes the slate: an MPEG transport stream of 1280x720 H.264 and stereo AAC.
TEST(SlateStreamerTest, FFmpegMakesBarsAndSilence) {
    testing::TempDir dir;
    SlateStreamer slate("/usr/bin/ffmpeg", 0.3);
    EXPECT_DOUBLE_EQ(slate.duration(), 1);
    Chunk all;
    while (auto chunk = slate.nextChunk()) {
        all.insert(all.end(), chunk->begin(), chunk->end());
    }
    slate.cancel();
    ASSERT_GT(all.size(), 188u);
    EXPECT_EQ(all.size() % 188, 0u);
    EXPECT_EQ(all[0], 0x47);
    const auto file = dir / "slate.ts";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
    const auto probe = run("ffprobe -v error -show_entries format=format_name:stream=codec_name,width,height,"
                           "channels -of compact=p=0 '" +
                           file.string() + "'");
    EXPECT_THAT(probe, HasSubstr("codec_name=h264|width=1280|height=720"));
    EXPECT_THAT(probe, HasSubstr("codec_name=aac"));
    EXPECT_THAT(probe, HasSubstr("channels=2"));
    EXPECT_THAT(probe, HasSubstr("format_name=mpegts"));
}

TEST(SlateStreamerTest, CancelEndsTheSlate) {
    SlateStreamer slate("/usr/bin/ffmpeg", 60);
    ASSERT_TRUE(slate.nextChunk());
    slate.cancel();
    EXPECT_EQ(slate.nextChunk(), std::nullopt);
}

} // namespace
} // namespace ondaro
