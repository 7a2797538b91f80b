#include "core/stream/MKVStreamer.h"

#include "core/media/MPEGTS.h"
#include "core/stream/ClockStitcher.h"
#include "tests/stream/AudioTrackCheck.h"
#include "tests/stream/FileStreamerTestSupport.h"
#include "tests/support/ClockCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace ondaro::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using AudioKind = TSMuxer::AudioKind;
using VideoKind = TSMuxer::VideoKind;
using Packet = Probe::Packet;
using namespace std::chrono_literals;

const std::string picture = "-f lavfi -i testsrc2=size=320x240:rate=25";
const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000";
const std::string h264 = "-c:v libx264 -preset veryfast -g 25 -bf 2 -pix_fmt yuv420p";

// Four-second clips of ffmpeg's test pattern and a tone, each made the first time a test asks.
const std::map<std::string, std::string> clipArgs = {
    {"h264-aac.mkv", picture + " " + tone + " -t 4 " + h264 + " -c:a aac -b:a 96k"},
    {"hevc-opus.mkv",
     picture + " " + tone + " -t 4 -c:v libx265 -preset ultrafast -x265-params log-level=none -c:a libopus"},
    {"h264-flac.mkv", picture + " " + tone + " -t 4 " + h264 + " -c:a flac"},
    {"h264-ac3.mkv", picture + " " + tone + " -t 4 " + h264 + " -c:a ac3"},
    {"h264-mp3.mkv", picture + " " + tone + " -t 4 " + h264 + " -c:a libmp3lame"},
    {"h264-pcm24.mkv", picture + " " + tone + " -t 4 " + h264 + " -c:a pcm_s24le"},
    {"h264-dts.mkv", picture + " " + tone + " -t 4 " + h264 + " -c:a dca -strict -2"},
    {"h264-vorbis.mkv", picture + " " + tone + " -t 4 " + h264 + " -c:a libvorbis"},
    {"vp9-opus.webm",
     picture + " " + tone + " -t 2 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus"},
    {"audio-only.mkv", tone + " -t 2 -c:a aac"},
    // Ten seconds with a key frame every two, to be looped into a long item.
    {"gop2.mkv", picture + " " + tone + " -t 10 " + "-c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p" +
                     " -c:a aac -b:a 96k"},
    // x264's defaults: B-frames in a pyramid, where frames decode after later-presented ones.
    {"pyramid.mkv", picture + " " + tone + " -t 4 -c:v libx264 -pix_fmt yuv420p -c:a aac"},
    // Six seconds of pictures and four of sound.
    {"short-aac.mkv", picture + " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -t 6 " + h264 +
                          " -c:a aac -b:a 96k"},
    {"short-flac.mkv",
     picture + " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -t 6 " + h264 + " -c:a flac"},
    {"short-ac3.mkv",
     picture + " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -t 6 " + h264 + " -c:a ac3"},
    // Four seconds of pictures and ten of sound.
    {"long-sound.mkv", picture + " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 -t 10 " +
                           h264 + " -filter:v trim=duration=4 -c:a aac -b:a 96k"},
    // Mono sound as long as the pictures, to be converted to a stereo tune's.
    {"mono-aac.mkv",
     picture + " -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 " + h264 + " -c:a aac -ac 1 -b:a 64k"},
    {"mono-aac-44k.mkv",
     picture + " -f lavfi -i sine=frequency=440:sample_rate=44100 -t 4 " + h264 + " -c:a aac -ac 1 -b:a 64k"},
    // Six seconds with a single key frame, at the start.
    {"one-key-frame.mkv",
     picture + " " + tone + " -t 6 " + "-c:v libx264 -preset veryfast -g 1000 -pix_fmt yuv420p -c:a aac"},
    // Key frames at 0, 10 and 20 s, clusters of at most 5 s between them.
    {"gop10.mkv",
     picture + " " + tone + " -t 21 " +
         "-c:v libx264 -preset veryfast -g 250 -x264-params scenecut=0 -pix_fmt yuv420p -c:a aac"},
    // A minute with x264's defaults: a key frame every ten seconds, the last at 50 s.
    {"x264-minute.mkv", picture + " " + tone + " -t 60 -c:v libx264 -pix_fmt yuv420p -c:a aac"},
    // Pictures so small that one cluster holds several key frames, a second apart.
    {"tiny-gop1.mkv", "-f lavfi -i testsrc2=size=32x32:rate=25 -t 12 -c:v libx264 -g 25 -pix_fmt yuv420p"},
};

