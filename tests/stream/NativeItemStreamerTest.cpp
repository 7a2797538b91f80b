#include "core/stream/NativeItemStreamer.h"

#include "core/common/DescriptorRoom.h"
#include "core/common/ItemFile.h"
#include "core/media/Bitstream.h"
#include "core/media/MPEGTS.h"
#include "core/media/MediaReader.h"
#include "tests/stream/AudioTrackCheck.h"
#include "tests/stream/FileStreamerTestSupport.h"
#include "tests/support/ClockCheck.h"
#include "tests/support/StarvedOfDescriptors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using namespace ondaro::testing;
using ::testing::HasSubstr;
using Mode = NativeItemStreamer::VideoMode;
using AudioKind = TSMuxer::AudioKind;
using VideoKind = TSMuxer::VideoKind;

// Clips of ffmpeg's test pattern and a tone, each made the first time a test asks for it.
struct ClipSpec {
    std::string inputs; // lavfi inputs after the picture
    std::string args;
    int seconds = 4;
    bool audioOnly = false;
};

const std::map<std::string, ClipSpec> clipSpecs = {
    {"h264-aac.mp4",
     {"-f lavfi -i sine=frequency=440:sample_rate=48000",
      "-c:v libx264 -preset veryfast -g 25 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 96k"}},
    {"hevc-aac.mp4",
     {"-f lavfi -i sine=frequency=440:sample_rate=48000",
      "-c:v libx265 -preset ultrafast -x265-params log-level=none -tag:v hev1 -c:a aac -b:a 96k"}},
    {"mpeg4-pcm.mov",
     {"-f lavfi -i sine=frequency=440:sample_rate=48000", "-c:v mpeg4 -q:v 5 -c:a pcm_s16le"}},
    {"mpeg4-pcm-long.mov",
     {"-f lavfi -i sine=frequency=440:sample_rate=48000", "-c:v mpeg4 -q:v 5 -c:a pcm_s16le", 12}},
    {"mono-44k.mov",
     {"-f lavfi -i sine=frequency=440:sample_rate=44100", "-c:v mpeg4 -q:v 5 -c:a pcm_s16le"}},
    {"six-channels.mov",
     {"-f lavfi -i sine=frequency=440:sample_rate=48000",
      "-c:v mpeg4 -q:v 5 -c:a pcm_s16le -af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0'"}},
    {"pcm-then-ac3.mov",
     {"-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=660:sample_rate=48000",
      "-map 0:v -map 1:a -map 2:a -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a:0 pcm_s16le -c:a:1 "
      "ac3"}},
    {"video-only.mp4", {"", "-c:v libx264 -preset veryfast -pix_fmt yuv420p -an"}},
    // x264's defaults: three B-frames in a pyramid, so decode order runs I P B B B as 0 4 2 1 3.
    {"h264-pyramid.mp4",
     {"-f lavfi -i sine=frequency=440:sample_rate=48000", "-c:v libx264 -pix_fmt yuv420p -c:a aac"}},
    {"h264-no-b.mp4",
     {"-f lavfi -i sine=frequency=440:sample_rate=48000", "-c:v libx264 -bf 0 -pix_fmt yuv420p -c:a aac"}},
    {"audio-only.mp4", {"", "-c:a aac", 4, true}},
    // Two seconds of pictures and five of sound.
    {"short-pictures.mp4",
     {"-f lavfi -i sine=frequency=440:sample_rate=48000",
      "-filter_complex '[0:v]trim=duration=2[v];[1:a]atrim=duration=5[a]' -map '[v]' -map '[a]' -c:v libx264 "
      "-preset veryfast -pix_fmt yuv420p -c:a aac",
      5}},
    {"h264-aac-44k.mp4",
     {"-f lavfi -i sine=frequency=440:sample_rate=44100",
      "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2"}},
    {"h264-mp3-44k.mp4",
     {"-f lavfi -i sine=frequency=440:sample_rate=44100",
      "-c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a libmp3lame -ac 2"}},
    // Six seconds of pictures and four of sound.
    {"short-aac.mp4",
     {"-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4",
      "-c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 96k", 6}},
    {"short-mp3.mp4",
     {"-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4",
      "-c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a libmp3lame -b:a 128k", 6}},
    {"short-pcm.mov",
     {"-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4", "-c:v mpeg4 -q:v 5 -c:a pcm_s16le", 6}},
};

