/*
 * Runs AVIStreamer over small clips made by ffmpeg and checks the MPEG transport stream that comes
 * out. A typical test builds a streamer from a path, a start offset and options, hands it a tune's
 * format or program if it needs one, and only then pulls chunks until nextChunk returns nothing.
 * The joined chunks are saved and probed, and the expected times come from the packets ffprobe
 * finds in the source clip. Odd and damaged inputs are good clips with a few bytes patched. Output
 * times are 90 kHz ticks: an item starts at 9000, and a picture at 25 fps lasts 3600.
 */
#include "core/stream/AVIStreamer.h"

#include "core/media/MPEGTS.h"
#include "tests/media/AVIWriter.h"
#include "tests/stream/AudioTrackCheck.h"
#include "tests/stream/FileStreamerTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
using Packet = Probe::Packet;
using namespace std::chrono_literals;

// Each of these strings adds one ffmpeg input, so the order in which a clip joins them sets the
// input numbers: pictures are 0, the first tone 1 and the second 2. The -map options of the
// two-stream clip depend on that.
const std::string picture = "-f lavfi -i testsrc2=size=320x240:rate=25";
const std::string tone44 = "-f lavfi -i sine=frequency=440:sample_rate=44100";
const std::string tone48 = "-f lavfi -i sine=frequency=660:sample_rate=48000";
// The huge scene-change threshold keeps the encoder from adding key frames of its own, so only -g
// 12 places them. The offset test needs key frames well before the clip's end.
const std::string mpeg4 = "-c:v mpeg4 -q:v 5 -g 12 -sc_threshold 1000000000";

// Four-second clips, each made the first time a test asks; a key frame every 12 frames.
const std::map<std::string, std::string> clipArgs = {
    {"xvid-mp3-44k.avi", picture + " " + tone44 + " -t 4 " + mpeg4 + " -vtag XVID -c:a libmp3lame -b:a 128k"},
    {"divx-mp3-48k.avi", picture + " " + tone48 + " -t 4 " + mpeg4 + " -vtag DIVX -c:a libmp3lame -b:a 128k"},
    {"dx50-pcm.avi", picture + " " + tone44 + " -t 4 " + mpeg4 + " -vtag DX50 -c:a pcm_s16le"},
    {"xvid-ac3.avi", picture + " " + tone48 + " -t 4 " + mpeg4 + " -vtag XVID -c:a ac3"},
    // A 44.1 kHz stream first, a 48 kHz one second.
    {"xvid-two-mp3.avi", picture + " " + tone44 + " " + tone48 + " -t 4 -map 0:v -map 1:a -map 2:a " + mpeg4 +
                             " -vtag XVID -c:a libmp3lame -b:a 128k"},
    // Two B-frames between the reference pictures; the file stores them in decode order.
    {"xvid-bframes.avi", picture + " -t 2 -c:v mpeg4 -q:v 5 -g 12 -bf 2 -vtag XVID"},
    {"h264.avi", picture + " -t 1 -c:v libx264 -preset veryfast -pix_fmt yuv420p"},
    {"audio-only.avi", tone44 + " -t 1 -c:a libmp3lame"},
    // Four seconds of pictures and three and a half of sound.
    {"short-sound.avi", picture + " -f lavfi -i sine=frequency=660:sample_rate=48000:duration=3.5 -t 4 " +
                            mpeg4 + " -vtag XVID -c:a libmp3lame"},
    // Six seconds of pictures and four of sound.
    {"shorter-sound.avi", picture + " -f lavfi -i sine=frequency=660:sample_rate=48000:duration=4 -t 6 " +
                              mpeg4 + " -vtag XVID -c:a libmp3lame"},
};

// Returns an offset from the start of the bytes, not from the starting point, so a result can be
// passed straight on as the start of the next search. Nothing found gives npos.
std::size_t find(const Bytes& bytes, const std::string& text, std::size_t from = 0) {
    const auto at =
        std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), text.begin(), text.end());
    return at == bytes.end() ? std::string::npos : static_cast<std::size_t>(at - bytes.begin());
}

