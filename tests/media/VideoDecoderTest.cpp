/*
 * Makes short test-pattern clips with the ffmpeg program, takes them apart into compressed samples
 * and feeds these to a VideoDecoder. The path is makeClip, then demux, then decodeAll, which
 * gathers what decode returns and what is still in the reorder buffer at the end. The codec cases
 * compare the pictures byte for byte with ffmpeg's own decode; the other tests look at order,
 * counts, sizes or the kind of error. Damaged samples are derived from a clip's keyframe, while
 * random ones and those with unusable formats are built by hand.
 */
#include "core/media/VideoDecoder.h"

#include "core/media/Bitstream.h"
#include "core/media/FFmpegHandles.h"
#include "tests/media/MediaTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using testing::openBestStream;
using testing::OpenedStream;
using testing::packed;

constexpr const char* ffmpeg = "/usr/bin/ffmpeg";

// Failures here are non-fatal expectations, so the caller goes on after a failed command. The
// callers' own checks on the number of samples and pictures then stop the test.
std::string run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    ondaro::testing::ChildProcess child(argv, log.string());
    EXPECT_TRUE(child.started()) << argv[0];
    const auto status = child.wait(std::chrono::seconds(120));
    // Read after the wait, when the child has had its time to write, so that the failure message
    // can quote the log.
    std::ifstream in(log);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << argv[0] << ": " << output;
    return output;
}

// The samples of a file's video track and their format, taken apart with libavformat the way a
// container reader hands them over: length-prefixed H.264 and HEVC with the configuration record
// in the format, MPEG-4 Visual with its decoder configuration in an esds atom, AV1 with its av1C.
struct Track {
    std::shared_ptr<MediaFormat> format;
    std::vector<CompressedSample> samples;
};

// The codec type is the caller's and is not read from the file; the codec libavformat finds
// decides which configuration is filled in. Without a video stream the track comes back with a
// null format and no samples. Samples keep the order in which the container stores them, which is
// decode order and not presentation order.
Track demux(const std::filesystem::path& path, std::uint32_t codecType) {
    Track track;
    OpenedStream opened = openBestStream(path, AVMEDIA_TYPE_VIDEO);
    if (!opened.stream) {
        return track;
    }
    const InputFormatContextHandle& input = opened.input;
    const int index = opened.index;
    const AVStream* stream = opened.stream;
    const AVCodecParameters* par = stream->codecpar;
    const Bytes extradata(par->extradata, par->extradata + par->extradata_size);

    MediaFormat format;
    switch (par->codec_id) {
    case AV_CODEC_ID_H264: {
        format.extensionAtoms["avcC"] = extradata;
        const auto sets = annexBParameterSetsFromAVCC(extradata);
        EXPECT_TRUE(sets.has_value());
        // Back to separate units: split the Annex B bundle at its start codes.
        const Bytes& b = sets->annexB;
        // The bundle begins with a four-byte start code, so the first unit starts at 4. With a
        // unit of 3 bytes and one of 2, the size is 13: the search from 4 finds the next code at
        // 7, giving bytes 4 to 6, and the one from 11 finds none, giving bytes 11 and 12. Then at
        // becomes 17 and the loop ends.
        for (std::size_t at = 4; at < b.size();) {
            const std::array<std::uint8_t, 4> code = {0, 0, 0, 1};
            auto next =
                std::search(b.begin() + static_cast<std::ptrdiff_t>(at), b.end(), code.begin(), code.end());
            format.parameterSets.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at), next);
            at = static_cast<std::size_t>(next - b.begin()) + 4;
        }
        // Holds the size of the length prefix in front of each unit in the samples, as the
        // configuration record gives it.
        format.nalUnitHeaderLength = sets->nalLengthSize;
        break;
    }
    case AV_CODEC_ID_HEVC:
        // The list of parameter sets stays empty for HEVC, so within the format the hvcC record is
        // their one source.
        format.extensionAtoms["hvcC"] = extradata;
        break;
    case AV_CODEC_ID_MPEG4:
        format = *mpeg4VisualFormatDescription(extradata, par->width, par->height);
        break;
    case AV_CODEC_ID_AV1:
        format = *av1FormatDescription(extradata, par->width, par->height);
        break;
    default:
        ADD_FAILURE() << "unexpected codec";
    }
    // These fields are set after the switch because the MPEG-4 and AV1 cases replace the whole
    // format, which would undo values set earlier.
    format.mediaType = MediaFormat::MediaType::video;
    format.codecType = codecType;
    format.width = par->width;
    format.height = par->height;
    // All samples of the track share this one format object, so a change of pointer between
    // samples means a change of clip.
    track.format = std::make_shared<MediaFormat>(std::move(format));

    PacketHandle packet = makePacket();
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            CompressedSample sample;
            sample.format = track.format;
            // The bytes are copied because av_packet_unref below gives up the packet's buffer
            // before the next read.
            sample.data.assign(packet->data, packet->data + packet->size);
            // Times are brought to a 1/90000 clock whatever the track's time base. With a base of
            // 1/12800, a pts of 512 becomes 3600, which is one picture at 25 a second.
            sample.presentationTime =
                MediaTime{av_rescale_q(packet->pts, stream->time_base, AVRational{1, 90000}), 90000};
            sample.isSync = (packet->flags & AV_PKT_FLAG_KEY) != 0;
            track.samples.push_back(std::move(sample));
        }
        // Stands outside the condition so that packets of other streams are released too.
        av_packet_unref(packet.get());
    }
    return track;
}