class NativeItemStreamerTest : public ondaro::testing::FileStreamerTest {
protected:
    static std::filesystem::path clip(const std::string& name) {
        const ClipSpec& spec = clipSpecs.at(name);
        const std::string picture = spec.audioOnly ? "-f lavfi -i sine=frequency=440:sample_rate=48000"
                                                   : "-f lavfi -i testsrc2=size=320x240:rate=25";
        return ondaro::testing::madeClip(name, picture + " " + spec.inputs + " -t " +
                                                   std::to_string(spec.seconds) + " " + spec.args);
    }
};

// ---- Opening: how each kind of file is played

TEST(NativeItemStreamerModes, ModesToTryByVideoSubtype) {
    struct Case {
        const char* subtype;
        bool forced;
        std::vector<Mode> modes;
    };
    const std::vector<Case> cases = {
        {"avc1", false, {Mode::passthroughH264}},
        {"avc1", true, {Mode::transcode, Mode::transcodeManual, Mode::passthroughH264}},
        {"hvc1", false, {Mode::passthroughHEVC}},
        {"dvhe", true, {Mode::transcode, Mode::transcodeManual, Mode::passthroughHEVC}},
        {"avc3", false, {Mode::transcode}},
        {"mp4v", true, {Mode::transcode}},
        {"apcn", false, {Mode::transcode}},
        {"", false, {Mode::transcode}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NativeItemStreamer::videoModes(fourCC(c.subtype), c.forced), c.modes)
            << c.subtype << (c.forced ? " forced" : "");
    }
}

TEST_F(NativeItemStreamerTest, OpeningChoosesHowVideoAndAudioPlay) {
    struct Case {
        std::string file;
        bool forced;
        Mode mode;
        VideoKind videoKind;
        AudioKind audioKind;
        bool audioEncoded;
        int channels;
        bool audioForced = false;
    };
    const std::vector<Case> cases = {
        {"h264-aac.mp4", false, Mode::passthroughH264, VideoKind::h264, AudioKind::aacADTS, false, 1},
        {"h264-aac.mp4", false, Mode::passthroughH264, VideoKind::h264, AudioKind::aacADTS, false, 1, true},
        {"pcm-then-ac3.mov", false, Mode::passthroughH264, VideoKind::h264, AudioKind::aacADTS, true, 1,
         true},
        {"h264-aac.mp4", true, Mode::transcode, VideoKind::h264, AudioKind::aacADTS, false, 1},
        {"hevc-aac.mp4", false, Mode::passthroughHEVC, VideoKind::hevc, AudioKind::aacADTS, false, 1},
        {"mpeg4-pcm.mov", false, Mode::transcode, VideoKind::h264, AudioKind::aacADTS, true, 1},
        {"six-channels.mov", false, Mode::transcode, VideoKind::h264, AudioKind::aacADTS, true, 2},
        {"pcm-then-ac3.mov", false, Mode::passthroughH264, VideoKind::h264, AudioKind::ac3, false, 1},
        // No sound of its own: silence in the default format, so that the tune keeps its sound.
        {"video-only.mp4", false, Mode::passthroughH264, VideoKind::h264, AudioKind::aacADTS, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + (c.forced ? " forced" : "") + (c.audioForced ? " audio forced" : ""));
        NativeItemStreamer streamer(clip(c.file), 0, c.forced, false, NativeItemStreamer::startupBurst,
                                    c.audioForced);
        const auto first = streamer.nextChunk();
        ASSERT_TRUE(first);
        EXPECT_EQ(streamer.videoMode(), c.mode);
        EXPECT_EQ(streamer.videoKind(), c.videoKind);
        EXPECT_EQ(streamer.audioKind(), c.audioKind);
        EXPECT_EQ(streamer.hasAudioEncoder(), c.audioEncoded);
        EXPECT_EQ(streamer.hasVideoEncoder(), c.mode == Mode::transcode || c.mode == Mode::transcodeManual);
        if (c.audioKind != AudioKind::none) {
            EXPECT_EQ(streamer.audioChannels(), c.channels);
        }
        if (streamer.hasVideoEncoder()) {
            EXPECT_EQ(streamer.encoderWidth(), 320);
            EXPECT_EQ(streamer.encoderHeight(), 240);
        }
    }
}

