#include "core/media/AC3Frame.h"

#include "tests/media/AudioStreamClips.h"
#include "tests/media/MediaTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace ondaro::testing;

// Seven header bytes: sync word, two CRC (or E-AC-3 frame-size) bytes, then bytes 4 to 6.
Bytes header(std::uint8_t b2, std::uint8_t b3, std::uint8_t b4, std::uint8_t b5, std::uint8_t b6) {
    return Bytes{0x0B, 0x77, b2, b3, b4, b5, b6};
}
// AC-3, bsid 8, bsmod 0.
Bytes ac3(std::uint8_t fscod, std::uint8_t frmsizecod, std::uint8_t byte6) {
    return header(0, 0, static_cast<std::uint8_t>(fscod << 6 | frmsizecod), 8 << 3, byte6);
}
// E-AC-3, bsid 16: frmsiz (11 bits), then byte 4 = fscod, numblkscod, acmod, lfeon.
Bytes eac3(unsigned frmsiz, std::uint8_t byte4) {
    return header(static_cast<std::uint8_t>(frmsiz >> 8), static_cast<std::uint8_t>(frmsiz & 0xFF), byte4,
                  16 << 3, 0);
}

struct HeaderCase {
    std::string name;
    Bytes bytes;
    std::optional<AC3Frame::Header> expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.name;
}

AC3Frame::Header expect(double rate, std::uint32_t channels, int size) {
    return AC3Frame::Header{rate, channels, size, 1536};
}