// The counts have one entry per sample and leave out the pictures drained at the end, so their sum
// can be smaller than the number of frames.
struct Decoded {
    std::vector<VideoFrame> frames;
    std::vector<std::size_t> returnedPerSample;
};

// A picture may come back several samples after the one that carried it. The final drain collects
// those still held; without it the end of a clip would be missing. A DecoderError is not caught
// here and goes on to the calling test.
Decoded decodeAll(VideoDecoder& decoder, const std::vector<CompressedSample>& samples) {
    Decoded out;
    for (const auto& sample : samples) {
        auto frames = decoder.decode(sample);
        out.returnedPerSample.push_back(frames.size());
        std::move(frames.begin(), frames.end(), std::back_inserter(out.frames));
    }
    auto rest = decoder.drainReorderBuffer();
    std::move(rest.begin(), rest.end(), std::back_inserter(out.frames));
    return out;
}

class VideoDecoderTest : public ::testing::Test {
protected:
    ondaro::testing::TempDir dir;

    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a missing program gives
        // one clear message instead of a string of later ones.
        ASSERT_TRUE(std::filesystem::exists(ffmpeg)) << "ffmpeg is not installed (Debian package ffmpeg)";
    }

    // A clip of ffmpeg's test pattern in an MP4 file, made with the given video codec arguments.
    std::filesystem::path makeClip(const std::string& name, const std::string& size, double seconds,
                                   const std::vector<std::string>& codecArgs) {
        const auto path = dir / (name + ".mp4");
        std::vector<std::string> argv = {ffmpeg,
                                         "-v",
                                         "error",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=size=" + size + ":rate=25",
                                         "-t",
                                         std::to_string(seconds)};
        // ffmpeg applies options to the next file named, so the codec arguments must follow the
        // input and precede the output path. At 25 pictures a second, 0.4 seconds give 10 pictures
        // and 0.6 give 15; the tests rely on these counts.
        argv.insert(argv.end(), codecArgs.begin(), codecArgs.end());
        argv.insert(argv.end(), {"-an", "-f", "mp4", path.string()});
        run(argv, dir / "ffmpeg.log");
        return path;
    }

    // ffmpeg's own decode of the clip as packed NV12 pictures, in presentation order.
    std::vector<Bytes> referencePictures(const std::filesystem::path& clip, int width, int height) {
        const auto raw = dir / "reference.nv12";
        // Passthrough writes each decoded picture once. A constant output rate could repeat or
        // drop pictures, and the count would no longer match the samples.
        run({ffmpeg, "-v", "error", "-i", clip.string(), "-fps_mode", "passthrough", "-pix_fmt", "nv12", "-f",
             "rawvideo", raw.string()},
            dir / "ffmpeg.log");
        // Raw video has no headers, so the size has to be given to find the picture borders:
        // 320x240 in NV12 is 320 * 240 * 3 / 2 = 115200 bytes.
        return testing::splitPictures(testing::readAll(raw), width, height);
    }
};

