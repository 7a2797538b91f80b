/*
 * Checks the slate at two levels: the ffmpeg argument list and format values that SlateStreamer
 * derives, compared as plain data, and the bytes that a real ffmpeg delivers through nextChunk().
 * The tests that read a whole slate append chunks until nextChunk() returns none, then judge the
 * result with ffprobe, with expectBarsAndSilence or by walking its transport packets here. They
 * depend on /usr/bin/ffmpeg and on an ffprobe that can be started by name.
 */
#include "core/stream/SlateStreamer.h"

#include "tests/stream/SlateDecodeCheck.h"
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
    // The order matters as much as the content, because ffmpeg applies an option to the input or
    // output that follows it: -readrate and -stream_loop belong to the picture on stdin, and -t
    // and the codecs to the output. Both inputs are endless, a picture looped with -1 and
    // generated silence, so -t alone ends the slate. The -streamid pairs fix the PIDs, 256 for
    // video and 257 for audio.
    const std::vector<std::string> expected{"-hide_banner",
                                            "-loglevel",
                                            "error",
                                            "-nostdin",
                                            "-readrate",
                                            "1.0",
                                            "-readrate_initial_burst",
                                            "0.0",
                                            "-stream_loop",
                                            "-1",
                                            "-f",
                                            "mpegts",
                                            "-i",
                                            "/dev/stdin",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "anullsrc=r=48000:cl=stereo",
                                            "-map",
                                            "0:v",
                                            "-map",
                                            "1:a",
                                            "-t",
                                            "95.4",
                                            "-c:v",
                                            "copy",
                                            "-c:a",
                                            "aac",
                                            "-b:a",
                                            "96k",
                                            "-streamid",
                                            "0:256",
                                            "-streamid",
                                            "1:257",
                                            "-f",
                                            "mpegts",
                                            "-mpegts_flags",
                                            "+initial_discontinuity",
                                            "-muxdelay",
                                            "0.1",
                                            "-flush_packets",
                                            "1",
                                            "pipe:1"};
    // Only a length is passed, so this also pins the defaults: 48 kHz stereo AAC and no initial
    // burst.
    EXPECT_EQ(SlateStreamer::ffmpegArguments(95.4), expected);

    struct Case {
        double seconds;
        std::string length;
    };
    // A length below one second becomes one second, so 0.3 gives "1.0", while 14400 passes
    // unchanged. NaN needs its own row because every ordered comparison with it is false, and a
    // plain clamp could let it through to the command line.
    for (const Case& c :
         std::vector<Case>{{0.3, "1.0"}, {1, "1.0"}, {14400, "14400.0"}, {std::nan(""), "1.0"}}) {
        const auto arguments = SlateStreamer::ffmpegArguments(c.seconds);
        const auto t = std::find(arguments.begin(), arguments.end(), "-t");
        // Must be an ASSERT: without the flag, t + 1 would point beyond the end of the list.
        ASSERT_NE(t, arguments.end());
        EXPECT_EQ(*(t + 1), c.length) << c.seconds;
    }

    // The burst the engine has left, paced in-process like an item's: never negative, never more
    // than a tune's.
    struct BurstCase {
        double burst;
        std::string text;
    };
    // The burst is held between 0 and 3 seconds: 1.5 stays, 7 becomes 3.0 and -2 becomes 0.0. NaN
    // takes the lower end, so a meaningless value gives no burst.
    for (const BurstCase& c :
         std::vector<BurstCase>{{1.5, "1.5"}, {3, "3.0"}, {7, "3.0"}, {-2, "0.0"}, {std::nan(""), "0.0"}}) {
        const auto arguments = SlateStreamer::ffmpegArguments(5, {}, c.burst);
        const auto burst = std::find(arguments.begin(), arguments.end(), "-readrate_initial_burst");
        ASSERT_NE(burst, arguments.end());
        EXPECT_EQ(*(burst + 1), c.text) << c.burst;
    }
}