// Overwrites four bytes in place, lowest byte first, and never grows the buffer, so all four must
// already exist. 48000 is 0xBB80 and becomes 80 BB 00 00.
void putLE32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The file with another code in its video stream header and format (ffmpeg writes only the codes
// it knows for a codec).
Bytes withFourCC(Bytes file, const std::string& code) {
    // A stream's header names its type and its format chunk follows, so the first strf after vids
    // is the one that belongs to the video stream.
    const std::size_t vids = find(file, "vids");
    const std::size_t strf = find(file, "strf", vids);
    if (vids == std::string::npos || strf == std::string::npos) {
        ADD_FAILURE() << "no video stream header";
        return file;
    }
    // The handler code directly follows the four-byte stream type. The copy writes as many bytes
    // as the code has, so a code must be exactly four characters or it would spill into the next
    // field or leave part of the old one.
    std::copy(code.begin(), code.end(), file.begin() + static_cast<std::ptrdiff_t>(vids + 4));
    // Eight bytes skip the strf chunk's name and size. Sixteen more skip the header size, width,
    // height, planes and bit count of the bitmap header, which leads to its compression code.
    std::copy(code.begin(), code.end(), file.begin() + static_cast<std::ptrdiff_t>(strf + 8 + 16));
    return file;
}

class AVIStreamerTest : public ondaro::testing::FileStreamerTest {
protected:
    static std::filesystem::path clip(const std::string& name) {
        return ondaro::testing::madeClip(clipArgs, name);
    }

    // The file's video packets (empty chunks, dropped frames, are not packets), as frame numbers.
    struct SourceFrame {
        // The packet's pts. In these files the stream's time base is one frame, so the pts counts
        // frames, and a dropped frame shows up as a skipped number.
        std::int64_t number = 0;
        bool key = false;
    };
    // Asks ffprobe, a reader independent of the code under test, so the expected times do not rest
    // on the project's own demuxer.
    static std::vector<SourceFrame> sourceFrames(const std::filesystem::path& file) {
        std::vector<SourceFrame> frames;
        std::istringstream lines(ondaro::testing::run(
            "ffprobe -v error -select_streams v:0 -show_entries packet=pts,flags -of csv=p=0 " +
            quoted(file)));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                // A line looks like "12,K__". stoll stops at the comma and yields 12, and the K
                // right after the comma marks a key frame.
                frames.push_back({std::stoll(line), line.find(",K") != std::string::npos});
            }
        }
        return frames;
    }

    static AVIStreamer::Options unpaced() { return ondaro::testing::unpaced<AVIStreamer::Options>(); }
};

// ---- What each kind of file becomes

TEST_F(AVIStreamerTest, EachFilePlaysAsACleanTransportStream) {
    struct Case {
        std::string clip;
        bool forceAudioTranscode;
        AudioKind audioKind;
        std::string audio;      // as ffprobe names it in the output; empty: no audio stream
        // An MP3 frame here holds 1152 samples. At 44.1 kHz that is 1152 * 90000 / 44100, about
        // 2351 ticks, and at 48 kHz it is exactly 2160.
        std::int64_t audioStep; // ticks between audio frames; 0: not checked
    };
    const std::vector<Case> cases = {
        {"xvid-mp3-44k.avi", false, AudioKind::mp3, "mp3", 2351},
        {"divx-mp3-48k.avi", false, AudioKind::mp3, "mp3", 2160},
        // Sound it cannot play: silence in the default format keeps the tune's sound.
        {"dx50-pcm.avi", false, AudioKind::aacADTS, "aac", 0},
        {"xvid-ac3.avi", false, AudioKind::aacADTS, "aac", 0},
        // A station that keeps AAC.
        {"xvid-mp3-44k.avi", true, AudioKind::aacADTS, "aac", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip + (c.forceAudioTranscode ? " audio forced" : ""));
        auto options = unpaced();
        options.forceAudioTranscode = c.forceAudioTranscode;
        AVIStreamer streamer(clip(c.clip), 0, options);
        const Chunk stream = readAll(streamer);
        EXPECT_EQ(streamer.audioKind(), c.audioKind);
        // Silence put in place of sound that cannot be played does not count as transcoding: the
        // PCM and AC-3 rows expect false here although their output is AAC.
        EXPECT_EQ(streamer.transcodesAudio(), c.forceAudioTranscode);
        EXPECT_FALSE(streamer.convertsAudioFormat()) << "encoded for its codec, in its own format";

        const auto saved = save(stream, "out.ts");
        const auto result = probe(saved);
        EXPECT_EQ(decodeErrors(saved), "") << "the output decodes cleanly";
        EXPECT_THAT(result.streams, HasSubstr("codec_name=h264|codec_type=video"));
        const auto video = result.times("video");
        ASSERT_FALSE(video.empty());
        EXPECT_EQ(video.front(), 9000);
        const auto firstVideo = std::find_if(result.packets.begin(), result.packets.end(),
                                             [](const Packet& p) { return p.type == "video"; });
        EXPECT_TRUE(firstVideo->key) << "the output opens with a key frame";
        // Every picture, timed by its frame number at 25 fps. ffmpeg's files have an empty chunk
        // after the first picture, which moves no later picture: the first lasts until the second,
        // so that no picture is missing where the item starts.
        const auto source = sourceFrames(clip(c.clip));
        // The loop below reads source[1], so there must be at least two packets.
        ASSERT_GT(source.size(), 1u);
        std::vector<std::int64_t> numbers;
        for (std::size_t i = 0; i < source.size(); ++i) {
            numbers.push_back(source[i].number);
            // Runs for the first picture only and fills the numbers between it and the second.
            // Source numbers 0, 2, 3 become 0, 1, 2, 3, because the first picture is repeated in
            // the empty place.
            for (auto held = source[0].number + 1; i == 0 && held < source[1].number; ++held) {
                numbers.push_back(held);
            }
        }
        ASSERT_EQ(video.size(), numbers.size());
        for (std::size_t i = 0; i < video.size(); ++i) {
            // At 25 fps a frame is 90000 / 25 = 3600 ticks, so frame 2 belongs at 9000 + 7200 =
            // 16200. Computing from the number rather than the previous time keeps one wrong
            // picture from hiding another.
            EXPECT_EQ(video[i], 9000 + numbers[i] * 3600) << "picture " << i;
        }
        EXPECT_EQ(video[1] - video[0], 3600) << "the second picture follows the first";

        const auto audio = result.times("audio");
        if (c.audio.empty()) {
            EXPECT_THAT(result.streams, Not(HasSubstr("codec_type=audio")));
            EXPECT_EQ(payloadUnits(parsePackets(stream)).count(mpegts::PID_AUDIO), 0u) << "no audio packets";
            continue;
        }
        EXPECT_THAT(result.streams, HasSubstr("codec_name=" + c.audio + "|codec_type=audio"));
        ASSERT_GT(audio.size(), 3u);
        EXPECT_EQ(audio.front(), 9000) << "sound starts with the pictures";
        // A loose bound: in a clip of four seconds the last frame must start more than three
        // seconds after the first, which catches sound that stops early without fixing the exact
        // frame count.
        EXPECT_GT(audio.back(), 9000 + 3 * 90000) << "the whole item's sound";
        if (c.audioStep > 0) {
            for (std::size_t i = 1; i < audio.size(); ++i) {
                ASSERT_EQ(audio[i] - audio[i - 1], c.audioStep) << "frame " << i;
            }
        }
    }
}