// --- Decoding each codec like ffmpeg does --------------------------------------------------------

struct CodecCase {
    // The name becomes part of the test's name, where GoogleTest allows letters, digits and
    // underscores but no spaces or dashes.
    std::string name;
    std::string codecType;
    std::vector<std::string> codecArgs;
    double seconds = 2;
};

class VideoDecoderCodecTest : public VideoDecoderTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(VideoDecoderCodecTest, DecodesEveryPictureInPresentationOrderAsFFmpegDoes) {
    const auto& c = GetParam();
    const auto clip = makeClip(c.name, "320x240", c.seconds, c.codecArgs);
    const Track track = demux(clip, fourCC(c.codecType));
    ASSERT_FALSE(track.samples.empty());
    const auto reference = referencePictures(clip, 320, 240);
    // Each sample must hold exactly one picture, or the comparison by index below would make no
    // sense.
    ASSERT_EQ(reference.size(), track.samples.size());

    VideoDecoder decoder;
    const Decoded decoded = decodeAll(decoder, track.samples);
    ASSERT_EQ(decoded.frames.size(), reference.size());
    for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
        const VideoFrame& frame = decoded.frames[i];
        ASSERT_EQ(frame.width, 320);
        ASSERT_EQ(frame.height, 240);
        if (i > 0) {
            // Strictly greater: two pictures with the same time fail as well as two in the wrong
            // order.
            EXPECT_GT(frame.pts.value, decoded.frames[i - 1].pts.value) << "picture " << i;
        }
        EXPECT_TRUE(packed(frame) == reference[i]) << "picture " << i << " differs from ffmpeg's";
    }
}