// The slate used to be 30 fps stereo 48 kHz AAC whatever the station carried, so players reopened
// their audio output and restarted their decoder at each slate, and the program table changed in a
// tune of MP3.
TEST(SlateStreamerTest, TheSlateTakesTheTunesFormat) {
    using Audio = TSMuxer::AudioKind;
    // One tune's format and what must follow from it: the frame duration as a fraction of a
    // second, the slate's picture size, the silence source as one whole argument, and the audio
    // encoder. Rows that leave out the encoder expect AAC.
    struct Case {
        StreamFormat format;
        MediaTime frame;
        StreamFormat::Size size;
        std::string silence;
        std::string encoder = "aac";
    };
    const StreamFormat::Size hd{1280, 720};
    // Rates such as 30000/1001 must come back as the exact fraction 1001/30000, since a rounded
    // duration would drift from the tune. 12.5 is no whole number, so its row is written in
    // thousandths: 1000/12500, or 0.08 s a frame. The bounds show as 1/120 for 1000 fps and 1/1
    // for 0.2 fps, and NaN falls back to 25 fps. Six channels still get stereo silence. A size is
    // refused as a pair: 8x360 gives 1280x720, not a new width beside the old height.
    const std::vector<Case> cases = {
        {{25, 48000, 2}, {1, 25}, hd, "anullsrc=r=48000:cl=stereo"},
        {{30000.0 / 1001, 44100, 1}, {1001, 30000}, hd, "anullsrc=r=44100:cl=mono"},
        {{24000.0 / 1001, 32000, 6}, {1001, 24000}, hd, "anullsrc=r=32000:cl=stereo"},
        {{60000.0 / 1001, 48000, 2}, {1001, 60000}, hd, "anullsrc=r=48000:cl=stereo"},
        {{50, 22050, 2}, {1, 50}, hd, "anullsrc=r=22050:cl=stereo"},
        // A rate AAC cannot carry becomes 48 kHz; a frame rate out of bounds is held within them.
        {{1000, 12345, 2}, {1, 120}, hd, "anullsrc=r=48000:cl=stereo"},
        {{0.2, 48000, 2}, {1, 1}, hd, "anullsrc=r=48000:cl=stereo"},
        {{std::nan(""), 48000, 2}, {1, 25}, hd, "anullsrc=r=48000:cl=stereo"},
        {{12.5, 48000, 2}, {1000, 12500}, hd, "anullsrc=r=48000:cl=stereo"},
        // The tune's codec: the audio PID keeps its stream type.
        {{25, 44100, 2, Audio::mp3}, {1, 25}, hd, "anullsrc=r=44100:cl=stereo", "libmp3lame"},
        {{25, 48000, 6, Audio::ac3}, {1, 25}, hd, "anullsrc=r=48000:cl=stereo", "ac3"},
        {{25, 44100, 2, Audio::eac3}, {1, 25}, hd, "anullsrc=r=44100:cl=stereo", "eac3"},
        {{25, 44100, 2, Audio::none}, {1, 25}, hd, "anullsrc=r=44100:cl=stereo"},
        // The pictures' size: made even for 4:2:0, and the default where it is no picture's.
        {{25, 48000, 2, Audio::aacADTS, 640, 360}, {1, 25}, {640, 360}, "anullsrc=r=48000:cl=stereo"},
        {{25, 48000, 2, Audio::aacADTS, 719, 405}, {1, 25}, {718, 404}, "anullsrc=r=48000:cl=stereo"},
        {{25, 48000, 2, Audio::aacADTS, 8, 360}, {1, 25}, hd, "anullsrc=r=48000:cl=stereo"},
        {{25, 48000, 2, Audio::aacADTS, 640, 0}, {1, 25}, hd, "anullsrc=r=48000:cl=stereo"},
        {{25, 48000, 2, Audio::aacADTS, 20000, 360}, {1, 25}, hd, "anullsrc=r=48000:cl=stereo"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SlateStreamer::frameDuration(c.format.frameRate), c.frame) << c.format.frameRate;
        EXPECT_EQ(c.format.slateSize(), c.size) << c.format.width << "x" << c.format.height;
        const auto arguments = SlateStreamer::ffmpegArguments(5, c.format);
        // The silence source is a single list element, so this search compares the rate and the
        // channel layout together.
        EXPECT_NE(std::find(arguments.begin(), arguments.end(), c.silence), arguments.end()) << c.silence;
        const auto codec = std::find(arguments.begin(), arguments.end(), "-c:a");
        ASSERT_NE(codec, arguments.end());
        EXPECT_EQ(*(codec + 1), c.encoder) << c.silence;
    }
}

