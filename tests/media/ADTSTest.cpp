/*
 * Checks adtsFramed, which puts a 7-byte ADTS header before a payload, and ADTSHeader::parse,
 * which reads such a header back. The parameterised cases compare the framed bytes with headers
 * spelled out in hex, the round trip feeds framed output to the parser, and the last tests hand it
 * headers written by hand. An empty optional is the refusal on both sides.
 */
#include "core/media/ADTS.h"

#include "tests/media/MediaTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace ondaro::testing;

struct FramingCase {
    int sampleRate;
    int channels;
    std::string header;
};

void PrintTo(const FramingCase& c, std::ostream* os) {
    *os << c.sampleRate << " Hz, " << c.channels << " channels";
}

class ADTSFramingTest : public ::testing::TestWithParam<FramingCase> {};

// The frame length counts the header: 10 + 7 = 17, stored as byte 02 and the top three bits of 3F
// (2 * 8 + 1). Only bytes 2 and 3 differ between the rows: in 4C 80, 4C holds profile 1 and rate
// index 3, and 80 holds channel count 2.
TEST_P(ADTSFramingTest, TenBytePayloadGetsTheHeader) {
    const auto& c = GetParam();
    const Bytes payload = pattern(10);
    EXPECT_EQ(adtsFramed(payload, c.sampleRate, c.channels), concat({hex(c.header), payload}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ADTSFramingTest,
                         ::testing::Values(FramingCase{48000, 2, "FF F1 4C 80 02 3F FC"},
                                           FramingCase{44100, 6, "FF F1 51 80 02 3F FC"},
                                           FramingCase{96000, 1, "FF F1 40 40 02 3F FC"},
                                           FramingCase{8000, 2, "FF F1 6C 80 02 3F FC"},
                                           // Not in the table: written as 44100 Hz.
                                           FramingCase{50000, 2, "FF F1 50 80 02 3F FC"},
                                           FramingCase{7350, 2, "FF F1 50 80 02 3F FC"},
                                           // Channel counts clamped to 1 … 7.
                                           FramingCase{48000, 0, "FF F1 4C 40 02 3F FC"},
                                           FramingCase{48000, -3, "FF F1 4C 40 02 3F FC"},
                                           FramingCase{48000, 7, "FF F1 4D C0 02 3F FC"},
                                           FramingCase{48000, 9, "FF F1 4D C0 02 3F FC"}));

TEST(ADTSTest, FrameLengthFillsItsThirteenBits) {
    // Thirteen bits end at 8191, so the payload may take 8184 bytes beside the 7-byte header. One
    // byte more is refused, not truncated, while an empty payload is a valid frame of length 7.
    const auto largest = adtsFramed(Bytes(ADTS_MAX_PAYLOAD, 0xAA), 48000, 2);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 8191u);
    EXPECT_EQ(Bytes(largest->begin(), largest->begin() + 7), hex("FF F1 4C 83 FF FF FC"));
    EXPECT_EQ(adtsFramed(Bytes(ADTS_MAX_PAYLOAD + 1, 0xAA), 48000, 2), std::nullopt);
    EXPECT_EQ(adtsFramed({}, 48000, 2), hex("FF F1 4C 80 00 FF FC"));
}

TEST(ADTSTest, ParseReadsBackWhatFramingWrote) {
    for (const int rate : {96000, 48000, 44100, 22050, 8000}) {
        for (const int channels : {1, 2, 6}) {
            const auto frame = adtsFramed(pattern(300), rate, channels);
            ASSERT_TRUE(frame);
            const auto header = ADTSHeader::parse(*frame);
            ASSERT_TRUE(header);
            EXPECT_EQ(header->sampleRate, static_cast<std::uint32_t>(rate));
            EXPECT_EQ(header->channelConfiguration, channels);
            EXPECT_EQ(header->profile, 1); // AAC LC
            EXPECT_EQ(header->headerLength, 7u);
            EXPECT_EQ(header->frameLength, 307u);
            EXPECT_EQ(header->rawDataBlocks, 1);
        }
    }
}

TEST(ADTSTest, HeaderWithCRCIsNineBytes) {
    // The cleared lowest bit of F0 announces a CRC. The length 02 5F is 2 * 8 + 2 = 18, more than
    // the nine bytes given, so parse needs the header only and not the whole frame.
    const auto header = ADTSHeader::parse(hex("FF F0 50 80 02 5F FC 12 34"));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->headerLength, 9u);
    EXPECT_EQ(header->frameLength, 18u);
}

TEST(ADTSTest, MalformedHeadersGiveNothing) {
    const Bytes good = hex("FF F1 4C 80 02 3F FC");
    ASSERT_TRUE(ADTSHeader::parse(good));
    // Each entry departs from the good header in one respect. The short frames declare 6 bytes (00
    // DF) against a 7-byte header and 8 bytes (01 1F) against a 9-byte one.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"no syncword", hex("FF 01 4C 80 02 3F FC")},
        {"layer not 0", hex("FF F3 4C 80 02 3F FC")},
        {"reserved rate index 13", hex("FF F1 74 80 02 3F FC")},
        {"explicit rate index 15", hex("FF F1 7C 80 02 3F FC")},
        {"frame shorter than its header", hex("FF F1 4C 80 00 DF FC")},
        {"frame shorter than its CRC header", hex("FF F0 4C 80 01 1F FC 00 00")},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_EQ(ADTSHeader::parse(bytes).has_value(), false) << name;
    }
}

} // namespace
} // namespace ondaro