class MKVStreamerTest : public ondaro::testing::FileStreamerTest {
protected:
    static std::filesystem::path clip(const std::string& name) {
        return ondaro::testing::madeClip(clipArgs, name);
    }

    // The ten-second clip stream-copied 72 times: twelve minutes of key frames two seconds apart.
    static std::filesystem::path longClip() {
        return ondaro::testing::madeClip("long.mkv",
                                         "-stream_loop 71 -i " + quoted(clip("gop2.mkv")) + " -c copy");
    }

    // The same, written as a live stream: no Cues, and clusters of well under a second.
    static std::filesystem::path longLiveClip() {
        return ondaro::testing::madeClip("long-live.mkv", "-i " + quoted(longClip()) + " -c copy -live 1");
    }

    static MKVStreamer::Options unpaced() { return ondaro::testing::unpaced<MKVStreamer::Options>(); }
};

// ---- What each kind of file becomes

struct CodecCase {
    std::string clip;
    bool forceTranscode = false;
    bool forceAudioTranscode = false;
    VideoKind videoKind;
    AudioKind audioKind;
    bool transcodesVideo = false;
    bool transcodesAudio = false;
    std::string videoCodec; // as ffprobe names it in the output
    std::string audioCodec; // empty: no audio stream
};

TEST_F(MKVStreamerTest, EachCodecPlaysAsACleanTransportStream) {
    const std::vector<CodecCase> cases = {
        {"h264-aac.mkv", false, false, VideoKind::h264, AudioKind::aacADTS, false, false, "h264", "aac"},
        {"hevc-opus.mkv", false, false, VideoKind::hevc, AudioKind::aacADTS, false, true, "hevc", "aac"},
        {"h264-flac.mkv", false, false, VideoKind::h264, AudioKind::aacADTS, false, true, "h264", "aac"},
        {"h264-ac3.mkv", false, false, VideoKind::h264, AudioKind::ac3, false, false, "h264", "ac3"},
        {"h264-pcm24.mkv", false, false, VideoKind::h264, AudioKind::aacADTS, false, true, "h264", "aac"},
        // The station's plan counts DTS as AAC: it is encoded, never passed through.
        {"h264-dts.mkv", false, false, VideoKind::h264, AudioKind::aacADTS, false, true, "h264", "aac"},
        // Sound it cannot play: silence in the default format keeps the tune's sound.
        {"h264-vorbis.mkv", false, false, VideoKind::h264, AudioKind::aacADTS, false, false, "h264", "aac"},
        // A station that keeps H.264 and AAC.
        {"h264-ac3.mkv", false, true, VideoKind::h264, AudioKind::aacADTS, false, true, "h264", "aac"},
        {"h264-aac.mkv", false, true, VideoKind::h264, AudioKind::aacADTS, false, false, "h264", "aac"},
        {"hevc-opus.mkv", true, true, VideoKind::h264, AudioKind::aacADTS, true, true, "h264", "aac"},
    };
    for (const CodecCase& c : cases) {
        SCOPED_TRACE(c.clip + (c.forceTranscode ? " video forced" : "") +
                     (c.forceAudioTranscode ? " audio forced" : ""));
        MKVStreamer::Options options = unpaced();
        options.forceTranscode = c.forceTranscode;
        options.forceAudioTranscode = c.forceAudioTranscode;
        MKVStreamer streamer(clip(c.clip), 0, options);
        const Chunk stream = readAll(streamer);
        EXPECT_EQ(streamer.videoKind(), c.videoKind);
        EXPECT_EQ(streamer.audioKind(), c.audioKind);
        EXPECT_EQ(streamer.transcodesVideo(), c.transcodesVideo);
        EXPECT_EQ(streamer.transcodesAudio(), c.transcodesAudio);

        const auto result = probe(save(stream, "out.ts"));
        EXPECT_THAT(result.streams, HasSubstr("codec_name=" + c.videoCodec + "|codec_type=video"));
        if (c.audioCodec.empty()) {
            EXPECT_THAT(result.streams, Not(HasSubstr("codec_type=audio")));
        } else {
            EXPECT_THAT(result.streams, HasSubstr("codec_name=" + c.audioCodec + "|codec_type=audio"));
        }

        std::optional<Packet> firstVideo;
        std::optional<std::int64_t> firstAudio;
        std::int64_t lastDTS = -1;
        std::int64_t lastAudio = -1;
        int videoCount = 0;
        for (const Packet& p : result.packets) {
            if (p.type == "video") {
                ++videoCount;
                if (!firstVideo) {
                    firstVideo = p;
                }
                EXPECT_GT(p.dts, lastDTS) << "decode times rise";
                EXPECT_LE(p.dts, p.pts) << "no picture decoded after it is shown";
                lastDTS = p.dts;
            } else if (p.type == "audio") {
                if (!firstAudio) {
                    firstAudio = p.pts;
                }
                EXPECT_GT(p.pts, lastAudio) << "audio times rise";
                lastAudio = p.pts;
            }
        }
        ASSERT_TRUE(firstVideo);
        EXPECT_TRUE(firstVideo->key) << "the output opens with a key frame";
        EXPECT_EQ(firstVideo->pts, 9000);
        if (!c.audioCodec.empty()) {
            ASSERT_TRUE(firstAudio);
            // Encoded sound starts the encoder's delay early (AAC: 1024 samples at 48 kHz), so that
            // what it plays starts with the pictures.
            EXPECT_GE(*firstAudio, c.transcodesAudio ? 9000 - 1920 : 9000)
                << "no sound before the first picture";
            EXPECT_LT(*firstAudio, 9000 + 4500) << "sound starts with the pictures";
            EXPECT_GT(lastAudio, 9000 + 3 * 90000) << "the whole item's sound";
        }
        // Every picture of the file, the ones held back by the reorder window at the end included.
        EXPECT_EQ(videoCount, countPackets(clip(c.clip), "v"));
    }
}

