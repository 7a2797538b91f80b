/*
 * Checks bitstream conversions against hand-written bytes: length-prefixed NAL units to Annex B,
 * parameter sets out of avcC and hvcC records, esds and av1C records, and the mapping of times to
 * 90 kHz ticks. Input mostly travels as hex text, becomes bytes through hex(), goes through one
 * function, and the result is compared whole. The avcC and hvcC constants are shared: the record
 * tests parse them directly, and the format tests reach the same expected bytes through a
 * MediaFormat. Malformed records must give nullopt, whereas the Annex B conversion keeps the units
 * it had finished before the damage.
 */
#include "core/media/Bitstream.h"

#include "tests/media/MediaTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace ondaro::testing;

// --- Length-prefixed to Annex B -------------------------------------------------------------

struct AnnexBCase {
    std::string name;
    std::string input;
    // Width in bytes of the big-endian length before each unit. The cases with 0, 5 and -1 expect
    // no unit to be converted.
    int nalLengthSize;
    // Already in Annex B form, so the expected output holds these bytes unchanged, ahead of the
    // converted units.
    std::optional<std::string> parameterSets;
    // When true, the output starts with the access unit delimiter 00 00 00 01 09 F0, even for
    // empty input.
    bool delimiter;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AnnexBCase. Failures then show the case name instead of a dump of the object's bytes.
void PrintTo(const AnnexBCase& c, std::ostream* os) {
    *os << c.name;
}

class AnnexBTest : public ::testing::TestWithParam<AnnexBCase> {};

TEST_P(AnnexBTest, ConvertsAndStopsAtDamage) {
    const auto& c = GetParam();
    const Bytes input = hex(c.input);
    // The decoded sets need a named owner, because the call below takes only a span into them. A
    // temporary inside the conditional would be gone before annexB reads it.
    const std::optional<Bytes> sets = c.parameterSets ? std::optional(hex(*c.parameterSets)) : std::nullopt;
    const Bytes out =
        annexB(input, c.nalLengthSize,
               sets ? std::optional(std::span<const std::uint8_t>(*sets)) : std::nullopt, c.delimiter);
    EXPECT_EQ(out, hex(c.expected));
}

// In twoUnits the length 1 takes 06, the length 2 takes 41 9A, and each length becomes a four-byte
// start code. In overrunDropsTheRest the second length says 3 with 2 bytes left, so only the first
// unit comes out. The huge length FFFFFFFF matters because adding it to offset 4 in 32 bits would
// wrap to 3 and pass a naive bounds check. With size 0 the delimiter and the sets still appear,
// since only the walk over the input is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnnexBTest,
    ::testing::Values(
        AnnexBCase{"plain", "00 00 00 02 65 88", 4, std::nullopt, false, "00 00 00 01 65 88"},
        AnnexBCase{"delimiterAndSets", "00 00 00 02 65 88", 4, "00 00 00 01 67 42 00 00 00 01 68 CE", true,
                   "00 00 00 01 09 F0 00 00 00 01 67 42 00 00 00 01 68 CE 00 00 00 01 65 88"},
        AnnexBCase{"twoUnits", "00 00 00 01 06 00 00 00 02 41 9A", 4, std::nullopt, false,
                   "00 00 00 01 06 00 00 00 01 41 9A"},
        AnnexBCase{"oneByteLengths", "01 06 02 41 9A", 1, std::nullopt, false,
                   "00 00 00 01 06 00 00 00 01 41 9A"},
        AnnexBCase{"twoByteLengths", "00 01 06 00 02 41 9A", 2, std::nullopt, false,
                   "00 00 00 01 06 00 00 00 01 41 9A"},
        AnnexBCase{"zeroLengthEndsTheWalk", "00 00 00 01 06 00 00 00 00 00 00 00 02 41 9A", 4, std::nullopt,
                   false, "00 00 00 01 06"},
        AnnexBCase{"overrunDropsTheRest", "00 00 00 01 06 00 00 00 03 41 9A", 4, std::nullopt, false,
                   "00 00 00 01 06"},
        AnnexBCase{"oneByteShort", "00 00 00 02 65", 4, std::nullopt, false, ""},
        AnnexBCase{"truncatedPrefix", "00 00 00 01 06 00 00", 4, std::nullopt, false, "00 00 00 01 06"},
        AnnexBCase{"emptyWithDelimiter", "", 4, std::nullopt, true, "00 00 00 01 09 F0"},
        AnnexBCase{"hugeLengthFromTheInput", "FF FF FF FF 65 88", 4, std::nullopt, false, ""},
        AnnexBCase{"sizeZeroWalksNothing", "00 00 00 02 65 88", 0, "00 00 00 01 67", true,
                   "00 00 00 01 09 F0 00 00 00 01 67"},
        AnnexBCase{"sizeOutOfRangeWalksNothing", "00 00 00 00 00 02 65 88", 5, std::nullopt, false, ""},
        AnnexBCase{"negativeSizeWalksNothing", "00 00 00 02 65 88", -1, std::nullopt, false, ""}),
    [](const auto& info) { return info.param.name; });

