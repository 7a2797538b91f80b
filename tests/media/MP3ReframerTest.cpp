/*
 * Checks how MP3Reframer turns a byte stream that arrives in arbitrary pieces into whole Layer III
 * frames. One parameterised test decodes single headers; the others feed bytes with append and
 * take frames with nextFrame until it gives nothing. They then look at buffered, which shows what
 * is held back for the next append, and at samplesPerFrame and sampleRate, which follow the frame
 * taken last. The frames are synthetic, a valid header followed by filler, so their lengths can be
 * worked out by hand.
 */
#include "core/media/MP3Reframer.h"

#include "tests/media/MediaTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace ondaro::testing;

// A frame of `length` bytes behind the given header, its body free of sync patterns.
Bytes frame(const std::string& header, std::size_t length) {
    Bytes out = hex(header);
    // The length includes the header: 417 bytes are 4 of header and 413 of filler.
    out.resize(length, 0x55);
    return out;
}

Bytes bufferedOf(const MP3Reframer& reframer) {
    const auto view = reframer.buffered();
    return Bytes(view.begin(), view.end());
}

struct HeaderCase {
    std::string header;
    // Empty for a header that decode must refuse; the three numbers below are then not compared.
    std::optional<std::size_t> length;
    int samples;
    int sampleRate;
    int bitRate;
};

// GoogleTest finds this function by argument-dependent lookup and prints the header bytes when a
// case fails.
void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.header;
}

class MP3HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(MP3HeaderTest, DecodesLayerIIIHeaders) {
    const auto& c = GetParam();
    const auto header = MP3Reframer::FrameHeader::decode(hex(c.header));
    ASSERT_EQ(header.has_value(), c.length.has_value());
    if (header) {
        EXPECT_EQ(header->frameLength, *c.length);
        EXPECT_EQ(header->samplesPerFrame, c.samples);
        EXPECT_EQ(header->sampleRate, c.sampleRate);
        EXPECT_EQ(header->bitRate, c.bitRate);
    }
}

// The expected length is samples / 8 * bit rate / sampling rate, rounded down, plus one byte if
// the padding bit is set. For 1152 samples, 144 * 128000 / 44100 = 417.96 gives 417, or 418 with
// padding; for 576 samples, 72 * 64000 / 22050 = 208.98 gives 208.
INSTANTIATE_TEST_SUITE_P(
    Cases, MP3HeaderTest,
    ::testing::Values(HeaderCase{"FF FB 90 64", 417, 1152, 44100, 128000},
                      HeaderCase{"FF FB 92 64", 418, 1152, 44100, 128000},
                      HeaderCase{"FF FB E4 00", 960, 1152, 48000, 320000},
                      HeaderCase{"FF FB 18 00", 144, 1152, 32000, 32000},
                      HeaderCase{"FF F3 80 00", 208, 576, 22050, 64000},
                      HeaderCase{"FF E3 80 00", 417, 576, 11025, 64000}, // MPEG-2.5
                      HeaderCase{"FF F3 E8 00", 720, 576, 16000, 160000},
                      // 8 kbit/s at 24000 Hz: 24 bytes, the shortest that is accepted.
                      HeaderCase{"FF F3 14 00", 24, 576, 24000, 8000},
                      // 8 kbit/s at 12000 Hz (MPEG-2.5) would be 48 bytes; at 24000 with padding 25.
                      HeaderCase{"FF F3 16 00", 25, 576, 24000, 8000},
                      HeaderCase{"FF FD 90 64", std::nullopt, 0, 0, 0}, // Layer II
                      HeaderCase{"FF FF 90 64", std::nullopt, 0, 0, 0}, // Layer I
                      HeaderCase{"FF F9 90 64", std::nullopt, 0, 0, 0}, // Layer III, reserved layer bits 00
                      HeaderCase{"FF EB 90 64", std::nullopt, 0, 0, 0}, // reserved version
                      HeaderCase{"FF FB 0C 64", std::nullopt, 0, 0, 0}, // reserved sampling rate
                      HeaderCase{"FF FB 00 64", std::nullopt, 0, 0, 0}, // free format
                      HeaderCase{"FF FB F0 64", std::nullopt, 0, 0, 0}, // bad bit rate
                      HeaderCase{"FF FB 90", std::nullopt, 0, 0, 0},    // one byte short
                      HeaderCase{"FE FB 90 64", std::nullopt, 0, 0, 0}));