// An item whose sound ends before its pictures used to leave that stretch without sound, and the
// next item's sound came after a gap: the sound is made up to the pictures' end with silence,
// encoded to AAC in the tune's format or as MP3 frames where MP3 passes through, however long
// the stretch.
TEST_F(AVIStreamerTest, SoundShorterThanThePicturesIsMadeUpWithSilence) {
    struct Case {
        std::string clip;
        bool forceAudioTranscode;
        // Without a tune the item keeps its own 48 kHz sound. With one, the real sound and the
        // silence after it must both come out at the tune's 44.1 kHz.
        std::optional<StreamFormat> tune;
        int sampleRate; // of every frame
    };
    const std::vector<Case> cases = {
        {"short-sound.avi", true, StreamFormat{25, 44100, 1}, 44100},
        {"shorter-sound.avi", true, std::nullopt, 48000},
        {"shorter-sound.avi", false, std::nullopt, 48000},
        {"shorter-sound.avi", false, StreamFormat{25, 44100, 1, AudioKind::mp3}, 44100},
    };
    for (const Case& c : cases) {
        const std::string note = c.clip + (c.forceAudioTranscode ? " to AAC" : " as MP3") +
                                 (c.tune ? " in a tune of " + std::to_string(c.tune->sampleRate) : "");
        AVIStreamer::Options options = unpaced();
        options.forceAudioTranscode = c.forceAudioTranscode;
        AVIStreamer streamer(clip(c.clip), 0, options);
        if (c.tune) {
            // The format has to be known before the first chunk is read, because the sound is
            // encoded to it from the first frame on.
            streamer.matchFormat(*c.tune);
        }
        const Chunk stream = readAll(streamer);
        const auto frames = ondaro::testing::audioFrames(stream);
        const auto pictures = ondaro::testing::pictureSpan(stream);
        ASSERT_TRUE(pictures) << note;
        ASSERT_GT(frames.size(), 10u) << note;
        // The last picture's time is where it starts, so one frame of 3600 ticks is added to get
        // where it ends.
        const std::int64_t videoEnd = pictures->last + 3600;
        const std::int64_t audioEnd = frames.back().start + frames.back().duration;
        // Never past the pictures, so the next item's pictures follow at once; within a frame of them.
        EXPECT_LE(audioEnd, videoEnd + 1) << note << ": the sound stops at the pictures' end";
        // Sound comes in whole frames, so it can fall short by less than one frame; another frame
        // would run past the pictures. An AAC frame of 1024 samples at 44.1 kHz lasts about 2090
        // ticks, so the gap must stay below roughly that. The extra tick here and above allows for
        // rounding.
        EXPECT_LT(videoEnd - audioEnd, frames.back().duration + 1)
            << note << ": the sound reaches the pictures' end";
        EXPECT_EQ(ondaro::testing::audioFaults(frames, 2), "") << note;
        // Comparing sets covers every frame at once: a single silent frame at another rate would
        // add a second member and fail the check.
        EXPECT_EQ(ondaro::testing::sampleRates(frames), std::set<int>{c.sampleRate}) << note;
        if (c.tune) {
            ASSERT_TRUE(streamer.streamFormat()) << note;
            // The whole format is compared, not only the sound. The item takes the tune's audio
            // values but reports its own picture size, so the size is filled in before comparing.
            StreamFormat expected = *c.tune;
            expected.width = 320; // the item's own pictures
            expected.height = 240;
            EXPECT_EQ(*streamer.streamFormat(), expected) << note;
            EXPECT_TRUE(streamer.convertsAudioFormat()) << note << ": 48 kHz sound in a 44.1 kHz tune";
        }
    }
}