TEST_F(NativeItemStreamerTest, ItemsThatCannotPlayFailWithTheirError) {
    struct Case {
        std::filesystem::path file;
        std::string text;
    };
    const std::vector<Case> cases = {
        {clip("audio-only.mp4"), "noVideoTrack"},
        {dir / "missing.mp4", "unreadable(missing.mp4)"},
        {dir / "not-media.mp4", "unreadable(not-media.mp4)"},
    };
    std::ofstream(dir / "not-media.mp4") << "not a movie at all";
    for (const auto& c : cases) {
        NativeItemStreamer streamer(c.file, 0, false, false);
        try {
            streamer.nextChunk();
            ADD_FAILURE() << c.file << " opened";
        } catch (const NativeItemStreamer::StreamerError& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
        }
        EXPECT_FALSE(streamer.isPrepared());
    }
}

// An item's file is opened once for its pictures and again for its sound. When no descriptor is
// left for the sound, and no room can be made, the item fails as a whole instead of playing
// without sound; where room can be made (a giver, as the HTTP server is one), the sound opens after
// all. Only the opening runs starved, after the same opening, the errors it may meet and the giver
// ran once with descriptors to spare, so that the sanitizers have met every type they check there.
TEST_F(NativeItemStreamerTest, AnItemShortOfADescriptorForItsSoundGetsRoomOrFailsWhole) {
    const auto file = clip("h264-aac.mp4");
    const std::size_t threads = StarvedOfDescriptors::threadCount();
    {
        NativeItemStreamer warm(file, 0, false, false);
        ASSERT_TRUE(warm.nextChunk());
        ASSERT_EQ(warm.audioKind(), AudioKind::aacADTS);
        const MediaReaderError reader("warm", true);
        const NativeItemStreamer::StreamerError streamer(NativeItemStreamer::StreamerError::Kind::unreadable,
                                                         reader.what());
        ASSERT_TRUE(reader.descriptorShortage());
        ASSERT_FALSE(std::string(streamer.what()).empty());
        const ItemFileError opening(ItemFileError::Kind::failed, EMFILE, "warm");
        ASSERT_TRUE(opening.descriptorShortage());
    }
    struct Case {
        std::string name;
        bool roomCanBeMade;
    };
    for (const Case& c : std::vector<Case>{{"no room", false}, {"room made", true}}) {
        std::optional<AudioKind> audio;
        std::string failure;
        StarvedOfDescriptors* starved = nullptr;
        DescriptorRoom::Registration giver;
        if (c.roomCanBeMade) {
            giver = DescriptorRoom::add(
                [&](std::size_t wanted) { return starved ? starved->giveBack(wanted) : std::size_t{0}; });
            ASSERT_EQ(DescriptorRoom::make(1), 0u);
        }
        {
            // One descriptor free: the pictures' opening takes it.
            StarvedOfDescriptors::settleThreads(threads);
            StarvedOfDescriptors hunger(1);
            starved = &hunger;
            NativeItemStreamer streamer(file, 0, false, false);
            try {
                if (streamer.nextChunk()) {
                    audio = streamer.audioKind();
                }
            } catch (const NativeItemStreamer::StreamerError& error) {
                failure = error.what();
            }
            starved = nullptr;
        }
        if (c.roomCanBeMade) {
            EXPECT_EQ(audio, AudioKind::aacADTS) << c.name << ": " << failure;
        } else {
            EXPECT_FALSE(audio) << c.name << ": played without its sound";
            EXPECT_THAT(failure, HasSubstr("unreadable(" + file.filename().string() + ": ")) << c.name;
        }
    }
}

// ---- The stream

