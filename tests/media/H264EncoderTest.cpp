/*
 * Feeds synthetic pictures to the H.264 encoder and checks the structure of its stream, the timing
 * of key frames, what it refuses, how pictures survive and the bit rate it reaches. movingBox
 * draws the picture for an index, and encodeAll submits a run of them, flushes and drains. The
 * structure tests split the drained Annex B access units into NAL units and parse slice headers by
 * hand. The round trip repacks the same output as length-prefixed samples, decodes it and looks
 * for the box and the gradient where the drawing helpers put them. The tests flush before they
 * drain, so that the counts cover all accepted frames.
 */
#include "core/media/H264Encoder.h"

#include "core/media/Bitstream.h"
#include "core/media/VideoDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace ondaro {
namespace {

// nal_unit_type values from H.264, in the form nalType() returns them.
constexpr std::uint8_t NAL_SLICE = 1;
constexpr std::uint8_t NAL_IDR = 5;
constexpr std::uint8_t NAL_SPS = 7;
constexpr std::uint8_t NAL_PPS = 8;
constexpr std::uint8_t NAL_AUD = 9;

constexpr int boxSize = 48;
// The gradient reaches 215 at most, so a luma within 12 of 235 can only come from the box.
constexpr std::uint8_t boxLuma = 235;
constexpr std::uint8_t boxCb = 90;
constexpr std::uint8_t boxCr = 240;

int boxX(int width, int index) {
    // The modulo keeps the box inside the picture and needs a width above boxSize. At 320 wide,
    // index 67 gives 268 and index 68 starts again at 0.
    return (index * 4) % (width - boxSize);
}
int boxY(int height) {
    // The same for all frames, so the box moves only sideways. movingBox does not clip, so height
    // / 3 + 48 must not exceed the height: 120 gives rows 40 to 87.
    return height / 3;
}
std::uint8_t gradientLuma(int x, int y, int width, int height) {
    // x + y stays below width + height, so the result lies between 16 and 215 and fits the byte.
    // The round trip calls this again to know what a decoded pixel should be.
    return static_cast<std::uint8_t>(16 + (x + y) * 200 / (width + height));
}

// A luma gradient with a coloured box that moves 4 pixels a frame: smooth enough that no scene
// cut makes the encoder choose a key frame of its own.
VideoFrame movingBox(int width, int height, int index) {
    VideoFrame frame = VideoFrame::make(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            frame.lumaRow(y)[x] = gradientLuma(x, y, width, height);
        }
    }
    const int bx = boxX(width, index);
    const int by = boxY(height);
    for (int y = by; y < by + boxSize; ++y) {
        std::fill_n(frame.lumaRow(y) + bx, boxSize, boxLuma);
    }
    // Chroma has half the resolution both ways, with Cb and Cr alternating in one row. For bx = 4
    // the columns run from 2 to 25, which are bytes 4 to 51 of the row.
    for (int y = by / 2; y < (by + boxSize) / 2; ++y) {
        for (int x = bx / 2; x < (bx + boxSize) / 2; ++x) {
            frame.chromaRow(y)[2 * x] = boxCb;
            frame.chromaRow(y)[2 * x + 1] = boxCr;
        }
    }
    return frame;
}

MediaTime at(double seconds) {
    // Rounding, where truncation could lose a tick if the product falls just under a whole number.
    // The forced key frame cases depend on exact two-second distances.
    return MediaTime{std::llround(seconds * 90000), 90000};
}
const MediaTime frameDuration30{3000, 90000};

// The NAL units of an access unit written with four-byte start codes only. A unit never holds
// 00 00 01 (emulation prevention), so a shorter start code would show as such a unit.
std::vector<Bytes> splitAnnexB(const Bytes& au) {
    std::vector<Bytes> units;
    const std::array<std::uint8_t, 4> code = {0, 0, 0, 1};
    EXPECT_TRUE(au.size() >= 4 && std::equal(code.begin(), code.end(), au.begin()));
    auto start = au.begin() + 4;
    while (start < au.end()) {
        auto next = std::search(start, au.end(), code.begin(), code.end());
        units.emplace_back(start, next);
        // Without a further start code the last unit runs to the end, and the loop must stop there
        // instead of stepping 4 past it. Two start codes in a row would give an empty unit, which
        // the check below reports.
        start = next == au.end() ? au.end() : next + 4;
    }
    for (const auto& unit : units) {
        const std::array<std::uint8_t, 3> shortCode = {0, 0, 1};
        EXPECT_EQ(std::search(unit.begin(), unit.end(), shortCode.begin(), shortCode.end()), unit.end());
        EXPECT_FALSE(unit.empty());
    }
    return units;
}