// The HEVC unit type is bits 1 to 6 of the first header byte: 0x40 >> 1 is 32, 0x42 gives 33, 0x44
// gives 34 and the slice's 0x26 gives 19. The units that are kept stay in input order and get
// start codes.
TEST(BitstreamTest, InBandHEVCParameterSetsKeepsOnlyVPSSPSAndPPS) {
    // VPS (type 32), SPS (33), an IDR slice (19), PPS (34), each with a 2-byte NAL header.
    const Bytes au =
        hex("00 00 00 03 40 01 0C  00 00 00 03 42 01 01  00 00 00 03 26 01 AF  00 00 00 03 44 01 C0");
    EXPECT_EQ(inBandHEVCParameterSets(au, 4),
              hex("00 00 00 01 40 01 0C 00 00 00 01 42 01 01 00 00 00 01 44 01 C0"));
    // Types 19 and 1 are both slices. Finding no parameter set is reported as nullopt, not as an
    // empty byte vector.
    EXPECT_EQ(inBandHEVCParameterSets(hex("00 00 00 03 26 01 AF 00 00 00 03 02 01 D0"), 4), std::nullopt);
    // The length claims 9 bytes and 3 follow, so the VPS is not taken even though its header is
    // readable.
    EXPECT_EQ(inBandHEVCParameterSets(hex("00 00 00 09 40 01 0C"), 4), std::nullopt);
    EXPECT_EQ(inBandHEVCParameterSets({}, 4), std::nullopt);
}

// --- avcC and hvcC ------------------------------------------------------------------------------

const Bytes avcC = hex("01 64 00 1E FF E1 00 04 67 64 00 1E 01 00 02 68 EE");
// The units of avcC behind start codes. In the record, byte 4 is FF, whose low two bits plus one
// give a length size of 4; E1 announces one SPS of 0004 bytes, then 01 announces one PPS of 0002
// bytes. The record is 17 bytes long.
const Bytes avcCSets = hex("00 00 00 01 67 64 00 1E 00 00 00 01 68 EE");

// 21 bytes of profile fields, lengthSizeMinusOne 3, three arrays of one unit each.
const Bytes hvcC = concat({Bytes(21, 0x00), hex("FF 03"), hex("A0 00 01 00 03 40 01 0C"),
                           hex("A1 00 01 00 03 42 01 01"), hex("A2 00 01 00 03 44 01 C0")});
// The three units of hvcC in array order. A0, A1 and A2 carry types 32, 33 and 34 in their low six
// bits; each is followed by a two-byte unit count and, per unit, a two-byte length. With 23 bytes
// ahead of the arrays and 8 bytes per array, the record has 47 bytes.
const Bytes hvcCSets = hex("00 00 00 01 40 01 0C 00 00 00 01 42 01 01 00 00 00 01 44 01 C0");