TEST_F(NativeItemStreamerTest, PassedThroughH264WithBFramesReadsCleanly) {
    NativeItemStreamer streamer(clip("h264-aac.mp4"), 0, false, false);
    const auto file = save(readAll(streamer), "out.ts");
    const auto result = probe(file);
    EXPECT_THAT(result.streams, HasSubstr("codec_name=h264|codec_type=video"));
    EXPECT_THAT(result.streams, HasSubstr("codec_name=aac|codec_type=audio"));
    EXPECT_EQ(result.errors, "");

    long long lastDTS = -1;
    int video = 0;
    int audio = 0;
    for (const auto& p : result.packets) {
        if (p.type == "video") {
            const long long pts = p.pts;
            const long long dts = p.dts;
            EXPECT_GT(dts, lastDTS) << "decode times rise strictly";
            EXPECT_GE(pts, dts);
            lastDTS = dts;
            if (video++ == 0) {
                EXPECT_TRUE(p.key) << "the first picture is a key frame";
            }
        } else if (p.type == "audio") {
            ++audio;
        }
    }
    EXPECT_EQ(video, 100) << "every picture of four seconds at 25 frames";
    EXPECT_GT(audio, 150) << "four seconds of AAC frames";
}

// Every picture is presented when the source presents it: output minus source presentation time
// is the same for every frame, taken in decode order.
TEST_F(NativeItemStreamerTest, PassedThroughPicturesKeepTheirPresentationOrder) {
    const auto times = [](const std::filesystem::path& file) {
        std::vector<std::pair<double, double>> result; // pts, dts in seconds
        std::istringstream lines(ondaro::testing::run("ffprobe -v error -select_streams v "
                                                      "-show_entries packet=pts_time,dts_time -of csv=p=0 " +
                                                      quoted(file)));
        for (std::string line; std::getline(lines, line);) {
            const auto comma = line.find(',');
            if (comma == std::string::npos) {
                continue; // the blank line after a packet's side data
            }
            result.emplace_back(std::stod(line.substr(0, comma)), std::stod(line.substr(comma + 1)));
        }
        return result;
    };
    for (const std::string name : {"h264-pyramid.mp4", "h264-aac.mp4", "h264-no-b.mp4"}) {
        SCOPED_TRACE(name);
        const auto source = times(clip(name));
        NativeItemStreamer streamer(clip(name), 0, false, false);
        const auto output = times(save(readAll(streamer), "out-" + name + ".ts"));
        ASSERT_EQ(output.size(), source.size());
        ASSERT_FALSE(output.empty());
        const double shift = output[0].first - source[0].first;
        double lastDTS = -1;
        for (std::size_t i = 0; i < output.size(); ++i) {
            EXPECT_NEAR(output[i].first - source[i].first, shift, 0.0001) << "frame " << i;
            EXPECT_GT(output[i].second, lastDTS) << "frame " << i;
            EXPECT_LE(output[i].second, output[i].first) << "frame " << i;
            lastDTS = output[i].second;
        }
    }
}

// Our muxer carries the PCR on pictures: an item whose pictures end three seconds before its sound
// carries it on with the sound once they are over, as far behind it as theirs was, at least every
// 40 ms of it.
TEST_F(NativeItemStreamerTest, TheSoundCarriesTheClockOnOnceThePicturesAreOver) {
    for (const bool transcode : {false, true}) {
        SCOPED_TRACE(transcode ? "encoded anew" : "passed through");
        NativeItemStreamer streamer(clip("short-pictures.mp4"), 0, transcode, false);
        const auto stream = readAll(streamer);
        EXPECT_EQ(clockFaults(stream), "");
        const auto reading = readClock(stream);
        ASSERT_FALSE(reading.pcrs.empty());
        EXPECT_GT(reading.pcrs.back().value, 9000 + 4 * 90000) << "the clock reaches the sound's last second";
        const auto lastPicture = std::find_if(reading.pes.rbegin(), reading.pes.rend(),
                                              [](const auto& pes) { return pes.pid == mpegts::PID_VIDEO; });
        ASSERT_NE(lastPicture, reading.pes.rend());
        EXPECT_LE(longestRunWithoutPCR(stream, lastPicture->end),
                  static_cast<std::int64_t>(TSMuxer::clockStep) + 1920);
    }
}