// A tune keeps one sample rate and channel layout: sound that differs is encoded in the tune's, and
// the streamer says so (the slot's label shows it); sound that matches is not called converted,
// also where it is encoded for its codec.
TEST_F(MKVStreamerTest, SoundOfAnotherFormatThanTheTunesIsConvertedAndSaysSo) {
    struct Case {
        std::string clip; // 48 kHz mono
        StreamFormat tune;
        bool transcodesAudio;
        bool converts;
        std::string probed;
    };
    const std::vector<Case> cases = {
        {"h264-aac.mkv", {25, 48000, 1}, false, false, "sample_rate=48000|channels=1"},
        {"h264-aac.mkv", {25, 44100, 1}, true, true, "sample_rate=44100|channels=1"},
        {"h264-aac.mkv", {25, 48000, 2}, true, true, "sample_rate=48000|channels=2"},
        {"h264-flac.mkv", {25, 48000, 1}, true, false, "sample_rate=48000|channels=1"},
        {"h264-flac.mkv", {25, 44100, 2}, true, true, "sample_rate=44100|channels=2"},
        // MP3 stays MP3, so that the stream keeps one codec.
        {"h264-mp3.mkv", {25, 44100, 2}, true, true, "codec_name=mp3|sample_rate=44100|channels=2"},
        {"h264-mp3.mkv", {25, 48000, 1}, false, false, "codec_name=mp3|sample_rate=48000|channels=1"},
        // A tune AAC cannot carry asks nothing.
        {"h264-aac.mkv", {25, 48000, 6}, false, false, "sample_rate=48000|channels=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip + " in a tune of " + std::to_string(c.tune.sampleRate) + " Hz, " +
                     std::to_string(c.tune.channels) + " channels");
        MKVStreamer streamer(clip(c.clip), 0, unpaced());
        streamer.matchFormat(c.tune);
        const Chunk stream = readAll(streamer);
        EXPECT_EQ(streamer.transcodesAudio(), c.transcodesAudio);
        EXPECT_EQ(streamer.convertsAudioFormat(), c.converts);
        const auto probed = ondaro::testing::run(
            "ffprobe -v error -select_streams a -show_entries stream=codec_name,sample_rate,channels -of "
            "compact=p=0 " +
            quoted(save(stream, "format.ts")));
        EXPECT_THAT(probed, HasSubstr(c.probed));
    }
}