// What ffmpeg makes of a 29.97 fps, 44.1 kHz mono tune: that format, and a PCR that leads the
// first decode time as our own muxer's does, where it used to equal it.
TEST(SlateStreamerTest, FFmpegMakesTheSlateInTheTunesFormatWithAPCRLead) {
    testing::TempDir dir;
    SlateStreamer slate("/usr/bin/ffmpeg", 1, StreamFormat{30000.0 / 1001, 44100, 1});
    // The streamer reports the format as it was given, not as rounded or replaced values.
    EXPECT_EQ(slate.streamFormat(), (StreamFormat{30000.0 / 1001, 44100, 1}));
    Chunk all;
    // The loop ends on a missing chunk, not on an empty one, so a chunk without bytes would not
    // cut the slate short.
    while (auto chunk = slate.nextChunk()) {
        all.insert(all.end(), chunk->begin(), chunk->end());
    }
    slate.cancel();
    const auto file = dir / "slate.ts";
    // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes the
    // file before ffprobe opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
    const auto probe =
        run("ffprobe -v error -show_entries stream=r_frame_rate,sample_rate,channels -of compact=p=0 '" +
            file.string() + "'");
    // Compared as a fraction, because a decimal such as 29.97 would not tell 30000/1001 from a
    // nearby rate.
    EXPECT_THAT(probe, HasSubstr("r_frame_rate=30000/1001"));
    EXPECT_THAT(probe, HasSubstr("sample_rate=44100|channels=1"));

    std::optional<double> firstPCR;
    std::optional<double> firstDecode;
    // Steps through whole 188-byte packets from the first byte, so the stream has to start on a
    // packet boundary. The walk stops once it has both the first PCR and the first decode time,
    // whichever packets carry them.
    for (std::size_t at = 0; at + 188 <= all.size() && !(firstPCR && firstDecode); at += 188) {
        const std::uint8_t* p = &all[at];
        std::size_t payload = 4;
        // Bit 0x20 announces an adaptation field, whose length is in byte 4 and whose flags are in
        // byte 5.
        if (p[3] & 0x20) {
            // A PCR needs a length of at least 7, one byte of flags and six of clock. With a
            // length of 0 there is no flags byte, and p[5] would already be something else.
            if (!firstPCR && p[4] >= 7 && (p[5] & 0x10)) {
                // The PCR base has 33 bits, four whole bytes and the top bit of the fifth, and
                // counts at 90 kHz. The finer 27 MHz extension is left out, as it adds less than
                // one tick.
                const std::uint64_t base = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) |
                                           (std::uint64_t{p[8]} << 9) | (std::uint64_t{p[9]} << 1) |
                                           (p[10] >> 7);
                firstPCR = static_cast<double>(base) / 90000;
            }
            // Skips the four header bytes, the length byte and the field itself: a length of 7
            // puts the payload at 12. A field of 183 fills the packet and gives 188, which the
            // bounds check below turns away.
            payload = 5 + p[4];
        }
        // Looks for a payload start that opens with the PES start code 00 00 01. A program table
        // can also begin with two zeros, the pointer field and table id 0, so the third byte
        // decides. The 19 bytes are nine of PES header and two timestamps of five.
        if (!firstDecode && (p[1] & 0x40) && payload + 19 <= 188 && p[payload] == 0 && p[payload + 1] == 0 &&
            p[payload + 2] == 1) {
            // Flag 0x40 means that a decode time follows the presentation time, at 9 + 5 = 14.
            // Without it the two are equal, and the one stamp at 9 serves.
            const std::uint8_t* stamp = p + payload + ((p[payload + 7] & 0x40) ? 14 : 9);
            // The 33 bits are spread as 3, 8, 7, 8 and 7, with marker bits between them that the
            // shifts drop.
            const std::uint64_t value =
                (std::uint64_t{(stamp[0] >> 1) & 7u} << 30) | (std::uint64_t{stamp[1]} << 22) |
                (std::uint64_t{stamp[2]} >> 1 << 15) | (std::uint64_t{stamp[3]} << 7) | (stamp[4] >> 1u);
            firstDecode = static_cast<double>(value) / 90000;
        }
    }
    // Stops here if either time is missing, since the next line dereferences both.
    ASSERT_TRUE(firstPCR && firstDecode);
    // Both times are in seconds, so the PCR must lead by at least 0.05 s, or 4500 ticks of the 90
    // kHz clock.
    EXPECT_GE(*firstDecode - *firstPCR, 0.05) << "a decoder gets its buffer time";
}