TEST_F(NativeItemStreamerTest, AStartOffsetStartsAtTheKeyFrameBeforeItHalfASecondIn) {
    // Key frames every second: an offset of 2.3 s starts at the one at 2 s, which lands at
    // output time 54000; no audio is sent ahead of it.
    NativeItemStreamer streamer(clip("h264-aac.mp4"), 2.3, false, false);
    const auto stream = readAll(streamer);
    const auto units = payloadUnits(parsePackets(stream, true));
    ASSERT_TRUE(units.count(mpegts::PID_VIDEO));
    const auto& firstVideo = units.at(mpegts::PID_VIDEO).front();
    EXPECT_EQ(timestampValue(std::span(firstVideo).subspan(9, 5)), 54000u);
    ASSERT_TRUE(units.count(mpegts::PID_AUDIO));
    for (const auto& pes : units.at(mpegts::PID_AUDIO)) {
        EXPECT_GE(timestampValue(std::span(pes).subspan(9, 5)), 54000u - 1920);
    }
    const auto result = probe(save(stream, "offset.ts"));
    int pictures = 0;
    for (const auto& p : result.packets) {
        pictures += p.type == "video";
    }
    EXPECT_EQ(pictures, 50) << "the last two seconds";

    // An offset past the end leaves nothing to play: the item ends, and does not start over.
    NativeItemStreamer late(clip("h264-aac.mp4"), 60, false, false);
    EXPECT_TRUE(readAll(late).empty());
    EXPECT_TRUE(late.endedWithNothingLeft());
    EXPECT_FALSE(streamer.endedWithNothingLeft());
}

TEST_F(NativeItemStreamerTest, TranscodedItemsBecomeH264AndAAC) {
    // Mono sources stay mono; more channels are mixed down to stereo.
    const std::map<std::string, std::string> channels = {
        {"hevc-aac.mp4", "channels=1"}, {"mpeg4-pcm.mov", "channels=1"}, {"six-channels.mov", "channels=2"}};
    for (const auto& [name, layout] : channels) {
        SCOPED_TRACE(name);
        NativeItemStreamer streamer(clip(name), 0, name == "hevc-aac.mp4", false);
        const auto result = probe(save(readAll(streamer), "out.ts"));
        EXPECT_THAT(result.streams, HasSubstr("codec_name=h264|codec_type=video"));
        EXPECT_THAT(result.streams, HasSubstr("codec_name=aac|codec_type=audio"));
        EXPECT_THAT(result.streams, HasSubstr(layout));
        EXPECT_EQ(result.errors, "");
        long long lastVideo = -1;
        int pictures = 0;
        for (const auto& p : result.packets) {
            if (p.type == "video") {
                EXPECT_GT(p.dts, lastVideo);
                lastVideo = p.dts;
                ++pictures;
            }
        }
        EXPECT_GE(pictures, 99) << "every picture re-encoded";
    }
}

TEST_F(NativeItemStreamerTest, EncodedAACAt44100HzCountsItsSamples) {
    // 1024 samples at 44.1 kHz are 2089.8 ticks: packet n sits at start + n·1024·90000/44100,
    // never drifting by a truncated step.
    NativeItemStreamer streamer(clip("mono-44k.mov"), 0, false, false);
    const auto units = payloadUnits(parsePackets(readAll(streamer)));
    ASSERT_TRUE(units.count(mpegts::PID_AUDIO));
    const auto& audio = units.at(mpegts::PID_AUDIO);
    ASSERT_GT(audio.size(), 100u);
    const std::uint64_t first = timestampValue(std::span(audio[0]).subspan(9, 5));
    for (std::size_t n = 0; n < audio.size(); ++n) {
        EXPECT_EQ(timestampValue(std::span(audio[n]).subspan(9, 5)) - first, n * 1024 * 90000 / 44100)
            << "packet " << n;
    }
    EXPECT_EQ(streamer.audioChannels(), 1) << "a mono source stays mono";
}