std::uint8_t nalType(const Bytes& unit) {
    // The low five bits hold the type; the upper three are the forbidden bit and nal_ref_idc. 0x65
    // & 0x1F is 5, an IDR slice.
    return unit.at(0) & 0x1F;
}

// slice_type of a slice NAL unit: the second ue(v) of its header, read after removing emulation
// prevention bytes.
std::uint32_t sliceType(const Bytes& unit) {
    Bytes rbsp;
    // Starts at 1 to leave out the NAL header byte.
    for (std::size_t i = 1; i < unit.size(); ++i) {
        // Looks back in the raw unit, not in rbsp, so that a dropped 03 also ends the run of
        // zeros: 00 00 03 01 becomes 00 00 01.
        if (i >= 3 && unit[i] == 3 && unit[i - 1] == 0 && unit[i - 2] == 0) {
            continue;
        }
        rbsp.push_back(unit[i]);
    }
    std::size_t bit = 0;
    auto readBit = [&] {
        // Bits are taken from the most significant end. at() throws when a header is cut short, so
        // the loops below cannot run off the data.
        const std::uint32_t value = (rbsp.at(bit / 8) >> (7 - bit % 8)) & 1;
        ++bit;
        return value;
    };
    // Exp-Golomb: count the zeros up to the first 1, read that many bits behind it, subtract 1.
    // For 00110 there are two zeros, the value grows from 1 to 110 in binary, which is 6, and the
    // result is 5.
    auto ue = [&] {
        int zeros = 0;
        while (readBit() == 0) {
            ++zeros;
        }
        std::uint32_t value = 1;
        for (int i = 0; i < zeros; ++i) {
            value = (value << 1) | readBit();
        }
        return value - 1;
    };
    ue(); // first_mb_in_slice
    return ue() % 5;
}

// The width and height are those of the pictures and may differ from the encoder's own, which the
// scaling cases of the round trip rely on.
std::vector<H264Encoder::EncodedFrame> encodeAll(H264Encoder& encoder, int frames, int width, int height) {
    for (int i = 0; i < frames; ++i) {
        encoder.encode(movingBox(width, height, i), MediaTime{i * 3000LL, 90000}, frameDuration30);
    }
    encoder.flush();
    return encoder.drain();
}

// Length-prefixed samples and an 'avc1' format made from the encoder's output, as a container
// would hold them, for the decoder.
struct Track {
    std::shared_ptr<MediaFormat> format = std::make_shared<MediaFormat>();
    std::vector<CompressedSample> samples;
};