// ffmpeg used to draw and encode the bars for every frame, which at 3840x2160 and 59.94 fps cost
// more than real time. Now it loops and copies a picture encoded once (a key frame every 2 s and
// frames that repeat it); what a player decodes is the same, also across the loop's seam.
TEST(SlateStreamerTest, ALargeSlateDecodesAsWholeBarsAndSilence) {
    SlateStreamer slate("/usr/bin/ffmpeg", 2.5,
                        StreamFormat{60000.0 / 1001, 44100, 1, TSMuxer::AudioKind::aacADTS, 3840, 2160}, 3);
    Chunk all;
    while (auto chunk = slate.nextChunk()) {
        all.insert(all.end(), chunk->begin(), chunk->end());
    }
    // 2.5 s at 60000/1001 fps is 149.85 pictures, so with its tolerance of one the check accepts
    // 149 or 150, and it wants at least nine sampled pictures, each with the same hash.
    testing::expectBarsAndSilence(all, {3840, 2160}, 60000.0 / 1001, 2.5, 44100, 1);
}

TEST(SlateStreamerTest, AnExecutableThatCannotStartFails) {
    // The failure comes out of the constructor, so a caller learns of it before there is a slate
    // to read from.
    EXPECT_THROW(SlateStreamer("/nonexistent/ffmpeg", 1), StreamError);
}

// Debian's ffmpeg makes the slate: an MPEG transport stream of 1280x720 H.264 and stereo AAC.
TEST(SlateStreamerTest, FFmpegMakesBarsAndSilence) {
    testing::TempDir dir;
    SlateStreamer slate("/usr/bin/ffmpeg", 0.3);
    // The object reports the length it really plays: 0.3 s is raised to the same one-second
    // minimum as in the arguments.
    EXPECT_DOUBLE_EQ(slate.duration(), 1);
    Chunk all;
    while (auto chunk = slate.nextChunk()) {
        all.insert(all.end(), chunk->begin(), chunk->end());
    }
    slate.cancel();
    // More than one packet has to be there, and the read of all[0] below relies on this having
    // stopped an empty result.
    ASSERT_GT(all.size(), 188u);
    // ffmpeg's output must add up to whole packets and start on one, which its sync byte 0x47
    // shows.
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
    // A minute is far longer than the test takes, so a missing chunk after the cancel cannot be
    // the slate's natural end.
    SlateStreamer slate("/usr/bin/ffmpeg", 60);
    // One chunk first, so that the cancel meets an ffmpeg that is already delivering.
    ASSERT_TRUE(slate.nextChunk());
    slate.cancel();
    EXPECT_EQ(slate.nextChunk(), std::nullopt);
}

} // namespace
} // namespace ondaro