// A tune keeps the sample rate and channels its first item had: an item that differs is encoded
// to AAC in the tune's, one that matches passes as it is. The item tells what it put out.
TEST_F(NativeItemStreamerTest, AudioTakesTheTunesSampleRateAndChannels) {
    struct Case {
        std::string clip;
        std::optional<StreamFormat> tune;
        AudioKind audio;
        bool encoded;
        bool converts; // what the slot's label shows
        std::string probed;
    };
    const std::vector<Case> cases = {
        {"h264-aac-44k.mp4", std::nullopt, AudioKind::aacADTS, false, false, "sample_rate=44100|channels=2"},
        {"h264-aac-44k.mp4", StreamFormat{25, 48000, 2}, AudioKind::aacADTS, true, true,
         "sample_rate=48000|channels=2"},
        {"h264-aac-44k.mp4", StreamFormat{25, 44100, 2}, AudioKind::aacADTS, false, false,
         "sample_rate=44100|channels=2"},
        {"h264-aac.mp4", StreamFormat{25, 44100, 1}, AudioKind::aacADTS, true, true,
         "sample_rate=44100|channels=1"},
        {"h264-aac.mp4", StreamFormat{25, 48000, 1}, AudioKind::aacADTS, false, false,
         "sample_rate=48000|channels=1"},
        {"mono-44k.mov", StreamFormat{25, 48000, 2}, AudioKind::aacADTS, true, true,
         "sample_rate=48000|channels=2"},
        // PCM is encoded for its codec, not converted: it is in the tune's format already.
        {"mpeg4-pcm.mov", StreamFormat{25, 48000, 1}, AudioKind::aacADTS, true, false,
         "sample_rate=48000|channels=1"},
        // MP3 stays MP3 in the tune's format: the stream keeps one codec.
        {"h264-mp3-44k.mp4", StreamFormat{25, 48000, 2}, AudioKind::mp3, true, true,
         "sample_rate=48000|channels=2"},
        {"h264-mp3-44k.mp4", StreamFormat{25, 44100, 2}, AudioKind::mp3, false, false,
         "sample_rate=44100|channels=2"},
        // A tune AAC cannot carry asks nothing of later items.
        {"h264-aac-44k.mp4", StreamFormat{25, 48000, 6}, AudioKind::aacADTS, false, false,
         "sample_rate=44100|channels=2"},
    };
    for (const Case& c : cases) {
        const std::string note =
            c.clip + (c.tune ? " in a tune of " + std::to_string(c.tune->sampleRate) + " Hz, " +
                                   std::to_string(c.tune->channels) + " channels"
                             : " first");
        NativeItemStreamer streamer(clip(c.clip), 0, false, false);
        if (c.tune) {
            streamer.matchFormat(*c.tune);
        }
        Chunk stream = *streamer.nextChunk();
        EXPECT_EQ(streamer.audioKind(), c.audio) << note;
        EXPECT_EQ(streamer.hasAudioEncoder(), c.encoded) << note;
        EXPECT_EQ(streamer.convertsAudioFormat(), c.converts) << note;
        const Chunk rest = readAll(streamer);
        stream.insert(stream.end(), rest.begin(), rest.end());
        const auto said = streamer.streamFormat();
        ASSERT_TRUE(said) << note;
        EXPECT_DOUBLE_EQ(said->frameRate, 25) << note;
        EXPECT_THAT(probe(save(stream, "format.ts")).streams, HasSubstr(c.probed)) << note;
        EXPECT_THAT(c.probed, HasSubstr("sample_rate=" + std::to_string(said->sampleRate) +
                                        "|channels=" + std::to_string(said->channels)))
            << note;
    }
}

