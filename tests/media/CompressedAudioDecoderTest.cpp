#include "core/media/CompressedAudioDecoder.h"

#include "core/media/AC3Frame.h"
#include "tests/media/AudioStreamClips.h"
#include "tests/media/MediaTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace ondaro::testing;
using Decoder = CompressedAudioDecoder;

struct Decoded {
    std::vector<float> left;
    std::vector<float> right;
    int packetsWithOutput = 0;
};

// Frequency from rising crossings with hysteresis, so that coding noise around a zero crossing is
// not counted as another period, and the RMS level; both away from the decoder's start-up.
struct Tone {
    double frequency = 0;
    double rms = 0;
};

Tone toneOf(const std::vector<float>& samples, int rate) {
    Tone tone;
    const std::size_t from = 4096;
    if (samples.size() < from + static_cast<std::size_t>(rate / 2)) {
        ADD_FAILURE() << "too few samples: " << samples.size();
        return tone;
    }
    double sum = 0;
    for (std::size_t i = from; i < samples.size(); ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    tone.rms = std::sqrt(sum / static_cast<double>(samples.size() - from));
    // A third of the sine's peak either side of zero.
    const double threshold = tone.rms * 1.4142135623730951 / 3;
    bool low = false;
    std::size_t first = 0;
    std::size_t last = 0;
    int crossings = 0;
    for (std::size_t i = from; i < samples.size(); ++i) {
        if (samples[i] < -threshold) {
            low = true;
        } else if (low && samples[i] > threshold) {
            low = false;
            if (crossings == 0) {
                first = i;
            }
            last = i;
            ++crossings;
        }
    }
    tone.frequency =
        crossings > 1 ? (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first) : 0;
    return tone;
}

Decoded decodeAll(Decoder& decoder, const std::vector<Bytes>& packets) {
    Decoded out;
    for (const auto& packet : packets) {
        const auto output = decoder.decode(packet);
        if (!output) {
            continue;
        }
        EXPECT_EQ(output->sampleRate, decoder.sampleRate());
        EXPECT_EQ(output->samples.size() % 2, 0u);
        for (std::size_t i = 0; i + 1 < output->samples.size(); i += 2) {
            out.left.push_back(output->samples[i]);
            out.right.push_back(output->samples[i + 1]);
        }
        ++out.packetsWithOutput;
    }
    return out;
}

struct ClipCase {
    std::string name;
    std::string format; // ffmpeg's muxer
    std::string encoder;
    int rate;
    std::string layout;
    std::string bitRate;
    std::uint32_t formatID;
    std::uint32_t framesPerPacket;
    // In a 5.1 clip the sine sits in the centre channel and comes out of the downmix quieter:
    // only bounds are checked for its level.
    bool surround;
};

// The sine's level in each channel of a stereo clip (the mono sine goes in at -3 dB on each side),
// and in each output channel of a mono stream (which comes out the same way).
constexpr double sideRMS = clipSineRMS / 1.4142135623730951;

void PrintTo(const ClipCase& c, std::ostream* os) {
    *os << c.name;
}

class CompressedAudioClipTest : public ::testing::TestWithParam<ClipCase> {};

// Each packet as ffprobe cuts it decodes to its whole frame of the sine that went in, on both
// output channels, from the first packet on.
TEST_P(CompressedAudioClipTest, DecodesTheSineThatWentIn) {
    const auto& c = GetParam();
    const auto path = audioStreamClip(c.format, c.encoder, c.rate, c.layout, c.bitRate);
    const auto packets = probedPacketBytes(path);
    const auto stream = probeStream(path);
    ASSERT_FALSE(packets.empty());
    Decoder decoder(c.formatID, static_cast<std::uint32_t>(stream.channels), c.framesPerPacket,
                    stream.sampleRate);
    EXPECT_EQ(decoder.outputChannels(), 2u);
    const auto decoded = decodeAll(decoder, packets);
    EXPECT_EQ(decoded.packetsWithOutput, static_cast<int>(packets.size()));
    EXPECT_EQ(decoded.left.size(), packets.size() * c.framesPerPacket);
    EXPECT_GE(decoded.left.size(), static_cast<std::size_t>(clipSeconds * c.rate));
    for (const auto* channel : {&decoded.left, &decoded.right}) {
        const auto m = toneOf(*channel, c.rate);
        EXPECT_NEAR(m.frequency, clipSineFrequency, clipSineFrequency * 0.005);
        if (c.surround) {
            EXPECT_GT(m.rms, sideRMS * 0.2);
            EXPECT_LT(m.rms, sideRMS * 1.1);
        } else {
            EXPECT_NEAR(m.rms, sideRMS, sideRMS * 0.1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, CompressedAudioClipTest,
    ::testing::Values(
        ClipCase{"ac3_stereo", "ac3", "ac3", 48000, "stereo", "192k", Decoder::formatAC3, 1536, false},
        ClipCase{"ac3_5_1_44k", "ac3", "ac3", 44100, "5.1", "384k", Decoder::formatAC3, 1536, true},
        ClipCase{"eac3_stereo", "eac3", "eac3", 48000, "stereo", "192k", Decoder::formatEAC3, 1536, false},
        ClipCase{"eac3_5_1", "eac3", "eac3", 48000, "5.1", "384k", Decoder::formatEAC3, 1536, true},
        ClipCase{"mp3_stereo", "mp3", "libmp3lame", 44100, "stereo", "128k", Decoder::formatMPEGLayer3, 1152,
                 false},
        // A transport stream names every MPEG audio stream '.mp2'.
        ClipCase{"mp3_as_mp2", "mp3", "libmp3lame", 48000, "stereo", "128k", Decoder::formatMPEGLayer2, 1152,
                 false},
        ClipCase{"mp2_stereo", "mp2", "mp2", 48000, "stereo", "192k", Decoder::formatMPEGLayer2, 1152, false},
        ClipCase{"aac_adts_stereo", "adts", "aac", 48000, "stereo", "128k", Decoder::formatAAC, 1024, false},
        ClipCase{"aac_adts_mono_32k", "adts", "aac", 32000, "mono", "64k", Decoder::formatAAC, 1024, false}),
    [](const auto& info) { return info.param.name; });

// The AC-3 parser's frames are packets the decoder takes as they are.
TEST(CompressedAudioDecoderTest, DecodesTheFramesTheAC3ParserCuts) {
    const auto path = audioStreamClip("ac3", "ac3", 48000, "stereo", "192k");
    const auto split = AC3Frame::split(readBytes(path));
    ASSERT_TRUE(split.first);
    Decoder decoder(Decoder::formatAC3, split.first->channelCount, split.first->framesPerPacket,
                    split.first->sampleRate);
    const auto decoded = decodeAll(decoder, split.frames);
    EXPECT_EQ(decoded.left.size(), split.frames.size() * 1536);
    EXPECT_NEAR(toneOf(decoded.left, 48000).frequency, clipSineFrequency, 5);
}

// A stream whose packets carry another rate than the one the decoder was made for comes out at
// the decoder's rate, still the same tone.
TEST(CompressedAudioDecoderTest, ConvertsAPacketOfAnotherRateToTheDecodersRate) {
    const auto path = audioStreamClip("mp3", "libmp3lame", 44100, "stereo", "128k");
    const auto packets = probedPacketBytes(path);
    Decoder decoder(Decoder::formatMPEGLayer3, 2, 1152, 48000);
    const auto decoded = decodeAll(decoder, packets);
    const double expected = static_cast<double>(packets.size()) * 1152 * 48000 / 44100;
    // The resampler's filter holds back a fixed few samples, never more than it was given.
    EXPECT_LE(static_cast<double>(decoded.left.size()), expected + 1);
    EXPECT_GE(static_cast<double>(decoded.left.size()), expected - 256);
    const auto m = toneOf(decoded.left, 48000);
    EXPECT_NEAR(m.frequency, clipSineFrequency, 5);
    EXPECT_NEAR(m.rms, sideRMS, sideRMS * 0.1);
}

TEST(CompressedAudioDecoderTest, AnUnknownFormatThrowsWithTheStatusInItsText) {
    try {
        Decoder decoder(0x61626364 /* 'abcd' */, 2, 1024, 48000);
        FAIL() << "a decoder was made";
    } catch (const Decoder::DecodeError& error) {
        EXPECT_EQ(error.kind(), Decoder::DecodeError::Kind::converterUnavailable);
        EXPECT_NE(error.status(), 0);
        EXPECT_EQ(std::string(error.what()),
                  "no system decoder for this audio format (" + std::to_string(error.status()) + ")");
    }
}

struct ArgumentsCase {
    std::string name;
    std::uint32_t channels;
    std::uint32_t framesPerPacket;
    double sampleRate;
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) {
    *os << c.name;
}

class CompressedAudioArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(CompressedAudioArgumentsTest, RefusesArgumentsBeforeAllocating) {
    const auto& c = GetParam();
    try {
        Decoder decoder(Decoder::formatAC3, c.channels, c.framesPerPacket, c.sampleRate);
        FAIL() << "a decoder was made";
    } catch (const Decoder::DecodeError& error) {
        EXPECT_EQ(error.kind(), Decoder::DecodeError::Kind::converterUnavailable);
        EXPECT_EQ(std::string(error.what()).rfind("no system decoder for this audio format (", 0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompressedAudioArgumentsTest,
    ::testing::Values(ArgumentsCase{"no_channels", 0, 1536, 48000},
                      ArgumentsCase{"nine_channels", 9, 1536, 48000},
                      ArgumentsCase{"huge_channel_count", 0xFFFFFFFF, 1536, 48000},
                      ArgumentsCase{"zero_rate", 2, 1536, 0}, ArgumentsCase{"negative_rate", 2, 1536, -48000},
                      ArgumentsCase{"nan_rate", 2, 1536, std::numeric_limits<double>::quiet_NaN()},
                      ArgumentsCase{"infinite_rate", 2, 1536, std::numeric_limits<double>::infinity()},
                      ArgumentsCase{"rate_beyond_int", 2, 1536, 1e12},
                      ArgumentsCase{"fractional_rate", 2, 1536, 44100.5},
                      ArgumentsCase{"huge_frames_per_packet", 2, 0xFFFFFFFF, 48000}),
    [](const auto& info) { return info.param.name; });

// A packet that cannot be decoded is skipped and the stream goes on; only a long run of them
// gives up the stream, with a clear error that stays.
TEST(CompressedAudioDecoderTest, SkipsBadPacketsAndGivesUpAfterABoundedRun) {
    const auto path = audioStreamClip("ac3", "ac3", 48000, "stereo", "192k");
    const auto packets = probedPacketBytes(path);
    ASSERT_GE(packets.size(), 4u);
    Decoder decoder(Decoder::formatAC3, 2, 1536, 48000);
    const Bytes garbage = pattern(packets[0].size());
    const Bytes oversized(Decoder::maxPacketBytes + 1, 0x0B);

    ASSERT_TRUE(decoder.decode(packets[0]));
    EXPECT_FALSE(decoder.decode(garbage));
    EXPECT_FALSE(decoder.decode(Bytes{}));
    EXPECT_FALSE(decoder.decode(oversized));
    // A truncated frame is whatever the codec makes of it, but never an end of the stream.
    EXPECT_NO_THROW(decoder.decode(std::span(packets[1]).first(packets[1].size() / 2)));
    const auto next = decoder.decode(packets[2]);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->samples.size(), 2u * 1536);

    // The good packet reset the count: a full run is needed again.
    for (int i = 1; i < Decoder::maxConsecutiveFailures; ++i) {
        ASSERT_FALSE(decoder.decode(garbage)) << i;
    }
    try {
        decoder.decode(garbage);
        FAIL() << "the stream was not given up";
    } catch (const Decoder::DecodeError& error) {
        EXPECT_EQ(error.kind(), Decoder::DecodeError::Kind::undecodableStream);
        EXPECT_EQ(std::string(error.what()), "audio stream cannot be decoded (" +
                                                 std::to_string(Decoder::maxConsecutiveFailures) +
                                                 " packets in a row failed)");
    }
    EXPECT_THROW(decoder.decode(packets[3]), Decoder::DecodeError);
}

} // namespace
} // namespace ondaro