Track trackOf(const std::vector<H264Encoder::EncodedFrame>& frames, int width, int height) {
    Track track;
    track.format->codecType = fourCC("avc1");
    track.format->width = width;
    track.format->height = height;
    // Must agree with the four length bytes written in front of each unit below.
    track.format->nalUnitHeaderLength = 4;
    for (const auto& frame : frames) {
        CompressedSample sample;
        // The samples share one format object, so parameter sets added later in the loop are seen
        // through them too.
        sample.format = track.format;
        sample.presentationTime = frame.pts;
        sample.isSync = frame.isKeyframe;
        for (const Bytes& unit : splitAnnexB(frame.annexB)) {
            const std::uint8_t type = nalType(unit);
            // The limit of 2 takes the SPS and PPS of the first key frame; the copies in later key
            // frames match neither branch and are dropped, as are delimiters.
            if ((type == NAL_SPS || type == NAL_PPS) && track.format->parameterSets.size() < 2) {
                track.format->parameterSets.push_back(unit);
            } else if (type != NAL_AUD && type != NAL_SPS && type != NAL_PPS) {
                const auto n = static_cast<std::uint32_t>(unit.size());
                // The length goes in big-endian order: 300 bytes are written as 00 00 01 2C.
                sample.data.insert(sample.data.end(),
                                   {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
                sample.data.insert(sample.data.end(), unit.begin(), unit.end());
            }
        }
        track.samples.push_back(std::move(sample));
    }
    return track;
}

std::vector<VideoFrame> decodeAll(const Track& track) {
    VideoDecoder decoder;
    std::vector<VideoFrame> out;
    for (const auto& sample : track.samples) {
        for (auto& frame : decoder.decode(sample)) {
            out.push_back(std::move(frame));
        }
    }
    // The decoder may still hold pictures back for reordering after the last sample; without this
    // they would be missing from the count.
    for (auto& frame : decoder.drainReorderBuffer()) {
        out.push_back(std::move(frame));
    }
    return out;
}

// --- Stream structure ------------------------------------------------------------------------

TEST(H264EncoderTest, AccessUnitsBeginWithDelimiterAndKeyFramesCarryParameterSets) {
    H264Encoder encoder(320, 240, 1'000'000);
    const auto frames = encodeAll(encoder, 90, 320, 240);
    ASSERT_EQ(frames.size(), 90u);
    EXPECT_TRUE(frames.front().isKeyframe);
    for (const auto& frame : frames) {
        const Bytes head(frame.annexB.begin(), frame.annexB.begin() + 6);
        // A four-byte start code, then the delimiter: header 09 is type 9, and F0 is
        // primary_pic_type 7 (any slice type) followed by the stop bit and padding.
        EXPECT_EQ(head, (Bytes{0, 0, 0, 1, 0x09, 0xF0}));
        const auto units = splitAnnexB(frame.annexB);
        ASSERT_GE(units.size(), 2u);
        EXPECT_EQ(nalType(units[0]), NAL_AUD);
        const bool hasIDR =
            std::any_of(units.begin(), units.end(), [](const Bytes& u) { return nalType(u) == NAL_IDR; });
        // Compared both ways: a flag without an IDR slice is as wrong as an IDR slice without the
        // flag.
        EXPECT_EQ(frame.isKeyframe, hasIDR);
        if (frame.isKeyframe) {
            // Delimiter, SPS, PPS and IDR slice, in this order, so a decoder can start at any key
            // frame without earlier data.
            ASSERT_GE(units.size(), 4u);
            EXPECT_EQ(nalType(units[1]), NAL_SPS);
            EXPECT_EQ(units[1].at(1), 100) << "High profile";
            EXPECT_EQ(nalType(units[2]), NAL_PPS);
            EXPECT_EQ(nalType(units[3]), NAL_IDR);
        } else {
            EXPECT_EQ(nalType(units[1]), NAL_SLICE);
            EXPECT_TRUE(std::none_of(units.begin(), units.end(), [](const Bytes& u) {
                return nalType(u) == NAL_SPS || nalType(u) == NAL_PPS;
            }));
        }
    }
}

TEST(H264EncoderTest, KeyFrameAtLeastEveryTwoSecondsAndNoBFrames) {
    H264Encoder encoder(320, 240, 800'000);
    const auto frames = encodeAll(encoder, 300, 320, 240); // 10 s at 30 fps
    ASSERT_EQ(frames.size(), 300u);
    std::optional<MediaTime> lastKey;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Output order is submission order: decode time equals presentation time.
        EXPECT_EQ(frames[i].pts, (MediaTime{static_cast<std::int64_t>(i) * 3000, 90000}));
        if (frames[i].isKeyframe) {
            if (lastKey) {
                // A distance of exactly two seconds, 60 frames, is still allowed between key
                // frames.
                EXPECT_LE(frames[i].pts.value - lastKey->value, 2 * 90000);
            }
            lastKey = frames[i].pts;
        }
        // Strictly less, and checked after lastKey moved: the frame two seconds after a key frame
        // must be a key frame itself, which brings its distance to 0.
        EXPECT_LT(frames[i].pts.value - lastKey->value, 2 * 90000) << "frame " << i;
        for (const Bytes& unit : splitAnnexB(frames[i].annexB)) {
            if (nalType(unit) == NAL_SLICE || nalType(unit) == NAL_IDR) {
                const std::uint32_t type = sliceType(unit);
                // 0 is P and 2 is I. A B slice, type 1, could need a decode order that differs
                // from the presentation order.
                EXPECT_TRUE(type == 0 || type == 2) << "slice type " << type << " in frame " << i;
            }
        }
    }
}

// --- Forced key frames -----------------------------------------------------------------------

struct ForcedKeyframeCase {
    std::string name;
    std::vector<std::optional<double>> times; // seconds; none: a time that is not numeric
    // One entry for each submitted frame. Frames without a numeric time are still encoded, so they
    // have an entry as well.
    std::vector<bool> keyframes;
};

class H264EncoderForcedKeyframeTest : public ::testing::TestWithParam<ForcedKeyframeCase> {};

TEST_P(H264EncoderForcedKeyframeTest, ForcesWhenTwoSecondsHavePassedSinceTheLastForcedOne) {
    const auto& c = GetParam();
    H264Encoder encoder(320, 240, 1'000'000);
    for (std::size_t i = 0; i < c.times.size(); ++i) {
        const MediaTime pts = c.times[i] ? at(*c.times[i]) : MediaTime::invalid();
        encoder.encode(movingBox(320, 240, static_cast<int>(i)), pts, frameDuration30);
    }
    encoder.flush();
    const auto frames = encoder.drain();
    ASSERT_EQ(frames.size(), c.keyframes.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].isKeyframe, c.keyframes[i]) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, H264EncoderForcedKeyframeTest,
    ::testing::Values(ForcedKeyframeCase{"TwoSecondsCountsNotOnePointNine",
                                         {0.0, 1.0, 1.9, 2.0, 3.99, 4.0},
                                         {true, false, false, true, false, true}},
                      ForcedKeyframeCase{"BackwardsTimeForcesNothingUntilTwoSecondsPastTheLast",
                                         {0.0, 2.0, 1.0, 3.9, 4.0},
                                         {true, true, false, false, true}},
                      ForcedKeyframeCase{"TimeThatIsNotNumericForcesNothing",
                                         {0.0, std::nullopt, 1.0, std::nullopt, 2.0},
                                         {true, false, false, false, true}},
                      // A stream always opens with an IDR; the first numeric time is then forced as well.
                      ForcedKeyframeCase{"FirstNumericTimeIsForced",
                                         {std::nullopt, 0.5, 2.4, 2.5},
                                         {true, true, false, true}}),
    [](const auto& info) { return info.param.name; });

// --- Draining, counters and errors ------------------------------------------------------------

TEST(H264EncoderTest, FlushEmitsEverythingAndDrainEmptiesTheList) {
    H264Encoder encoder(320, 240, 1'000'000);
    EXPECT_EQ(encoder.statusText(), "cb=0 dropped=0 lastStatus=0");
    EXPECT_EQ(encoder.inFlightCount(), 0);
    for (int i = 0; i < 5; ++i) {
        // 1001 ticks of 1/30000 s, about 29.97 frames a second; the times must come back equal to
        // those given.
        encoder.encode(movingBox(320, 240, i), MediaTime{i * 1001LL, 30000}, MediaTime{1001, 30000});
    }
    encoder.flush();
    EXPECT_EQ(encoder.inFlightCount(), 0);
    const auto frames = encoder.drain();
    ASSERT_EQ(frames.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].pts, (MediaTime{i * 1001LL, 30000}));
    }
    EXPECT_TRUE(encoder.drain().empty());
    // Draining empties the list of frames but does not reset the counters.
    EXPECT_EQ(encoder.statusText(), "cb=5 dropped=0 lastStatus=0");
}