// An item whose sound ends two seconds before its pictures left that stretch of the audio PID
// empty, and players took the hole for a break in the clock: the sound is carried on with
// silence, frame after frame on the same clock, to the pictures' end.
TEST_F(NativeItemStreamerTest, SoundShorterThanThePicturesIsMadeUpWithSilence) {
    struct Case {
        std::string clip;
        double offset;
        std::optional<StreamFormat> tune;
        int sampleRate; // of every frame
    };
    const std::vector<Case> cases = {
        {"short-aac.mp4", 0, std::nullopt, 48000},               // passed through
        {"short-aac.mp4", 2.5, std::nullopt, 48000},             // opened part-way
        {"short-aac.mp4", 5, std::nullopt, 48000},               // opened past the sound's end
        {"short-aac.mp4", 0, StreamFormat{25, 44100, 2}, 44100}, // converted to the tune's
        {"short-mp3.mp4", 0, std::nullopt, 48000},
        {"short-pcm.mov", 0, std::nullopt, 48000}, // encoded to AAC
        // No sound at all: silence from the first picture, in the tune's codec.
        {"video-only.mp4", 0, std::nullopt, 48000},
        {"video-only.mp4", 1.5, StreamFormat{25, 44100, 1, AudioKind::mp3}, 44100},
    };
    for (const Case& c : cases) {
        const std::string note = c.clip + " at " + std::to_string(c.offset) + " s" +
                                 (c.tune ? " in a tune of " + std::to_string(c.tune->sampleRate) : "");
        NativeItemStreamer streamer(clip(c.clip), c.offset, false, false);
        if (c.tune) {
            streamer.matchFormat(*c.tune);
        }
        const Chunk stream = readAll(streamer);
        const auto frames = ondaro::testing::audioFrames(stream);
        ASSERT_GT(frames.size(), 10u) << note;
        EXPECT_EQ(ondaro::testing::audioFaults(frames, 2), "") << note;
        EXPECT_EQ(ondaro::testing::sampleRates(frames), std::set<int>{c.sampleRate}) << note;
        const auto pictures = ondaro::testing::pictureSpan(stream);
        ASSERT_TRUE(pictures) << note;
        const std::int64_t videoEnd = pictures->last + 3600;
        const std::int64_t audioEnd = frames.back().start + frames.back().duration;
        // Never past the pictures, so the next item's pictures follow at once; within a frame of them.
        EXPECT_LE(audioEnd, videoEnd + 1) << note << ": the sound stops at the pictures' end";
        EXPECT_LT(videoEnd - audioEnd, frames.back().duration + 1)
            << note << ": the sound reaches the pictures' end";
        EXPECT_LE(frames.front().start, pictures->first + frames.front().duration)
            << note << ": the sound starts with the pictures";
        // A real decoder reads it without complaint.
        const auto file = save(stream, "silence.ts");
        EXPECT_EQ(decodeErrors(file), "") << note;
    }
}

// AAC in MP4 starts with a priming frame 1024 samples before the item's zero. Where nothing else
// lies before zero (pictures without B-frames, or pictures the encoder takes) it used to land on
// the item's first frame's time, and the tune sent two frames of sound with one PTS.
TEST_F(NativeItemStreamerTest, AnItemsSoundStartsWithoutARepeatedTime) {
    struct Case {
        std::string clip;
        bool forced;
    };
    for (const Case& c :
         std::vector<Case>{{"h264-no-b.mp4", false}, {"hevc-aac.mp4", true}, {"h264-pyramid.mp4", false}}) {
        SCOPED_TRACE(c.clip + (c.forced ? " transcoded" : ""));
        NativeItemStreamer streamer(clip(c.clip), 0, c.forced, false);
        const auto frames = ondaro::testing::audioFrames(readAll(streamer));
        ASSERT_GT(frames.size(), 100u);
        EXPECT_GE(frames.front().start, 9000);
        EXPECT_EQ(ondaro::testing::audioFaults(frames, 2), "") << "each frame follows the one before";
    }
}

TEST_F(NativeItemStreamerTest, ChunksCarryAtLeastAThirdOfASecond) {
    NativeItemStreamer streamer(clip("video-only.mp4"), 0, false, false);
    std::vector<std::uint64_t> firstPTS;
    std::vector<Chunk> chunks;
    while (auto chunk = streamer.nextChunk()) {
        chunks.push_back(*chunk);
    }
    ASSERT_GT(chunks.size(), 3u);
    std::uint64_t previousEnd = 0;
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        const auto units = payloadUnits(parsePackets(chunks[i]));
        ASSERT_TRUE(units.count(mpegts::PID_VIDEO));
        std::uint64_t last = 0;
        for (const auto& pes : units.at(mpegts::PID_VIDEO)) {
            last = std::max(last, timestampValue(std::span(pes).subspan(9, 5)));
        }
        if (i > 0) {
            EXPECT_GE(last - previousEnd, 0.35 * 90000 - 1) << "chunk " << i;
        }
        previousEnd = last;
    }
    EXPECT_FALSE(streamer.nextChunk()) << "nothing after the end";
}