// MP3 passed through kept its own sample rate in a tune of another: in a station that keeps MP3 it
// is encoded to MP3 in the tune's rate and channels, and the slot says so.
TEST_F(AVIStreamerTest, MP3TakesTheTunesSampleRateAndChannels) {
    struct Case {
        std::string clip;
        std::optional<StreamFormat> tune;
        // Whether the source differs from the tune in rate or in channels. Either one is enough:
        // the 48 kHz clip in a 48 kHz stereo tune is converted for its channels alone, while a
        // tune that matches in both leaves the MP3 frames as they are.
        bool converts;
        int sampleRate; // of every frame
        int channels;
    };
    // Both clips' sound is mono.
    const std::vector<Case> cases = {
        {"xvid-mp3-44k.avi", std::nullopt, false, 44100, 1},
        {"xvid-mp3-44k.avi", StreamFormat{25, 48000, 2}, true, 48000, 2},
        {"xvid-mp3-44k.avi", StreamFormat{25, 44100, 1}, false, 44100, 1},
        {"divx-mp3-48k.avi", StreamFormat{25, 48000, 2}, true, 48000, 2},
        {"divx-mp3-48k.avi", StreamFormat{25, 48000, 1}, false, 48000, 1},
    };
    for (const Case& c : cases) {
        const std::string note =
            c.clip + (c.tune ? " in a tune of " + std::to_string(c.tune->sampleRate) + " Hz, " +
                                   std::to_string(c.tune->channels) + " channels"
                             : " first");
        AVIStreamer streamer(clip(c.clip), 0, unpaced());
        if (c.tune) {
            streamer.matchFormat(*c.tune);
        }
        const Chunk stream = readAll(streamer);
        EXPECT_EQ(streamer.audioKind(), AudioKind::mp3) << note;
        EXPECT_EQ(streamer.convertsAudioFormat(), c.converts) << note;
        const auto frames = ondaro::testing::audioFrames(stream);
        ASSERT_GT(frames.size(), 10u) << note;
        EXPECT_EQ(ondaro::testing::audioFaults(frames, 2), "") << note;
        EXPECT_EQ(frames.front().sampleRate, c.sampleRate) << note;
        EXPECT_EQ(frames.front().channels, c.channels) << note;
        ASSERT_TRUE(streamer.streamFormat()) << note;
        EXPECT_EQ(streamer.streamFormat()->sampleRate, c.sampleRate) << note;
        // The reported format must agree with the frames actually sent, since a following item is
        // matched to what this one reports.
        EXPECT_EQ(streamer.streamFormat()->channels, c.channels) << note;
    }
}

TEST_F(AVIStreamerTest, MP3TimesFollowTheFramesNotTheStreamHeader) {
    // The 44.1 kHz clip whose stream header claims 48 kHz: the frames' own headers time them.
    Bytes file = readBytes(clip("xvid-mp3-44k.avi"));
    // The audio stream's type is found first so that the strf after it is the audio format and not
    // the video one, which comes earlier in the file.
    const std::size_t auds = find(file, "auds");
    ASSERT_NE(auds, std::string::npos);
    const std::size_t strf = find(file, "strf", auds);
    ASSERT_NE(strf, std::string::npos);
    // Past the chunk's name and size, the format tag and the channel count take two bytes each, so
    // the sample rate sits four bytes in. The MP3 frames themselves stay untouched.
    putLE32(file, strf + 8 + 4, 48000); // nSamplesPerSec
    AVIStreamer streamer(save(file, "claims-48k.avi"), 0, unpaced());
    const auto audio = probe(save(readAll(streamer), "out.ts")).times("audio");
    ASSERT_GE(audio.size(), 3u);
    // Steps of 1152 samples at 44.1 kHz are 2351.02 ticks: 9000, 11351, 13702. Had the false 48
    // kHz been used, the second frame would come at 11160.
    EXPECT_EQ(std::vector<std::int64_t>(audio.begin(), audio.begin() + 3),
              (std::vector<std::int64_t>{9000, 11351, 13702}));
    EXPECT_EQ(streamer.audioSampleRate(), 44100);
}