struct CreationCase {
    std::string name;
    // 64 bits wide, so that 2^33 reaches the constructor without being narrowed on the way.
    std::int64_t width;
    std::int64_t height;
    std::int64_t bitRate;
};

class H264EncoderCreationTest : public ::testing::TestWithParam<CreationCase> {};

TEST_P(H264EncoderCreationTest, RefusesWithCreationFailed) {
    const auto& c = GetParam();
    try {
        H264Encoder encoder(c.width, c.height, c.bitRate);
        FAIL() << "created";
    } catch (const H264Encoder::EncoderError& error) {
        EXPECT_EQ(error.kind(), H264Encoder::EncoderError::Kind::creationFailed);
        EXPECT_EQ(error.status(), H264Encoder::statusInvalidArgument);
        // The text joins the name of the kind with the status in brackets.
        EXPECT_STREQ(error.what(), "creationFailed(-22)");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, H264EncoderCreationTest,
                         ::testing::Values(CreationCase{"ZeroWidth", 0, 240, 1'000'000},
                                           CreationCase{"ZeroHeight", 320, 0, 1'000'000},
                                           CreationCase{"OnePixel", 1, 1, 1'000'000},
                                           CreationCase{"NegativeWidth", -320, 240, 1'000'000},
                                           CreationCase{"TooWide", 20000, 240, 1'000'000},
                                           CreationCase{"BeyondThirtyTwoBits", 1LL << 33, 240, 1'000'000},
                                           CreationCase{"NoBitRate", 320, 240, 0}),
                         [](const auto& info) { return info.param.name; });

struct BadFrameCase {
    std::string name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing. Each one
    // spoils a frame that was valid before.
    void (*damage)(VideoFrame&);
};

class H264EncoderBadFrameTest : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(H264EncoderBadFrameTest, RefusesWithEncodeFailedAndKeepsNothing) {
    H264Encoder encoder(320, 240, 1'000'000);
    VideoFrame frame = movingBox(320, 240, 0);
    GetParam().damage(frame);
    try {
        encoder.encode(frame, at(0), frameDuration30);
        FAIL() << "accepted";
    } catch (const H264Encoder::EncoderError& error) {
        EXPECT_EQ(error.kind(), H264Encoder::EncoderError::Kind::encodeFailed);
        EXPECT_STREQ(error.what(), "encodeFailed(-22)");
    }
    // A refusal must leave no trace: nothing in flight, nothing to drain, and a status text like
    // that of a new encoder, even though the exception carried -22.
    EXPECT_EQ(encoder.inFlightCount(), 0);
    encoder.flush();
    EXPECT_TRUE(encoder.drain().empty());
    EXPECT_EQ(encoder.statusText(), "cb=0 dropped=0 lastStatus=0");
}

// The last luma row needs only its width, not its stride padding. LumaOneByteShort therefore
// removes that padding and one byte more: for 240 rows with a stride of 320, 76800 becomes 76799.
// HugeClaimedHeight asks for 2^30 rows of at least 320 bytes, a size that overflows 32-bit
// arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Cases, H264EncoderBadFrameTest,
    ::testing::Values(
        BadFrameCase{"Empty", [](VideoFrame& f) { f = VideoFrame{}; }},
        BadFrameCase{"LumaOneByteShort",
                     [](VideoFrame& f) { f.luma.resize(f.luma.size() - 1 - (f.lumaStride - f.width)); }},
        BadFrameCase{"ChromaTruncated", [](VideoFrame& f) { f.chroma.resize(f.chroma.size() / 2); }},
        BadFrameCase{"StrideBelowWidth", [](VideoFrame& f) { f.lumaStride = f.width - 1; }},
        BadFrameCase{"NegativeStride", [](VideoFrame& f) { f.chromaStride = -f.chromaStride; }},
        BadFrameCase{"HugeClaimedHeight", [](VideoFrame& f) { f.height = 1 << 30; }}),
    [](const auto& info) { return info.param.name; });