TEST_F(MKVStreamerTest, ItemsThatCannotPlayFailWithTheirError) {
    {
        MKVStreamer streamer(clip("vp9-opus.webm"), 0, unpaced());
        try {
            streamer.nextChunk();
            FAIL() << "VP9 played";
        } catch (const MKVStreamer::StreamerError& error) {
            EXPECT_EQ(error.kind(), MKVStreamer::StreamerError::Kind::unsupportedVideo);
            EXPECT_EQ(error.detail(), "V_VP9");
            EXPECT_STREQ(error.what(), "unsupportedVideo(V_VP9)");
        }
    }
    {
        MKVStreamer streamer(clip("audio-only.mkv"), 0, unpaced());
        try {
            streamer.nextChunk();
            FAIL() << "an item without video played";
        } catch (const MKVStreamer::StreamerError& error) {
            EXPECT_EQ(error.kind(), MKVStreamer::StreamerError::Kind::unreadable);
            EXPECT_STREQ(error.what(), "unreadable(no video track)");
        }
    }
    {
        const auto text = dir / "not.mkv";
        std::ofstream(text) << "this is not a Matroska file at all, just some text\n";
        MKVStreamer streamer(text, 0, unpaced());
        EXPECT_THROW(streamer.nextChunk(), MKVDemuxer::DemuxError);
    }
    {
        MKVStreamer streamer(dir / "missing.mkv", 0, unpaced());
        EXPECT_THROW(streamer.nextChunk(), std::exception);
    }
}

// ---- Where the output starts

// The times (seconds) of a file's video key frames between two times, and how many of its video
// packets lie at or after a time, by ffprobe.
std::vector<double> keyFrameTimes(const std::filesystem::path& file, double from, double to) {
    std::vector<double> times;
    std::istringstream lines(ondaro::testing::run(
        "ffprobe -v error -select_streams v -read_intervals " + std::to_string(std::max(from, 0.0)) + "%" +
        std::to_string(to) + " -show_entries packet=pts_time,flags -of csv=p=0 " + quoted(file)));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(",K") != std::string::npos) {
            times.push_back(std::stod(line));
        }
    }
    return times;
}

int videoPacketsFrom(const std::filesystem::path& file, double from) {
    std::istringstream lines(ondaro::testing::run(
        "ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 " + quoted(file)));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && std::stod(line) >= from - 0.0005) {
            ++count;
        }
    }
    return count;
}

