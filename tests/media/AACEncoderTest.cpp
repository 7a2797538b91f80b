/*
 * Feeds synthetic sine waves through the AAC encoder, decodes the packets again and measures what
 * comes out, so that rate, channel count, pitch and level are checked on real audio. The samples
 * go in as blocks of uneven length, because packets appear only when enough frames have gathered
 * and the encoder holds some back. The rules for output format, boost gain and sample scaling are
 * checked directly with numbers, without encoding. The packet clock is run on its own over an hour
 * of packet steps.
 */
#include "core/media/AACEncoder.h"

#include "core/media/ADTS.h"
#include "core/media/FFmpegHandles.h"
#include "tests/media/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace ondaro {
namespace {

// Interleaved 16-bit samples of a sine in every channel, continuing from frame `start`.
std::vector<std::int16_t> sine(int rate, int channels, double frequency, double amplitude, std::size_t frames,
                               std::size_t start = 0) {
    std::vector<std::int16_t> out;
    out.reserve(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = start; i < start + frames; ++i) {
        // The phase comes from the absolute frame index, so blocks generated one after another
        // join without a jump, which would add other frequencies to the measured signal.
        const double v =
            amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate);
        for (int c = 0; c < channels; ++c) {
            // An amplitude of up to 1 stays within ±32767 and fits the sample type; the cast does
            // not clamp anything larger.
            out.push_back(static_cast<std::int16_t>(std::lround(v * 32767)));
        }
    }
    return out;
}

// Feeds `seconds` of a 1 kHz sine in uneven blocks and returns every packet.
std::vector<Bytes> encodeSine(AACEncoder& encoder, double seconds, double amplitude, std::int64_t boost = 0) {
    const int rate = encoder.inputSampleRate();
    const auto total = static_cast<std::size_t>(seconds * rate);
    std::vector<Bytes> packets;
    for (std::size_t at = 0; at < total;) {
        // Sizes run 441, 882, 764 and so on, between 441 and 1440 frames, so blocks end at
        // changing places within a packet. The minimum makes the last block end exactly at
        // `total`.
        const std::size_t block = std::min<std::size_t>(441 + at % 1000, total - at);
        for (auto& p :
             encoder.encode(sine(rate, encoder.inputChannels(), 1000, amplitude, block, at), boost)) {
            packets.push_back(std::move(p));
        }
        at += block;
    }
    // Nothing is flushed at the end, so samples the encoder still holds are not in the result, and
    // callers have to accept a few packets fewer than the duration suggests.
    return packets;
}

using testing::decodeADTS;
using testing::DecodedAudio;
using testing::Measure;
using testing::measure;

class AACEncoderTest : public ::testing::Test {};

// --- Formats ------------------------------------------------------------------------------------

struct FormatCase {
    // Becomes part of the test's name, so it must be unique in the list and use only letters,
    // digits and underscores.
    std::string name;
    double rate;
    std::uint32_t channels;
    int outputRate;
    int outputChannels;
    // RMS relative to a sine of that amplitude in one channel: a downmix of identical channels
    // keeps the level.
    double levelRatio = 1.0;
};

class AACEncoderFormatTest : public AACEncoderTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(AACEncoderFormatTest, EncodesASineThatDecodesBackAtItsFrequencyAndLevel) {
    const auto& c = GetParam();
    const auto encoder = AACEncoder::make(c.rate, c.channels);
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(encoder->outputSampleRate(), c.outputRate);
    EXPECT_EQ(encoder->outputChannels(), c.outputChannels);

    const double amplitude = 0.25;
    const double seconds = 1.5;
    const auto packets = encodeSine(*encoder, seconds, amplitude);
    // Whole packets at the output rate, not the input rate: for Stereo48k with 1024 samples a
    // packet, 72000 / 1024 = 70.3 gives 70, and 67 to 70 packets pass.
    const auto expectedPackets =
        static_cast<std::size_t>(seconds * c.outputRate / AACEncoder::samplesPerPacket);
    EXPECT_LE(packets.size(), expectedPackets);
    // The margin is added on the left because the counts are unsigned, and subtracting from a
    // small one would wrap around.
    EXPECT_GE(packets.size() + 3, expectedPackets);