// The bundle pairs the Annex B sets with the length size that the stream's samples use, so both
// have to come from the same record.
TEST(BitstreamTest, AVCCGivesItsParameterSets) {
    EXPECT_EQ(annexBParameterSetsFromAVCC(avcC), (ParameterSetBundle{avcCSets, 4}));

    Bytes twoByteLengths = avcC;
    // The low two bits of FD are 1, so samples use two-byte lengths. The sets come out the same
    // because lengths inside the record are two bytes wide whatever this field says.
    twoByteLengths[4] = 0xFD;
    EXPECT_EQ(annexBParameterSetsFromAVCC(twoByteLengths), (ParameterSetBundle{avcCSets, 2}));

    // Only the low five bits count SPSs; the PPS count is a full byte.
    const Bytes noSPS = hex("01 64 00 1E FF E0 01 00 02 68 EE");
    // E0 has zero in its low five bits, so the byte after it is already the PPS count. A record
    // with a PPS alone is accepted.
    EXPECT_EQ(annexBParameterSetsFromAVCC(noSPS), (ParameterSetBundle{hex("00 00 00 01 68 EE"), 4}));
}

TEST(BitstreamTest, AVCCThatIsMalformedGivesNothing) {
    // Each record breaks one rule. A count larger than the units present, or a length such as FFFF
    // that runs past the end, rejects the whole record: sets read before the fault are not
    // returned.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"shorter than 7 bytes", hex("01 64 00 1E FF E1")},
        {"one SPS and no room for the PPS count", hex("01 64 00 1E FF E1 00 04 67 64 00 1E")},
        {"no SPS and no PPS", hex("01 64 00 1E FF E0 00")},
        {"zero-length SPS", hex("01 64 00 1E FF E1 00 00 00")},
        {"zero-length PPS", hex("01 64 00 1E FF E1 00 04 67 64 00 1E 01 00 00")},
        {"SPS length past the end", hex("01 64 00 1E FF E1 FF FF 67 64 00 1E 01 00 02 68 EE")},
        {"PPS count more than there are", hex("01 64 00 1E FF E1 00 04 67 64 00 1E 02 00 02 68 EE")},
        {"one byte short", Bytes(avcC.begin(), avcC.end() - 1)},
    };
    for (const auto& [name, record] : cases) {
        EXPECT_EQ(annexBParameterSetsFromAVCC(record), std::nullopt) << name;
    }
    // Cuts the good record at each length from 0 to 16. The full length is left out because it
    // parses.
    for (std::size_t n = 0; n < avcC.size(); ++n) {
        EXPECT_EQ(annexBParameterSetsFromAVCC(std::span(avcC).first(n)), std::nullopt)
            << "truncated to " << n;
    }
}

// Same contract as for avcC: sets in record order plus the sample length size, here from the low
// two bits of byte 21, where FF gives 4 and FD gives 2.
TEST(BitstreamTest, HVCCGivesItsParameterSets) {
    EXPECT_EQ(annexBParameterSetsFromHVCC(hvcC), (ParameterSetBundle{hvcCSets, 4}));

    // Two units in one array.
    const Bytes twoSPS = concat({Bytes(21, 0x00), hex("FD 01"), hex("A1 00 02 00 02 42 01 00 01 42")});
    // The array announces two units, of 2 bytes and 1 byte, and both get their own start code. The
    // one-byte unit shows that the record reader does not insist on a complete two-byte NAL
    // header.
    EXPECT_EQ(annexBParameterSetsFromHVCC(twoSPS),
              (ParameterSetBundle{hex("00 00 00 01 42 01 00 00 00 01 42"), 2}));
}

