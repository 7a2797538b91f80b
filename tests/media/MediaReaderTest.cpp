/*
 * Checks the media reader against independent readings of the same clips: packets taken with
 * libavformat and pictures decoded by the ffmpeg program. Clips supplies a file by name, a
 * MediaAsset lists its tracks, and a MediaTrackOutput built from the asset gives one track's
 * samples until copyNextSample comes back empty. An empty result does not tell the end of the
 * track from a failure, so readTrack also checks error. Many expectations are computed from the
 * reference packets; others rely on the recipes, which give 25 pictures a second and, in the H.264
 * clips made with the shared options, a keyframe every second.
 */
#include "core/media/MediaReader.h"

#include "core/media/Bitstream.h"
#include "core/media/FFmpegHandles.h"
#include "core/media/VideoDecoder.h"
#include "tests/media/MediaTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

namespace fs = std::filesystem;
using Kind = MediaTrackOutput::Kind;
using testing::packed;

constexpr const char* ffmpeg = "/usr/bin/ffmpeg";

// --- Clips ------------------------------------------------------------------------------------------

std::vector<std::string> video(double seconds, const std::string& size = "320x240") {
    // The duration decides the picture count: 2 s give 50 pictures, 0.6 s give 15 and 0.04 s
    // exactly one, which is how the cover pictures are made. std::to_string writes six decimals,
    // such as 0.600000, which ffmpeg accepts.
    return {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25:duration=" + std::to_string(seconds)};
}

std::vector<std::string> sine(double seconds, int rate, int frequency = 440) {
    // This source has a single channel, so a clip is mono unless its recipe asks for more with
    // -ac.
    return {"-f", "lavfi", "-i",
            "sine=frequency=" + std::to_string(frequency) + ":sample_rate=" + std::to_string(rate) +
                ":duration=" + std::to_string(seconds)};
}

// The order of the parts matters: ffmpeg applies options to the file that follows them, so the
// inputs come first and the codec options after them belong to the output.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Two B-pictures in a row make decode order differ from presentation order, which the timing tests
// need. Equal -g and -keyint_min with scene cut detection off pin the keyframes to every 25th
// picture, whatever the content.
const std::vector<std::string> h264 = {"-c:v",        "libx264", "-bf",           "2", "-g",       "25",
                                       "-keyint_min", "25",      "-sc_threshold", "0", "-pix_fmt", "yuv420p"};

// The tag chooses the sample entry, hvc1 or hev1, for otherwise equal streams, so both names go
// through the same tests.
std::vector<std::string> hevc(const std::string& tag) {
    return {"-c:v",   "libx265", "-x265-params", "log-level=none:bframes=2:keyint=25:min-keyint=25",
            "-tag:v", tag,       "-pix_fmt",     "yuv420p"};
}

// Every clip the tests read, made with ffmpeg's test sources the first time any test asks for it
// and shared between the test processes. Keyframes come every 25 pictures, once a second.
class Clips {
public:
    // A function-local static is built once, on the first call, even if several threads make it.
    // The object then lives until the process ends, and its temporary folder with it.
    static const Clips& get() {
        static const Clips clips;
        return clips;
    }
    // A name without a recipe throws std::out_of_range from at. If the clip cannot be made, the
    // running test is marked as failed but still gets the path, so the errors that follow are
    // consequences of the first one.
    fs::path operator[](const std::string& name) const {
        std::string error;
        const fs::path path = testing::sharedClip(name, recipes_.at(name), &error);
        if (!error.empty()) {
            ADD_FAILURE() << "cannot make " << name << ": " << error;
        }
        return path;
    }

private:
    Clips() {
        // The subtitles live beside the shared clips, so the recipe that reads them stays the same.
        const fs::path subtitlesFile = fs::path(ONDARO_TEST_CLIP_DIR) / "subtitles.srt";
        // Another test process may be doing the same work at this moment. The text is therefore
        // written to this process's own folder first and only then moved into place, so a reader
        // does not meet a half-written file by way of the rename.
        if (!fs::exists(subtitlesFile)) {
            fs::create_directories(subtitlesFile.parent_path());
            const fs::path partial = dir_ / "subtitles.srt";
            // The unnamed stream is destroyed at the end of the statement, which flushes and
            // closes the file before it is renamed.
            std::ofstream(partial) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
            std::error_code failed;
            fs::rename(partial, subtitlesFile, failed);
            if (failed) {
                // A rename fails if the two folders are on different file systems, and then the
                // file is copied. With skip_existing, a file that another process has put there
                // meanwhile is kept.
                fs::copy_file(partial, subtitlesFile, fs::copy_options::skip_existing, failed);
            }
        }
        const std::string subtitles = subtitlesFile.string();
        // Each of the six channels has its own frequency. A stereo mix of them therefore has
        // different left and right samples, which the decoded audio test relies on, and one second
        // at 48000 Hz gives exactly 48000 frames.
        const std::string surround = "aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*550*t)|0.3*sin(2*PI*660*t)|"
                                     "0.1*sin(2*PI*110*t)|0.3*sin(2*PI*770*t)|0.3*sin(2*PI*880*t)"
                                     ":s=48000:c=5.1:d=1";
        // The keys are the names that tests pass to Clips, and no recipe contains an output path.
        // Changing a recipe can break tests far from here: h264_aac.mp4, for one, is expected to
        // have 50 pictures, sync samples at 0 and 1 s, video as track 0 and audio as track 1.
        recipes_ = {
            {"h264_aac.mp4",
             join({video(2), sine(2, 48000), h264, {"-c:a", "aac", "-ac", "2", "-movflags", "+faststart"}})},
            {"moov_at_end.mp4", join({video(1), h264})},
            // Index in fragments, and MP3 that the demuxer reframes.
            {"fragmented.mp4", join({video(2),
                                     sine(2, 48000),
                                     h264,
                                     {"-c:a", "libmp3lame", "-movflags", "+frag_keyframe+empty_moov"}})},
            {"avc3.mp4", join({video(1), {"-c:v", "libx264", "-tag:v", "avc3"}})},
            {"hevc_hvc1.mp4", join({video(2), hevc("hvc1")})},
            {"hevc_hev1.mp4", join({video(2), hevc("hev1")})},
            // Without an index; its clock starts where ffmpeg's MPEG-TS muxer starts it, not at 0.
            {"hevc.ts",
             join({video(3),
                   {"-c:v", "libx265", "-x265-params", "log-level=none:bframes=2:keyint=25:min-keyint=25",
                    "-pix_fmt", "yuv420p", "-f", "mpegts"}})},
            {"av1.mp4", join({video(0.6), {"-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "300k"}})},
            {"mpeg4_pcm.mov",
             join({video(2),
                   {"-f", "lavfi", "-i",
                    "aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:c=stereo:d=2"},
                   {"-c:v", "mpeg4", "-g", "25", "-bf", "1", "-q:v", "4", "-c:a", "pcm_s16le", "-ac", "2"}})},
            {"prores.mov", join({video(0.5), {"-c:v", "prores_ks", "-profile:v", "2"}})},
            {"pcm_ac3.mov",
             join({sine(1, 48000),
                   sine(1, 48000, 880),
                   {"-map", "0", "-map", "1", "-c:a:0", "pcm_s16le", "-c:a:1", "ac3", "-ac:a:1", "2"}})},
            {"subtitled.mkv", join({video(1),
                                    sine(1, 44100),
                                    {"-i", subtitles},
                                    {"-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-c:a", "aac",
                                     "-c:s", "srt"}})},
            {"cover.mp3", join({sine(1, 44100),
                                video(0.04, "64x64"),
                                {"-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "png", "-frames:v",
                                 "1", "-disposition:v", "attached_pic", "-id3v2_version", "3"}})},
            {"eac3.mp4", join({sine(1, 48000), {"-c:a", "eac3"}})},
            {"alac.m4a", join({sine(1, 44100), {"-c:a", "alac"}})},
            {"flac.flac", join({sine(1, 44100), {"-c:a", "flac"}})},
            {"opus.ogg", join({sine(1, 48000), {"-c:a", "libopus"}})},
            {"dts.mkv", join({sine(1, 48000), {"-c:a", "dca", "-strict", "-2"}})},
            {"surround.wav", {"-f", "lavfi", "-i", surround, "-c:a", "pcm_s16le"}},
            {"mono.wav", join({sine(1, 44100), {"-c:a", "pcm_s16le"}})},
            // Tracks of different lengths: 2 s of video, 3 s of audio.
            {"uneven.mp4", join({video(2), sine(3, 48000), h264, {"-c:a", "aac"}})},
            {"cover.mp4", join({video(1),
                                video(0.04, "48x32"),
                                {"-map", "0", "-map", "1", "-c:v:0", "libx264", "-c:v:1", "mjpeg",
                                 "-frames:v:1", "1", "-disposition:v:1", "attached_pic"}})},
        };
    }

    // Declared as a member so that it exists before the constructor's body writes the subtitles
    // into it.
    testing::TempDir dir_;
    std::map<std::string, std::vector<std::string>> recipes_;
};

// --- An independent read ------------------------------------------------------------------------

struct Packet {
    Bytes data;
    // Times stay in the stream's own units; AV_NOPTS_VALUE marks a time that libavformat does not
    // know, and a duration of 0 means the same for the length.
    std::int64_t pts = AV_NOPTS_VALUE;
    std::int64_t dts = AV_NOPTS_VALUE;
    std::int64_t duration = 0;
    bool key = false;
};

struct StreamPackets {
    // With 0/1 the conversion to seconds gives 0 and does not divide by zero if the file could not
    // be opened.
    AVRational timeBase{0, 1};
    std::vector<Packet> packets;

    // With a time base of 1/12800, for example, the value 6400 is 0.5 s. The conversion to double
    // comes first, so the multiplication cannot overflow an integer.
    double seconds(std::int64_t t) const { return static_cast<double>(t) * timeBase.num / timeBase.den; }
    // Presentation times in order.
    std::vector<std::int64_t> sortedPts() const {
        // Packets are stored in decode order, where B-pictures come after a picture that is shown
        // later than they are. After sorting, entry i is the time of the i-th picture on screen.
        std::vector<std::int64_t> times;
        for (const auto& p : packets) {
            times.push_back(p.pts);
        }
        std::sort(times.begin(), times.end());
        return times;
    }
};

// Every packet of one of the file's streams, read with libavformat directly.
StreamPackets readStream(const fs::path& path, int streamIndex) {
    StreamPackets result;
    // avformat_open_input frees the context itself when it fails, so the handle takes ownership
    // only after a successful open.
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return result;
    }
    InputFormatContextHandle input(opened);
    // Probing does more than find the streams: for some containers libavformat works out decode
    // times from what it learns here, and the reader's times are compared with these.
    EXPECT_GE(avformat_find_stream_info(input.get(), nullptr), 0);
    result.timeBase = input->streams[streamIndex]->time_base;
    PacketHandle packet = makePacket();
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        // Packets of the file's other streams come interleaved with the wanted ones and are passed
        // over, as are packets without data.
        if (packet->stream_index == streamIndex && packet->size > 0) {
            // The bytes are copied because the unref below releases the packet's buffer before the
            // next read.
            result.packets.push_back({Bytes(packet->data, packet->data + packet->size), packet->pts,
                                      packet->dts, packet->duration, (packet->flags & AV_PKT_FLAG_KEY) != 0});
        }
        // Needed for skipped packets as well: av_read_frame hands over a new reference each time,
        // and the old one would leak.
        av_packet_unref(packet.get());
    }
    return result;
}

// Takes the output's remaining samples and leaves it exhausted. The loop also stops at an error,
// which the caller has to ask for. testing::readAll, used further down with a path, is a different
// function that reads a file's bytes.
std::vector<ReaderSample> readAll(MediaTrackOutput& output) {
    std::vector<ReaderSample> samples;
    while (auto sample = output.copyNextSample()) {
        samples.push_back(std::move(*sample));
    }
    return samples;
}

std::vector<ReaderSample> readTrack(const fs::path& path, int track, MediaTrackOutput::Settings settings,
                                    std::optional<double> start = std::nullopt) {
    // Opens the file afresh on each call, so readings of several tracks or kinds do not influence
    // each other.
    const MediaAsset asset(path);
    MediaTrackOutput output(asset, track, settings, start);
    auto samples = readAll(output);
    // The message is evaluated only when the expectation fails, which is just when there is an
    // error to dereference.
    EXPECT_FALSE(output.error().has_value()) << *output.error();
    return samples;
}

// AV_NOPTS_VALUE is the lowest 64-bit integer, so it has to be caught before the multiplication,
// which would overflow for a numerator above 1. A value of 512 at 1/12800 becomes 512/12800, or
// 0.04 s, kept as a fraction and free of rounding.
MediaTime timeOf(std::int64_t value, AVRational timeBase) {
    return value == AV_NOPTS_VALUE ? MediaTime::invalid() : MediaTime{value * timeBase.num, timeBase.den};
}

// libavformat gives 0 for an unknown duration, and the reader is expected to report that as
// invalid and not as a length of zero.
MediaTime durationOf(std::int64_t value, AVRational timeBase) {
    return value > 0 ? timeOf(value, timeBase) : MediaTime::invalid();
}

// Puts the highest byte first, so 0x61766331 becomes avc1. All four characters are kept, including
// a trailing space: that is why the expected descriptions have two spaces after aac.
std::string codeText(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += static_cast<char>((code >> shift) & 0xFF);
    }
    return text;
}

// "video avc1 320x240", "audio lpcm 48000 Hz 2 ch".
std::string describe(const MediaTrack& track) {
    if (track.mediaType == MediaFormat::MediaType::video) {
        return "video " + codeText(track.mediaSubtype) + " " + std::to_string(int(track.naturalWidth)) + "x" +
               std::to_string(int(track.naturalHeight));
    }
    // A question mark stands in for a missing format, because the track list test describes a
    // track before it asserts that the format is there.
    const std::string rate = track.format ? std::to_string(int(track.format->sampleRate)) : "?";
    const std::string channels = track.format ? std::to_string(track.format->channelCount) : "?";
    return "audio " + codeText(track.mediaSubtype) + " " + rate + " Hz " + channels + " ch";
}

// Silences libav's log for the lifetime of the object. The level is one setting for the whole
// process, so the destructor puts back the level that was found and not a fixed one.
class QuietCodecs {
public:
    QuietCodecs()
        : level_(av_log_get_level()) {
        av_log_set_level(AV_LOG_QUIET);
    }
    ~QuietCodecs() { av_log_set_level(level_); }

private:
    int level_;
};

// --- Tracks and subtypes --------------------------------------------------------------------------

struct TrackListCase {
    std::string file;
    // One text per track in the form that describe gives, in track order.
    std::vector<std::string> tracks;
    double seconds;
};

class MediaReaderTrackListTest : public ::testing::TestWithParam<TrackListCase> {};

TEST_P(MediaReaderTrackListTest, ListsAudioAndVideoTracksAsAPlatformReaderNamesThem) {
    const auto& c = GetParam();
    const MediaAsset asset(Clips::get()[c.file]);
    std::vector<std::string> described;
    for (std::size_t i = 0; i < asset.tracks().size(); ++i) {
        const MediaTrack& track = asset.tracks()[i];
        described.push_back(describe(track));
        // The index is the one that MediaTrackOutput takes, so it has to match the track's place
        // in the list.
        EXPECT_EQ(track.trackIndex, static_cast<int>(i));
        // The checks below dereference the format, so the test has to stop here without one.
        ASSERT_TRUE(track.format);
        EXPECT_EQ(track.format->codecType, track.mediaSubtype);
        EXPECT_EQ(track.format->mediaType, track.mediaType);
        if (track.mediaType == MediaFormat::MediaType::video) {
            EXPECT_EQ(track.format->width, track.naturalWidth);
            EXPECT_EQ(track.format->height, track.naturalHeight);
        }
    }
    EXPECT_EQ(described, c.tracks);
    ASSERT_TRUE(asset.duration().isNumeric());
    // The tolerance leaves room for codec delay and padding: one AAC packet of 1024 frames at
    // 48000 Hz is already about 0.02 s.
    EXPECT_NEAR(asset.duration().seconds(), c.seconds, 0.1);
}

// The subtitle stream of subtitled.mkv and the picture in cover.mp3 are missing from the expected
// lists on purpose: neither counts as a track.
INSTANTIATE_TEST_SUITE_P(
    Files, MediaReaderTrackListTest,
    ::testing::Values(TrackListCase{"h264_aac.mp4", {"video avc1 320x240", "audio aac  48000 Hz 2 ch"}, 2},
                      TrackListCase{"avc3.mp4", {"video avc3 320x240"}, 1},
                      TrackListCase{"hevc_hvc1.mp4", {"video hvc1 320x240"}, 2},
                      TrackListCase{"hevc_hev1.mp4", {"video hev1 320x240"}, 2},
                      TrackListCase{"av1.mp4", {"video av01 320x240"}, 0.6},
                      TrackListCase{"mpeg4_pcm.mov", {"video mp4v 320x240", "audio lpcm 48000 Hz 2 ch"}, 2},
                      TrackListCase{"prores.mov", {"video apcn 320x240"}, 0.5},
                      TrackListCase{
                          "pcm_ac3.mov", {"audio lpcm 48000 Hz 1 ch", "audio ac-3 48000 Hz 2 ch"}, 1},
                      // Matroska names no sample entry: the codec and its configuration record decide.
                      TrackListCase{"subtitled.mkv", {"video avc1 320x240", "audio aac  44100 Hz 1 ch"}, 1},
                      TrackListCase{"cover.mp3", {"audio .mp3 44100 Hz 1 ch"}, 1},
                      TrackListCase{"eac3.mp4", {"audio ec-3 48000 Hz 1 ch"}, 1},
                      TrackListCase{"alac.m4a", {"audio alac 44100 Hz 1 ch"}, 1},
                      TrackListCase{"flac.flac", {"audio fLaC 44100 Hz 1 ch"}, 1},
                      TrackListCase{"opus.ogg", {"audio opus 48000 Hz 1 ch"}, 1},
                      TrackListCase{"dts.mkv", {"audio dtsc 48000 Hz 1 ch"}, 1},
                      TrackListCase{"surround.wav", {"audio lpcm 48000 Hz 6 ch"}, 1}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in a parameter's name, so
        // h264_aac.mp4 becomes h264_aac_mp4. The names must also be unique within the suite.
        std::string name = info.param.file;
        std::replace(name.begin(), name.end(), '.', '_');
        return name;
    });

TEST(MediaReaderTrackDurationTest, EachTrackHasItsOwnLength) {
    const MediaAsset asset(Clips::get()["uneven.mp4"]);
    ASSERT_EQ(asset.tracks().size(), 2u);
    ASSERT_TRUE(asset.tracks()[0].duration.isNumeric());
    ASSERT_TRUE(asset.tracks()[1].duration.isNumeric());
    EXPECT_NEAR(asset.tracks()[0].duration.seconds(), 2.0, 0.05);
    EXPECT_NEAR(asset.tracks()[1].duration.seconds(), 3.0, 0.05);
    // The asset is as long as its longest track, here the audio.
    EXPECT_NEAR(asset.duration().seconds(), 3.0, 0.05);
}

// --- Attached pictures -----------------------------------------------------------------------------

struct AttachedPictureCase {
    std::string file;
    // The largest picture, in bytes, that may be returned; 1 << 20 is 1 MiB, far above the covers
    // made here.
    std::size_t maxBytes;
    // The picture's first bytes; empty when there is none to give.
    Bytes magic;
};

class MediaReaderAttachedPictureTest : public ::testing::TestWithParam<AttachedPictureCase> {};

TEST_P(MediaReaderAttachedPictureTest, GivesTheCoverAsStored) {
    const auto& c = GetParam();
    const auto picture = readAttachedPicture(Clips::get()[c.file], c.maxBytes);
    // The same test covers the cases where nothing may come back, and there is nothing further to
    // compare then.
    if (c.magic.empty()) {
        EXPECT_FALSE(picture.has_value());
        return;
    }
    ASSERT_TRUE(picture.has_value());
    // The std::equal below reads as many bytes from the picture as magic has, so a shorter picture
    // has to stop the test first.
    ASSERT_GT(picture->size(), c.magic.size());
    EXPECT_TRUE(std::equal(c.magic.begin(), c.magic.end(), picture->begin()));
    // The cover is not listed as a video track.
    const MediaAsset asset(Clips::get()[c.file]);
    // The picture in cover.mp4 is 48 pixels wide and the clip's real video 320, so a width of 48
    // would mean that the cover had been listed.
    for (const auto& track : asset.tracks()) {
        EXPECT_NE(track.naturalWidth, 48);
    }
}

// Only the beginning is compared, because the bytes after it depend on the encoder that made the
// picture.
const Bytes pngMagic = {0x89, 'P', 'N', 'G'};
const Bytes jpegMagic = {0xFF, 0xD8, 0xFF};

INSTANTIATE_TEST_SUITE_P(Files, MediaReaderAttachedPictureTest,
                         ::testing::Values(AttachedPictureCase{"cover.mp3", 1 << 20, pngMagic},
                                           AttachedPictureCase{"cover.mp4", 1 << 20, jpegMagic},
                                           AttachedPictureCase{"h264_aac.mp4", 1 << 20, {}},
                                           // Larger than allowed: nothing rather than a cut picture.
                                           AttachedPictureCase{"cover.mp4", 16, {}}),
                         [](const auto& info) {
                             // The size limit is part of the name because cover.mp4 occurs twice:
                             // cover_mp4_1048576 and cover_mp4_16.
                             std::string name = info.param.file + "_" + std::to_string(info.param.maxBytes);
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST(MediaReaderAttachedPictureErrorTest, MissingOrGarbageFileGivesNothing) {
    // Both files are expected to make libav complain, which would only clutter the test's output.
    const QuietCodecs quiet;
    testing::TempDir dir;
    // Unlike the MediaAsset constructor, which throws for such files, readAttachedPicture answers
    // with an empty optional.
    EXPECT_FALSE(readAttachedPicture(dir / "missing.mp4", 1 << 20));
    std::ofstream(dir / "garbage.mp4") << std::string(5000, 'x');
    EXPECT_FALSE(readAttachedPicture(dir / "garbage.mp4", 1 << 20));
}

// --- Formats for VideoDecoder and the bitstream conversions ----------------------------------------

struct FormatCase {
    std::string file;
    // NAL unit types of the parsed parameter sets; empty for codecs without them.
    std::vector<int> parameterSetTypes;
};

class MediaReaderFormatTest : public ::testing::TestWithParam<FormatCase> {};

// Takes a unit without start code or length prefix. HEVC keeps the type in bits 1 to 6 of the
// first byte, so 0x40 gives 32; H.264 keeps it in the low five bits, so 0x67 gives 7. The unit
// must not be empty, which the caller asserts.
int nalType(const Bytes& unit, std::uint32_t codecType) {
    return isHEVCCodecTag(codecType) ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

TEST_P(MediaReaderFormatTest, CompressedSamplesDecodeThroughVideoDecoder) {
    const auto& c = GetParam();
    const MediaAsset asset(Clips::get()[c.file]);
    const auto format = asset.tracks().at(0).format;
    ASSERT_TRUE(format);

    std::vector<int> types;
    for (const Bytes& set : format->parameterSets) {
        ASSERT_FALSE(set.empty());
        types.push_back(nalType(set, format->codecType));
    }
    // The order counts as well as the content, since the two lists are compared element by
    // element.
    EXPECT_EQ(types, c.parameterSetTypes);
    if (!c.parameterSetTypes.empty()) {
        // The samples hold NAL units behind length prefixes, and the bitstream conversion has to
        // arrive at the same prefix size as the format. Were they to disagree, the decoder would
        // split the samples in the wrong places.
        EXPECT_EQ(format->nalUnitHeaderLength, 4);
        const auto bundle = isHEVCCodecTag(format->codecType) ? hevcAnnexBParameterSets(*format)
                                                              : h264AnnexBParameterSets(*format);
        ASSERT_TRUE(bundle.has_value());
        EXPECT_EQ(bundle->nalLengthSize, 4);
    }

    const auto samples = readTrack(asset.path(), 0, {Kind::compressed});
    ASSERT_FALSE(samples.empty());
    VideoDecoder decoder;
    std::vector<VideoFrame> pictures;
    for (const auto& sample : samples) {
        // Asserted for each sample because the next line dereferences it. The formats are compared
        // by value, so a sample may carry its own copy.
        ASSERT_TRUE(sample.timing.format);
        EXPECT_EQ(*sample.timing.format, *format) << "samples carry the track's format";
        // One call can give no picture or several, because the decoder holds pictures back until
        // those shown before them have been decoded.
        for (auto& picture : decoder.decode(sample.timing)) {
            pictures.push_back(std::move(picture));
        }
    }
    // Without this the pictures still waiting for reordering at the end would be missing, and the
    // count below would fall short.
    for (auto& picture : decoder.drainReorderBuffer()) {
        pictures.push_back(std::move(picture));
    }
    EXPECT_EQ(pictures.size(), samples.size());
    for (const auto& picture : pictures) {
        EXPECT_EQ(picture.width, 320);
        EXPECT_EQ(picture.height, 240);
    }
}

// In H.264 the types 7 and 8 are the sequence and picture parameter sets; in HEVC 32, 33 and 34
// are the video, sequence and picture parameter sets. MPEG-4 Part 2 and AV1 have no such units in
// their format, so their lists are empty.
INSTANTIATE_TEST_SUITE_P(Codecs, MediaReaderFormatTest,
                         ::testing::Values(FormatCase{"h264_aac.mp4", {7, 8}},
                                           FormatCase{"subtitled.mkv", {7, 8}},
                                           FormatCase{"hevc_hvc1.mp4", {32, 33, 34}},
                                           FormatCase{"hevc_hev1.mp4", {32, 33, 34}},
                                           FormatCase{"mpeg4_pcm.mov", {}}, FormatCase{"av1.mp4", {}}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// --- Compressed samples -----------------------------------------------------------------------------

struct StreamCase {
    std::string file;
    int track;
};

class MediaReaderCompressedTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(MediaReaderCompressedTest, GivesEveryPacketAsStoredWithItsTiming) {
    const auto& c = GetParam();
    const fs::path path = Clips::get()[c.file];
    // In these files the tracks are the streams.
    const StreamPackets reference = readStream(path, c.track);
    const auto samples = readTrack(path, c.track, {Kind::compressed});
    // The loop indexes both lists with the same number, so different sizes have to end the test
    // here.
    ASSERT_EQ(samples.size(), reference.packets.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const CompressedSample& sample = samples[i].timing;
        const Packet& packet = reference.packets[i];
        // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would try to print the
        // contents of both packets.
        EXPECT_TRUE(sample.data == packet.data) << "sample " << i;
        EXPECT_EQ(sample.presentationTime, timeOf(packet.pts, reference.timeBase)) << "sample " << i;
        EXPECT_EQ(sample.decodeTime, timeOf(packet.dts, reference.timeBase)) << "sample " << i;
        EXPECT_EQ(sample.duration, durationOf(packet.duration, reference.timeBase)) << "sample " << i;
        EXPECT_EQ(sample.isSync, packet.key) << "sample " << i;
        // A compressed sample carries its bytes in timing, so the fields for decoded pictures and
        // sound have to stay empty.
        EXPECT_FALSE(samples[i].picture.has_value());
        EXPECT_TRUE(samples[i].pcm.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Tracks, MediaReaderCompressedTest,
                         ::testing::Values(StreamCase{"h264_aac.mp4", 0}, StreamCase{"h264_aac.mp4", 1},
                                           StreamCase{"hevc_hev1.mp4", 0}, StreamCase{"mpeg4_pcm.mov", 0},
                                           StreamCase{"mpeg4_pcm.mov", 1}, StreamCase{"pcm_ac3.mov", 1},
                                           StreamCase{"fragmented.mp4", 0}, StreamCase{"fragmented.mp4", 1},
                                           // Containers whose decode times libavformat works out
                                           // from what probing found.
                                           StreamCase{"subtitled.mkv", 0}, StreamCase{"subtitled.mkv", 1},
                                           StreamCase{"dts.mkv", 0}, StreamCase{"cover.mp3", 0}),
                         [](const auto& info) {
                             std::string name = info.param.file + "_" + std::to_string(info.param.track);
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

TEST(MediaReaderSyncSampleTest, SyncSamplesComeOncePerSecondInDecodeOrder) {
    const auto samples = readTrack(Clips::get()["h264_aac.mp4"], 0, {Kind::compressed});
    // Two seconds at 25 pictures a second.
    ASSERT_EQ(samples.size(), 50u);
    std::vector<double> syncTimes;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].timing.isSync) {
            syncTimes.push_back(samples[i].timing.presentationTime.seconds());
        }
        // Decode times have to rise strictly even though presentation times jump back and forth
        // between B-pictures.
        if (i > 0) {
            EXPECT_GT(samples[i].timing.decodeTime.seconds(), samples[i - 1].timing.decodeTime.seconds());
        }
    }
    // Exact comparison works here because 0 and 1 have exact double values.
    EXPECT_EQ(syncTimes, (std::vector<double>{0.0, 1.0}));
}

// --- Decoded video ----------------------------------------------------------------------------------

// ffmpeg's own decode as packed NV12 pictures, in presentation order.
std::vector<Bytes> referencePictures(const fs::path& clip, int width, int height) {
    const testing::TempDir dir;
    const auto raw = dir / "reference.nv12";
    // With -fps_mode passthrough ffmpeg writes each decoded picture once and neither repeats nor
    // drops any to keep a steady rate. Otherwise picture i here might not be picture i of the
    // reader.
    testing::ChildProcess child({ffmpeg, "-v", "error", "-i", clip.string(), "-map", "0:v:0", "-fps_mode",
                                 "passthrough", "-pix_fmt", "nv12", "-f", "rawvideo", raw.string()},
                                (dir / "log").string());
    EXPECT_EQ(child.wait(std::chrono::seconds(120)), 0) << testing::readAll(dir / "log");
    // The raw file has no headers, so the pictures can only be told apart by size: 320x240 in NV12
    // takes 320 * 240 * 3 / 2 = 115200 bytes.
    return testing::splitPictures(testing::readAll(raw), width, height);
}

struct DecodedVideoCase {
    std::string file;
    // 4:2:0 8-bit sources convert without loss, so the pictures equal ffmpeg's; others come close.
    bool exact;
};

class MediaReaderDecodedVideoTest : public ::testing::TestWithParam<DecodedVideoCase> {};

TEST_P(MediaReaderDecodedVideoTest, GivesEveryPictureInPresentationOrderAsNV12) {
    const auto& c = GetParam();
    const fs::path path = Clips::get()[c.file];
    const auto times = readStream(path, 0).sortedPts();
    const auto reference = referencePictures(path, 320, 240);
    const auto samples = readTrack(path, 0, {Kind::decodedVideo});
    // The number of pictures has to match both the packets and ffmpeg's decode, so that neither
    // lookup by i in the loop runs past its list.
    ASSERT_EQ(samples.size(), times.size());
    ASSERT_EQ(samples.size(), reference.size());
    const AVRational timeBase = readStream(path, 0).timeBase;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const ReaderSample& sample = samples[i];
        ASSERT_TRUE(sample.picture.has_value());
        const VideoFrame& picture = *sample.picture;
        ASSERT_EQ(picture.width, 320);
        ASSERT_EQ(picture.height, 240);
        ASSERT_TRUE(picture.hasValidPlanes());
        // A decoded sample uses only the times in timing; the compressed bytes and their format
        // have to be absent.
        EXPECT_FALSE(sample.timing.format);
        EXPECT_TRUE(sample.timing.data.empty());
        // Since the times are sorted, this also proves that the pictures come in presentation
        // order and that none is skipped.
        EXPECT_EQ(sample.timing.presentationTime, timeOf(times[i], timeBase)) << "picture " << i;
        EXPECT_EQ(picture.pts, sample.timing.presentationTime);
        EXPECT_NEAR(sample.timing.duration.seconds(), 0.04, 1e-9) << "picture " << i;
        const Bytes ours = packed(picture);
        if (c.exact) {
            EXPECT_TRUE(ours == reference[i]) << "picture " << i << " differs from ffmpeg's";
        } else {
            // The mean difference per byte has to stay below 2 steps of 255. For a picture of
            // 115200 bytes the differences may thus add up to just under 230400, which allows for
            // rounding in the conversion but not for a shifted or wrong picture.
            double difference = 0;
            for (std::size_t b = 0; b < ours.size(); ++b) {
                difference += std::abs(int(ours[b]) - int(reference[i][b]));
            }
            EXPECT_LT(difference / static_cast<double>(ours.size()), 2.0) << "picture " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaReaderDecodedVideoTest,
                         ::testing::Values(DecodedVideoCase{"h264_aac.mp4", true},
                                           DecodedVideoCase{"hevc_hvc1.mp4", true},
                                           DecodedVideoCase{"mpeg4_pcm.mov", true},
                                           DecodedVideoCase{"prores.mov", false}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// --- Decoded audio ----------------------------------------------------------------------------------

struct DecodedAudioCase {
    // More than a label: if two channels are asked for, the word Mono in the name tells the test
    // that the source has one channel. A new case with a mono source has to carry it, and a stereo
    // or surround one must not.
    std::string name;
    std::string file;
    int track;
    int channelsAsked;
    int channels;
    int sampleRate;
    // A frame is one sample for each channel, so the count does not depend on the number of
    // channels: 2 s at 48000 Hz are 96000.
    std::int64_t frames;
    std::int64_t tolerance; // codec delay and padding, in frames
};

class MediaReaderDecodedAudioTest : public ::testing::TestWithParam<DecodedAudioCase> {};

TEST_P(MediaReaderDecodedAudioTest, GivesInterleaved16BitPCMWithTheAskedChannels) {
    const auto& c = GetParam();
    const auto samples = readTrack(Clips::get()[c.file], c.track, {Kind::decodedAudio, c.channelsAsked});
    ASSERT_FALSE(samples.empty());
    std::int64_t frames = 0;
    // Holds the loudest absolute value found in each channel over the whole track.
    std::vector<int> peaks(static_cast<std::size_t>(c.channels), 0);
    bool channelsEqual = true;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const ReaderSample& sample = samples[i];
        ASSERT_EQ(sample.channels, c.channels);
        ASSERT_EQ(sample.sampleRate, c.sampleRate);
        // A buffer has to hold whole frames; the inner loop below would otherwise read past its
        // end.
        ASSERT_EQ(sample.pcm.size() % static_cast<std::size_t>(c.channels), 0u);
        EXPECT_EQ(sample.timing.duration, (MediaTime{sample.sampleCount(), c.sampleRate}));
        if (i > 0) {
            const auto& previous = samples[i - 1].timing;
            // Each buffer has to begin where the previous one ended. One millisecond is 48 frames
            // at 48000 Hz, so rounded container times pass while a lost AAC packet of 1024 frames
            // does not.
            EXPECT_NEAR(sample.timing.presentationTime.seconds(),
                        previous.presentationTime.seconds() + previous.duration.seconds(), 1e-3)
                << "sample " << i;
        }
        frames += sample.sampleCount();
        for (std::size_t at = 0; at < sample.pcm.size(); at += static_cast<std::size_t>(c.channels)) {
            for (int channel = 0; channel < c.channels; ++channel) {
                auto& peak = peaks[static_cast<std::size_t>(channel)];
                // The conversion to int comes before abs because the lowest 16-bit value, -32768,
                // has no positive counterpart in 16 bits.
                peak = std::max(peak, std::abs(int(sample.pcm[at + static_cast<std::size_t>(channel)])));
            }
            // A single differing frame is enough to show that the two channels are not copies.
            if (c.channels == 2 && sample.pcm[at] != sample.pcm[at + 1]) {
                channelsEqual = false;
            }
        }
    }
    EXPECT_NEAR(frames, c.frames, c.tolerance);
    for (int peak : peaks) {
        // Catches a channel lost in the mix. The tones peak well above this value, while 1000 of
        // 32767 is more than codec noise leaves in an empty channel.
        EXPECT_GT(peak, 1000) << "a silent channel";
    }
    if (c.channelsAsked == 2) {
        // A mono source is copied to both channels; a real stereo or surround mix is not.
        const bool monoSource = c.name.find("Mono") != std::string::npos;
        EXPECT_EQ(channelsEqual, monoSource);
    }
}

// PCM has to come out to the exact frame. The AAC cases may be off by 2048 frames, two packets of
// 1024, and the AC-3 case by 1536, one packet.
INSTANTIATE_TEST_SUITE_P(
    Sources, MediaReaderDecodedAudioTest,
    ::testing::Values(DecodedAudioCase{"SurroundToStereo", "surround.wav", 0, 2, 2, 48000, 48000, 0},
                      DecodedAudioCase{"SurroundToMono", "surround.wav", 0, 1, 1, 48000, 48000, 0},
                      DecodedAudioCase{"MonoStaysMono", "mono.wav", 0, 1, 1, 44100, 44100, 0},
                      DecodedAudioCase{"MonoSpreadToStereo", "mono.wav", 0, 2, 2, 44100, 44100, 0},
                      DecodedAudioCase{"AACStereo", "h264_aac.mp4", 1, 2, 2, 48000, 96000, 2048},
                      DecodedAudioCase{"AACStereoToMono", "h264_aac.mp4", 1, 1, 1, 48000, 96000, 2048},
                      DecodedAudioCase{"AC3AfterPCM", "pcm_ac3.mov", 1, 2, 2, 48000, 48000, 1536},
                      DecodedAudioCase{"PCMInMOV", "mpeg4_pcm.mov", 1, 2, 2, 48000, 96000, 0}),
    [](const auto& info) { return info.param.name; });

// --- Start offsets ----------------------------------------------------------------------------------

struct StartCase {
    std::string name;
    // Absent means that no start is passed at all, which has to give the same samples as 0.
    std::optional<double> start;
};

class MediaReaderStartTest : public ::testing::TestWithParam<StartCase> {};

// Where each kind of output should begin, derived from the packets of an independent read.
TEST_P(MediaReaderStartTest, EachKindOfOutputStartsWhereItShould) {
    const auto& c = GetParam();
    const fs::path path = Clips::get()["h264_aac.mp4"];
    const double start = c.start.value_or(0);
    const StreamPackets videoPackets = readStream(path, 0);
    const StreamPackets audioPackets = readStream(path, 1);

    // Compressed video: from the last sync sample presenting at or before the start.
    std::size_t firstVideo = 0;
    // The packets are in decode order and the loop does not stop at a match, so the last fitting
    // sync sample wins. For 0.95 s that is the one at 0, for 1.3 s the one at 1 s. For a start of
    // -1 nothing fits and the index stays 0, the whole track.
    for (std::size_t i = 0; i < videoPackets.packets.size(); ++i) {
        const Packet& p = videoPackets.packets[i];
        // The small margin keeps a sync sample that lies exactly at the start from being lost to
        // rounding.
        if (p.key && videoPackets.seconds(p.pts) <= start + 1e-9) {
            firstVideo = i;
        }
    }
    const auto compressedVideo = readTrack(path, 0, {Kind::compressed}, c.start);
    // The count shows that nothing after the first sample is missing: from 1.3 s on, 25 of the 50
    // samples are due.
    ASSERT_EQ(compressedVideo.size(), videoPackets.packets.size() - firstVideo);
    EXPECT_TRUE(compressedVideo.front().timing.isSync);
    EXPECT_TRUE(compressedVideo.front().timing.data == videoPackets.packets[firstVideo].data);

    // Decoded video: the pictures presenting at or after the start.
    std::vector<MediaTime> expectedPictures;
    for (std::int64_t pts : videoPackets.sortedPts()) {
        // Decoding has to begin at the earlier sync sample, but pictures before the start must not
        // be given. From 0.5 s the picture at 0.48 s is dropped and the one at 0.52 s comes first,
        // which leaves 37 of 50.
        if (videoPackets.seconds(pts) >= start - 1e-9) {
            expectedPictures.push_back(timeOf(pts, videoPackets.timeBase));
        }
    }
    std::vector<MediaTime> pictures;
    for (const auto& sample : readTrack(path, 0, {Kind::decodedVideo}, c.start)) {
        pictures.push_back(sample.timing.presentationTime);
    }
    EXPECT_EQ(pictures, expectedPictures);

    // Audio: from the first packet that ends after the start.
    // Without a start (or at 0) the encoder's priming packet stays: a decoder downstream needs it.
    std::size_t firstAudio = 0;
    // With packets of 1024 frames at 48000 Hz, a start of 0.5 s is frame 24000. The packet that
    // ends at frame 23552 is passed over, and the one covering 23552 to 24576 is the first
    // expected.
    while (start > 0 && firstAudio < audioPackets.packets.size() &&
           audioPackets.seconds(audioPackets.packets[firstAudio].pts +
                                audioPackets.packets[firstAudio].duration) <= start) {
        ++firstAudio;
    }
    const auto compressedAudio = readTrack(path, 1, {Kind::compressed}, c.start);
    ASSERT_EQ(compressedAudio.size(), audioPackets.packets.size() - firstAudio);
    EXPECT_TRUE(compressedAudio.front().timing.data == audioPackets.packets[firstAudio].data);

    const auto decodedAudio = readTrack(path, 1, {Kind::decodedAudio, 2}, c.start);
    ASSERT_FALSE(decodedAudio.empty());
    const CompressedSample& first = decodedAudio.front().timing;
    // The first buffer has to contain the start but is not cut to begin there, so it may present
    // earlier. For a negative start the limit is 0, as the track has nothing to offer at -1.
    EXPECT_LE(first.presentationTime.seconds(), std::max(start, 0.0));
    EXPECT_GT(first.presentationTime.seconds() + first.duration.seconds(), start);
}

INSTANTIATE_TEST_SUITE_P(Offsets, MediaReaderStartTest,
                         ::testing::Values(StartCase{"Absent", std::nullopt}, StartCase{"Negative", -1.0},
                                           StartCase{"Zero", 0.0}, StartCase{"BetweenPictures", 0.5},
                                           // The sync sample at 1 s decodes at 0.92 s: a search by decode
                                           // time finds it for 0.95 s, although it presents after that.
                                           StartCase{"JustBeforeASyncSample", 0.95},
                                           StartCase{"AtASyncSample", 1.0},
                                           StartCase{"AfterASyncSample", 1.3},
                                           StartCase{"AtTheLastPicture", 1.96}),
                         [](const auto& info) { return info.param.name; });

// An MPEG-TS file has no index: a seek lands on any packet, after the last sync sample as well,
// whose output used to give nothing at all. Its clock starts where its first picture is shown,
// from which players and ffmpeg count a seek.
TEST(MediaReaderTransportStreamTest, CompressedVideoStartsAtTheSyncSampleAtOrBeforeTheStart) {
    const fs::path path = Clips::get()["hevc.ts"];
    const StreamPackets packets = readStream(path, 0);
    ASSERT_FALSE(packets.packets.empty());
    // The earliest presentation time in the file; the offsets below are added to it because the
    // output takes its start on the file's own clock.
    const double first = packets.seconds(packets.sortedPts().front());
    const MediaAsset asset(path);
    // Guards the test itself: with a clock starting at 0, a reader that ignored the offset would
    // pass as well.
    EXPECT_GT(first, 0.5) << "a clock that starts at 0 tells nothing";
    EXPECT_NEAR(asset.startTime().seconds(), first, 1e-6);
    // Seconds after the first picture: between sync samples, at one, and past the last.
    for (const double into : {0.5, 1.0, 1.3, 2.5}) {
        std::optional<std::int64_t> expected;
        for (const Packet& p : packets.packets) {
            if (p.key && packets.seconds(p.pts) <= first + into + 1e-9) {
                expected = p.pts;
            }
        }
        ASSERT_TRUE(expected) << into;
        MediaTrackOutput output(asset, 0, {Kind::compressed}, first + into);
        // One sample is enough, because the question is only where the output begins.
        const auto sample = output.copyNextSample();
        ASSERT_TRUE(sample) << into;
        EXPECT_TRUE(sample->timing.isSync) << into;
        EXPECT_EQ(sample->timing.presentationTime, timeOf(*expected, packets.timeBase)) << into;
    }
}

TEST(MediaReaderPastEndTest, StartAtOrAfterTheEndGivesNoSamples) {
    const fs::path path = Clips::get()["h264_aac.mp4"];
    const MediaAsset asset(path);
    struct Case {
        int track;
        MediaTrackOutput::Settings settings;
        double start;
    };
    // The last picture begins at 1.96 s and ends at 2 s, so 2.0 is the first start with nothing
    // left to show. A sync sample does exist before these starts, yet it must not be given. The
    // value 1e300 does not fit into any 64-bit tick count.
    const std::vector<Case> cases = {
        {0, {Kind::compressed}, 2.0},     {0, {Kind::decodedVideo}, 2.0}, {0, {Kind::compressed}, 60.0},
        {0, {Kind::decodedVideo}, 1e300}, {1, {Kind::compressed}, 60.0},  {1, {Kind::decodedAudio}, 60.0},
    };
    for (const auto& c : cases) {
        MediaTrackOutput output(asset, c.track, c.settings, c.start);
        EXPECT_FALSE(output.copyNextSample().has_value()) << "track " << c.track << " from " << c.start;
        // Starting too late is an ordinary end of the track and not a failure.
        EXPECT_FALSE(output.error().has_value());
    }
}

// --- Errors -----------------------------------------------------------------------------------------

struct RefusedOutputCase {
    std::string name;
    int track;
    MediaTrackOutput::Settings settings;
    // Only the part from the first colon on is compared, behind the real file name. For
    // TrackPastTheEnd that is ": no track 2"; the clip's name in front is there for the reader of
    // the table.
    std::string error;
};

class MediaReaderRefusedOutputTest : public ::testing::TestWithParam<RefusedOutputCase> {};

TEST_P(MediaReaderRefusedOutputTest, ConstructorSaysWhy) {
    const auto& c = GetParam();
    const MediaAsset asset(Clips::get()["h264_aac.mp4"]);
    try {
        // These mistakes have to surface in the constructor, before any sample is asked for.
        MediaTrackOutput output(asset, c.track, c.settings);
        FAIL() << "opened";
    } catch (const MediaReaderError& error) {
        // The message names the file, whatever the shared clip is called.
        EXPECT_EQ(std::string(error.what()),
                  asset.path().filename().string() + c.error.substr(c.error.find(':')));
    }
}

// The clip has the tracks 0 and 1, so -1 and 2 lie just outside the range on either side.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaReaderRefusedOutputTest,
    ::testing::Values(
        RefusedOutputCase{"NegativeTrack", -1, {Kind::compressed}, "h264_aac.mp4: no track -1"},
        RefusedOutputCase{"TrackPastTheEnd", 2, {Kind::compressed}, "h264_aac.mp4: no track 2"},
        RefusedOutputCase{
            "DecodedVideoOfAudio", 1, {Kind::decodedVideo}, "h264_aac.mp4: track 1 is not video"},
        RefusedOutputCase{
            "DecodedAudioOfVideo", 0, {Kind::decodedAudio}, "h264_aac.mp4: track 0 is not audio"},
        RefusedOutputCase{
            "SixChannels", 1, {Kind::decodedAudio, 6}, "h264_aac.mp4: cannot mix audio to 6 channels"}),
    [](const auto& info) { return info.param.name; });

TEST(MediaReaderErrorTest, FileGoneSinceTheAssetWasMadeIsRefused) {
    const testing::TempDir dir;
    const fs::path path = dir / "gone.mp4";
    // The test deletes its file, so it works on a copy; the original is shared with other tests
    // and processes.
    fs::copy_file(Clips::get()["h264_aac.mp4"], path);
    const MediaAsset asset(path);
    fs::remove(path);
    try {
        // The asset was made while the file existed, so this shows that an output opens the file
        // again itself and reports what it finds then.
        MediaTrackOutput output(asset, 0, {Kind::compressed});
        FAIL() << "opened";
    } catch (const MediaReaderError& error) {
        EXPECT_EQ(std::string(error.what()), "gone.mp4: No such file or directory");
    }
}

// Damaged copies of a clip: either the asset is refused with the file's name, or every output
// ends, with no more samples than the intact file has.
struct DamageCase {
    std::string name;
    std::string source;
    std::function<Bytes(const Bytes&)> damage;
    // With refused the asset's constructor has to throw. With fewerSamples every output has to
    // give strictly fewer samples than the intact file; with noMoreSamples the same number is
    // allowed too.
    enum class Outcome { refused, fewerSamples, noMoreSamples } outcome;
};

class MediaReaderDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(MediaReaderDamageTest, EndsWithoutCrashing) {
    const auto& c = GetParam();
    const QuietCodecs quiet;
    const fs::path source = Clips::get()[c.source];
    const std::string intact = testing::readAll(source);
    const Bytes damaged = c.damage(Bytes(intact.begin(), intact.end()));
    const testing::TempDir dir;
    const fs::path path = dir / ("damaged" + source.extension().string());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(damaged.data()), static_cast<std::streamsize>(damaged.size()));

    // An optional lets the asset be built inside the try block and used after it.
    std::optional<MediaAsset> asset;
    try {
        asset.emplace(path);
    } catch (const MediaReaderError& error) {
        EXPECT_EQ(c.outcome, DamageCase::Outcome::refused) << error.what();
        // Searching backwards from position 0 can only match at the very beginning, so this checks
        // that the message starts with the file's name.
        EXPECT_EQ(std::string(error.what()).rfind(path.filename().string() + ": ", 0), 0u) << error.what();
        return;
    }
    EXPECT_NE(c.outcome, DamageCase::Outcome::refused);
    const MediaAsset original(source);
    for (const MediaTrack& track : asset->tracks()) {
        const bool video = track.mediaType == MediaFormat::MediaType::video;
        // Each track is read twice, once as stored and once decoded, because damage can pass the
        // first unnoticed and still upset a decoder.
        for (const Kind kind : {Kind::compressed, video ? Kind::decodedVideo : Kind::decodedAudio}) {
            MediaTrackOutput output(*asset, track.trackIndex, {kind});
            // The output's error is not examined: a damaged file may end with one or without, as
            // long as the reading ends.
            const auto damagedSamples = readAll(output);
            // The same track number is used for the intact file, which supposes that the damage
            // has not changed which tracks are listed.
            MediaTrackOutput reference(original, track.trackIndex, {kind});
            const auto intactSamples = readAll(reference);
            if (c.outcome == DamageCase::Outcome::fewerSamples) {
                EXPECT_LT(damagedSamples.size(), intactSamples.size()) << "track " << track.trackIndex;
            } else {
                EXPECT_LE(damagedSamples.size(), intactSamples.size()) << "track " << track.trackIndex;
            }
            for (const auto& sample : damagedSamples) {
                if (sample.picture) {
                    // A picture decoded from damaged data may look wrong, but its planes must
                    // still be usable.
                    EXPECT_TRUE(sample.picture->hasValidPlanes());
                }
            }
        }
    }
}

// A size beyond the end gives the whole input.
Bytes firstPart(const Bytes& bytes, std::size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, bytes.size())));
}

// std::mt19937 gives the same sequence for a seed on every platform, so the damage is the same in
// each run and a failure can be repeated.
Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(random());
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Damage, MediaReaderDamageTest,
    ::testing::Values(
        // Index at the front: the samples up to the cut are there.
        DamageCase{"TruncatedToHalf", "h264_aac.mp4",
                   [](const Bytes& b) { return firstPart(b, b.size() / 2); },
                   DamageCase::Outcome::fewerSamples},
        DamageCase{"OneByteShort", "h264_aac.mp4", [](const Bytes& b) { return firstPart(b, b.size() - 1); },
                   DamageCase::Outcome::noMoreSamples},
        // Index at the end: nothing to read without it.
        DamageCase{"IndexCutOff", "moov_at_end.mp4",
                   [](const Bytes& b) { return firstPart(b, b.size() / 2); }, DamageCase::Outcome::refused},
        DamageCase{"NoiseInTheMiddle", "h264_aac.mp4",
                   [](const Bytes& b) {
                       // Overwrites a quarter of the file from its middle: of 1000 bytes, those
                       // from 500 to 749. The length stays the same, and the index at the front is
                       // not touched.
                       Bytes out = b;
                       const Bytes noise = randomBytes(out.size() / 4, 7);
                       std::copy(noise.begin(), noise.end(),
                                 out.begin() + static_cast<std::ptrdiff_t>(out.size() / 2));
                       return out;
                   },
                   DamageCase::Outcome::noMoreSamples},
        DamageCase{"NoiseInPCM", "mpeg4_pcm.mov",
                   [](const Bytes& b) {
                       // Overwrites the middle third: of 900 bytes, those from 300 to 599. The end
                       // of the file, where ffmpeg's MOV muxer puts the index by default, stays
                       // whole.
                       Bytes out = b;
                       const Bytes noise = randomBytes(out.size() / 3, 9);
                       std::copy(noise.begin(), noise.end(),
                                 out.begin() + static_cast<std::ptrdiff_t>(out.size() / 3));
                       return out;
                   },
                   DamageCase::Outcome::noMoreSamples},
        DamageCase{"RandomBytes", "h264_aac.mp4", [](const Bytes&) { return randomBytes(200000, 3); },
                   DamageCase::Outcome::refused},
        DamageCase{"Empty", "h264_aac.mp4", [](const Bytes&) { return Bytes{}; },
                   DamageCase::Outcome::refused}),
    [](const auto& info) { return info.param.name; });

TEST(MediaReaderErrorTest, MissingFileIsRefusedWithItsName) {
    try {
        // The name contains spaces and a colon of its own, so the message has to carry it in full
        // and drop only the folders.
        const MediaAsset asset("/nonexistent/folder/Some Film: Part 2.mkv");
        FAIL() << "opened";
    } catch (const MediaReaderError& error) {
        EXPECT_EQ(std::string(error.what()), "Some Film: Part 2.mkv: No such file or directory");
    }
}

// --- Shared assets -------------------------------------------------------------------------------

TEST(MediaReaderSharedAssetTest, AFileIsProbedOnceUntilItChanges) {
    const testing::TempDir dir;
    const fs::path path = dir / "item.mp4";
    fs::copy_file(Clips::get()["h264_aac.mp4"], path);
    const auto first = sharedMediaAsset(path);
    ASSERT_EQ(first->tracks().size(), 2u);
    // Comparing addresses and not contents shows that the second call gave the same object and did
    // not probe the file again.
    EXPECT_EQ(sharedMediaAsset(path).get(), first.get());

    // Another file under the same name, then the same bytes with a new modification time.
    fs::copy_file(Clips::get()["eac3.mp4"], path, fs::copy_options::overwrite_existing);
    const auto replaced = sharedMediaAsset(path);
    // The variable first still holds the old asset, so its memory cannot have been reused and a
    // different address really means a new object. The same holds for replaced further down.
    EXPECT_NE(replaced.get(), first.get());
    ASSERT_EQ(replaced->tracks().size(), 1u);
    EXPECT_EQ(replaced->tracks()[0].mediaSubtype, fourCC("ec-3"));
    // A whole hour is well above the resolution of any file system's time stamps. The bytes do not
    // change, so the time alone has to cause a new probe.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::hours(1));
    const auto touched = sharedMediaAsset(path);
    EXPECT_NE(touched.get(), replaced.get());
    EXPECT_EQ(sharedMediaAsset(path).get(), touched.get());

    // A shared asset's outputs read the file as it is now.
    MediaTrackOutput output(*touched, 0, {Kind::compressed});
    EXPECT_FALSE(readAll(output).empty());

    fs::remove(path);
    try {
        // A cached asset must not hide that its file is gone.
        sharedMediaAsset(path);
        FAIL() << "opened";
    } catch (const MediaReaderError& error) {
        EXPECT_EQ(std::string(error.what()), "item.mp4: No such file or directory");
    }
}

TEST(MediaReaderSharedAssetTest, FewAreKeptAndThreadsShareThem) {
    const testing::TempDir dir;
    const fs::path first = dir / "first.mp4";
    fs::copy_file(Clips::get()["eac3.mp4"], first);
    // Kept to the end of the test, both as the address to compare with and so that this address
    // cannot be given to a newer asset.
    const auto kept = sharedMediaAsset(first);

    std::vector<std::future<std::shared_ptr<const MediaAsset>>> readers;
    for (int i = 0; i < 4; ++i) {
        // Without std::launch::async the work could be put off until get and then run one after
        // the other in this thread.
        readers.push_back(std::async(std::launch::async, [&first] {
            std::shared_ptr<const MediaAsset> last;
            for (int j = 0; j < 20; ++j) {
                last = sharedMediaAsset(first);
            }
            return last;
        }));
    }
    for (auto& reader : readers) {
        // Each thread has to end up with the object made before it started; get also passes on an
        // exception thrown in the thread.
        EXPECT_EQ(reader.get().get(), kept.get());
    }

    // Enough other files push the first out: it is probed afresh.
    for (int i = 0; i < 100; ++i) {
        // Every copy has a path of its own, so equal contents do not make them one entry.
        const fs::path other = dir / ("other" + std::to_string(i) + ".mp4");
        fs::copy_file(first, other);
        sharedMediaAsset(other);
    }
    // A new address shows that the cache had let go of the first asset, even though this test
    // still holds it.
    EXPECT_NE(sharedMediaAsset(first).get(), kept.get());
}

// --- Cancelling ---------------------------------------------------------------------------------

// Another thread's cancel ends the reading in the middle of the file: the read under way returns
// what it has and no sample follows, without an error. (Only a regular file is read, whose reads
// never wait for data: a FIFO in the file's place is refused when the output opens.)
TEST(MediaReaderCancelTest, CancelReadingFromAnotherThreadEndsTheReadingMidFile) {
    const testing::TempDir dir;
    const fs::path path = dir / "clip.mkv";
    {
        // Makes its own clip with ffmpeg in the test's folder, 4 s or 100 pictures long, so that
        // plenty is left unread when the cancel comes.
        testing::ChildProcess child({ffmpeg, "-v", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=320x240:rate=25:duration=4", "-c:v", "libx264", "-g",
                                     "25", path.string()},
                                    (dir / "log").string());
        ASSERT_EQ(child.wait(std::chrono::seconds(120)), 0) << testing::readAll(dir / "log");
    }
    const MediaAsset asset(path);
    const std::size_t total = readTrack(path, 0, {Kind::compressed}).size();
    // Reading one sample counts as stopping midway only if several more would have followed.
    ASSERT_GT(total, 2u);

    std::optional<MediaTrackOutput> output;
    try {
        output.emplace(asset, 0, MediaTrackOutput::Settings{Kind::compressed});
    } catch (const MediaReaderError& error) {
        // The test goes on after this failure, so the code below checks that there is an output
        // before using it. Without one the thread ends at once and the assertion after the join
        // stops the test.
        ADD_FAILURE() << error.what();
    }
    // The two promises make the order of events fixed: firstSample tells this thread that reading
    // has begun, and cancelled tells the reader that the cancel has been made.
    std::promise<void> firstSample;
    std::promise<void> cancelled;
    std::atomic<std::size_t> read = 0;
    std::thread reader([&] {
        while (output && output->copyNextSample()) {
            // The reader stops after its first sample until the cancel is done. Without this pause
            // it could reach the end of the file first, and the count checked below would depend
            // on timing. The wait is limited so that a failure cannot hang the test.
            if (++read == 1) {
                firstSample.set_value();
                cancelled.get_future().wait_for(std::chrono::seconds(60));
            }
        }
    });
    // This must not be an ASSERT: returning here would destroy a thread that has not been joined,
    // which ends the whole process through std::terminate.
    EXPECT_EQ(firstSample.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    if (output) {
        output->cancelReading();
    }
    // Comes after cancelReading, so the reader's next copyNextSample is certain to see the cancel.
    cancelled.set_value();
    // From here on only this thread uses the output, so its state can be examined.
    reader.join();

    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(read.load(), 1u);
    EXPECT_FALSE(output->error().has_value());
    // The cancel is lasting: asking again does not resume the reading.
    EXPECT_FALSE(output->copyNextSample().has_value());
}

} // namespace
} // namespace ondaro