// Every file streamer starts an item opened part-way at the last key frame at or before the
// offset: the pictures before the offset lead in, what follows lands on time, and the item ends
// with its slot. A key frame later than the offset would show less of the item and leave its
// slot to slate; one at the file's start would replay it.
TEST_F(MKVStreamerTest, AnOffsetStartsAtTheLastKeyFrameAtOrBeforeIt) {
    struct Case {
        std::string clip;
        double offset;
        bool whole; // read to the end, else the first chunks
    };
    const std::vector<Case> cases = {
        {"gop10.mkv", 4.5, true},         // key frames at 0 and 10: 0
        {"gop10.mkv", 15, true},          // 10, in a cluster before the one the time lies in
        {"x264-minute.mkv", 57, true},    // past the last key frame, at 50 s
        {"one-key-frame.mkv", 4.5, true}, // the only key frame, at the start
        {"one-key-frame.mkv", 5.9, true}, // a tenth of a second before the end
        {"tiny-gop1.mkv", 5.5, true},     // the latest of several in one cluster
        {"long.mkv", 600, false},         // on a key frame, found through the Cues
        {"long.mkv", 601.5, false},       // between two
        {"long.mkv", 0.8, false},         // at most a second in: the start
        {"long-live.mkv", 601.5, false},  // without Cues
    };
    for (const Case& c : cases) {
        const std::string note = c.clip + " at " + std::to_string(c.offset) + " s";
        const auto file = c.clip == "long.mkv"        ? longClip()
                          : c.clip == "long-live.mkv" ? longLiveClip()
                                                      : clip(c.clip);
        const auto keys = keyFrameTimes(file, c.offset - 12, c.offset + 1);
        ASSERT_FALSE(keys.empty()) << note;
        double expected = keys.front();
        for (const double t : keys) {
            if (c.offset > MKVStreamer::startTolerance && t <= c.offset) {
                expected = t;
            }
        }
        MKVStreamer streamer(file, c.offset, unpaced());
        Chunk stream;
        if (c.whole) {
            stream = readAll(streamer);
        } else {
            for (int i = 0; i < 8; ++i) {
                auto chunk = streamer.nextChunk();
                ASSERT_TRUE(chunk) << note;
                stream.insert(stream.end(), chunk->begin(), chunk->end());
            }
        }
        ASSERT_TRUE(streamer.startSeconds()) << note;
        EXPECT_NEAR(*streamer.startSeconds(), expected, 0.002) << note;

        const auto result = probe(save(stream, "offset.ts"));
        const auto firstVideo = std::find_if(result.packets.begin(), result.packets.end(),
                                             [](const Packet& p) { return p.type == "video"; });
        ASSERT_NE(firstVideo, result.packets.end()) << note;
        EXPECT_TRUE(firstVideo->key) << note;
        EXPECT_EQ(firstVideo->pts, 9000) << note << ": the output starts at its own origin";
        const auto audio = result.times("audio");
        if (c.clip != "tiny-gop1.mkv") {
            ASSERT_FALSE(audio.empty()) << note;
            EXPECT_LT(std::abs(audio.front() - firstVideo->pts), 9000)
                << note << ": sound starts with the picture";
            for (std::size_t i = 1; i < audio.size(); ++i) {
                ASSERT_GT(audio[i], audio[i - 1]) << note << ": audio packet " << i << " goes back";
            }
        }
        if (c.whole) {
            // Every picture from the key frame on, once, and the sound with them.
            EXPECT_EQ(static_cast<int>(result.times("video").size()), videoPacketsFrom(file, expected))
                << note;
            if (!audio.empty()) {
                const double duration = std::stod(ondaro::testing::run(
                    "ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(file)));
                EXPECT_NEAR(static_cast<double>(audio.back() - audio.front()) / 90000, duration - expected,
                            0.1)
                    << note << ": once";
            }
        }
    }
}

// Decode times come from the presentation times alone, and a B-pyramid must not make them run
// backwards or push a picture's presentation time: every picture keeps its own time, moved only
// by the stream's origin, and decode times rise without passing it.
TEST_F(MKVStreamerTest, APyramidKeepsEveryPresentationTime) {
    const auto file = clip("pyramid.mkv");
    std::vector<std::int64_t> source;
    std::istringstream lines(
        ondaro::testing::run("ffprobe -v error -select_streams v -show_entries packet=pts "
                             "-of csv=p=0 " +
                             quoted(file)));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            source.push_back(std::stoll(line) * 90); // Matroska's milliseconds on the 90 kHz clock
        }
    }
    ASSERT_GT(source.size(), 50u);
    MKVStreamer streamer(file, 0, unpaced());
    const auto result = probe(save(readAll(streamer), "pyramid.ts"));
    std::vector<std::int64_t> output;
    std::optional<std::int64_t> previousDecode;
    for (const Packet& p : result.packets) {
        if (p.type != "video") {
            continue;
        }
        output.push_back(p.pts);
        EXPECT_LE(p.dts, p.pts);
        if (previousDecode) {
            EXPECT_GT(p.dts, *previousDecode);
        }
        previousDecode = p.dts;
    }
    ASSERT_EQ(output.size(), source.size());
    const std::int64_t shift = 9000 - *std::min_element(source.begin(), source.end());
    for (std::size_t i = 0; i < source.size(); ++i) {
        EXPECT_EQ(output[i], source[i] + shift) << "picture " << i << " in decode order";
    }
}