TEST(BitstreamTest, HVCCThatIsMalformedGivesNothing) {
    // Zero arrays, or arrays with zero units, are structurally readable but yield no set, so they
    // are refused as well. In the truncated header case the first array is complete and the second
    // stops after two of its three header bytes; the first array's unit is discarded with the
    // rest.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"23 bytes", Bytes(hvcC.begin(), hvcC.begin() + 23)},
        {"array count 0", concat({Bytes(21, 0x00), hex("FF 00 A0 00 01 00 03 40 01 0C")})},
        {"only unit has length 0", concat({Bytes(21, 0x00), hex("FF 01 A0 00 01 00 00")})},
        {"arrays without units", concat({Bytes(21, 0x00), hex("FF 02 A0 00 00 A1 00 00")})},
        {"unit count more than there are", concat({Bytes(21, 0x00), hex("FF 01 A0 00 02 00 03 40 01 0C")})},
        {"unit length past the end", concat({Bytes(21, 0x00), hex("FF 01 A0 00 01 FF FF 40 01 0C")})},
        {"array header truncated", concat({Bytes(21, 0x00), hex("FF 02 A0 00 01 00 03 40 01 0C A1 00")})},
        {"one byte short", Bytes(hvcC.begin(), hvcC.end() - 1)},
    };
    for (const auto& [name, record] : cases) {
        EXPECT_EQ(annexBParameterSetsFromHVCC(record), std::nullopt) << name;
    }
    // Covers cuts inside the fixed fields, array headers, lengths and unit data, for lengths 0 to
    // 46.
    for (std::size_t n = 0; n < hvcC.size(); ++n) {
        EXPECT_EQ(annexBParameterSetsFromHVCC(std::span(hvcC).first(n)), std::nullopt)
            << "truncated to " << n;
    }
}

// --- Formats -----------------------------------------------------------------------------------

MediaFormat videoFormat(const char* codec, std::vector<Bytes> sets, int nalLength) {
    // Builds only the fields the parameter set functions look at. Passing an empty list with
    // length 0 stands for a format whose configuration was not parsed; tests that need atoms add
    // them to the returned value.
    MediaFormat f;
    f.codecType = fourCC(codec);
    f.parameterSets = std::move(sets);
    f.nalUnitHeaderLength = nalLength;
    return f;
}

// An empty list with a valid length size is a successful result with no bytes, as the {{}, 2}
// bundle shows. One empty set among others, a length size of 0 or an HEVC tag gives nullopt
// instead.
TEST(BitstreamTest, H264FormatGivesItsParsedParameterSets) {
    const std::vector<Bytes> sets = {hex("67 64 00 1E"), hex("68 EE")};
    EXPECT_EQ(h264AnnexBParameterSets(videoFormat("avc1", sets, 4)), (ParameterSetBundle{avcCSets, 4}));
    EXPECT_EQ(h264AnnexBParameterSets(videoFormat("avc1", {}, 2)), (ParameterSetBundle{{}, 2}));
    EXPECT_EQ(h264AnnexBParameterSets(videoFormat("avc1", {hex("67"), {}}, 4)), std::nullopt);
    EXPECT_EQ(h264AnnexBParameterSets(videoFormat("avc1", sets, 0)), std::nullopt);
    EXPECT_EQ(h264AnnexBParameterSets(videoFormat("hvc1", sets, 4)), std::nullopt);

    // No fallback to the atoms for H.264.
    MediaFormat atomsOnly = videoFormat("avc1", {}, 0);
    atomsOnly.extensionAtoms["avcC"] = avcC;
    EXPECT_EQ(h264AnnexBParameterSets(atomsOnly), std::nullopt);
}