    const DecodedAudio decoded = decodeADTS(packets, encoder->outputSampleRate(), encoder->outputChannels());
    EXPECT_EQ(decoded.sampleRate, c.outputRate);
    ASSERT_EQ(decoded.channels, c.outputChannels);
    for (const auto& plane : decoded.planes) {
        EXPECT_EQ(plane.size(), packets.size() * AACEncoder::samplesPerPacket);
        const Measure m = measure(plane, c.outputRate);
        EXPECT_NEAR(m.frequency, 1000, 5);
        // The RMS of a sine is its amplitude divided by the square root of two, here 0.177, with
        // 0.025 allowed either way for coding losses and the start of the stream.
        EXPECT_NEAR(m.rms, amplitude / std::sqrt(2.0) * c.levelRatio, 0.1 * amplitude);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, AACEncoderFormatTest,
                         ::testing::Values(FormatCase{"Stereo48k", 48000, 2, 48000, 2},
                                           FormatCase{"Mono44k1", 44100, 1, 44100, 1},
                                           FormatCase{"OddRateResampledTo48k", 37800, 2, 48000, 2},
                                           FormatCase{"FractionalRateTruncated", 48000.9, 2, 48000, 2},
                                           FormatCase{"LowRate", 22050, 1, 22050, 1},
                                           FormatCase{"SixChannelsMixedToStereo", 48000, 6, 48000, 2}),
                         [](const auto& info) { return info.param.name; });

TEST(AACEncoderRuleTest, OutputChannelsAndRates) {
    // More than two channels are reduced to stereo. Zero maps to one here, although make() refuses
    // an input without channels.
    const std::vector<std::pair<std::uint32_t, int>> channels = {{0, 1}, {1, 1}, {2, 2}, {6, 2}, {8, 2}};
    for (const auto& [requested, expected] : channels) {
        EXPECT_EQ(AACEncoder::outputChannelsFor(requested), expected) << requested;
    }
    // The fraction is dropped before the rate is looked at, so 11025.5 counts as 11025 and is
    // kept. Rates the encoder does not take over, such as 37800 or 192000, become 48000.
    const std::vector<std::pair<double, int>> rates = {{44100, 44100},   {37800, 48000}, {48000.9, 48000},
                                                       {8000, 8000},     {96000, 96000}, {7350, 48000},
                                                       {11025.5, 11025}, {192000, 48000}};
    for (const auto& [requested, expected] : rates) {
        EXPECT_EQ(AACEncoder::outputSampleRateFor(requested), expected) << requested;
    }
}

TEST(AACEncoderRuleTest, NoEncoderForAnInputThatCannotBeDescribed) {
    // NaN, infinity and 1e12 have no int value, and converting them would be undefined behaviour,
    // so they have to be turned away before any conversion. The last row is one channel above the
    // limit.
    const std::vector<std::pair<double, std::uint32_t>> refused = {
        {std::numeric_limits<double>::quiet_NaN(), 2},
        {std::numeric_limits<double>::infinity(), 2},
        {0, 2},
        {-44100, 2},
        {1e12, 2},
        {44100, 0},
        {44100, AACEncoder::maxInputChannels + 1}};
    for (const auto& [rate, channels] : refused) {
        EXPECT_EQ(AACEncoder::make(rate, channels), nullptr) << rate << " Hz, " << channels << " channels";
    }
}

// --- Input handling -----------------------------------------------------------------------------

TEST_F(AACEncoderTest, PacketsComeOnceWholeFramesAreIn) {
    const auto encoder = AACEncoder::make(48000, 2);
    ASSERT_NE(encoder, nullptr);
    EXPECT_TRUE(encoder->encode({}, 0).empty());
    // One sample of a stereo frame is not a frame.
    const std::int16_t half[] = {1000};
    EXPECT_TRUE(encoder->encode(half, 0).empty());
    // These 1000 frames are 24 short of a packet, so still nothing may come out.
    EXPECT_TRUE(encoder->encode(sine(48000, 2, 1000, 0.5, 1000), 0).empty());
    std::size_t packets = 0;
    for (int i = 0; i < 40; ++i) {
        // The start offset continues the sine from the 1000 frames already given.
        packets += encoder->encode(sine(48000, 2, 1000, 0.5, 1024, 1000 + 1024 * i), 0).size();
    }
    // 41 frames' worth of samples in; the encoder keeps one or two back for its start-up.
    EXPECT_GE(packets, 38u);
    EXPECT_LE(packets, 41u);
}

TEST_F(AACEncoderTest, OneLargeCallIsDrainedCompletely) {
    const auto encoder = AACEncoder::make(44100, 2);
    ASSERT_NE(encoder, nullptr);
    // 220500 frames in one call make 215 whole packets, so encode() has to keep going until the
    // input is used up instead of returning after one packet.
    const auto packets = encoder->encode(sine(44100, 2, 1000, 0.5, 44100 * 5), 0);
    EXPECT_GE(packets.size(), 44100u * 5 / 1024 - 2);
    EXPECT_LE(packets.size(), 44100u * 5 / 1024);
}

// --- Audio boost --------------------------------------------------------------------------------

TEST(AACEncoderBoostTest, GainsFollowTheDecibelTable) {
    // The gains are fixed-point numbers in which 4096 stands for 1.0, each being 4096 · 10^(dB/20)
    // rounded: 6 dB is 1.9953 times, or 8173. Zero and negative levels give 4096, so a boost never
    // makes the sound quieter.
    const std::vector<std::int32_t> gains = {4596, 5157,  5786,  6492,  7284,  8173,
                                             9170, 10289, 11544, 12953, 14533, 16306};
    EXPECT_EQ(AACEncoder::boostGain(0), 4096);
    EXPECT_EQ(AACEncoder::boostGain(-3), 4096);
    for (std::int64_t level = 1; level <= 12; ++level) {
        EXPECT_EQ(AACEncoder::boostGain(level), gains[static_cast<std::size_t>(level - 1)]) << level << " dB";
    }
}

struct BoostCase {
    std::int64_t level;
    std::int16_t sample;
    std::int16_t expected;
};

class AACEncoderBoostSampleTest : public ::testing::TestWithParam<BoostCase> {};

// The product is divided by 4096 and rounded towards minus infinity, not towards zero. At 6 dB,
// 1000 · 8173 / 4096 = 1995.4 gives 1995, while -1000 gives -1996. At 12 dB, 32767 would grow to
// about 130000 and is held at the limit of the sample type.
TEST_P(AACEncoderBoostSampleTest, ScalesRoundsDownAndClamps) {
    const auto& c = GetParam();
    std::int16_t samples[] = {c.sample};
    AACEncoder::applyAudioBoost(samples, c.level);
    EXPECT_EQ(samples[0], c.expected);
}

INSTANTIATE_TEST_SUITE_P(Samples, AACEncoderBoostSampleTest,
                         ::testing::Values(BoostCase{0, 1234, 1234}, BoostCase{0, -32768, -32768},
                                           BoostCase{12, 32767, 32767}, BoostCase{12, -32768, -32768},
                                           BoostCase{12, 1000, 3980}, BoostCase{1, 1, 1},
                                           BoostCase{1, -1, -2}, BoostCase{6, 1000, 1995},
                                           BoostCase{6, -1000, -1996}, BoostCase{6, 0, 0}));

TEST_F(AACEncoderTest, BoostRaisesTheEncodedLevel) {
    auto levelAt = [](std::int64_t boost) {
        // Each level gets a fresh encoder, so no buffered samples from the other run are mixed in.
        // At 6 dB the amplitude of 0.2 grows to about 0.4, far enough from full scale that
        // clamping does not distort the ratio.
        const auto encoder = AACEncoder::make(48000, 2);
        const auto packets = encodeSine(*encoder, 1, 0.2, boost);
        return measure(decodeADTS(packets, 48000, 2).planes.at(0), 48000).rms;
    };
    const double plain = levelAt(0);
    const double boosted = levelAt(6);
    EXPECT_NEAR(boosted / plain, 8173.0 / 4096.0, 0.05);
}

TEST_F(AACEncoderTest, BoostLeavesTheCallersSamplesAlone) {
    const auto encoder = AACEncoder::make(48000, 1);
    ASSERT_NE(encoder, nullptr);
    const auto input = sine(48000, 1, 1000, 0.1, 4096);
    // encode() gets a boost of 12 dB, so scaling in place would show up as a difference from this
    // copy.
    const auto copy = input;
    encoder->encode(input, 12);
    EXPECT_EQ(input, copy);
}

// --- Packet times -------------------------------------------------------------------------------

class AACPacketClockTest : public ::testing::TestWithParam<int> {};

TEST_P(AACPacketClockTest, StaysWithTheAudioOverAnHour) {
    const int rate = GetParam();
    // A start other than zero shows that the clock counts on from the given time.
    const std::uint64_t start = 9000;
    AACEncoder::PacketClock clock(start, rate);
    EXPECT_EQ(clock.time(), start);
    // The length of a packet in 90 kHz ticks: exactly 1920 at 48 kHz but 2089.796 at 44.1 kHz.
    // Adding a rounded 2090 each time would run about 31600 ticks, or 0.35 seconds, ahead within
    // the hour.
    const double step = 1024.0 * 90000 / rate;
    const auto packets = static_cast<std::uint64_t>(3600.0 * rate / 1024);
    std::uint64_t previous = clock.time();
    for (std::uint64_t i = 1; i <= packets; ++i) {
        const std::uint64_t now = clock.advance();
        // Each step is the packet's length, rounded one way or the other.
        const std::uint64_t delta = now - previous;
        // The clock has to mix both lengths to stay on time; where the step is a whole number, the
        // two sides are the same.
        ASSERT_TRUE(delta == static_cast<std::uint64_t>(std::floor(step)) ||
                    delta == static_cast<std::uint64_t>(std::ceil(step)))
            << "packet " << i << " step " << delta;
        previous = now;
    }
    EXPECT_EQ(clock.packets(), packets);
    // Exactly the time of the samples so far, truncated: no drift after an hour.
    const double exact = static_cast<double>(start) + static_cast<double>(packets) * step;
    EXPECT_LE(std::abs(static_cast<double>(clock.time()) - exact), 1.0);
    // The packet count was rounded down, so the clock stops short of the full hour, but by less
    // than one packet.
    EXPECT_LT(std::abs(static_cast<double>(clock.time()) - (start + 3600.0 * 90000)), step);
}

// 44.1 kHz and its family are where a per-packet step of whole ticks would drift (2089.8 ticks).
INSTANTIATE_TEST_SUITE_P(Rates, AACPacketClockTest,
                         ::testing::Values(44100, 22050, 11025, 48000, 32000, 8000, 96000, 88200));

} // namespace
} // namespace ondaro