// One call does a bounded amount of work: skipping to a key frame far into its cluster comes back
// with empty chunks ("nothing yet") on the way, never holding the caller until it is found.
TEST_F(MKVStreamerTest, OneCallReadsABoundedNumberOfBlocks) {
    auto options = unpaced();
    options.maxBlocksPerCall = 5;
    MKVStreamer streamer(clip("tiny-gop1.mkv"), 5.5, options);
    int empty = 0;
    Chunk stream;
    for (int call = 0; call < 10000; ++call) {
        auto chunk = streamer.nextChunk();
        if (!chunk) {
            break;
        }
        if (chunk->empty()) {
            ++empty;
        }
        stream.insert(stream.end(), chunk->begin(), chunk->end());
    }
    EXPECT_GT(empty, 0);
    const auto result = probe(save(stream, "bounded.ts"));
    const auto video = std::count_if(result.packets.begin(), result.packets.end(),
                                     [](const Packet& p) { return p.type == "video"; });
    EXPECT_EQ(video, videoPacketsFrom(clip("tiny-gop1.mkv"), 5)) << "every picture, from the key frame on";
}

// ---- Chunks, pacing and cancelling

// Where a stream's sound stops being heard: the time of its first audio frame plus the samples
// ffmpeg decodes up to the last one louder than a sixth of the tone's level, in 90 kHz ticks.
std::int64_t heardUntil(const std::filesystem::path& stream, const std::filesystem::path& raw, int rate,
                        std::int64_t firstFrame) {
    run("ffmpeg -nostdin -v error -i " + quoted(stream) + " -map 0:a -ac 1 -c:a pcm_f32le -f f32le -y " +
        quoted(raw));
    const Bytes bytes = readBytes(raw);
    std::size_t heard = 0;
    for (std::size_t at = 0; at + sizeof(float) <= bytes.size(); at += sizeof(float)) {
        float sample = 0;
        std::memcpy(&sample, &bytes[at], sizeof(float));
        if (std::fabs(sample) > 0.02F) {
            heard = at / sizeof(float) + 1;
        }
    }
    return firstFrame + static_cast<std::int64_t>(heard) * 90000 / rate;
}