// A nonzero length size makes the parsed fields count for the bundle; with 0 the hvcC atom
// supplies both the sets and the length size. hevcParameterSets returns the same units without
// start codes, one vector each.
TEST(BitstreamTest, HEVCFormatFallsBackToItsHVCCAtom) {
    const std::vector<Bytes> sets = {hex("40 01 0C"), hex("42 01 01"), hex("44 01 C0")};
    EXPECT_EQ(hevcAnnexBParameterSets(videoFormat("hvc1", sets, 4)), (ParameterSetBundle{hvcCSets, 4}));
    EXPECT_EQ(hevcParameterSets(videoFormat("hvc1", sets, 4)), sets);

    // Neither sets nor a length size are present, so the 4 in the expected bundle can come only
    // from the atom.
    MediaFormat dolby = videoFormat("dvhe", {}, 0);
    dolby.extensionAtoms["hvcC"] = hvcC;
    EXPECT_EQ(hevcAnnexBParameterSets(dolby), (ParameterSetBundle{hvcCSets, 4}));
    EXPECT_EQ(hevcParameterSets(dolby), sets);

    // Parsed with a count of 0: the bundle is empty, the raw list falls back to the atom.
    MediaFormat emptyParsed = videoFormat("hev1", {}, 4);
    emptyParsed.extensionAtoms["hvcC"] = hvcC;
    EXPECT_EQ(hevcAnnexBParameterSets(emptyParsed), (ParameterSetBundle{{}, 4}));
    EXPECT_EQ(hevcParameterSets(emptyParsed), sets);

    // One missing byte makes the atom unusable, and there is nothing further to fall back to, so
    // both functions give nullopt.
    MediaFormat broken = videoFormat("hvc1", {}, 0);
    broken.extensionAtoms["hvcC"] = Bytes(hvcC.begin(), hvcC.end() - 1);
    EXPECT_EQ(hevcAnnexBParameterSets(broken), std::nullopt);
    EXPECT_EQ(hevcParameterSets(broken), std::nullopt);
    EXPECT_EQ(hevcAnnexBParameterSets(videoFormat("hvc1", {}, 0)), std::nullopt);
    EXPECT_EQ(hevcParameterSets(videoFormat("avc1", sets, 4)), std::nullopt);
}

// The cut falls at the start code 00 00 01 B6. In the first input it begins at offset 10, so the
// ten bytes before it are returned, start codes included.
TEST(BitstreamTest, MPEG4VisualConfigIsWhatPrecedesTheFirstVOP) {
    EXPECT_EQ(mpeg4VisualConfig(hex("00 00 01 B0 01 00 00 01 B5 09 00 00 01 B6 10 60")),
              hex("00 00 01 B0 01 00 00 01 B5 09"));
    // A VOP at offset 0 leaves nothing before it, which counts as no configuration.
    EXPECT_EQ(mpeg4VisualConfig(hex("00 00 01 B6 10 60")), std::nullopt);
    // The trailing 00 00 01 lacks its code byte, so no VOP has been found and the end of the
    // configuration is unknown. In the next check the B6 is the last byte, and that is enough.
    EXPECT_EQ(mpeg4VisualConfig(hex("00 00 01 B0 01 00 00 01")), std::nullopt);
    EXPECT_EQ(mpeg4VisualConfig(hex("00 00 01 B0 01 00 00 01 B6")), hex("00 00 01 B0 01"));
    EXPECT_EQ(mpeg4VisualConfig({}), std::nullopt);
}

// Each byte carries seven bits, highest group first, and its top bit says that another byte
// follows. 200 is 1 * 128 + 72, hence 81 48. Four bytes hold at most 28 bits, so 1 << 28 cannot be
// written and gives nullopt.
TEST(BitstreamTest, DescriptorSizesUseTheShortestExpandableForm) {
    const std::vector<std::pair<std::size_t, std::optional<std::string>>> cases = {
        {0, "00"},
        {127, "7F"},
        {128, "81 00"},
        {200, "81 48"},
        {16383, "FF 7F"},
        {16384, "81 80 00"},
        {(1u << 28) - 1, "FF FF FF 7F"},
        {1u << 28, std::nullopt}};
    for (const auto& [size, expected] : cases) {
        EXPECT_EQ(descriptorSizeBytes(size), expected ? std::optional(hex(*expected)) : std::nullopt) << size;
    }
}