TEST(H264EncoderTest, RefusedFrameDoesNotPostponeTheNextForcedKeyFrame) {
    H264Encoder encoder(320, 240, 1'000'000);
    encoder.encode(movingBox(320, 240, 0), at(0), frameDuration30);
    encoder.encode(movingBox(320, 240, 1), at(1), frameDuration30);
    EXPECT_THROW(encoder.encode(VideoFrame{}, at(2.0), frameDuration30), H264Encoder::EncoderError);
    // 2.1 s after the forced frame at 0, so this one is due. Had the refused frame left its time
    // of 2.0 as the mark, only 0.1 s would have passed and no key frame would come.
    encoder.encode(movingBox(320, 240, 2), at(2.1), frameDuration30);
    encoder.flush();
    const auto frames = encoder.drain();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[2].isKeyframe);
}

// --- Pictures survive the round trip ------------------------------------------------------------

struct SizeCase {
    std::string name;
    // The size asked of the encoder, then the size of the pictures handed in, then the size
    // expected in the stream. 321x241 is coded as 320x240.
    int encoderWidth;
    int encoderHeight;
    int frameWidth;
    int frameHeight;
    int codedWidth;
    int codedHeight;
};

class H264EncoderRoundTripTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(H264EncoderRoundTripTest, DecodesBackToThePicture) {
    const auto& c = GetParam();
    H264Encoder encoder(c.encoderWidth, c.encoderHeight, 2'000'000);
    EXPECT_EQ(encoder.codedWidth(), c.codedWidth);
    EXPECT_EQ(encoder.codedHeight(), c.codedHeight);
    const int count = 30;
    const auto encoded = encodeAll(encoder, count, c.frameWidth, c.frameHeight);
    ASSERT_EQ(encoded.size(), static_cast<std::size_t>(count));
    // The track takes the coded size, since that is what the stream holds after scaling or
    // rounding down.
    const auto decoded = decodeAll(trackOf(encoded, c.codedWidth, c.codedHeight));
    ASSERT_EQ(decoded.size(), static_cast<std::size_t>(count));