// B-frames are stored after the later picture they refer to, so for these clips decode order and
// presentation order differ and the test covers reordering too. AV1 gets a shorter clip of 15
// pictures, where the default of 2 seconds gives 50.
INSTANTIATE_TEST_SUITE_P(
    Codecs, VideoDecoderCodecTest,
    ::testing::Values(
        CodecCase{
            "H264WithBFrames", "avc1", {"-c:v", "libx264", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"}},
        CodecCase{"MPEG4PartTwoWithBFrames", "mp4v", {"-c:v", "mpeg4", "-bf", "1", "-g", "12", "-q:v", "4"}},
        CodecCase{"HEVCTaggedHvc1",
                  "hvc1",
                  {"-c:v", "libx265", "-x265-params", "log-level=none:bframes=2", "-tag:v", "hvc1",
                   "-pix_fmt", "yuv420p"}},
        // hev1 and the Dolby Vision tags go through the same parameter sets as hvc1.
        CodecCase{"HEVCTaggedHev1",
                  "hev1",
                  {"-c:v", "libx265", "-x265-params", "log-level=none:bframes=2", "-tag:v", "hev1",
                   "-pix_fmt", "yuv420p"}},
        CodecCase{"AV1",
                  "av01",
                  {"-c:v", "libaom-av1", "-cpu-used", "8", "-b:v", "300k", "-pix_fmt", "yuv420p"},
                  0.6}),
    [](const auto& info) { return info.param.name; });

// --- Reorder buffer -------------------------------------------------------------------------------

TEST_F(VideoDecoderTest, ReorderBufferHoldsEightPicturesAndReleasesTheEarliest) {
    // Without B-frames each sample gives its picture at once, so the buffer alone decides the order.
    const Track track =
        demux(makeClip("ipp", "160x120", 0.4, {"-c:v", "libx264", "-bf", "0", "-g", "50"}), fourCC("avc1"));
    ASSERT_EQ(track.samples.size(), 10u);
    // The first eight samples fill the buffer with 0, 1, 2, 3, 4, 5, 6 and 9. The ninth brings 7
    // and pushes out 0; the tenth brings 8 and pushes out 1. The drain then gives 2 to 9.
    const std::vector<std::int64_t> decodeOrderTimes = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};
    VideoDecoder decoder;
    std::vector<std::vector<std::int64_t>> returned;
    for (std::size_t i = 0; i < 10; ++i) {
        CompressedSample sample = track.samples[i];
        // With a timescale of 25 the values are plain picture numbers, independent of the times
        // the encoder wrote.
        sample.presentationTime = MediaTime{decodeOrderTimes[i], 25};
        std::vector<std::int64_t> times;
        for (const auto& frame : decoder.decode(sample)) {
            times.push_back(frame.pts.value);
        }
        returned.push_back(times);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_TRUE(returned[i].empty()) << "sample " << i;
    }
    EXPECT_EQ(returned[8], (std::vector<std::int64_t>{0}));
    EXPECT_EQ(returned[9], (std::vector<std::int64_t>{1}));
    std::vector<std::int64_t> drained;
    for (const auto& frame : decoder.drainReorderBuffer()) {
        drained.push_back(frame.pts.value);
    }
    EXPECT_EQ(drained, (std::vector<std::int64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(decoder.drainReorderBuffer().empty());
}

TEST_F(VideoDecoderTest, FormatChangeKeepsThePicturesOfTheOldFormat) {
    const Track first =
        demux(makeClip("first", "320x240", 1, {"-c:v", "libx264", "-bf", "2"}), fourCC("avc1"));
    Track second = demux(makeClip("second", "160x120", 1, {"-c:v", "libx264", "-bf", "2"}), fourCC("avc1"));
    for (auto& sample : second.samples) {
        // Both clips start near zero. Ten seconds, or 900000 ticks, keep their times apart, so the
        // expected order is the first clip's pictures and then the second's.
        sample.presentationTime.value += 10 * 90000; // after the first clip
    }
    std::vector<CompressedSample> samples = first.samples;
    samples.insert(samples.end(), second.samples.begin(), second.samples.end());

    VideoDecoder decoder;
    const Decoded decoded = decodeAll(decoder, samples);
    ASSERT_EQ(decoded.frames.size(), first.samples.size() + second.samples.size());
    for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
        // The width tells the clips apart: the first 25 pictures must be 320 wide, including those
        // still held for reordering when the format changes.
        const int width = i < first.samples.size() ? 320 : 160;
        EXPECT_EQ(decoded.frames[i].width, width) << "picture " << i;
    }
}

// --- Damaged input and unusable formats ------------------------------------------------------------

struct DamageCase {
    // A plain function pointer is enough because the lambdas below capture nothing. Each gets the
    // intact keyframe and returns a damaged copy.
    std::string name;
    Bytes (*damage)(const Bytes& keyframe);
};

class VideoDecoderDamageTest : public VideoDecoderTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(VideoDecoderDamageTest, MalformedSampleIsRefusedAndTheDecoderGoesOn) {
    const Track track =
        demux(makeClip("clip", "160x120", 0.6, {"-c:v", "libx264", "-bf", "0", "-g", "50"}), fourCC("avc1"));
    ASSERT_GE(track.samples.size(), 10u);
    VideoDecoder decoder;
    CompressedSample bad = track.samples[0];
    bad.data = GetParam().damage(track.samples[0].data);
    try {
        // A return without an exception reaches FAIL, which ends the test at once; only a
        // DecoderError leads on to the second half.
        decoder.decode(bad);
        FAIL() << "accepted";
    } catch (const VideoDecoder::DecoderError& error) {
        EXPECT_EQ(error.kind(), VideoDecoder::DecoderError::Kind::decodeFailed);
    }
    // Nothing of the refused sample is held; the intact stream then decodes in full.
    const Decoded decoded = decodeAll(decoder, track.samples);
    // The same decoder object is used again. An extra picture would mean that part of the refused
    // sample had been kept, a missing one that the failure had upset the decoder.
    EXPECT_EQ(decoded.frames.size(), track.samples.size());
}

// H.264 samples here are runs of units behind length prefixes, so a cut shows as a length that
// reaches past the data. Three bytes are too few even for one four-byte prefix.
INSTANTIATE_TEST_SUITE_P(
    Damage, VideoDecoderDamageTest,
    ::testing::Values(
        DamageCase{"Empty", [](const Bytes&) { return Bytes{}; }},
        DamageCase{"TruncatedToHalf",
                   [](const Bytes& b) { return Bytes(b.begin(), b.begin() + b.size() / 2); }},
        DamageCase{"OneByteShort", [](const Bytes& b) { return Bytes(b.begin(), b.end() - 1); }},
        DamageCase{"LengthPrefixOnly", [](const Bytes& b) { return Bytes(b.begin(), b.begin() + 3); }},
        DamageCase{"RandomBytes",
                   [](const Bytes& b) {
                       // A fixed seed gives the same bytes on each run, so a failure can be
                       // repeated.
                       std::mt19937 random(1);
                       Bytes out(b.size());
                       for (auto& x : out) {
                           x = static_cast<std::uint8_t>(random());
                       }
                       return out;
                   }},
        DamageCase{"LengthPastTheEnd",
                   [](const Bytes& b) {
                       Bytes out = b;
                       // The prefix is big-endian, so this top byte makes the first length at
                       // least 0x7F000000, over two thousand million bytes.
                       out[0] = 0x7F;
                       return out;
                   }}),
    [](const auto& info) { return info.param.name; });

TEST_F(VideoDecoderTest, RandomBytesAreRefusedInEveryCodec) {
    // The codecs complain loudly about noise; keep the test's output readable.
    const int logLevel = av_log_get_level();
    // The log level is global to the process, which is why the old one is put back at the end.
    av_log_set_level(AV_LOG_QUIET);
    std::mt19937 random(3);
    for (const char* type : {"avc1", "hvc1", "mp4v", "av01"}) {
        auto format = std::make_shared<MediaFormat>();
        format->codecType = fourCC(type);
        format->nalUnitHeaderLength = 4;
        // The sets must not be empty: for avc1 that would give creationFailed, and the noise would
        // never reach the codec. The types other than hvc1 share this list.
        format->parameterSets = {{0x67, 0x64, 0x00, 0x1F}, {0x68, 0xEE}};
        if (std::string(type) == "hvc1") {
            format->parameterSets = {{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC0}};
        }
        VideoDecoder decoder;
        int refused = 0;
        std::size_t pictures = 0;
        for (int i = 0; i < 50; ++i) {
            CompressedSample sample;
            sample.format = format;
            // Between 1 and 3000 bytes, so never empty.
            sample.data.resize(1 + random() % 3000);
            for (auto& b : sample.data) {
                b = static_cast<std::uint8_t>(random());
            }
            try {
                pictures += decoder.decode(sample).size();
            } catch (const VideoDecoder::DecoderError& error) {
                EXPECT_EQ(error.kind(), VideoDecoder::DecoderError::Kind::decodeFailed);
                ++refused;
            }
        }
        pictures += decoder.drainReorderBuffer().size();
        // Noise may by chance be accepted without giving a picture, so not all 50 samples need to
        // be refused, but at least 26 do. A picture from noise is not tolerated at all.
        EXPECT_GT(refused, 25) << type;
        EXPECT_EQ(pictures, 0u) << type;
    }
    av_log_set_level(logLevel);
}

TEST_F(VideoDecoderTest, TruncatedMPEG4PictureIsConcealedAndTheStreamGoesOn) {
    // MPEG-4 Visual samples carry no lengths that would show a cut: the codec conceals the
    // missing part, and no later picture is lost.
    const int logLevel = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    const Track track = demux(makeClip("m4", "160x120", 0.6, {"-c:v", "mpeg4", "-g", "50"}), fourCC("mp4v"));
    ASSERT_EQ(track.samples.size(), 15u);
    std::vector<CompressedSample> samples = track.samples;
    // The first picture loses half its bytes and the sixth nine tenths. The count alone is
    // checked, since concealed pictures need not match the originals.
    samples[0].data.resize(samples[0].data.size() / 2);
    samples[5].data.resize(samples[5].data.size() / 10);
    VideoDecoder decoder;
    const Decoded decoded = decodeAll(decoder, samples);
    EXPECT_EQ(decoded.frames.size(), samples.size());
    av_log_set_level(logLevel);
}

TEST_F(VideoDecoderTest, SampleWithoutFormatGivesNothing) {
    VideoDecoder decoder;
    CompressedSample sample;
    sample.data = {0, 0, 0, 1, 0x65};
    // A sample with a null format is passed over with an empty result, unlike one whose format
    // cannot be used, which throws.
    EXPECT_TRUE(decoder.decode(sample).empty());
}

struct CreationCase {
    std::string name;
    MediaFormat format;
    std::int32_t status;
};

// Needs neither the ffmpeg program nor a temporary directory, hence the plain base class.
class VideoDecoderCreationTest : public ::testing::TestWithParam<CreationCase> {};

TEST_P(VideoDecoderCreationTest, RefusesOnEveryCall) {
    const auto& c = GetParam();
    VideoDecoder decoder;
    CompressedSample sample;
    sample.format = std::make_shared<MediaFormat>(c.format);
    sample.data = {0, 0, 0, 2, 0x65, 0x88};
    // The second call must fail in the same way, so a failed creation may not leave behind
    // something that looks like a usable decoder.
    for (int call = 0; call < 2; ++call) {
        try {
            decoder.decode(sample);
            FAIL() << "decoded";
        } catch (const VideoDecoder::DecoderError& error) {
            EXPECT_EQ(error.kind(), VideoDecoder::DecoderError::Kind::creationFailed);
            EXPECT_EQ(error.status(), c.status);
        }
    }
}

// Sets nothing but the codec type, so the parameter sets and extension atoms keep their defaults.
MediaFormat formatOf(const char* type) {
    MediaFormat format;
    format.codecType = fourCC(type);
    return format;
}

// The first two types have no video decoder here and report libav's code. The other three are
// known codecs that cannot start without parameter sets, which the decoder reports with a status
// of its own.
INSTANTIATE_TEST_SUITE_P(
    Formats, VideoDecoderCreationTest,
    ::testing::Values(
        CreationCase{"UnknownCodec", formatOf("xxxx"), AVERROR_DECODER_NOT_FOUND},
        CreationCase{"AudioFormat", formatOf("mp4a"), AVERROR_DECODER_NOT_FOUND},
        CreationCase{"H264WithoutParameterSets", formatOf("avc1"), VideoDecoder::statusMissingParameterSets},
        CreationCase{"Hev1WithoutParameterSets", formatOf("hev1"), VideoDecoder::statusMissingParameterSets},
        CreationCase{"DolbyVisionWithoutParameterSets", formatOf("dvh1"),
                     VideoDecoder::statusMissingParameterSets}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace ondaro