TEST(BitstreamTest, MPEG4VisualFormatCarriesTheESDS) {
    const Bytes config = pattern(20);
    const auto format = mpeg4VisualFormatDescription(config, 720, 576);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->codecType, fourCC("mp4v"));
    EXPECT_EQ(format->width, 720);
    EXPECT_EQ(format->height, 576);
    // The nested sizes must agree with the 20 configuration bytes. The decoder config has 13 fixed
    // bytes, a two-byte header and the 20 bytes: 35, or 23 in hex. Around it come 3 bytes before,
    // its own two-byte header and the 3 closing bytes: 43, or 2B. A change to one inner field
    // therefore changes the sizes outside it.
    const Bytes expected =
        concat({hex("00 00 00 00 03 2B 00 01 00 04 23 20 11 00 00 00 00 0F 42 40 00 0F 42 40 05 14"), config,
                hex("06 01 02")});
    EXPECT_EQ(format->extensionAtoms.at("esds"), expected);

    const auto large = mpeg4VisualFormatDescription(pattern(200), 1, 1);
    ASSERT_TRUE(large);
    const Bytes& esds = large->extensionAtoms.at("esds");
    const Bytes dsiHeader = hex("05 81 48");
    // Searched for instead of checked at a fixed offset, because the enclosing sizes also grow to
    // two bytes at this length and move the header.
    EXPECT_NE(std::search(esds.begin(), esds.end(), dsiHeader.begin(), dsiHeader.end()), esds.end());
}

TEST(BitstreamTest, FormatsRefuseDimensionsOutside32Bits) {
    // A well-formed record, so that a refusal below can come only from the dimensions.
    const Bytes av1C = hex("81 08 0C 00");
    const std::vector<std::pair<std::int64_t, std::int64_t>> bad = {
        {-1, 576}, {720, -1}, {std::int64_t{1} << 31, 576}, {720, std::int64_t{1} << 31}};
    for (const auto& [w, h] : bad) {
        EXPECT_EQ(mpeg4VisualFormatDescription(pattern(20), w, h), std::nullopt) << w << "x" << h;
        EXPECT_EQ(av1FormatDescription(av1C, w, h), std::nullopt) << w << "x" << h;
    }
    // The largest signed 32-bit value is still accepted, and so is 0; the refusals start at
    // negative values and at 1 << 31.
    EXPECT_TRUE(mpeg4VisualFormatDescription(pattern(20), (std::int64_t{1} << 31) - 1, 0));
}

TEST(BitstreamTest, ESDSReadsBackWhatTheFormatWrote) {
    // The sizes straddle the points where a length field widens. At 127 the inner size still fits
    // one byte while the enclosing one, 13 + 2 + 127 = 142, already needs two; 20000 needs three.
    // Size 0 must read back as an empty configuration, not as a failure.
    for (std::size_t size : {0u, 20u, 127u, 128u, 200u, 20000u}) {
        const Bytes config = pattern(size, 9);
        const auto format = mpeg4VisualFormatDescription(config, 320, 240);
        ASSERT_TRUE(format);
        EXPECT_EQ(readESDS(format->extensionAtoms.at("esds")), (ESDSConfig{0x20, 4, config})) << size;
    }
}

TEST(BitstreamTest, ESDSWithOptionalFieldsAndNoDecoderSpecificInfo) {
    // Stream dependence, URL and OCR present; the DecoderConfigDescriptor ends without a DSI.
    const Bytes esds = hex("00 00 00 00 03 1A 00 02 E0 00 07 03 61 62 63 00 09"
                           " 04 0D 40 15 00 00 00 00 01 00 00 00 01 00 00");
    // E0 sets the three flags, so the reader must step over 2 bytes of dependence, a URL of 1 + 3
    // bytes and 2 bytes of OCR before the 04 tag. The stream type 5 is the byte 15 shifted right
    // by two. Missing decoder specific info is an empty configuration, not an error.
    EXPECT_EQ(readESDS(esds), (ESDSConfig{0x40, 5, {}}));
    // A profile-level descriptor where the DSI would be.
    const Bytes other =
        hex("00 00 00 00 03 16 00 01 00 04 11 40 15 00 00 00 00 01 00 00 00 01 00 00 0E 02 01 02");
    // The descriptor with tag 0E lies inside the decoder config, yet its bytes 01 02 must not be
    // returned as the configuration.
    EXPECT_EQ(readESDS(other), (ESDSConfig{0x40, 5, {}}));
}