TEST_F(AVIStreamerTest, OnlyTheChosenAudioStreamReachesTheOutput) {
    const auto file = clip("xvid-two-mp3.avi");
    AVIStreamer streamer(file, 0, unpaced());
    const auto saved = save(readAll(streamer), "out.ts");
    const auto result = probe(saved);
    EXPECT_EQ(decodeErrors(saved), "");
    // The two source streams differ in sample rate, so the rate tells which of them reached the
    // output.
    EXPECT_THAT(result.streams, HasSubstr("sample_rate=44100"));
    EXPECT_THAT(result.streams, Not(HasSubstr("sample_rate=48000")));
    const auto audio = result.times("audio");
    ASSERT_FALSE(audio.empty());
    for (std::size_t i = 1; i < audio.size(); ++i) {
        // Frames of the second stream mixed in would break this even spacing, even if the stream
        // were still announced as 44.1 kHz.
        ASSERT_EQ(audio[i] - audio[i - 1], 2351) << "frame " << i;
    }
    // Frames of the first stream only, at most the ones before the first picture missing.
    EXPECT_LE(static_cast<int>(audio.size()), countPackets(file, "a:0"));
    EXPECT_GE(static_cast<int>(audio.size()), countPackets(file, "a:0") - 3);
}

TEST_F(AVIStreamerTest, ItemsThatCannotPlayFailWithTheirError) {
    // An OpenDML file: a real clip followed by a second RIFF part.
    const Bytes avix = ondaro::testing::concat(
        {ondaro::testing::text("RIFF"), ondaro::testing::le32(26), ondaro::testing::text("AVIX"),
         ondaro::testing::list("movi", {ondaro::testing::chunk("00dc", ondaro::testing::pattern(10))})});
    const auto openDML =
        save(ondaro::testing::concat({readBytes(clip("xvid-mp3-44k.avi")), avix}), "odml.avi");
    // Each path goes with the exact message expected. The codes are quoted as the file spells
    // them, and the mixed-case XviD is refused although XVID plays.
    const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
        {clip("h264.avi"), "video fourCC H264"},
        {save(withFourCC(readBytes(clip("xvid-mp3-44k.avi")), "DIV3"), "div3.avi"), "video fourCC DIV3"},
        {save(withFourCC(readBytes(clip("xvid-mp3-44k.avi")), "XviD"), "mixed.avi"), "video fourCC XviD"},
        {clip("audio-only.avi"), "no video stream"},
        {openDML, "OpenDML"},
    };
    for (const auto& [path, text] : cases) {
        SCOPED_TRACE(text);
        // Built outside the try block: an unsuitable file must not fail at construction but at the
        // first nextChunk.
        AVIStreamer streamer(path, 0, unpaced());
        try {
            streamer.nextChunk();
            // Reached only if nextChunk returned instead of throwing. FAIL also leaves the test,
            // so the later cases are not run.
            FAIL() << "played";
        } catch (const AVIStreamer::StreamerError& error) {
            EXPECT_EQ(error.kind(), AVIStreamer::StreamerError::Kind::unsupported);
            EXPECT_EQ(error.text(), text);
            EXPECT_EQ(std::string(error.what()), text);
        }
        EXPECT_FALSE(streamer.isPrepared());
    }
    {
        const auto notAVI = dir / "not.avi";
        std::ofstream(notAVI) << "this is not an AVI file at all, just some text\n";
        AVIStreamer streamer(notAVI, 0, unpaced());
        // A file that is not AVI at all fails with the demuxer's own error type, whereas a
        // readable AVI that cannot be played gives a StreamerError as in the cases above.
        EXPECT_THROW(streamer.nextChunk(), AVIDemuxer::DemuxerError);
        AVIStreamer missing(dir / "missing.avi", 0, unpaced());
        EXPECT_THROW(missing.nextChunk(), std::exception);
    }
}

// The accepted codes are an exact list, not a comparison that ignores case: M4S2 passes but m4s2
// does not, and XVID and xvid pass but XviD does not. The empty, three-letter and five-letter
// strings check that a partial match is not enough.
TEST(AVIStreamerCodes, OnlyTheMPEG4Part2CodesAreAccepted) {
    for (const char* code :
         {"XVID", "xvid", "DIVX", "divx", "DX50", "dx50", "MP4V", "mp4v", "FMP4", "fmp4", "M4S2", "3IV2"}) {
        EXPECT_TRUE(AVIStreamer::isMPEG4Part2(code)) << code;
    }
    for (const char* code :
         {"XviD", "DivX", "Dx50", "m4s2", "3iv2", "DIV3", "H264", "MJPG", "", "XVI", "XVIDX"}) {
        EXPECT_FALSE(AVIStreamer::isMPEG4Part2(code)) << code;
    }
}

// ---- Where the output starts and ends