TEST(MP3ReframerTest, CutsBackToBackFramesAndTracksTheirSampleCount) {
    MP3Reframer reframer(1152, 48000);
    EXPECT_EQ(reframer.sampleRate(), 48000) << "the given rate until a frame says otherwise";
    const Bytes a = frame("FF FB 90 64", 417);
    const Bytes b = frame("FF F3 80 00", 208);
    reframer.append(concat({a, b}));
    EXPECT_EQ(reframer.nextFrame(), a);
    // Both frames are already buffered here, so the properties must describe the frame just taken
    // and not the newest one appended.
    EXPECT_EQ(reframer.samplesPerFrame(), 1152);
    EXPECT_EQ(reframer.sampleRate(), 44100);
    EXPECT_EQ(reframer.nextFrame(), b);
    EXPECT_EQ(reframer.samplesPerFrame(), 576);
    EXPECT_EQ(reframer.sampleRate(), 22050);
    EXPECT_EQ(reframer.nextFrame(), std::nullopt);
    EXPECT_TRUE(reframer.buffered().empty());
}

TEST(MP3ReframerTest, FrameSplitAcrossAppendsComesOutWhole) {
    const Bytes a = frame("FF FB 92 64", 418);
    // Cuts of 1 to 3 bytes leave the header incomplete, 4 gives a header without a body, 200 stops
    // inside the body and 417 is one byte short of the frame.
    for (const std::size_t cut : {1u, 2u, 3u, 4u, 200u, 417u}) {
        MP3Reframer reframer;
        reframer.append(std::span(a).first(cut));
        EXPECT_EQ(reframer.nextFrame(), std::nullopt) << cut;
        EXPECT_EQ(bufferedOf(reframer), Bytes(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(cut)))
            << cut;
        reframer.append(std::span(a).subspan(cut));
        EXPECT_EQ(reframer.nextFrame(), a) << cut;
    }
}

TEST(MP3ReframerTest, SkipsNoiseAndOtherLayersThenResynchronises) {
    const Bytes good = frame("FF FB 90 64", 417);
    const Bytes layerII = hex("FF FD 90 64 00 11");
    const Bytes freeFormat = hex("FF FB 00 64");
    const Bytes badRate = hex("FF FB F0 64");
    MP3Reframer reframer;
    reframer.append(concat({hex("00 12 FF 00 FF"), layerII, freeFormat, badRate, good, hex("01 02")}));
    EXPECT_EQ(reframer.nextFrame(), good);
    EXPECT_EQ(reframer.samplesPerFrame(), 1152);
    EXPECT_EQ(reframer.nextFrame(), std::nullopt);
    EXPECT_EQ(bufferedOf(reframer), hex("02"));
}

TEST(MP3ReframerTest, BytesWithoutSyncKeepOnlyTheLastByte) {
    MP3Reframer reframer;
    reframer.append(hex("00 11 22 33 FF"));
    EXPECT_EQ(reframer.nextFrame(), std::nullopt);
    EXPECT_EQ(bufferedOf(reframer), hex("FF"));

    // The kept 0xFF meets the rest of its header in the next append.
    const Bytes good = frame("FF FB 90 64", 417);
    reframer.append(std::span(good).subspan(1));
    EXPECT_EQ(reframer.nextFrame(), good);

    MP3Reframer single;
    single.append(hex("00"));
    EXPECT_EQ(single.nextFrame(), std::nullopt);
    EXPECT_EQ(bufferedOf(single), hex("00"));
}

TEST(MP3ReframerTest, ThreeBytesAfterASyncWaitWithNothingDiscarded) {
    MP3Reframer reframer(576);
    reframer.append(hex("00 00 FF FB 90"));
    EXPECT_EQ(reframer.nextFrame(), std::nullopt);
    // The two zeros before the sync are gone, but the header needs a fourth byte before it can be
    // judged. No frame has been taken, so samplesPerFrame still gives the constructor's value.
    EXPECT_EQ(bufferedOf(reframer), hex("FF FB 90"));
    EXPECT_EQ(reframer.samplesPerFrame(), 576);
}

TEST(MP3ReframerTest, ManySmallAppendsGiveEveryFrameOnce) {
    Bytes stream;
    std::vector<Bytes> frames;
    for (int i = 0; i < 20; ++i) {
        frames.push_back(frame(i % 2 ? "FF FB 90 64" : "FF F3 80 00", i % 2 ? 417 : 208));
        stream.insert(stream.end(), frames.back().begin(), frames.back().end());
    }
    MP3Reframer reframer;
    std::vector<Bytes> out;
    // Ten frames of 208 bytes and ten of 417 make 6250 bytes: 168 pieces of 37 and a last one of
    // 34. The piece borders drift through headers and bodies alike.
    for (std::size_t at = 0; at < stream.size(); at += 37) {
        reframer.append(std::span(stream).subspan(at, std::min<std::size_t>(37, stream.size() - at)));
        while (auto f = reframer.nextFrame()) {
            out.push_back(std::move(*f));
        }
    }
    EXPECT_EQ(out, frames);
    EXPECT_TRUE(reframer.buffered().empty());
}

} // namespace
} // namespace ondaro