TEST(BitstreamTest, ESDSThatIsMalformedGivesNothing) {
    // Starts from the writer's own output, so each prefix is well-formed up to its cut. Even
    // losing just the last byte is an error: the outer size says 43 and only 42 bytes remain.
    const Bytes good = mpeg4VisualFormatDescription(pattern(20), 320, 240)->extensionAtoms.at("esds");
    for (std::size_t n = 0; n < good.size(); ++n) {
        EXPECT_EQ(readESDS(std::span(good).first(n)), std::nullopt) << "truncated to " << n;
    }
    // Inner sizes are bound by the enclosing descriptor as well as by the buffer. The oversized
    // DSI claims 5 bytes where its parent has 3 left, and the URL claims 9 where 1 is left.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"wrong first tag", hex("00 00 00 00 04 02 00 01")},
        {"five-byte size", hex("00 00 00 00 03 80 80 80 80 01 00")},
        {"huge size", hex("00 00 00 00 03 FF FF FF 7F 00 01 00")},
        {"DSI larger than its DecoderConfigDescriptor",
         hex("00 00 00 00 03 17 00 01 00 04 12 20 11 00 00 00 00 0F 42 40 00 0F 42 40 05 05 01 02 03")},
        {"URL past the end", hex("00 00 00 00 03 05 00 01 40 09 61")},
        {"DecoderConfigDescriptor shorter than its fixed fields",
         hex("00 00 00 00 03 08 00 01 00 04 03 20 11 00")},
    };
    for (const auto& [name, esds] : cases) {
        EXPECT_EQ(readESDS(esds), std::nullopt) << name;
    }
}

TEST(BitstreamTest, AV1CReadsItsFixedFields) {
    // Profile 0, level 8, main tier, 8-bit 4:2:0 colocated, delay present (3 + 1), one OBU.
    const Bytes record = hex("81 08 0D 13 0A 0B 00 00 00 24 C6 AB DF 3E FE 24 04");
    // The byte 08 splits into profile 0 in the top three bits and level 8 in the low five. 0D sets
    // both subsampling bits and sample position 1. In 13, bit 4 marks the delay as present and the
    // low four bits hold 3.
    const auto config = readAV1C(record);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->seqProfile, 0);
    EXPECT_EQ(config->seqLevelIdx0, 8);
    EXPECT_FALSE(config->seqTier0);
    EXPECT_FALSE(config->highBitdepth);
    EXPECT_TRUE(config->chromaSubsamplingX);
    EXPECT_TRUE(config->chromaSubsamplingY);
    EXPECT_EQ(config->chromaSamplePosition, 1);
    EXPECT_EQ(config->initialPresentationDelayMinusOne, 3);
    EXPECT_EQ(Bytes(config->configOBUs.begin(), config->configOBUs.end()),
              Bytes(record.begin() + 4, record.end()));

    // 48 gives profile 2 with level 8, and C0 sets the tier and high bit depth flags. The clear
    // presence bit in the last byte must yield nullopt, which differs from a stored delay of 0.
    const auto tenBit = readAV1C(hex("81 48 C0 00"));
    ASSERT_TRUE(tenBit);
    EXPECT_EQ(tenBit->seqProfile, 2);
    EXPECT_TRUE(tenBit->seqTier0);
    EXPECT_TRUE(tenBit->highBitdepth);
    EXPECT_EQ(tenBit->initialPresentationDelayMinusOne, std::nullopt);
    EXPECT_TRUE(tenBit->configOBUs.empty());
}