TEST_F(AVIStreamerTest, AnOffsetStartsAtTheKeyFrameBeforeItOrEndsTheItem) {
    const auto file = clip("xvid-mp3-44k.avi");
    const auto source = sourceFrames(file);
    ASSERT_GT(source.size(), 50u);
    // The time at which the last picture starts, not where it ends. If the last number is 99, this
    // is 3.96 seconds.
    const double lastFrameTime = static_cast<double>(source.back().number) / 25;
    // The last key frame at or before the offset's frame; the first frame at a second or less.
    const auto expectedStart = [&](double offset) {
        // An offset equal to the tolerance still starts at the beginning, hence the 1.0 among the
        // offsets below.
        if (offset <= AVIStreamer::startTolerance) {
            return std::int64_t{0};
        }
        std::int64_t start = 0;
        for (const auto& frame : source) {
            // The cast drops the fraction: 1.5 seconds is 37.5 frames, so the answer is the last
            // key frame numbered 37 or less. The frames are in rising order, so the last match
            // wins.
            if (frame.key && frame.number <= static_cast<std::int64_t>(offset * 25)) {
                start = frame.number;
            }
        }
        return start;
    };
    // The offsets close in on the last picture from both sides. Just before its start there is
    // still something to play; at its start or later, however far, there is not.
    for (const double offset :
         {0.0, 1.0, 1.5, 3.0, lastFrameTime - 0.01, lastFrameTime, lastFrameTime + 0.5, 1e9}) {
        SCOPED_TRACE(offset);
        AVIStreamer streamer(file, offset, unpaced());
        // The first chunk is taken by hand so that the start time, or the state of an item with
        // nothing left, can be checked before the rest is read.
        auto first = streamer.nextChunk();
        if (offset >= lastFrameTime) {
            EXPECT_FALSE(first) << "nothing left to play; the item does not start over";
            EXPECT_TRUE(streamer.endedWithNothingLeft()) << "the item ended; it did not fail";
            // Asking again after the end must give nothing again rather than reopen the file.
            EXPECT_FALSE(streamer.nextChunk());
            EXPECT_FALSE(streamer.programVersion()) << "no program announced for it";
            continue;
        }
        const std::int64_t start = expectedStart(offset);
        ASSERT_TRUE(first);
        ASSERT_TRUE(streamer.startSeconds());
        EXPECT_NEAR(*streamer.startSeconds(), static_cast<double>(start) / 25, 1e-6);
        Chunk stream = *first;
        const Chunk rest = readAll(streamer);
        // The first chunk goes back in front of the rest, so that the probe sees the output from
        // its very beginning.
        stream.insert(stream.end(), rest.begin(), rest.end());
        const auto saved = save(stream, "offset.ts");
        const auto result = probe(saved);
        EXPECT_EQ(decodeErrors(saved), "");
        const auto video = result.times("video");
        ASSERT_FALSE(video.empty());
        // Output times do not carry the offset: an item entered in the middle begins at 9000 too.
        EXPECT_EQ(video.front(), 9000);
        // A picture for every frame from the start to the last: the first lasts until the second.
        EXPECT_EQ(static_cast<std::int64_t>(video.size()), source.back().number - start + 1);
    }
}

TEST_F(AVIStreamerTest, BFramesComeOutInPresentationOrder) {
    const auto file = clip("xvid-bframes.avi");
    AVIStreamer streamer(file, 0, unpaced());
    const auto saved = save(readAll(streamer), "out.ts");
    const auto result = probe(saved);
    EXPECT_EQ(decodeErrors(saved), "");
    const auto video = result.times("video");
    // Equal counts show that no picture is lost to reordering, including those still held back
    // when the file ends.
    ASSERT_EQ(static_cast<int>(video.size()), countPackets(file, "v:0"));
    for (std::size_t i = 0; i < video.size(); ++i) {
        // Presentation order means an even rise of 3600 from picture to picture. Times taken from
        // the stored order, where a reference picture precedes the B-frames shown before it, would
        // jump ahead and back.
        EXPECT_EQ(video[i], 9000 + static_cast<std::int64_t>(i) * 3600) << "picture " << i;
    }
}

TEST_F(AVIStreamerTest, AnEmptyVideoChunkShiftsNoLaterTime) {
    // The index entry of a picture a few frames in says it is empty, as for a dropped frame.
    Bytes file = readBytes(clip("dx50-pcm.avi"));
    // The index follows the media data, so the search starts halfway through the file, which also
    // avoids a chance match in earlier payload.
    const std::size_t idx1 = find(file, "idx1", file.size() / 2);
    ASSERT_NE(idx1, std::string::npos);
    std::int64_t ordinal = -1;
    std::optional<std::int64_t> emptied;
    // Entries of 16 bytes follow the index's name and size: chunk name, flags, offset and size,
    // four bytes each. The loop stops at the first entry it empties.
    for (std::size_t at = idx1 + 8; at + 16 <= file.size() && !emptied; at += 16) {
        // The third letter of the chunk name tells the kind: 00dc is video, 01wb is audio.
        if (file[at + 2] != 'd') {
            continue;
        }
        // Counts every video entry, empty or not, so that the count equals the frame number.
        ++ordinal;
        const bool hasData = file[at + 12] || file[at + 13] || file[at + 14] || file[at + 15];
        // The first three entries are left alone so that the opening of the item stays as it was,
        // and an entry that is already empty would change nothing.
        if (ordinal >= 3 && hasData) {
            putLE32(file, at + 12, 0);
            emptied = ordinal;
        }
    }
    ASSERT_TRUE(emptied);
    auto source = sourceFrames(clip("dx50-pcm.avi"));
    const auto before = source.size();
    std::erase_if(source, [&](const SourceFrame& f) { return f.number == *emptied; });
    // Exactly one source frame must have gone. This also proves that the entry's count in the
    // index was a real frame number.
    ASSERT_EQ(source.size() + 1, before);
    AVIStreamer streamer(save(file, "dropped.avi"), 0, unpaced());
    const auto video = probe(save(readAll(streamer), "out.ts")).times("video");
    ASSERT_EQ(video.size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        // If frame 3 was emptied, frame 2 stays at 16200 and frame 4 at 23400: a gap of two
        // frames, with nothing moved up to close it.
        EXPECT_EQ(video[i], 9000 + source[i].number * 3600) << "picture " << i;
    }
}