// An item whose sound ends two seconds before its pictures left that stretch of the audio PID
// empty, and the next item's sound came after the hole: the sound is carried on with silence, on
// the same clock, to the pictures' end. Sound encoded here lost its last frame, which the encoder
// held (a mono item in a stereo tune ended that much before its pictures), and played the
// encoder's delay late: it is heard to its end, where the file has it.
TEST_F(MKVStreamerTest, SoundPlaysToItsEndAndSilenceToThePicturesEnd) {
    struct Case {
        std::string clip;
        double offset;
        std::optional<StreamFormat> tune;
        int sampleRate; // of every frame
        double tone;    // seconds of it from the first picture
    };
    const std::vector<Case> cases = {
        {"short-aac.mkv", 0, std::nullopt, 48000, 4},               // passed through
        {"short-aac.mkv", 2.5, std::nullopt, 48000, 2},             // opened part-way, at 2 s
        {"short-aac.mkv", 0, StreamFormat{25, 44100, 2}, 44100, 4}, // converted to the tune's
        {"short-flac.mkv", 0, std::nullopt, 48000, 4},              // encoded to AAC
        {"short-ac3.mkv", 0, std::nullopt, 48000, 4},
        // As long as the pictures, in a stereo tune.
        {"mono-aac.mkv", 0, StreamFormat{25, 48000, 2}, 48000, 4},
        {"mono-aac-44k.mkv", 0, StreamFormat{25, 48000, 2}, 48000, 4},
        {"mono-aac.mkv", 0, StreamFormat{25, 44100, 2}, 44100, 4},
    };
    for (const Case& c : cases) {
        const std::string note = c.clip + " at " + std::to_string(c.offset) + " s" +
                                 (c.tune ? " in a tune of " + std::to_string(c.tune->sampleRate) : "");
        MKVStreamer streamer(clip(c.clip), c.offset, unpaced());
        if (c.tune) {
            streamer.matchFormat(*c.tune);
        }
        const Chunk stream = readAll(streamer);
        const auto pictures = ondaro::testing::pictureSpan(stream);
        ASSERT_TRUE(pictures) << note;
        const std::int64_t videoEnd = pictures->last + 3600;
        const auto file = save(stream, "sound.ts");
        if (c.clip == "short-ac3.mkv") {
            // AC-3 frames are not read here; ffprobe times them.
            const auto packets = probe(file).packets;
            std::int64_t audioEnd = 0;
            for (const auto& packet : packets) {
                if (packet.type == "audio") {
                    audioEnd = std::max(audioEnd, packet.pts + 1536 * 90000 / 48000);
                }
            }
            EXPECT_GE(audioEnd, videoEnd - 1536 * 90000 / 48000 - 90)
                << note << ": the sound reaches the pictures' end";
            continue;
        }
        const auto frames = ondaro::testing::audioFrames(stream);
        ASSERT_GT(frames.size(), 10u) << note;
        // Matroska times its blocks to the millisecond: frames passed through sit within one.
        EXPECT_EQ(ondaro::testing::audioFaults(frames, 90), "") << note;
        EXPECT_EQ(ondaro::testing::sampleRates(frames), std::set<int>{c.sampleRate}) << note;
        // Matroska's millisecond times: a tick or ninety either way. Silence ends on the last frame
        // boundary before the pictures' end; sound that reaches it goes out to its last frame.
        const std::int64_t audioEnd = frames.back().start + frames.back().duration;
        EXPECT_GE(audioEnd, videoEnd - frames.back().duration / 2 - 90)
            << note << ": the sound reaches the pictures' end";
        EXPECT_LT(audioEnd, videoEnd + frames.back().duration) << note << ": and stops there";
        // The tone decays over a few milliseconds as AAC codes it.
        const std::int64_t toneEnd = pictures->first + static_cast<std::int64_t>(c.tone * 90000);
        EXPECT_NEAR(heardUntil(file, dir / "sound.raw", c.sampleRate, frames.front().start), toneEnd, 450)
            << note << ": the tone is heard to its end, with the pictures";
        EXPECT_EQ(decodeErrors(file), "") << note;
    }
}

// Pictures that end before the sound: the last ones, held back for their decode times, go out
// when the sound passes them, not at the file's end six seconds later, where the tune's clock had
// long passed them; on it every PES arrives before its time.
TEST_F(MKVStreamerTest, PicturesThatEndBeforeTheSoundGoOutWhenItPassesThem) {
    MKVStreamer streamer(clip("long-sound.mkv"), 0, unpaced());
    const Chunk stream = readAll(streamer);
    const auto pictures = ondaro::testing::pictureSpan(stream);
    ASSERT_TRUE(pictures);
    EXPECT_NEAR(static_cast<double>(pictures->last - pictures->first) / 90000, 3.96, 0.05);
    const auto reading = ondaro::testing::readClock(stream);
    ASSERT_FALSE(reading.pes.empty());
    const ondaro::testing::ClockReading::PES* lastPicture = nullptr;
    for (const auto& pes : reading.pes) {
        lastPicture = pes.pid == mpegts::PID_VIDEO ? &pes : lastPicture;
    }
    ASSERT_NE(lastPicture, nullptr);
    std::int64_t soundBefore = 0; // how far the sound ran before the last picture
    for (const auto& pes : reading.pes) {
        if (pes.pid == mpegts::PID_AUDIO && pes.at < lastPicture->at) {
            soundBefore = std::max(soundBefore, pes.decode);
        }
    }
    EXPECT_LT(soundBefore - lastPicture->decode, 90000 / 2) << "the sound ran on before the last picture";
    ClockStitcher stitcher;
    Chunk stitched;
    stitcher.beginSource();
    stitcher.process(stream, stitched);
    stitcher.endSource(stitched);
    EXPECT_EQ(ondaro::testing::clockFaults(stitched), "");
}