TEST(BitstreamTest, AV1FormatKeepsTheRecordAndRefusesOneThatIsNot) {
    const Bytes record = hex("81 08 0C 00 0A 0B 00 00 00 24 C6 AB DF 3E FE 24 04");
    const auto format = av1FormatDescription(record, 1920, 1080);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->codecType, fourCC("av01"));
    EXPECT_EQ(format->width, 1920);
    EXPECT_EQ(format->height, 1080);
    // The atom holds the whole record, including the four fixed bytes and the OBUs after them.
    EXPECT_EQ(format->extensionAtoms.at("av1C"), record);

    // The first byte must be 81: the top bit is the marker and the low seven bits are version 1.
    // Four bytes is the minimum length.
    const std::vector<std::pair<std::string, Bytes>> bad = {{"empty", {}},
                                                            {"one byte short", hex("81 08 0C")},
                                                            {"no marker", hex("01 08 0C 00")},
                                                            {"version 2", hex("82 08 0C 00")}};
    for (const auto& [name, av1C] : bad) {
        EXPECT_EQ(readAV1C(av1C).has_value(), false) << name;
        EXPECT_EQ(av1FormatDescription(av1C, 1920, 1080), std::nullopt) << name;
    }
}

// --- Samples and clocks ------------------------------------------------------------------------

TEST(BitstreamTest, SampleBufferHoldsOneSampleOnThe90kHzClock) {
    const auto format = std::make_shared<const MediaFormat>(videoFormat("mp4v", {}, 0));
    const Bytes data = pattern(33);
    const auto sample = makeSampleBuffer(data, format, 123456);
    ASSERT_TRUE(sample);
    // Compares the shared pointers, so the sample must refer to the very format object passed in,
    // not to an equal copy.
    EXPECT_EQ(sample->format, format);
    EXPECT_EQ(sample->presentationTime, (MediaTime{123456, 90000}));
    EXPECT_FALSE(sample->decodeTime.isNumeric());
    EXPECT_FALSE(sample->duration.isNumeric());
    EXPECT_TRUE(sample->isSync);
    const auto bytes = sampleData(*sample);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), data);
    EXPECT_EQ(ticks90k(sample->presentationTime), 123456u);

    // The tick count is unsigned but MediaTime stores a signed value, so 2^63 - 1 is the last that
    // fits and one more is refused.
    const auto maxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(makeSampleBuffer(data, format, maxSigned));
    EXPECT_EQ(makeSampleBuffer(data, format, maxSigned + 1), std::nullopt);
}

// The result is value * 90000 / timescale in integer arithmetic, rounded down: 2 * 90000 / 90001
// gives 1. Times at or below zero and timescales that are not positive give 0. The last case
// exceeds 64 bits and saturates at the maximum instead of wrapping.
TEST(BitstreamTest, Ticks90kTruncatesPositiveNumericTimes) {
    const std::vector<std::pair<MediaTime, std::uint64_t>> cases = {
        {{3, 2}, 135000},      // 1.5 s
        {{1, 10}, 9000},       // exact where a double would give 8999.99…
        {{1001, 30000}, 3003}, // one NTSC frame
        {{1, 3}, 30000},       //
        {{2, 90001}, 1},       // truncated
        {{0, 90000}, 0},       // not after 0
        {{-90000, 90000}, 0},  // negative
        {{90000, 0}, 0},       // not numeric
        {{90000, -1}, 0},      // not numeric
        {{std::numeric_limits<std::int64_t>::max(), 1}, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& [time, ticks] : cases) {
        EXPECT_EQ(ticks90k(time), ticks) << time.value << "/" << time.timescale;
    }
}

TEST(BitstreamTest, FourCCAndHEVCTags) {
    // The first character lands in the highest byte: 'h' is 68 and '1' is 31.
    EXPECT_EQ(fourCC("hvc1"), 0x68766331u);
    EXPECT_EQ(fourCC("dvhe"), 0x64766865u);
    for (const char* tag : {"hvc1", "hev1", "dvh1", "dvhe"}) {
        EXPECT_TRUE(isHEVCCodecTag(fourCC(tag))) << tag;
    }
    // Matching is case-sensitive, and a three-character tag is no match either.
    for (const char* tag : {"avc1", "av01", "mp4v", "HVC1", "hvc"}) {
        EXPECT_FALSE(isHEVCCodecTag(fourCC(tag))) << tag;
    }
}

} // namespace
} // namespace ondaro