// ---- Bounded work and bad input

TEST_F(AVIStreamerTest, OneCallReadsABoundedNumberOfChunks) {
    auto options = unpaced();
    options.maxChunksPerCall = 2;
    const auto file = clip("xvid-mp3-44k.avi");
    AVIStreamer streamer(file, 0, options);
    Chunk stream;
    int empty = 0;
    // The limit on calls only keeps a streamer that never ends from hanging the test.
    for (int call = 0; call < 100000; ++call) {
        auto chunk = streamer.nextChunk();
        if (!chunk) {
            break;
        }
        // An empty chunk means that the call used up its reads without making output, and the
        // caller should ask again. Only a missing chunk means the end.
        empty += chunk->empty() ? 1 : 0;
        stream.insert(stream.end(), chunk->begin(), chunk->end());
    }
    EXPECT_GT(empty, 0) << "nothing yet, rather than a long read";
    AVIStreamer unbounded(file, 0, unpaced());
    EXPECT_EQ(probe(save(stream, "bounded.ts")).times("video"),
              probe(save(readAll(unbounded), "unbounded.ts")).times("video"))
        << "every picture, as one long read gives them";
}

TEST_F(AVIStreamerTest, AFileWithoutADecoderConfigurationGivesUpAfterAFewKeyFrames) {
    using namespace ondaro::testing;
    // A thousand key frames none of which carries an MPEG-4 configuration (no start codes at all).
    std::vector<Data> data;
    for (int i = 0; i < 1000; ++i) {
        // 0x10 is the index flag for a key frame, so each of these entries counts as a place where
        // a configuration could have been found.
        data.push_back({"00dc", Bytes(64, 0x11), 0x10});
    }
    const auto path =
        save(buildAVI({videoList(1, 25, bitmapInfo(320, 240, "XVID"))}, data, IndexMode::relative).file,
             "no-config.avi");
    auto options = unpaced();
    // With one chunk read per call, the number of calls equals the number of key frames tried.
    options.maxChunksPerCall = 1;
    AVIStreamer streamer(path, 0, options);
    int calls = 0;
    try {
        // An empty chunk still counts as a value, so the loop goes on through calls that produce
        // nothing.
        while (streamer.nextChunk()) {
            ++calls;
        }
        FAIL() << "read through";
    } catch (const AVIStreamer::StreamerError& error) {
        EXPECT_EQ(error.text(), "no MPEG-4 configuration");
    }
    // The call that reads the last permitted key frame throws and is not counted. With a limit of
    // 5, four calls would return and the fifth would fail.
    EXPECT_EQ(calls, AVIStreamer::maxKeyframesWithoutConfig - 1) << "one chunk per call, then the error";
}