TEST_F(MKVStreamerTest, UnpacedChunksCarryAtLeastAThirdOfASecond) {
    for (const std::string name : {"h264-aac.mkv", "hevc-opus.mkv"}) {
        SCOPED_TRACE(name);
        MKVStreamer streamer(clip(name), 0, unpaced());
        // How far each chunk moved the output clock (in ticks).
        std::vector<std::uint64_t> spans;
        std::uint64_t reached = MKVStreamer::outputOrigin;
        readAll(streamer, [&](const Chunk& chunk) {
            const std::uint64_t latest = std::max(reached, latestPTS(chunk));
            spans.push_back(latest - reached);
            reached = latest;
        });
        ASSERT_GT(spans.size(), 5u);
        for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
            EXPECT_GE(spans[i], static_cast<std::uint64_t>(MKVStreamer::chunkDuration * 90000))
                << "chunk " << i;
        }
        EXPECT_FALSE(streamer.nextChunk()) << "finished";
        EXPECT_EQ(streamer.pacingWaits(), 0u);
    }
}

TEST_F(MKVStreamerTest, PacingSendsTheBurstAtOnceAndHoldsTheEndInsideIt) {
    for (const double burst : {3.0, 1.0}) {
        SCOPED_TRACE(burst);
        // The clock starts once the output has run past the burst: a machine that makes it more
        // slowly than real time (a sanitizer's, a busy one) still has the rest wait.
        HeldClock clock;
        MKVStreamer::Options options;
        options.burst = burst;
        options.now = clock.function();
        MKVStreamer streamer(clip("h264-aac.mkv"), 0, options);
        clock.releaseWhen([&] { return streamer.outputSeconds() > burst; });
        const auto opened = clock.now();
        std::uint64_t reached = MKVStreamer::outputOrigin;
        std::optional<double> firstWaitAt;
        while (auto chunk = streamer.nextChunk()) {
            const double before = static_cast<double>(reached - MKVStreamer::outputOrigin) / 90000;
            reached = std::max(reached, latestPTS(*chunk));
            if (!firstWaitAt && streamer.pacingWaits() > 0) {
                firstWaitAt = before;
            }
        }
        const double written = static_cast<double>(reached - MKVStreamer::outputOrigin) / 90000;
        ASSERT_TRUE(firstWaitAt) << "four seconds of output cannot all come as the burst";
        EXPECT_GE(*firstWaitAt, burst - MKVStreamer::chunkDuration - 0.05) << "the burst went out at once";
        // The end was held until the item was endMargin inside the burst, by the test's clock.
        const double elapsed = std::chrono::duration<double>(clock.now() - opened).count();
        EXPECT_GE(elapsed, written - burst + MKVStreamer::endMargin - 0.02);
    }
}

TEST_F(MKVStreamerTest, TheClockDecidesWhetherToWait) {
    // An hour behind the stream's start by the pacing clock: nothing is due, every chunk waits.
    TestClock clock;
    MKVStreamer::Options options;
    options.now = clock.function();
    MKVStreamer streamer(clip("h264-aac.mkv"), 0, options);
    ASSERT_TRUE(streamer.nextChunk());
    EXPECT_EQ(streamer.pacingWaits(), 0u);
    expectCancelEndsAPacingWait(streamer, clock);
}

TEST_F(MKVStreamerTest, CancelBeforeTheFirstChunkOpensNothing) {
    MKVStreamer streamer(clip("h264-aac.mkv"), 0);
    expectCancelBeforeTheFirstChunkOpensNothing(streamer);
}

TEST_F(MKVStreamerTest, FollowingAnotherProgramAnnouncesANewVersion) {
    MKVStreamer first(clip("h264-aac.mkv"), 0, unpaced());
    ASSERT_TRUE(first.nextChunk());
    ASSERT_TRUE(first.programVersion());
    MKVStreamer second(clip("hevc-opus.mkv"), 0, unpaced());
    EXPECT_FALSE(second.programVersion()) << "nothing announced before the first chunk";
    second.followProgram(*first.programVersion());
    ASSERT_TRUE(second.nextChunk());
    ASSERT_TRUE(second.programVersion());
    EXPECT_EQ(second.programVersion()->videoKind, VideoKind::hevc);
    EXPECT_NE(second.programVersion()->pmtVersion, first.programVersion()->pmtVersion);
}

} // namespace
} // namespace ondaro