    // Where the frame was scaled, positions scale with it.
    const double sx = static_cast<double>(c.codedWidth) / c.frameWidth;
    const double sy = static_cast<double>(c.codedHeight) / c.frameHeight;
    // Frames 0, 7, 14, 21 and 28, so pictures well after the opening key frame are looked at too.
    for (int i = 0; i < count; i += 7) {
        const VideoFrame& frame = decoded[static_cast<std::size_t>(i)];
        ASSERT_EQ(frame.width, c.codedWidth);
        ASSERT_EQ(frame.height, c.codedHeight);
        EXPECT_EQ(frame.pts, (MediaTime{i * 3000LL, 90000}));
        // The centre of the box, carried over to the coded picture. For 640x480 coded as 320x240,
        // frame 7 has its box at x = 28, so cx = (28 + 24) * 0.5 = 26 and cy = (160 + 24) * 0.5 =
        // 92.
        const int cx = static_cast<int>((boxX(c.frameWidth, i) + boxSize / 2) * sx);
        const int cy = static_cast<int>((boxY(c.frameHeight) + boxSize / 2) * sy);
        EXPECT_NEAR(frame.lumaRow(cy)[cx], boxLuma, 12) << "frame " << i;
        // Dividing before multiplying lands on the Cb byte of the pair: cx = 27 gives 26, and the
        // Cr byte is next to it.
        EXPECT_NEAR(frame.chromaRow(cy / 2)[cx / 2 * 2], boxCb, 16) << "frame " << i;
        EXPECT_NEAR(frame.chromaRow(cy / 2)[cx / 2 * 2 + 1], boxCr, 16) << "frame " << i;
        // A point of the gradient well away from the box.
        const int gx = c.codedWidth - 20;
        const int gy = c.codedHeight - 20;
        // Goes back to the coordinates of the submitted frame, because the gradient was computed
        // at that size.
        const int original =
            gradientLuma(static_cast<int>(gx / sx), static_cast<int>(gy / sy), c.frameWidth, c.frameHeight);
        EXPECT_NEAR(frame.lumaRow(gy)[gx], original, 12) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, H264EncoderRoundTripTest,
                         ::testing::Values(SizeCase{"SameSize", 320, 240, 320, 240, 320, 240},
                                           SizeCase{"LargerFramesScaledDown", 320, 240, 640, 480, 320, 240},
                                           SizeCase{"SmallerFramesScaledUp", 320, 240, 160, 120, 320, 240},
                                           SizeCase{"OddSizeCodedOneSmaller", 321, 241, 321, 241, 320, 240}),
                         [](const auto& info) { return info.param.name; });

// --- Rate control follows the frame rate the durations give ------------------------------------

class H264EncoderBitRateTest : public ::testing::TestWithParam<int> {};

TEST_P(H264EncoderBitRateTest, AverageBitRateHoldsAtTheFramesRate) {
    const int fps = GetParam();
    const std::int64_t bitRate = 400'000;
    H264Encoder encoder(320, 240, bitRate);
    // A fixed seed gives the same noise in each run.
    std::mt19937 random(7);
    VideoFrame frame = VideoFrame::make(320, 240);
    const int seconds = 8;
    for (int i = 0; i < fps * seconds; ++i) {
        // Noise: every frame costs as many bits as the encoder allows it.
        for (auto& b : frame.luma) {
            b = static_cast<std::uint8_t>(random());
        }
        // One tick of 1/fps for each frame. The constructor takes no frame rate, so the encoder
        // learns it only from these times and durations.
        encoder.encode(frame, MediaTime{i, fps}, MediaTime{1, fps});
    }
    encoder.flush();
    std::size_t bytes = 0;
    for (const auto& f : encoder.drain()) {
        bytes += f.annexB.size();
    }
    // Whole-stream average over 8 seconds, key frames and start codes included. At 400000 bit/s
    // the limits are 300000 and 520000.
    const double rate = static_cast<double>(bytes) * 8 / seconds;
    EXPECT_GT(rate, 0.75 * bitRate) << fps << " fps";
    EXPECT_LT(rate, 1.3 * bitRate) << fps << " fps";
}

// One rate on each side of 30. An encoder that shared out its bits for a fixed 30 fps would reach
// about 133000 bit/s at 10 fps and 667000 at 50, both outside the limits.
INSTANTIATE_TEST_SUITE_P(FramesPerSecond, H264EncoderBitRateTest, ::testing::Values(10, 50));

} // namespace
} // namespace ondaro