// ---- Pacing and cancelling

TEST_F(NativeItemStreamerTest, PacedOutputStaysWithinTheBurstOfTheClock) {
    // The whole burst for a tune; less for an item opened while the stream is already ahead.
    for (const double burst : {3.0, 1.0}) {
        SCOPED_TRACE(burst);
        NativeItemStreamer streamer(clip("h264-aac.mp4"), 0, false, true, burst);
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t maxPTS = 0;
        while (auto chunk = streamer.nextChunk()) {
            maxPTS = std::max(maxPTS, latestPTS(*chunk, mpegts::PID_VIDEO));
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const double ahead = (static_cast<double>(maxPTS) - 9000) / 90000 - elapsed;
            // The burst, one chunk, and the B-frame reordering of presentation times.
            EXPECT_LT(ahead, burst + 0.35 + 0.5) << "output ahead of the clock";
        }
        // The end waits until the item is a little inside the burst, so that the engine never
        // takes an item that ran the whole burst ahead for one that ended early.
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT((static_cast<double>(maxPTS) - 9000) / 90000 - elapsed,
                  burst - NativeItemStreamer::endMargin + 0.05);
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GT(total, 4.0 - burst - 0.5) << "four seconds of output cannot all come as the burst";
    }
}

TEST_F(NativeItemStreamerTest, CancelBeforeTheFirstChunkOpensNothing) {
    NativeItemStreamer streamer(clip("h264-aac.mp4"), 0, false, true);
    expectCancelBeforeTheFirstChunkOpensNothing(streamer);
}

TEST_F(NativeItemStreamerTest, CancelFromAnotherThreadEndsAPacedRead) {
    NativeItemStreamer streamer(clip("h264-aac.mp4"), 0, true, true);
    ASSERT_TRUE(streamer.nextChunk());
    auto reader = std::async(std::launch::async, [&] {
        std::size_t chunks = 0;
        while (streamer.nextChunk()) {
            ++chunks;
        }
        return chunks;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    streamer.cancel();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(streamer.nextChunk());
}

// The debug switch is read once per process: the check runs in a child of this test program.
TEST_F(NativeItemStreamerTest, DebugSwitchAppendsAStatusLineEveryFiveHundredSteps) {
    if (std::getenv("ONDARO_DEBUG_CHILD")) {
        NativeItemStreamer streamer(clip("mpeg4-pcm-long.mov"), 0, false, false);
        readAll(streamer);
        return;
    }
    const auto file = NativeItemStreamer::debugDirectory() / "streamer-debug.txt";
    std::filesystem::remove(file);
    for (const std::string value : {"true", "1"}) {
        const auto output = ondaro::testing::run(
            "ONDARO_DEBUG_CHILD=1 OD_DEBUG_STREAMER=" + value + " /proc/" + std::to_string(getpid()) +
            "/exe --gtest_filter=NativeItemStreamerTest.DebugSwitchAppendsAStatusLineEveryFiveHundredSteps "
            "2>&1");
        EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test")) << output;
        if (value == "true") {
            EXPECT_FALSE(std::filesystem::exists(file)) << "only \"1\" switches it on";
        }
    }
    const std::string lines = ondaro::testing::readAll(file);
    EXPECT_THAT(lines, ::testing::StartsWith("STREAMER fed="));
    EXPECT_THAT(lines, HasSubstr(" inFlight="));
    EXPECT_THAT(lines, HasSubstr(" vDone="));
    struct stat info {};
    ASSERT_EQ(lstat(NativeItemStreamer::debugDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    std::filesystem::remove(file);
}

} // namespace
} // namespace ondaro