TEST_F(AVIStreamerTest, DamagedFilesEndOrFailCleanly) {
    const Bytes whole = readBytes(clip("xvid-mp3-44k.avi"));
    std::vector<std::pair<std::string, Bytes>> cases;
    // The index stands near the end, so even the longest cut loses part of it and the shorter ones
    // lose all of it along with some of the media data.
    for (const double cut : {0.01, 0.3, 0.5, 0.9, 0.999}) {
        cases.emplace_back(
            "cut at " + std::to_string(cut),
            Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * cut)));
    }
    // The index's offsets and sizes overwritten with noise.
    {
        Bytes noisy = whole;
        const std::size_t idx1 = find(noisy, "idx1", noisy.size() / 2);
        // A fixed seed gives the same noise on every run, so a failure can be repeated. The
        // arithmetic is unsigned and simply wraps around.
        std::uint32_t seed = 12345;
        // Eight bytes pass the index's own header and eight more the first entry's name and flags.
        // Those stay intact in every entry, so the entries still look genuine while pointing at
        // the wrong places.
        for (std::size_t at = idx1 + 8 + 8; at + 8 <= noisy.size(); at += 16) {
            seed = seed * 1664525 + 1013904223;
            putLE32(noisy, at, seed);
            putLE32(noisy, at + 4, seed * 7);
        }
        cases.emplace_back("noisy index", noisy);
    }
    // Noise in the middle of the pictures.
    {
        Bytes noisy = whole;
        // Begins a third of the way in and covers up to 20000 bytes, chunk headers included. The
        // index is left as it was and still points into the damaged stretch.
        for (std::size_t at = noisy.size() / 3; at < noisy.size() / 3 + 20000 && at < noisy.size(); ++at) {
            noisy[at] = static_cast<std::uint8_t>(at * 31);
        }
        cases.emplace_back("noisy payload", noisy);
    }
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        AVIStreamer streamer(save(bytes, "damaged.avi"), 0, unpaced());
        try {
            for (int call = 0; call < 10000 && streamer.nextChunk(); ++call) {
            }
            // If the loop ran out of calls while chunks were still coming, this call would return
            // another one and fail the test. After a real end it checks that the end stays.
            EXPECT_FALSE(streamer.nextChunk()) << "ended";
        } catch (const std::exception&) {
            // A clear error is as good as a clean end.
        }
    }
}

// ---- Pacing and cancelling

TEST_F(AVIStreamerTest, PacingSendsTheBurstAtOnceAndHoldsTheEndInsideIt) {
    // The clock starts once the output has run past the burst: a machine that makes it more slowly
    // than real time (a sanitizer's, a busy one) still has the rest wait.
    HeldClock clock;
    AVIStreamer::Options options;
    options.burst = 1.0;
    options.now = clock.function();
    AVIStreamer streamer(clip("xvid-mp3-44k.avi"), 0, options);
    // The condition reads the streamer by reference, so it can be set only once the streamer
    // exists, and it must be in place before the first chunk is asked for.
    clock.releaseWhen([&] { return streamer.outputSeconds() > options.burst; });
    const auto opened = clock.now();
    std::optional<double> firstWaitAt;
    double written = 0;
    while (auto chunk = streamer.nextChunk()) {
        if (!firstWaitAt && streamer.pacingWaits() > 0) {
            // The variable still holds the output length from before this call, because it is
            // updated below. The first wait is thus recorded at the length already sent when that
            // wait happened.
            firstWaitAt = written;
        }
        written = streamer.outputSeconds();
    }
    // Read once more because the loop body does not run after the call that returns nothing.
    written = streamer.outputSeconds();
    ASSERT_TRUE(firstWaitAt) << "four seconds of output cannot all come as the burst";
    // The recorded length can lag behind the burst by one chunk, so a chunk's duration is allowed
    // for, with 0.05 seconds to spare.
    EXPECT_GE(*firstWaitAt, 1.0 - AVIStreamer::chunkDuration - 0.05) << "the burst went out at once";
    const double elapsed = std::chrono::duration<double>(clock.now() - opened).count();
    // With four seconds written and a burst of one, at least three seconds plus the end margin
    // must have passed on the clock, less 0.02 for rounding.
    EXPECT_GE(elapsed, written - 1.0 + AVIStreamer::endMargin - 0.02) << "the end was held inside the burst";
}

TEST_F(AVIStreamerTest, CancelWakesAPacingWaitAtOnce) {
    expectCancelEndsAPacingWait<AVIStreamer>(clip("xvid-mp3-44k.avi"));
}

TEST_F(AVIStreamerTest, CancelBeforeTheFirstChunkOpensNothing) {
    AVIStreamer streamer(clip("xvid-mp3-44k.avi"), 0);
    expectCancelBeforeTheFirstChunkOpensNothing(streamer);
}

TEST_F(AVIStreamerTest, FollowingAnotherProgramAnnouncesANewVersion) {
    AVIStreamer first(clip("xvid-mp3-44k.avi"), 0, unpaced());
    ASSERT_TRUE(first.nextChunk());
    ASSERT_TRUE(first.programVersion());
    EXPECT_EQ(first.programVersion()->audioKind, AudioKind::mp3);
    AVIStreamer second(clip("dx50-pcm.avi"), 0, unpaced());
    EXPECT_FALSE(second.programVersion()) << "nothing announced before the first chunk";
    // Must come after construction and before the first chunk, because that chunk already
    // announces the program.
    second.followProgram(*first.programVersion());
    ASSERT_TRUE(second.nextChunk());
    ASSERT_TRUE(second.programVersion());
    EXPECT_EQ(second.programVersion()->audioKind, AudioKind::aacADTS) << "silence, in the default format";
    // A receiver takes a program map with an unchanged version as the one it already has. The
    // sound changes from MP3 to AAC here, so the version must change for the receiver to notice.
    EXPECT_NE(second.programVersion()->pmtVersion, first.programVersion()->pmtVersion);
}

} // namespace
} // namespace ondaro