class AC3HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(AC3HeaderTest, ReadsTheFieldsOrRefuses) {
    const auto& c = GetParam();
    EXPECT_EQ(AC3Frame::parseHeader(c.bytes, 0), c.expected);
    // The same header further into a buffer reads the same.
    const Bytes shifted = concat({Bytes{1, 2, 3}, c.bytes});
    EXPECT_EQ(AC3Frame::parseHeader(shifted, 3), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AC3HeaderTest,
    ::testing::Values(
        // acmod 2 (top bits 010) without LFE.
        HeaderCase{"ac3_48k_128kbps", ac3(0, 16, 0x40), expect(48000, 2, 512)},
        HeaderCase{"ac3_32k_128kbps", ac3(2, 16, 0x40), expect(32000, 2, 768)},
        HeaderCase{"ac3_44k_128kbps", ac3(1, 16, 0x40), expect(44100, 2, 556)},
        HeaderCase{"ac3_44k_128kbps_padded", ac3(1, 17, 0x40), expect(44100, 2, 558)},
        HeaderCase{"ac3_48k_32kbps", ac3(0, 0, 0x40), expect(48000, 2, 128)},
        HeaderCase{"ac3_32k_640kbps", ac3(2, 37, 0x40), expect(32000, 2, 3840)},
        HeaderCase{"ac3_44k_640kbps_padded", ac3(1, 37, 0x40), expect(44100, 2, 2788)},
        // acmod 7: centre and surround mix levels, LFE at bit 7 of byte 6.
        HeaderCase{"ac3_acmod7_lfe", ac3(0, 16, 0xE1), expect(48000, 6, 512)},
        HeaderCase{"ac3_acmod7_no_lfe", ac3(0, 16, 0xFE), expect(48000, 5, 512)},
        // acmod 2: Dolby Surround mode, LFE at bit 5; bit 3 set alone is not the LFE.
        HeaderCase{"ac3_acmod2_lfe", ac3(0, 16, 0x44), expect(48000, 3, 512)},
        HeaderCase{"ac3_acmod2_bit3_is_not_lfe", ac3(0, 16, 0x50), expect(48000, 2, 512)},
        // acmod 1: no optional fields, LFE at bit 3.
        HeaderCase{"ac3_mono_lfe", ac3(0, 16, 0x30), expect(48000, 2, 512)},
        HeaderCase{"ac3_mono", ac3(0, 16, 0x20), expect(48000, 1, 512)},
        // acmod 0 (dual mono) counts as two channels.
        HeaderCase{"ac3_dual_mono", ac3(0, 16, 0x00), expect(48000, 2, 512)},
        // acmod 4 (2/1): surround mix level only, LFE at bit 5.
        HeaderCase{"ac3_acmod4_lfe", ac3(0, 16, 0x84), expect(48000, 4, 512)},
        // acmod 3 (3/0): centre mix level only, LFE at bit 5.
        HeaderCase{"ac3_acmod3_lfe", ac3(0, 16, 0x64), expect(48000, 4, 512)},
        HeaderCase{"eac3_six_blocks_5_1", eac3(0x2FF, 0x3F), expect(48000, 6, 1536)},
        HeaderCase{"eac3_stereo_44k", eac3(0x0FF, 0x44), expect(44100, 2, 512)},
        HeaderCase{"eac3_largest_frame", eac3(0x7FF, 0x85), expect(32000, 3, 4096)},
        HeaderCase{"eac3_smallest_frame_holding_its_header", eac3(3, 0x04), expect(48000, 2, 8)},
        HeaderCase{"ac3_reserved_rate", ac3(3, 16, 0x40), std::nullopt},
        HeaderCase{"eac3_reserved_rate", eac3(0x2FF, 0xFF), std::nullopt},
        HeaderCase{"ac3_frame_size_code_38", ac3(0, 38, 0x40), std::nullopt},
        HeaderCase{"ac3_frame_size_code_63", ac3(0, 63, 0x40), std::nullopt},
        // Frames that would end inside their own header.
        HeaderCase{"eac3_frame_of_2_bytes", eac3(0, 0x04), std::nullopt},
        HeaderCase{"eac3_frame_of_6_bytes", eac3(2, 0x04), std::nullopt},
        HeaderCase{"bad_sync_first_byte", Bytes{0x0C, 0x77, 0, 0, 0x10, 0x40, 0x40}, std::nullopt},
        HeaderCase{"bad_sync_second_byte", Bytes{0x0B, 0x76, 0, 0, 0x10, 0x40, 0x40}, std::nullopt},
        HeaderCase{"byte_swapped_sync", Bytes{0x77, 0x0B, 0, 0, 0x10, 0x40, 0x40}, std::nullopt},
        HeaderCase{"six_bytes", Bytes{0x0B, 0x77, 0, 0, 0x10, 0x40}, std::nullopt},
        HeaderCase{"empty", Bytes{}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(AC3HeaderTest, AnOffsetAtOrPastTheEndGivesNothing) {
    const Bytes bytes = ac3(0, 16, 0x40);
    EXPECT_FALSE(AC3Frame::parseHeader(bytes, 1));
    EXPECT_FALSE(AC3Frame::parseHeader(bytes, bytes.size()));
    EXPECT_FALSE(AC3Frame::parseHeader(bytes, bytes.size() + 1));
    EXPECT_FALSE(AC3Frame::parseHeader(bytes, static_cast<std::size_t>(-1)));
}

// A whole frame: the header, then a recognisable body up to its size.
Bytes frame(const Bytes& head) {
    const auto size = static_cast<std::size_t>(AC3Frame::parseHeader(head, 0)->frameSize);
    Bytes out = head;
    const Bytes body = pattern(size - head.size(), static_cast<std::uint8_t>(head[4]));
    out.insert(out.end(), body.begin(), body.end());
    // The body must not hold a header of its own that a scan could land on.
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(head.size()), out.end(), std::uint8_t{0x0B},
                 std::uint8_t{0x0C});
    return out;
}

TEST(AC3SplitTest, TwoWholeFramesAndAHalfGiveTwoFrames) {
    const Bytes first = frame(ac3(0, 16, 0xE1));
    const Bytes second = frame(ac3(0, 8, 0x40));
    const Bytes third = frame(ac3(0, 16, 0x40));
    const Bytes data = concat({first, second, Bytes(third.begin(), third.begin() + 256)});
    const auto split = AC3Frame::split(data);
    ASSERT_EQ(split.frames.size(), 2u);
    EXPECT_EQ(split.frames[0], first);
    EXPECT_EQ(split.frames[1], second);
    // The first frame's header, not the last one's.
    EXPECT_EQ(split.first, expect(48000, 6, 512));
}

TEST(AC3SplitTest, GarbageAndFalseSyncWordsBeforeAndBetweenFramesAreSkipped) {
    const Bytes first = frame(ac3(0, 16, 0x40));
    const Bytes second = frame(eac3(0x0FF, 0x44));
    // A sync word with a reserved rate code, one whose E-AC-3 frame would end inside its own
    // header, one whose frame-size code is out of range, and one with too few bytes after it.
    const Bytes data = concat({Bytes{0x00, 0x0B, 0x77, 0x00, 0x00, 0xC0, 0x40, 0x40, 0x55}, eac3(1, 0x04),
                               first, Bytes{0x0B, 0x77, 0xFF}, second, Bytes{0x0B, 0x77}});
    const auto split = AC3Frame::split(data);
    ASSERT_EQ(split.frames.size(), 2u);
    EXPECT_EQ(split.frames[0], first);
    EXPECT_EQ(split.frames[1], second);
    EXPECT_EQ(split.first, expect(48000, 2, 512));
}

TEST(AC3SplitTest, DataWithoutAFrameGivesNothing) {
    for (const Bytes& data : {Bytes{}, Bytes{0x0B, 0x77}, pattern(4096), ac3(3, 16, 0x40)}) {
        const auto split = AC3Frame::split(data);
        EXPECT_TRUE(split.frames.empty());
        EXPECT_FALSE(split.first);
    }
}

// Every truncation of two real frames gives exactly the frames that are whole in it, and never
// reads past what it was given (the copy handed in is exactly the truncation).
TEST(AC3SplitTest, EveryTruncationOfRealFramesGivesTheWholeOnesOnly) {
    for (const auto& [format, encoder] : {std::pair{"ac3", "ac3"}, std::pair{"eac3", "eac3"}}) {
        const auto path = audioStreamClip(format, encoder, 48000, "5.1", "384k");
        const auto packets = probedPacketBytes(path);
        ASSERT_GE(packets.size(), 2u);
        const Bytes two = concat({packets[0], packets[1]});
        for (std::size_t n = 0; n <= two.size(); ++n) {
            const Bytes truncated(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(n));
            const auto split = AC3Frame::split(truncated);
            const std::size_t whole = (n >= packets[0].size()) + (n >= two.size());
            ASSERT_EQ(split.frames.size(), whole) << format << " cut at " << n;
            if (whole > 0) {
                EXPECT_EQ(split.frames[0], packets[0]);
            }
            EXPECT_EQ(AC3Frame::parseHeader(truncated, 0).has_value(), n >= AC3Frame::headerSize);
        }
    }
}

struct ClipCase {
    std::string format;
    std::string encoder;
    int rate;
    std::string layout;
    std::string bitRate;
};

void PrintTo(const ClipCase& c, std::ostream* os) {
    *os << c.encoder << " " << c.rate << " " << c.layout;
}

class AC3ClipTest : public ::testing::TestWithParam<ClipCase> {};

// ffmpeg's own encoders and demuxer as the reference: the same frames at the same offsets, and
// the rate and channel count ffprobe gives the stream.
TEST_P(AC3ClipTest, SplitsWhereFFprobeCutsPackets) {
    const auto& c = GetParam();
    const auto path = audioStreamClip(c.format, c.encoder, c.rate, c.layout, c.bitRate);
    const Bytes file = readBytes(path);
    const auto probed = probePackets(path);
    const auto stream = probeStream(path);
    const auto split = AC3Frame::split(file);
    ASSERT_EQ(split.frames.size(), probed.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < probed.size(); ++i) {
        EXPECT_EQ(probed[i].position, at) << "frame " << i;
        ASSERT_EQ(split.frames[i].size(), probed[i].size) << "frame " << i;
        const auto header = AC3Frame::parseHeader(file, at);
        ASSERT_TRUE(header);
        EXPECT_EQ(static_cast<std::size_t>(header->frameSize), probed[i].size);
        EXPECT_EQ(header->sampleRate, stream.sampleRate);
        EXPECT_EQ(header->channelCount, static_cast<std::uint32_t>(stream.channels));
        EXPECT_EQ(header->framesPerPacket, 1536u);
        at += probed[i].size;
    }
    EXPECT_EQ(at, file.size());
    ASSERT_TRUE(split.first);
    EXPECT_EQ(split.first->sampleRate, stream.sampleRate);
    EXPECT_EQ(split.first->channelCount, static_cast<std::uint32_t>(stream.channels));
}

INSTANTIATE_TEST_SUITE_P(Clips, AC3ClipTest,
                         ::testing::Values(ClipCase{"ac3", "ac3", 48000, "stereo", "192k"},
                                           ClipCase{"ac3", "ac3", 44100, "2.1", "128k"},
                                           ClipCase{"ac3", "ac3", 32000, "mono", "96k"},
                                           ClipCase{"ac3", "ac3", 48000, "5.1", "448k"},
                                           ClipCase{"ac3", "ac3", 48000, "quad", "256k"},
                                           ClipCase{"eac3", "eac3", 48000, "5.1", "384k"},
                                           ClipCase{"eac3", "eac3", 44100, "stereo", "128k"},
                                           ClipCase{"eac3", "eac3", 32000, "3.1", "192k"}),
                         [](const auto& info) {
                             std::string name = info.param.encoder + "_" + std::to_string(info.param.rate) +
                                                "_" + info.param.layout;
                             for (auto& ch : name) {
                                 if (ch == '.') {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

} // namespace
} // namespace ondaro
