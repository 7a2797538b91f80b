/*
 * Builds small Matroska files byte by byte, opens them with MKVDemuxer and checks the tracks,
 * blocks, timestamps and errors that come out. The writer functions nest: idBytes and vint make an
 * element's head, el joins it to its data, and segment, cluster and simpleBlock stack those into a
 * file that a fixture writes to disk. Tests then open it, may call selectTracks or a seek, and
 * drain it with readAll, which turns an exception into comparable text. Block times are checked in
 * 90 kHz units, 90 to a millisecond. Later tests compare clips made by ffmpeg with ffprobe's
 * output and measure seeks in bytes read.
 */
#include "core/media/MKVDemuxer.h"

#include "core/media/Matroska.h"
#include "tests/media/MediaTestSupport.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace ondaro {
namespace {

using namespace ondaro::testing;
using namespace ondaro::matroska;
using Block = MKVDemuxer::Block;

// ---- A tiny EBML writer ------------------------------------------------------------------------------

Bytes idBytes(std::uint32_t id) {
    // An ID carries its own length marker in its top bits, so it is written as it stands, high
    // byte first, without leading zeros: 0x4286 gives 42 86. The out.empty() test keeps a zero
    // byte that follows a non-zero one, so 0x4000 stays two bytes long.
    Bytes out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (const auto b = static_cast<std::uint8_t>(id >> shift); b != 0 || !out.empty()) {
            out.push_back(b);
        }
    }
    return out;
}

// The shortest size field for n (all-ones values are "unknown", so they take a byte more).
Bytes vint(std::uint64_t n) {
    // A field of this length has 7 * length value bits. 126 fits one byte and gives FE; 127 would
    // be all ones there, so it takes two bytes and gives 40 7F. The length stops at 8, so n has to
    // stay below 2^56 - 1.
    std::size_t length = 1;
    while (length < 8 && n >= (std::uint64_t{1} << (7 * length)) - 1) {
        ++length;
    }
    Bytes out(length);
    // The marker bit sits just above the value bits and tells a reader how long the field is. For
    // n = 300 the length is 2, v is 0x412C, and filling from the last byte back gives 41 2C.
    std::uint64_t v = n | (std::uint64_t{1} << (7 * length));
    for (std::size_t i = length; i-- > 0;) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
    return out;
}

// Eight bytes with the marker bit and all value bits set, which EBML reserves for an unknown size.
// vint steers around such values, so the pattern is spelled out here.
const Bytes UNKNOWN_SIZE = hex("01 FF FF FF FF FF FF FF");

// The size comes from the data itself, so the two agree. Tests that want a size that lies about
// its data join idBytes and vint, or raw hex, by hand instead.
Bytes el(std::uint32_t id, const Bytes& data) {
    return concat({idBytes(id), vint(data.size()), data});
}
Bytes el(std::uint32_t id, std::initializer_list<Bytes> children) {
    return el(id, concat(children));
}
// With no length stored, a reader has to find the end by meeting an element that cannot be a
// child, or the end of the file.
Bytes unknownSized(std::uint32_t id, std::initializer_list<Bytes> children) {
    return concat({idBytes(id), UNKNOWN_SIZE, concat(children)});
}
// Big-endian unsigned integer in as few bytes as it needs: 1000000 becomes 0F 42 40. The do-while
// writes one byte even for 0, so a zero value is distinct from an element with no data.
Bytes u(std::uint32_t id, std::uint64_t v) {
    Bytes data;
    do {
        data.insert(data.begin(), static_cast<std::uint8_t>(v));
        v >>= 8;
    } while (v != 0);
    return el(id, data);
}
// Writes the IEEE 754 bits high byte first in eight bytes. A reader tells this form from f4's only
// by the element's size, which is why the tables also try sizes that are neither 4 nor 8.
Bytes f8(std::uint32_t id, double v) {
    Bytes data;
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int shift = 56; shift >= 0; shift -= 8) {
        data.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return el(id, data);
}
Bytes f4(std::uint32_t id, float v) {
    Bytes data;
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) {
        data.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return el(id, data);
}
// Copies the string by its length, so zero bytes inside or at the end survive.
// ReadsTrackDescriptions needs that for its padded codec ID.
Bytes str(std::uint32_t id, const std::string& s) {
    return el(id, Bytes(s.begin(), s.end()));
}

Bytes ebmlHeader(const std::string& docType = "matroska") {
    return el(ID_EBML, {u(0x4286, 1), str(0x4282, docType)});
}
// The Segment has an unknown size, so a test can put children of its choosing in it, or cut the
// file short, without a length to keep in step.
Bytes segment(std::initializer_list<Bytes> children) {
    return concat({ebmlHeader(), unknownSized(ID_SEGMENT, children)});
}
// The default scale is 1000000 ns per tick, so in most tests one tick is 1 ms and a block's pts is
// its tick count times 90.
Bytes segmentInfo(std::initializer_list<Bytes> children = {u(ID_TIMESTAMP_SCALE, 1000000)}) {
    return el(ID_INFO, children);
}
// The extra elements come after the number, type and codec ID, so a test can add Video, Audio,
// CodecPrivate or encodings without repeating the basic three.
Bytes trackEntry(std::uint64_t number, std::uint64_t type, const std::string& codec,
                 std::initializer_list<Bytes> more = {}) {
    return el(ID_TRACK_ENTRY, concat({u(ID_TRACK_NUMBER, number), u(ID_TRACK_TYPE, type),
                                      str(ID_CODEC_ID, codec), concat(more)}));
}
// The standard pair used by most tests: track 1 is video and track 2 is audio. Tests that pick
// tracks or expect a track number on a block rely on these numbers.
Bytes videoTracks() {
    return el(ID_TRACKS,
              {trackEntry(1, TRACK_TYPE_VIDEO, "V_MPEG4/ISO/AVC"), trackEntry(2, TRACK_TYPE_AUDIO, "A_AAC")});
}
// Block body: track number, relative timecode, flags, then whatever follows.
Bytes blockBody(std::uint64_t track, std::int16_t relative, std::uint8_t flags, const Bytes& rest) {
    // The timecode is signed 16-bit, and going through uint16_t gives its two's complement bytes:
    // -1000 is 0xFC18 and is written FC 18. With a one-byte track number the header comes to four
    // bytes.
    const auto r = static_cast<std::uint16_t>(relative);
    return concat({vint(track), Bytes{static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r)},
                   Bytes{flags}, rest});
}
Bytes simpleBlock(std::uint64_t track, std::int16_t relative, std::uint8_t flags, const Bytes& rest) {
    return el(ID_SIMPLE_BLOCK, blockBody(track, relative, flags, rest));
}
// The Timecode is written first, ahead of the blocks. Seeking depends on that place: tests that
// want a cluster passed over by a seek build it with el and leave the Timecode out.
Bytes cluster(std::uint64_t timecode, std::initializer_list<Bytes> blocks) {
    return el(ID_CLUSTER, concat({u(ID_TIMECODE, timecode), concat(blocks)}));
}

// ---- Helpers -----------------------------------------------------------------------------------------

// An error as "kind: text", for tables.
std::string describe(const std::exception_ptr& error) {
    // Rethrowing is how the stored exception's type is recovered, so the handlers below can pick
    // by type. An exception of another type is not caught here and leaves the function, which
    // makes the calling test fail instead of passing as an expected error.
    try {
        std::rethrow_exception(error);
    } catch (const MKVDemuxer::DemuxError& e) {
        static const std::map<MKVDemuxer::DemuxError::Kind, std::string> kinds = {
            {MKVDemuxer::DemuxError::Kind::malformed, "malformed"},
            {MKVDemuxer::DemuxError::Kind::notMatroska, "notMatroska"},
            {MKVDemuxer::DemuxError::Kind::unsupportedEncoding, "unsupportedEncoding"},
            {MKVDemuxer::DemuxError::Kind::cancelled, "cancelled"}};
        // at() throws for a kind that is not in the map, so a new DemuxError kind has to be added
        // above before a test can describe it.
        return kinds.at(e.kind()) + ": " + e.what();
    } catch (const EBMLReader::ReaderError& e) {
        return std::string(e.kind() == EBMLReader::ReaderError::Kind::endOfFile ? "endOfFile" : "reader") +
               ": " + e.what();
    } catch (const std::system_error& e) {
        return std::string("system: ") + e.what();
    }
}

// Blocks delivered before an error are kept beside it, so a test can check both what came out and
// how reading ended.
struct ReadResult {
    std::vector<Block> blocks;
    std::string error; // empty when the file ended cleanly
};

// Calls nextBlock until it returns nothing or throws. The limit turns a demuxer that would go on
// for ever into a failed comparison rather than a hung test.
ReadResult readAll(MKVDemuxer& demuxer, std::size_t limit = 100000) {
    ReadResult result;
    try {
        while (auto block = demuxer.nextBlock()) {
            result.blocks.push_back(std::move(*block));
            // The check comes after the push, so a run that ends with this error holds limit + 1
            // blocks.
            if (result.blocks.size() > limit) {
                result.error = "too many blocks";
                break;
            }
        }
    } catch (...) {
        result.error = describe(std::current_exception());
    }
    return result;
}

std::vector<std::size_t> frameSizes(const Block& b) {
    std::vector<std::size_t> sizes;
    for (const auto& f : b.frames) {
        sizes.push_back(f.size());
    }
    return sizes;
}

// Shared by the plain and the parameterised tests. The files member outlives the demuxers a test
// body holds, since a fixture is destroyed after its test's locals.
class MKVDemuxerTest : public ::testing::Test {
protected:
    std::unique_ptr<MKVDemuxer> open(const Bytes& bytes) {
        return std::make_unique<MKVDemuxer>(files.write(bytes));
    }
    // The demuxer made here is dropped at once, so the result speaks for the constructor alone:
    // \"opened\" says nothing about whether blocks can be read.
    std::string openError(const Bytes& bytes) {
        try {
            open(bytes);
            return "opened";
        } catch (...) {
            return describe(std::current_exception());
        }
    }
    FixtureFiles files;
};

// ---- Opening -----------------------------------------------------------------------------------------

struct OpenCase {
    std::string name;
    Bytes file;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the same namespace as the
// type. A failure then shows the case's name instead of a dump of the whole file's bytes.
void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

class MKVOpenTest : public MKVDemuxerTest, public ::testing::WithParamInterface<OpenCase> {};

// Compares the complete text, kind and message together, so rewording an error in the demuxer
// means changing the tables here too.
TEST_P(MKVOpenTest, OpensOrRefusesWithAClearError) {
    EXPECT_EQ(openError(GetParam().file), GetParam().expected);
}

// tracksAfterCluster shows that opening looks beyond a cluster for the Tracks. The two
// CodecPrivate cases fail differently: 01 00 40 00 00 00 00 00 claims 2^46 bytes and is refused
// for its size, while 10 10 00 00 claims 2^20 bytes, an acceptable size, and fails because only 8
// follow. In truncatedTracks the codec ID claims 10 bytes and has 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, MKVOpenTest,
    ::testing::Values(
        OpenCase{"matroska", segment({segmentInfo(), videoTracks(), cluster(0, {})}), "opened"},
        OpenCase{"webm", concat({ebmlHeader("webm"), el(ID_SEGMENT, {segmentInfo(), videoTracks()})}),
                 "opened"},
        OpenCase{"empty", {}, "endOfFile: end of file"},
        OpenCase{"zeroFirstByte", hex("00 00 00 00"), "reader: invalid element ID"},
        OpenCase{"notEBML", hex("1A 45 DF A4 81 00 18 53 80 67 FF"), "notMatroska: not a Matroska file"},
        OpenCase{"unknownSizeEBMLHeader",
                 concat({idBytes(ID_EBML), hex("FF"), el(ID_SEGMENT, {videoTracks()})}),
                 "notMatroska: not a Matroska file"},
        OpenCase{"noSegment", concat({ebmlHeader(), el(ID_INFO, {})}), "notMatroska: not a Matroska file"},
        OpenCase{"segmentHeaderOnly", concat({ebmlHeader(), idBytes(ID_SEGMENT), UNKNOWN_SIZE}),
                 "malformed: no Tracks element"},
        OpenCase{"noTracks", segment({segmentInfo(), cluster(0, {})}), "malformed: no Tracks element"},
        OpenCase{"tracksAfterCluster", segment({segmentInfo(), cluster(0, {}), videoTracks()}), "opened"},
        OpenCase{"truncatedTracks",
                 concat({ebmlHeader(), idBytes(ID_SEGMENT), UNKNOWN_SIZE, idBytes(ID_TRACKS), vint(40),
                         idBytes(ID_TRACK_ENTRY), vint(30), u(ID_TRACK_NUMBER, 1), idBytes(ID_CODEC_ID),
                         vint(10), hex("56 5F 56")}),
                 "endOfFile: end of file"},
        // A CodecPrivate that claims far more than the file holds, or than any codec needs.
        OpenCase{"hugeCodecPrivate",
                 segment({el(ID_TRACKS,
                             {el(ID_TRACK_ENTRY, concat({u(ID_TRACK_NUMBER, 1), idBytes(ID_CODEC_PRIVATE),
                                                         hex("01 00 40 00 00 00 00 00"), pattern(8)}))})}),
                 "malformed: element too large"},
        OpenCase{"codecPrivatePastTheEnd",
                 segment({el(ID_TRACKS,
                             {el(ID_TRACK_ENTRY, concat({u(ID_TRACK_NUMBER, 1), idBytes(ID_CODEC_PRIVATE),
                                                         hex("10 10 00 00"), pattern(8)}))})}),
                 "endOfFile: end of file"}));

// Checks the fields of three unlike tracks in one file. The second codec ID is built with an
// explicit length of 15, 13 letters and two zeros, because a plain literal would end at the first
// zero.
TEST_F(MKVDemuxerTest, ReadsTrackDescriptions) {
    const Bytes avcC = pattern(30);
    auto d = open(segment(
        {segmentInfo(),
         el(ID_TRACKS,
            {trackEntry(1, TRACK_TYPE_VIDEO, "V_MPEG4/ISO/AVC",
                        {el(ID_CODEC_PRIVATE, avcC), u(ID_DEFAULT_DURATION, 40000000),
                         el(ID_VIDEO, {u(ID_PIXEL_WIDTH, 1920), u(ID_PIXEL_HEIGHT, 1080)})}),
             trackEntry(
                 2, TRACK_TYPE_AUDIO, std::string("A_PCM/INT/LIT\0\0", 15),
                 {el(ID_AUDIO, {f8(ID_SAMPLING_FREQUENCY, 48000), u(ID_CHANNELS, 6), u(ID_BIT_DEPTH, 24)}),
                  el(ID_CODEC_PRIVATE, {})}),
             trackEntry(3, 17, "S_TEXT/UTF8", {el(ID_AUDIO, {f4(ID_SAMPLING_FREQUENCY, 44100.0f)})})})}));
    const auto& t = d->tracks();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].number, 1u);
    EXPECT_EQ(t[0].type, TRACK_TYPE_VIDEO);
    EXPECT_EQ(t[0].codecID, "V_MPEG4/ISO/AVC");
    EXPECT_EQ(t[0].codecPrivate, avcC);
    EXPECT_EQ(t[0].defaultDurationNs, 40000000u);
    EXPECT_EQ(t[0].width, 1920);
    EXPECT_EQ(t[0].height, 1080);
    EXPECT_EQ(t[1].codecID, "A_PCM/INT/LIT") << "trailing zero bytes are trimmed";
    EXPECT_EQ(t[1].sampleRate, 48000.0);
    EXPECT_EQ(t[1].channels, 6);
    EXPECT_EQ(t[1].bitDepth, 24);
    EXPECT_EQ(t[1].codecPrivate, Bytes{}) << "an empty CodecPrivate is present and empty";
    // Fields whose elements are absent stay unset rather than becoming 0, so a caller can tell
    // \"not stated\" from a stated value.
    EXPECT_FALSE(t[1].width);
    EXPECT_EQ(t[2].sampleRate, 44100.0);
    // No CodecPrivate element leaves the field unset, unlike the second track's, which is set and
    // has no bytes. Code that tests for presence has to keep the two apart.
    EXPECT_FALSE(t[2].codecPrivate);
}

// The frequency is a complete element, ID and size included, so a case can give it a size that no
// float has. An unset expected value means the rate is refused.
struct AudioCase {
    std::string name;
    Bytes frequency;
    std::optional<double> expected;
};

void PrintTo(const AudioCase& c, std::ostream* os) {
    *os << c.name;
}

class MKVSampleRateTest : public MKVDemuxerTest, public ::testing::WithParamInterface<AudioCase> {};

// A bad rate costs the track only its sampleRate: the file still opens and the track is still
// listed, or at(0) would throw.
TEST_P(MKVSampleRateTest, RefusesRatesThatAreNotRealNumbers) {
    auto d = open(segment({el(
        ID_TRACKS, {trackEntry(1, TRACK_TYPE_AUDIO, "A_OPUS", {el(ID_AUDIO, {GetParam().frequency})})})}));
    EXPECT_EQ(d->tracks().at(0).sampleRate, GetParam().expected);
}

// BB 80 is 48000 as an integer, but a float element has to be 4 or 8 bytes, so it is not taken.
// NaN, infinity, zero and negative rates are refused, and so is 1e12, which is finite but beyond
// what the demuxer accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, MKVSampleRateTest,
    ::testing::Values(AudioCase{"double", f8(ID_SAMPLING_FREQUENCY, 48000), 48000.0},
                      AudioCase{"single", f4(ID_SAMPLING_FREQUENCY, 22050.0f), 22050.0},
                      AudioCase{"twoBytes", el(ID_SAMPLING_FREQUENCY, hex("BB 80")), std::nullopt},
                      AudioCase{"nan", f8(ID_SAMPLING_FREQUENCY, std::nan("")), std::nullopt},
                      AudioCase{"infinite", f8(ID_SAMPLING_FREQUENCY, INFINITY), std::nullopt},
                      AudioCase{"negative", f8(ID_SAMPLING_FREQUENCY, -48000), std::nullopt},
                      AudioCase{"zero", f8(ID_SAMPLING_FREQUENCY, 0), std::nullopt},
                      AudioCase{"absurd", f8(ID_SAMPLING_FREQUENCY, 1e12), std::nullopt}));

// The whole Info element is the parameter, because the order of Duration and TimestampScale inside
// it is part of what is tested.
struct DurationCase {
    std::string name;
    Bytes infoElement;
    std::optional<double> seconds;
};

void PrintTo(const DurationCase& c, std::ostream* os) {
    *os << c.name;
}

class MKVDurationTest : public MKVDemuxerTest, public ::testing::WithParamInterface<DurationCase> {};

// Duration is stored in ticks, so seconds are ticks times scale divided by 10^9: 5000 ticks of
// 500000 ns make 2.5 s.
TEST_P(MKVDurationTest, ReadsTheDurationInSeconds) {
    auto d = open(segment({GetParam().infoElement, videoTracks()}));
    EXPECT_EQ(d->durationSeconds(), GetParam().seconds);
}

// scaleAfterDuration requires the conversion to wait until the whole Info is known. A missing or
// zero scale counts as 1000000 ns, so 7000 ticks are 7 s. In laterBadSizeClears a second Duration
// of no bytes wipes out the good one before it. 13 88 is 5000 as an integer, but two bytes are not
// a float.
INSTANTIATE_TEST_SUITE_P(
    Cases, MKVDurationTest,
    ::testing::Values(
        DurationCase{"double", segmentInfo({f8(ID_DURATION, 5000.0), u(ID_TIMESTAMP_SCALE, 1000000)}), 5.0},
        DurationCase{"scaleAfterDuration",
                     segmentInfo({f8(ID_DURATION, 5000.0), u(ID_TIMESTAMP_SCALE, 500000)}), 2.5},
        DurationCase{"single", segmentInfo({f4(ID_DURATION, 5000.0f)}), 5.0},
        DurationCase{"twoBytes", segmentInfo({el(ID_DURATION, hex("13 88"))}), std::nullopt},
        DurationCase{"laterBadSizeClears", segmentInfo({f8(ID_DURATION, 5000.0), el(ID_DURATION, {})}),
                     std::nullopt},
        DurationCase{"noScale", segmentInfo({f8(ID_DURATION, 7000.0)}), 7.0},
        DurationCase{"zeroScaleIsDefault", segmentInfo({u(ID_TIMESTAMP_SCALE, 0), f8(ID_DURATION, 3000.0)}),
                     3.0},
        DurationCase{"nan", segmentInfo({f8(ID_DURATION, std::nan(""))}), std::nullopt},
        DurationCase{"negative", segmentInfo({f8(ID_DURATION, -5000.0)}), std::nullopt},
        DurationCase{"absurd", segmentInfo({f8(ID_DURATION, 1e300)}), std::nullopt},
        DurationCase{"noDuration", segmentInfo(), std::nullopt}));

// With a scale of 0 taken literally, the block at tick 1000 would come out at time 0. Under the
// default of 1 ms per tick it comes out at 90000.
TEST_F(MKVDemuxerTest, AZeroTimestampScaleIsTheDefault) {
    auto d = open(segment({segmentInfo({u(ID_TIMESTAMP_SCALE, 0)}), videoTracks(),
                           cluster(1000, {simpleBlock(1, 0, 0x80, pattern(4))})}));
    EXPECT_EQ(d->timestampScaleNs(), DEFAULT_TIMESTAMP_SCALE_NS);
    // An hour is far beyond the only cluster, at 1 s, and the seek is still expected to land on
    // that cluster and not at the end of the file.
    d->seek(3600);
    const auto all = readAll(*d);
    ASSERT_EQ(all.blocks.size(), 1u);
    EXPECT_EQ(all.blocks[0].pts, 90000u);
}

// ---- Blocks ------------------------------------------------------------------------------------------

TEST_F(MKVDemuxerTest, AFileWithTracksAndNoClusterHasNoBlocks) {
    auto d = open(segment({segmentInfo(), videoTracks()}));
    // Asked twice, because reaching the end has to be repeatable: a further call gives nothing
    // again and does not throw.
    EXPECT_FALSE(d->nextBlock());
    EXPECT_FALSE(d->nextBlock());
}

// A SimpleBlock states its key frame flag in bit 0x80. A Block inside a BlockGroup has no such
// bit, so it counts as a key frame unless the group holds a ReferenceBlock. The elements around
// the Block in the fourth group must not change that.
TEST_F(MKVDemuxerTest, KeyframeFlagsOfSimpleBlocksAndBlockGroups) {
    auto d = open(segment(
        {segmentInfo(), videoTracks(),
         cluster(
             0,
             {simpleBlock(1, 0, 0x80, pattern(5)), simpleBlock(1, 40, 0x00, pattern(6)),
              el(ID_BLOCK_GROUP, {el(ID_BLOCK, blockBody(1, 80, 0, pattern(7))), u(ID_REFERENCE_BLOCK, 1)}),
              el(ID_BLOCK_GROUP, {u(ID_BLOCK_DURATION, 40), el(ID_BLOCK, blockBody(2, 120, 0, pattern(8))),
                                  el(ID_VOID, pattern(3))}),
              el(ID_BLOCK_GROUP, {u(ID_BLOCK_DURATION, 40)}), // no Block: passed over
              simpleBlock(2, 160, 0x80, pattern(9))})}));
    const auto all = readAll(*d);
    EXPECT_EQ(all.error, "");
    ASSERT_EQ(all.blocks.size(), 5u);
    const std::vector<bool> keys = {true, false, false, true, true};
    const std::vector<std::uint64_t> tracks = {1, 1, 1, 2, 2};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(all.blocks[i].isKeyframe, keys[i]) << i;
        EXPECT_EQ(all.blocks[i].track, tracks[i]) << i;
        // The blocks are 40 ms apart with one tick per millisecond: block 3 is at 120 ms, so its
        // pts is 10800. The group without a Block takes no place in the sequence.
        EXPECT_EQ(all.blocks[i].pts, i * 40 * 90) << i;
        ASSERT_EQ(all.blocks[i].frames.size(), 1u);
        EXPECT_EQ(all.blocks[i].frames[0], pattern(5 + i)) << i;
    }
}

// A block's time is its cluster's Timecode plus its own signed offset: 1000 - 1000 is 0 and is
// kept, 1000 - 1001 is -1 and is dropped. The second cluster must start again from 0 and not
// inherit 1000, or its block would come out at 90450 instead of 450.
TEST_F(MKVDemuxerTest, TimestampsFromClusterAndBlockTimecodes) {
    auto d =
        open(segment({segmentInfo(), videoTracks(),
                      cluster(1000, {simpleBlock(1, -1000, 0x80, pattern(1)),
                                     simpleBlock(1, -1001, 0, pattern(2)), simpleBlock(1, 0, 0, pattern(3))}),
                      el(ID_CLUSTER, {simpleBlock(1, 5, 0, pattern(4))})})); // no Timecode: 0
    const auto all = readAll(*d);
    ASSERT_EQ(all.blocks.size(), 3u) << "the block before time 0 is dropped";
    EXPECT_EQ(all.blocks[0].pts, 0u);
    EXPECT_EQ(all.blocks[1].pts, 90000u);
    EXPECT_EQ(all.blocks[2].pts, 450u);
}

TEST_F(MKVDemuxerTest, TimestampsThatOverflowAreAnError) {
    // 2^62 ticks of 1 ms would need far more than 64 bits of nanoseconds.
    auto d = open(segment({segmentInfo(), videoTracks(),
                           cluster(std::uint64_t{1} << 62, {simpleBlock(1, 0, 0x80, pattern(4))})}));
    // The product of ticks and scale has to be checked before it is used. Wrapped to 64 bits it
    // would give a plausible but false time instead of an error.
    EXPECT_EQ(readAll(*d).error, "malformed: timestamp out of range");
    auto e = open(segment({segmentInfo({u(ID_TIMESTAMP_SCALE, std::numeric_limits<std::uint64_t>::max())}),
                           videoTracks(), cluster(2, {simpleBlock(1, 0, 0x80, pattern(4))})}));
    EXPECT_EQ(readAll(*e).error, "malformed: timestamp out of range");
    // The largest that fits: 2^64 - 1 ns, times 9 / 100000.
    auto f = open(segment({segmentInfo({u(ID_TIMESTAMP_SCALE, std::numeric_limits<std::uint64_t>::max())}),
                           videoTracks(), cluster(1, {simpleBlock(1, 0, 0x80, pattern(4))})}));
    const auto all = readAll(*f);
    ASSERT_EQ(all.blocks.size(), 1u);
    // The exact quotient is 1660206966633859.64 and the fraction is dropped. The product with 9 no
    // longer fits in 64 bits, so the arithmetic behind this has to be wider or ordered with care.
    EXPECT_EQ(all.blocks[0].pts, 1660206966633859u);
}

// One block's lacing and the bytes after its flags. Exactly one of sizes and error is filled in.
struct LaceCase {
    std::string name;
    std::uint8_t lacing;
    Bytes afterFlags; // count byte, sizes and frame data
    std::vector<std::size_t> sizes;
    std::string error;
};

void PrintTo(const LaceCase& c, std::ostream* os) {
    *os << c.name;
}

class MKVLacingTest : public MKVDemuxerTest, public ::testing::WithParamInterface<LaceCase> {};

// Puts the laced block first and an ordinary one behind it. A wrong idea of where the laced block
// ends would spoil the second one, even if the frames themselves looked right.
TEST_P(MKVLacingTest, SplitsLacedFramesOrRefusesBadSizes) {
    const auto& c = GetParam();
    // The lacing kind sits in bits 1 and 2 of the flags, hence the shift; 0x80 marks a key frame
    // and has no part in lacing.
    const Bytes body = blockBody(2, 0, static_cast<std::uint8_t>(0x80 | (c.lacing << 1)), c.afterFlags);
    // The block is followed by another, which must be read from the block's end.
    auto d = open(segment({segmentInfo(), videoTracks(),
                           cluster(0, {el(ID_SIMPLE_BLOCK, body), simpleBlock(1, 1, 0x80, pattern(3, 9))})}));
    const auto all = readAll(*d);
    EXPECT_EQ(all.error, c.error);
    if (c.error.empty()) {
        ASSERT_EQ(all.blocks.size(), 2u);
        EXPECT_EQ(frameSizes(all.blocks[0]), c.sizes);
        Bytes joined;
        for (const auto& f : all.blocks[0].frames) {
            joined.insert(joined.end(), f.begin(), f.end());
        }
        // Takes the tail of the block, as long as the frames together. The count and size bytes
        // lie in front of it, so a frame that began inside them would not match.
        const Bytes data(body.end() - static_cast<std::ptrdiff_t>(joined.size()), body.end());
        EXPECT_EQ(joined, data) << "frames are the block's last bytes, in order";
        EXPECT_EQ(all.blocks[1].frames.at(0), pattern(3, 9));
    } else {
        // The faulty block comes first in the file, so an error must leave the list empty: frames
        // split off before the bad size was noticed may not be delivered.
        EXPECT_TRUE(all.blocks.empty());
    }
}

// The first byte is the frame count minus one, and the last size is what remains. In xiph, 02
// means three frames: FF 2D is 255 + 45 = 300, 10 is 16, and 20 bytes are left. In ebml, 83 is 3,
// and C1 is a difference of 65 - 63 = 2, giving 5, with 7 left. In ebmlNegative, 81 is 1 - 63 =
// -62, so the size would be -59. A last frame of no bytes is dropped in xiphLastEmpty, but an
// unlaced empty block keeps its one empty frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, MKVLacingTest,
    ::testing::Values(
        LaceCase{
            "xiph", LACING_XIPH, concat({hex("02 FF 2D 10"), pattern(300 + 16 + 20)}), {300, 16, 20}, ""},
        LaceCase{"xiphLastEmpty", LACING_XIPH, concat({hex("01 05"), pattern(5)}), {5}, ""},
        LaceCase{"fixed", LACING_FIXED, concat({hex("03"), pattern(400)}), {100, 100, 100, 100}, ""},
        LaceCase{"fixedOne", LACING_FIXED, concat({hex("00"), pattern(40)}), {40}, ""},
        LaceCase{"ebml", LACING_EBML, concat({hex("02 83 C1"), pattern(3 + 5 + 7)}), {3, 5, 7}, ""},
        LaceCase{"none", 0, pattern(50), {50}, ""}, LaceCase{"noneEmpty", 0, {}, {0}, ""},
        LaceCase{
            "ebmlNegative", LACING_EBML, concat({hex("02 83 81"), pattern(20)}), {}, "reader: negative read"},
        LaceCase{"ebmlCountZero",
                 LACING_EBML,
                 concat({hex("00"), pattern(20)}),
                 {},
                 "malformed: invalid lace count"},
        LaceCase{"xiphTooLong",
                 LACING_XIPH,
                 concat({hex("02 FF 2D 10"), pattern(300)}),
                 {},
                 "malformed: lace sizes exceed the block"},
        LaceCase{
            "xiphSizesCutShort", LACING_XIPH, hex("03 FF FF"), {}, "malformed: lace sizes exceed the block"},
        LaceCase{"ebmlTooLong",
                 LACING_EBML,
                 concat({hex("01 40 FF"), pattern(20)}),
                 {},
                 "malformed: lace sizes exceed the block"},
        LaceCase{"ebmlHuge",
                 LACING_EBML,
                 concat({hex("02 01 FF FF FF FF FF FF FE BF"), pattern(20)}),
                 {},
                 "malformed: lace sizes exceed the block"},
        LaceCase{"countMissing", LACING_XIPH, {}, {}, "malformed: block shorter than its header"}));

// The bodies stop inside the timecode, after the track number, and before anything at all. The
// same message is expected for the three, so the length has to be checked before the fields are
// read.
TEST_F(MKVDemuxerTest, ABlockShorterThanItsHeaderIsMalformed) {
    for (const Bytes& body : {hex("81 00"), hex("81"), Bytes{}}) {
        auto d = open(segment({segmentInfo(), videoTracks(), cluster(0, {el(ID_SIMPLE_BLOCK, body)})}));
        EXPECT_EQ(readAll(*d).error, "malformed: block shorter than its header") << body.size();
    }
    // This body has the four bytes a header needs, but its first byte is 0 and so has no length
    // marker. The complaint therefore comes from reading the track number, not from the length
    // check.
    auto d =
        open(segment({segmentInfo(), videoTracks(), cluster(0, {el(ID_SIMPLE_BLOCK, hex("00 00 00 80"))})}));
    EXPECT_EQ(readAll(*d).error, "reader: invalid vint");
}

// The size field claims one byte more than the cap while 14 bytes follow. Refusing on the claim
// alone means that a few bytes in a file cannot make the demuxer reserve a huge buffer.
TEST_F(MKVDemuxerTest, ABlockLargerThanTheCapIsRefusedBeforeItIsRead) {
    auto d = open(
        segment({segmentInfo(), videoTracks(),
                 el(ID_CLUSTER, concat({u(ID_TIMECODE, 0), idBytes(ID_SIMPLE_BLOCK), vint(MAX_BLOCK_SIZE + 1),
                                        blockBody(1, 0, 0x80, pattern(10))}))}));
    EXPECT_EQ(readAll(*d).error, "malformed: block too large");
    EXPECT_LT(d->reader().bytesReadFromFile(), 4096u);
    // Below the cap but past the end of the file: the file's end, found before reading.
    auto e = open(segment({segmentInfo(), videoTracks(),
                           el(ID_CLUSTER, concat({u(ID_TIMECODE, 0), idBytes(ID_SIMPLE_BLOCK), vint(1 << 20),
                                                  blockBody(1, 0, 0x80, pattern(10))}))}));
    EXPECT_EQ(readAll(*e).error, "endOfFile: end of file");
}

// Three clusters, two of them without a size. The first must be closed by the second one's ID, and
// the Cues between the second and third must not be taken for a block source. The block after the
// unknown child still belongs to the first cluster, at 40 ms.
TEST_F(MKVDemuxerTest, UnknownSizeClustersEndAtTheNextCluster) {
    auto d = open(
        segment({segmentInfo(), videoTracks(),
                 unknownSized(ID_CLUSTER,
                              {u(ID_TIMECODE, 0), simpleBlock(1, 0, 0x80, pattern(4)),
                               unknownSized(0x4000, {el(ID_VOID, pattern(2))}), // an unknown child is entered
                               simpleBlock(1, 40, 0, pattern(5))}),
                 unknownSized(ID_CLUSTER, {u(ID_TIMECODE, 2000), simpleBlock(1, 0, 0x80, pattern(6))}),
                 el(ID_CUES, pattern(4)), cluster(4000, {simpleBlock(2, 0, 0x80, pattern(7))})}));
    const auto all = readAll(*d);
    EXPECT_EQ(all.error, "");
    ASSERT_EQ(all.blocks.size(), 4u);
    EXPECT_EQ(all.blocks[1].pts, 40u * 90);
    EXPECT_EQ(all.blocks[2].pts, 2000u * 90) << "the second cluster's blocks carry its own Timecode";
    EXPECT_EQ(all.blocks[3].pts, 4000u * 90);

    // 2.5 s is tick 2500, so the cluster at 2000 is the last not after it. With no size to jump
    // by, the scan has to walk through the first cluster's children to find it.
    d->seek(2.5);
    auto next = d->nextBlock();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->pts, 2000u * 90) << "the scan goes past an unknown-size cluster";
    // The scan must also get out of the second unknown-size cluster and past the Cues to reach the
    // one at 4000.
    d->seek(10);
    next = d->nextBlock();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->pts, 4000u * 90);
}

// The track's encoding says that three bytes were cut from the start of its frames, so the demuxer
// has to put them back. A laced SimpleBlock and a BlockGroup are both tried, as they reach the
// frames by different elements.
TEST_F(MKVDemuxerTest, HeaderRemovalIsUndoneOnEveryFrame) {
    const Bytes stripped = hex("00 00 01");
    const Bytes encodings =
        el(ID_CONTENT_ENCODINGS,
           {el(ID_CONTENT_ENCODING,
               {u(ID_CONTENT_ENCODING_SCOPE, CONTENT_SCOPE_FRAMES),
                el(ID_CONTENT_COMPRESSION, {u(ID_CONTENT_COMP_ALGO, CONTENT_COMP_HEADER_STRIPPING),
                                            el(ID_CONTENT_COMP_SETTINGS, stripped)})})});
    auto d = open(segment(
        {segmentInfo(), el(ID_TRACKS, {trackEntry(1, TRACK_TYPE_VIDEO, "V_MPEG4/ISO/AVC", {encodings})}),
         cluster(0, {simpleBlock(1, 0, 0x80 | (LACING_FIXED << 1), concat({hex("01"), pattern(8)})),
                     el(ID_BLOCK_GROUP, {el(ID_BLOCK, blockBody(1, 40, 0, pattern(3)))})})}));
    EXPECT_EQ(d->tracks().at(0).strippedHeader, stripped);
    // This encoding can be undone, so choosing the track must not throw, unlike the encodings in
    // MKVEncodingTest.
    EXPECT_NO_THROW(d->selectTracks({1}));
    const auto all = readAll(*d);
    ASSERT_EQ(all.blocks.size(), 2u);
    ASSERT_EQ(all.blocks[0].frames.size(), 2u);
    const Bytes laced = pattern(8);
    // Fixed lacing splits the 8 bytes into 4 and 4, and the header goes before both halves. Adding
    // it once per block would leave the second frame without its start.
    EXPECT_EQ(all.blocks[0].frames[0], concat({stripped, Bytes(laced.begin(), laced.begin() + 4)}));
    EXPECT_EQ(all.blocks[0].frames[1], concat({stripped, Bytes(laced.begin() + 4, laced.end())}));
    EXPECT_EQ(all.blocks[1].frames[0], concat({stripped, pattern(3)}));
}

// The text is the description stored on the track; the exception's message is built around the
// same words.
struct EncodingCase {
    std::string name;
    Bytes encoding;
    std::string text;
};

void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.name;
}

class MKVEncodingTest : public MKVDemuxerTest, public ::testing::WithParamInterface<EncodingCase> {};

// Opening succeeds although track 3 cannot be decoded, because the file's other track is still
// usable. The refusal comes when a caller selects track 3, and the message names it.
TEST_P(MKVEncodingTest, TracksWithOtherEncodingsAreRefusedNeverPassedOn) {
    auto d = open(segment(
        {segmentInfo(),
         el(ID_TRACKS, {trackEntry(1, TRACK_TYPE_VIDEO, "V_MPEG4/ISO/AVC"),
                        trackEntry(3, 17, "S_TEXT/UTF8", {el(ID_CONTENT_ENCODINGS, {GetParam().encoding})})}),
         cluster(0, {simpleBlock(3, 0, 0x80, pattern(6)), simpleBlock(1, 0, 0x80, pattern(4)),
                     simpleBlock(3, 40, 0x80, pattern(6))})}));
    EXPECT_EQ(d->tracks().at(1).unsupportedEncoding, GetParam().text);
    try {
        d->selectTracks({1, 3});
        ADD_FAILURE() << "a track with " << GetParam().text << " was accepted";
    } catch (const MKVDemuxer::DemuxError& e) {
        EXPECT_EQ(e.kind(), MKVDemuxer::DemuxError::Kind::unsupportedEncoding);
        EXPECT_EQ(std::string(e.what()), "track 3: " + GetParam().text + " is not supported");
    }
    // Reading goes on after the refused selection. Track 3's blocks before and after the video
    // block are passed over without an error, so still-encoded bytes do not reach the caller as
    // frames.
    const auto all = readAll(*d);
    EXPECT_EQ(all.error, "");
    ASSERT_EQ(all.blocks.size(), 1u) << "the other track's blocks are still read";
    EXPECT_EQ(all.blocks[0].track, 1u);
}

// Zlib is what an encoding means when it names no algorithm, whether the compression element is
// empty or absent. In twoHeaderRemovals either encoding would be accepted alone, but a track with
// two of them is refused as a whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, MKVEncodingTest,
    ::testing::Values(
        EncodingCase{"zlibByDefault", el(ID_CONTENT_ENCODING, {el(ID_CONTENT_COMPRESSION, {})}),
                     "zlib compression"},
        EncodingCase{"noCompressionElement", el(ID_CONTENT_ENCODING, {u(ID_CONTENT_ENCODING_SCOPE, 1)}),
                     "zlib compression"},
        EncodingCase{"lzo",
                     el(ID_CONTENT_ENCODING, {el(ID_CONTENT_COMPRESSION, {u(ID_CONTENT_COMP_ALGO, 2)})}),
                     "lzo1x compression"},
        EncodingCase{"encryption", el(ID_CONTENT_ENCODING, {u(ID_CONTENT_ENCODING_TYPE, 1), el(0x5035, {})}),
                     "encryption"},
        EncodingCase{"twoHeaderRemovals",
                     concat({el(ID_CONTENT_ENCODING,
                                {el(ID_CONTENT_COMPRESSION,
                                    {u(ID_CONTENT_COMP_ALGO, 3), el(ID_CONTENT_COMP_SETTINGS, hex("01"))})}),
                             el(ID_CONTENT_ENCODING,
                                {el(ID_CONTENT_COMPRESSION, {u(ID_CONTENT_COMP_ALGO, 3),
                                                             el(ID_CONTENT_COMP_SETTINGS, hex("02"))})})}),
                     "several content encodings"}));

// Track 1 appears once as a SimpleBlock and once in a BlockGroup, since the selection has to be
// applied on both paths. The payload sizes differ, so the comparison shows which blocks came
// through.
TEST_F(MKVDemuxerTest, SelectedTracksOnly) {
    auto d =
        open(segment({segmentInfo(), videoTracks(),
                      cluster(0, {simpleBlock(1, 0, 0x80, pattern(4)), simpleBlock(2, 0, 0x80, pattern(5)),
                                  el(ID_BLOCK_GROUP, {el(ID_BLOCK, blockBody(1, 1, 0, pattern(6)))}),
                                  simpleBlock(2, 2, 0x80, pattern(7))})}));
    d->selectTracks({2});
    const auto all = readAll(*d);
    ASSERT_EQ(all.blocks.size(), 2u);
    EXPECT_EQ(all.blocks[0].frames[0], pattern(5));
    EXPECT_EQ(all.blocks[1].frames[0], pattern(7));
}

// ---- Bad input ---------------------------------------------------------------------------------------

Bytes smallValidFile() {
    // Holds many element kinds in little space: the three lacing kinds, a BlockGroup with a
    // reference, and clusters with and without a size. Clusters start at 0, 60 and 100 ms and hold
    // two, two and one block. The SeekHead gives a Cues position of 5000, beyond the end of this
    // small file, so opening has to put up with a useless pointer.
    return segment(
        {el(ID_SEEK_HEAD, {el(ID_SEEK, {el(ID_SEEK_ID, idBytes(ID_CUES)), u(ID_SEEK_POSITION, 5000)})}),
         segmentInfo({u(ID_TIMESTAMP_SCALE, 1000000), f8(ID_DURATION, 120)}),
         el(ID_TRACKS,
            {trackEntry(1, TRACK_TYPE_VIDEO, "V_MPEG4/ISO/AVC",
                        {el(ID_CODEC_PRIVATE, pattern(12)), el(ID_VIDEO, {u(ID_PIXEL_WIDTH, 64)})}),
             trackEntry(2, TRACK_TYPE_AUDIO, "A_AAC", {el(ID_AUDIO, {f8(ID_SAMPLING_FREQUENCY, 48000)})})}),
         cluster(0, {simpleBlock(1, 0, 0x80, pattern(20)),
                     simpleBlock(2, 0, 0x80 | (LACING_XIPH << 1), concat({hex("01 05"), pattern(9)}))}),
         unknownSized(
             ID_CLUSTER,
             {u(ID_TIMECODE, 60),
              el(ID_BLOCK_GROUP, {el(ID_BLOCK, blockBody(1, 0, 0, pattern(10))), u(ID_REFERENCE_BLOCK, 1)}),
              simpleBlock(2, 0, 0x80 | (LACING_EBML << 1), concat({hex("01 83"), pattern(8)}))}),
         cluster(100, {simpleBlock(1, 0, 0x80 | (LACING_FIXED << 1), concat({hex("01"), pattern(8)}))})});
}

// Cuts the file at each length from 0 up to one byte short. A cut may stop the file from opening,
// end it early or raise an error, but it may not change the blocks that do come out.
TEST_F(MKVDemuxerTest, EveryTruncationEndsInAnErrorOrACleanEnd) {
    const Bytes whole = smallValidFile();
    auto full = open(whole);
    const auto reference = readAll(*full);
    ASSERT_EQ(reference.error, "");
    ASSERT_EQ(reference.blocks.size(), 5u);

    for (std::size_t n = 0; n < whole.size(); ++n) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        std::unique_ptr<MKVDemuxer> d;
        try {
            d = open(cut);
        } catch (...) {
            // describe lets unknown exception types escape, so a cut that caused, say, a failed
            // allocation would fail the test here.
            const std::string error = describe(std::current_exception());
            EXPECT_FALSE(error.empty());
            continue;
        }
        // 50 ms lies before the second cluster at 60 ms, so the seek lands on the first cluster
        // and block i still lines up with reference block i. A later time would shift the indexes
        // compared below.
        d->seek(0.05);
        const auto got = readAll(*d);
        EXPECT_NE(got.error, "too many blocks") << n;
        // Has to be an ASSERT: the loop below indexes the reference with the same i and would run
        // past its end if more blocks came out.
        ASSERT_LE(got.blocks.size(), reference.blocks.size()) << n;
        // What comes out of a cut file is what the whole file holds, never made-up frames.
        for (std::size_t i = 0; i < got.blocks.size(); ++i) {
            EXPECT_EQ(got.blocks[i].frames, reference.blocks[i].frames) << "cut at " << n << ", block " << i;
            EXPECT_EQ(got.blocks[i].pts, reference.blocks[i].pts) << n;
        }
    }
}

// The noise comes from a generator with a set starting state, so a failure can be repeated.
// Refusing, failing part way and finding a few blocks are all acceptable; not coming to an end is
// what fails.
TEST_F(MKVDemuxerTest, RandomBytesNamedMKVAreRefused) {
    std::uint32_t state = 12345;
    for (int i = 0; i < 200; ++i) {
        Bytes noise(1 + (i * 37) % 3000);
        for (auto& b : noise) {
            // Unsigned arithmetic wraps by definition here. The top byte is used because the low
            // bits of such a generator repeat after a short period.
            state = state * 1664525u + 1013904223u;
            b = static_cast<std::uint8_t>(state >> 24);
        }
        if (i % 2 == 0) {
            // Half of them behind a real header, so that the element walk itself meets the noise.
            noise = concat({ebmlHeader(), idBytes(ID_SEGMENT), UNKNOWN_SIZE, videoTracks(), noise});
        }
        std::unique_ptr<MKVDemuxer> d;
        // Only the demuxer's and the reader's own exceptions count as a refusal. Others leave the
        // test body and fail it.
        try {
            d = std::make_unique<MKVDemuxer>(files.write(noise, "noise.mkv"));
        } catch (const MKVDemuxer::DemuxError&) {
            continue;
        } catch (const EBMLReader::ReaderError&) {
            continue;
        }
        d->seek(1.0);
        EXPECT_NE(readAll(*d).error, "too many blocks");
    }
}

// Each of the 100000 levels has an unknown size and so contains what follows it. A reader that
// called itself for each level would use up the stack; one that walks the elements in a flat loop
// still finds the block behind them.
TEST_F(MKVDemuxerTest, DeepNestingCostsNoDepth) {
    Bytes nested;
    for (int i = 0; i < 100000; ++i) {
        // Two ID bytes and eight size bytes per level, so the nesting takes 1000000 bytes of the
        // file.
        nested.insert(nested.end(), {0x40, 0x01});
        nested.insert(nested.end(), UNKNOWN_SIZE.begin(), UNKNOWN_SIZE.end());
    }
    auto d = open(
        segment({segmentInfo(), videoTracks(),
                 unknownSized(ID_CLUSTER, {u(ID_TIMECODE, 0), nested, simpleBlock(1, 0, 0x80, pattern(4))}),
                 cluster(10, {simpleBlock(1, 0, 0x80, pattern(5))})}));
    const auto all = readAll(*d);
    EXPECT_EQ(all.error, "");
    ASSERT_EQ(all.blocks.size(), 2u);
    // The same nesting among the tracks is walked flat too.
    auto e = open(segment({segmentInfo(), unknownSized(ID_TRACKS, {nested}), cluster(0, {})}));
    // A Tracks element without entries is not an error and gives an empty list. The \"no Tracks
    // element\" error is for files where the element itself is absent.
    EXPECT_TRUE(e->tracks().empty());
}

TEST_F(MKVDemuxerTest, OneCallReadsABoundedStretchOfTheFile) {
    Bytes padding;
    for (int i = 0; i < 20000; ++i) {
        // A Void element of no data, two bytes long. The braces compile because ID_VOID is a
        // constant that fits in one byte.
        padding.insert(padding.end(), {ID_VOID, 0x80});
    }
    const Bytes file = segment(
        {segmentInfo(), videoTracks(),
         cluster(0, {simpleBlock(1, 0, 0x80, pattern(4)), padding, simpleBlock(1, 1, 0, pattern(5))})});
    auto d = open(file);
    // The padding is 40000 bytes, less than this limit. For the second call to fail, passing over
    // an element has to count for more than the bytes it takes up.
    d->setScanLimit(64 * 1000);
    ASSERT_TRUE(d->nextBlock());
    try {
        d->nextBlock();
        ADD_FAILURE() << "20000 elements passed over in one call";
    } catch (const MKVDemuxer::DemuxError& e) {
        // Running into the limit is reported as an error and not as the end of the file, so a
        // caller does not take a skipped stretch for a complete read.
        EXPECT_STREQ(e.what(), "no block within the scan limit");
    }
    auto whole = open(file);
    EXPECT_EQ(readAll(*whole).blocks.size(), 2u) << "the default limit is far above this";
}

// The first block is read with the token already set but not yet triggered, which shows that the
// token alone does not disturb reading.
TEST_F(MKVDemuxerTest, AStopRequestEndsReadingAndSeeking) {
    auto d = open(smallValidFile());
    std::stop_source stop;
    d->setStopToken(stop.get_token());
    ASSERT_TRUE(d->nextBlock());
    stop.request_stop();
    EXPECT_EQ(readAll(*d).error, "cancelled: cancelled");
    // The two calls answer a stop differently: nextBlock throws, while seek returns without
    // throwing.
    EXPECT_NO_THROW(d->seek(100));
}

// ---- Seeking -----------------------------------------------------------------------------------------

TEST_F(MKVDemuxerTest, SeeksToTheLastClusterNotAfterTheTime) {
    auto d =
        open(segment({segmentInfo(), videoTracks(), cluster(0, {simpleBlock(1, 0, 0x80, pattern(1))}),
                      el(ID_VOID, pattern(10)), cluster(2000, {simpleBlock(1, 0, 0x80, pattern(2))}),
                      el(ID_CLUSTER, {simpleBlock(1, 0, 0x80, pattern(9))}), // no leading Timecode: skipped
                      cluster(4000, {simpleBlock(1, 0, 0x80, pattern(3))})}));
    // NaN and negative times go to the start, infinity and 1e30 to the last cluster; converting
    // such values to an integer tick count unchecked would be undefined. One demuxer serves the
    // list in order, so the seeks go backwards as well as forwards.
    const std::vector<std::pair<double, std::uint64_t>> cases = {
        {0, 0},       {1.999, 0}, {2, 2000},         {3.5, 2000},     {4, 4000},
        {1e30, 4000}, {-3, 0},    {std::nan(""), 0}, {INFINITY, 4000}};
    for (const auto& [seconds, timecode] : cases) {
        d->seek(seconds);
        const auto b = d->nextBlock();
        ASSERT_TRUE(b) << seconds;
        EXPECT_EQ(b->pts, timecode * 90) << seconds;
    }
}

TEST_F(MKVDemuxerTest, CuesLeadTheSeekAndBadCuesFallBackToTheScan) {
    // Cluster positions are relative to the Segment's data; they are filled in once known.
    const auto build = [](std::uint64_t secondCluster, std::uint64_t cueTime) {
        // One block per cluster, with its offset at 0, so the pts read after a seek tells which
        // cluster it landed in.
        const Bytes clusters = concat({cluster(0, {simpleBlock(1, 0, 0x80, pattern(1))}),
                                       cluster(2000, {simpleBlock(1, 0, 0x80, pattern(2))}),
                                       cluster(4000, {simpleBlock(1, 0, 0x80, pattern(3))})});
        // The Cues stand before the clusters, so their own length shifts the clusters. u() writes
        // the position in as few bytes as it needs, and the probe's 0 and the real position, which
        // is below 256, both take one. A longer value would make the measured position wrong.
        const Bytes cues =
            el(ID_CUES, {el(ID_CUE_POINT, {u(ID_CUE_TIME, cueTime),
                                           el(ID_CUE_TRACK_POSITIONS,
                                              {u(0xF7, 1), u(ID_CUE_CLUSTER_POSITION, secondCluster)})})});
        return concat(
            {ebmlHeader(), unknownSized(ID_SEGMENT, {segmentInfo(), videoTracks(), cues, clusters})});
    };
    // Where the second cluster starts, relative to the Segment's data.
    const Bytes probe = build(0, 2000);
    // Built exactly as in the lambda, since the search below looks for these same bytes in the
    // probe file.
    const Bytes firstCluster = cluster(0, {simpleBlock(1, 0, 0x80, pattern(1))});
    const auto at =
        std::search(probe.begin(), probe.end(), firstCluster.begin(), firstCluster.end()) - probe.begin();
    // The Segment's data begins after the EBML header, the four bytes of the Segment's ID and its
    // eight-byte size field. Cue positions count from there, so this is subtracted from the offset
    // in the file.
    const std::size_t segmentData = ebmlHeader().size() + 4 + UNKNOWN_SIZE.size();
    const std::uint64_t second = static_cast<std::uint64_t>(at) + firstCluster.size() - segmentData;

    for (const auto& [position, label] : std::vector<std::pair<std::uint64_t, std::string>>{
             {second, "good"}, {second + 1, "points into a cluster"}, {1u << 30, "past the end"}}) {
        auto d = open(build(position, 2000));
        // A cue that points past the end of the file is expected to be dropped at opening. One
        // that is a single byte off can't be noticed then, so hasCues is still true and the seek
        // itself has to notice it.
        EXPECT_EQ(d->hasCues(), position < (1u << 30)) << label;
        d->seek(3);
        auto b = d->nextBlock();
        ASSERT_TRUE(b) << label;
        EXPECT_EQ(b->pts, 2000u * 90) << label;
        // The only cue is for 2000, but 5 s belongs to the cluster at 4000. A cue is therefore a
        // place to start from, and the scan has to go on from it.
        d->seek(5);
        b = d->nextBlock();
        ASSERT_TRUE(b) << label;
        EXPECT_EQ(b->pts, 4000u * 90) << label;
    }
}

// Key frames of the video track (1) at 0 ms and, in a BlockGroup, at 6500 ms; the audio track (2)
// flags every block as a key frame, which never counts for the video.
Bytes keyframeFile(std::initializer_list<Bytes> more = {}) {
    // Track 1 also has a later key frame at 7000 ms, in the same cluster as the one at 6500. The
    // group at 5000 ms holds a ReferenceBlock and so is no key frame, which leaves the clusters at
    // 2000 and 4000 without one for track 1.
    return segment({segmentInfo(), videoTracks(),
                    cluster(0, {simpleBlock(1, 0, 0x80, pattern(1)), simpleBlock(1, 1000, 0, pattern(2))}),
                    cluster(2000, {simpleBlock(1, 0, 0, pattern(3)), simpleBlock(2, 500, 0x80, pattern(4)),
                                   simpleBlock(1, 1000, 0, pattern(5))}),
                    el(ID_CLUSTER, {simpleBlock(1, 0, 0x80, pattern(9))}), // no leading Timecode: passed over
                    cluster(4000, {simpleBlock(1, 0, 0, pattern(6)),
                                   el(ID_BLOCK_GROUP, {el(ID_BLOCK, blockBody(1, 1000, 0, pattern(7))),
                                                       u(ID_REFERENCE_BLOCK, 1)})}),
                    cluster(6000, {simpleBlock(1, 0, 0, pattern(8)),
                                   el(ID_BLOCK_GROUP, {el(ID_BLOCK, blockBody(1, 500, 0, pattern(10)))}),
                                   simpleBlock(1, 1000, 0x80, pattern(11))}),
                    concat(more)});
}

// 3.5 s falls in the cluster at 2000, which has no video key frame, so the search goes back to 0.
// 6.499 s falls in the cluster at 6000, whose key frames are both later than the time, so it also
// ends at 0.
TEST_F(MKVDemuxerTest, SeeksToTheLastKeyFrameNotAfterTheTime) {
    auto d = open(keyframeFile());
    struct Case {
        double seconds;
        std::optional<std::uint64_t> keyframeMs; // none: the plain seek's cluster
        std::uint64_t firstBlockMs;              // of the cluster block reading starts in
    };
    const std::vector<Case> cases = {
        {0, 0, 0},         {0.999, 0, 0},     {3.5, 0, 0}, // the landing cluster has none: the one before has
        {5.9, 0, 0},                                       // two clusters back
        {6.499, 0, 0},     {6.5, 6500, 6000}, {6.999, 6500, 6000},
        {7, 7000, 6000}, // two in one cluster: the later
        {1e9, 7000, 6000}, {-1, 0, 0},        {std::nan(""), 0, 0},
    };
    for (const Case& c : cases) {
        const auto found = d->seekKeyframe(1, c.seconds);
        // An ASSERT on presence first, because keyframeMs is dereferenced below whenever something
        // was found.
        ASSERT_EQ(found.has_value(), c.keyframeMs.has_value()) << c.seconds;
        if (found) {
            EXPECT_EQ(*found, *c.keyframeMs * 90) << c.seconds;
        }
        // Reading resumes at the start of the cluster and not at the key frame: for 6.5 s the
        // result is 6500 ms but the next block is the one at 6000. A caller has to drop blocks
        // until the returned pts comes up.
        const auto b = d->nextBlock();
        ASSERT_TRUE(b) << c.seconds;
        EXPECT_EQ(b->pts, c.firstBlockMs * 90) << c.seconds;
    }
    // The audio track's blocks are key frames: its own search finds them.
    EXPECT_EQ(d->seekKeyframe(2, 3), std::optional<std::uint64_t>(2500 * 90));
    // A track without key frames has none: the plain seek's cluster.
    EXPECT_EQ(d->seekKeyframe(3, 5), std::nullopt);
    // Finding no key frame still moves the position: 5 s lands on the cluster at 4000, as a plain
    // seek would.
    const auto b = d->nextBlock();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pts, 4000u * 90);
}

// A hostile file makes the search give up, never walk on: past the clusters it may look at, or
// past the work it may do, it lands where a plain seek does.
TEST_F(MKVDemuxerTest, TheKeyFrameSearchIsBounded) {
    // The key frame, then as many clusters without one as the search looks at.
    constexpr std::size_t n = MKVDemuxer::keyframeSearchClusters;
    Bytes later;
    // Clusters 1 to n lie 10 s apart and have no key frame. A search from cluster n uses up its n
    // clusters at cluster 1 and stops short of cluster 0; from cluster n - 1 the n-th one looked
    // at is cluster 0.
    for (std::size_t i = 1; i <= n; ++i) {
        const Bytes c = cluster(10000 * i, {simpleBlock(1, 0, 0, pattern(3))});
        later.insert(later.end(), c.begin(), c.end());
    }
    auto far = open(
        segment({segmentInfo(), videoTracks(), cluster(0, {simpleBlock(1, 0, 0x80, pattern(1))}), later}));
    EXPECT_EQ(far->seekKeyframe(1, static_cast<double>(10 * n)), std::nullopt);
    // Giving up must leave the position on the landing cluster n, not wherever the walk back had
    // got to.
    auto b = far->nextBlock();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pts, 10000 * n * 90);
    // One cluster back and the key frame is within reach.
    EXPECT_EQ(far->seekKeyframe(1, static_cast<double>(10 * (n - 1))), std::optional<std::uint64_t>(0));

    Bytes blocks;
    // 20000 blocks without a key frame in one cluster. The limit on clusters doesn't help here,
    // since a single cluster holds the work, so the scan limit has to cover the search as well.
    for (int i = 0; i < 20000; ++i) {
        const Bytes block = simpleBlock(1, 0, 0, pattern(1));
        blocks.insert(blocks.end(), block.begin(), block.end());
    }
    const Bytes busy = segment({segmentInfo(), videoTracks(),
                                cluster(0, {simpleBlock(1, 0, 0x80, pattern(1))}), cluster(1000, {blocks})});
    auto bounded = open(busy);
    // Far above what reading the cluster's first block costs, far below looking at all of them.
    bounded->setScanLimit(400 * 1000);
    EXPECT_EQ(bounded->seekKeyframe(1, 5), std::nullopt) << "20000 blocks looked at";
    // Running out of scan allowance gives an empty result, not the exception that nextBlock
    // throws, and reading can carry on from the landing cluster.
    b = bounded->nextBlock();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pts, 1000u * 90);
    auto whole = open(busy);
    EXPECT_EQ(whole->seekKeyframe(1, 5), std::optional<std::uint64_t>(0))
        << "the default limit is far above this";

    // A stop asked for before the call makes the search return empty without throwing, just as
    // seek does.
    auto stopped = open(busy);
    std::stop_source stop;
    stopped->setStopToken(stop.get_token());
    stop.request_stop();
    EXPECT_EQ(stopped->seekKeyframe(1, 5), std::nullopt);
}

// ---- Real files made by ffmpeg -----------------------------------------------------------------------

std::string run(const std::string& command) {
    // Collects what the command writes to standard output. A command that can't be started gives
    // an empty string, and callers notice a failure through missing rows. Lines longer than the
    // buffer arrive in pieces and are joined by the append.
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            out += buffer;
        }
        pclose(pipe);
    }
    return out;
}

// Splits at commas without handling quotes, which is enough for the numbers and short words asked
// for. Blank lines give no row, so the row count can be compared with the number of tracks or
// packets.
std::vector<std::vector<std::string>> csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        std::string field;
        while (std::getline(in, field, ',')) {
            fields.push_back(field);
        }
        if (!fields.empty()) {
            rows.push_back(fields);
        }
    }
    return rows;
}

// These pieces end in a space so that a recipe can be put together with +. 25 frames a second for
// 2 s make 50 pictures.
const std::string VIDEO = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 ";
const std::string AUDIO = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 ";
// B-frames make the file order differ from the order of timestamps, so a demuxer that sorted or
// assumed rising times would be noticed. The group length of 25 asks for a key frame at least once
// a second.
const std::string H264 = "-c:v libx264 -bf 2 -g 25 -pix_fmt yuv420p ";

// One clip to make and compare. codecIDs and ptsOffsetMs are both in track order, and the offset
// is added to ffprobe's timestamp: 7 ms for Opus, the 6.5 ms taken up to whole milliseconds.
struct ClipCase {
    std::string file;
    std::string recipe;
    std::vector<std::string> codecIDs;
    // ffmpeg's reader takes a track's CodecDelay (Opus pre-skip, 6.5 ms) off its timestamps; the
    // file's blocks do not.
    std::vector<std::int64_t> ptsOffsetMs = {0, 0};
};

void PrintTo(const ClipCase& c, std::ostream* os) {
    *os << c.file;
}

// Needs no FixtureFiles, as its clips come from sharedClip.
class MKVClipTest : public ::testing::TestWithParam<ClipCase> {};

// The track list, the codecs and every packet (track, timestamp, keyframe flag, size, in file
// order) as ffprobe reads the same file.
TEST_P(MKVClipTest, AgreesWithFFprobe) {
    // Runs in stages: tracks, then duration, then packets. The counts are asserted before lists
    // are indexed together, so a mismatch stops the test instead of reading past an end.
    const auto& c = GetParam();
    std::string error;
    const auto path = sharedClip(c.file, c.recipe, &error);
    ASSERT_TRUE(error.empty()) << error;
    MKVDemuxer d(path);

    // ffprobe leaves out the fields that don't apply to a stream. Column 2 is therefore the width
    // for video but the sample rate for audio, and column 3 the height or the channel count.
    const auto streams = csv(run("ffprobe -v error -show_entries "
                                 "stream=index,codec_type,width,height,sample_rate,channels -of csv=p=0 '" +
                                 path.string() + "'"));
    ASSERT_EQ(d.tracks().size(), streams.size());
    ASSERT_EQ(d.tracks().size(), c.codecIDs.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const auto& t = d.tracks()[i];
        const auto& s = streams[i];
        // Track numbers start at 1 in these files and ffprobe's stream indexes at 0.
        EXPECT_EQ(t.number, i + 1);
        EXPECT_EQ(t.codecID, c.codecIDs[i]);
        if (s.at(1) == "video") {
            EXPECT_EQ(t.type, TRACK_TYPE_VIDEO);
            EXPECT_EQ(t.width, std::stoll(s.at(2)));
            EXPECT_EQ(t.height, std::stoll(s.at(3)));
        } else {
            EXPECT_EQ(t.type, TRACK_TYPE_AUDIO);
            EXPECT_EQ(t.sampleRate, std::stod(s.at(2)));
            EXPECT_EQ(t.channels, std::stoll(s.at(3)));
        }
    }
    ASSERT_TRUE(d.durationSeconds());
    EXPECT_NEAR(
        *d.durationSeconds(),
        std::stod(run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path.string() + "'")),
        0.002);

    // ffprobe's packet order is not the file's (a parser holds packets back), so each track's
    // packets are compared in their own order.
    const auto packets =
        csv(run("ffprobe -v error -show_entries packet=stream_index,pts,flags,size -of csv=p=0 '" +
                path.string() + "'"));
    const auto all = readAll(d);
    ASSERT_EQ(all.error, "");
    ASSERT_EQ(all.blocks.size(), packets.size());
    // Both maps hold pointers into all.blocks and packets, so neither of those vectors may change
    // while the maps are in use.
    std::map<std::uint64_t, std::vector<const Block*>> ours;
    std::map<std::uint64_t, std::vector<const std::vector<std::string>*>> theirs;
    for (const auto& b : all.blocks) {
        ours[b.track].push_back(&b);
    }
    for (const auto& p : packets) {
        // The + 1 turns ffprobe's stream index into the track number used as the key in the other
        // map.
        theirs[std::stoull(p.at(0)) + 1].push_back(&p);
    }
    ASSERT_EQ(ours.size(), d.tracks().size());
    for (const auto& [track, blocks] : ours) {
        const auto& expected = theirs[track];
        ASSERT_EQ(blocks.size(), expected.size()) << "track " << track;
        const std::int64_t offset = c.ptsOffsetMs.at(track - 1);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const auto& b = *blocks[i];
            const auto& p = *expected[i];
            // ffprobe gives pts in the stream's time base, milliseconds for these files, so 40
            // becomes 3600. The comparison is signed because ffprobe's first Opus timestamp is
            // below zero before the offset is added.
            EXPECT_EQ(static_cast<std::int64_t>(b.pts), (std::stoll(p.at(1)) + offset) * 90)
                << track << "/" << i;
            ASSERT_EQ(b.frames.size(), 1u);
            // ffprobe prints the fields in its own order, not the order asked for: the size is
            // column 2 and the flags are column 3.
            EXPECT_EQ(b.frames[0].size(), std::stoull(p.at(2))) << track << "/" << i;
            EXPECT_EQ(b.isKeyframe, p.at(3).find('K') != std::string::npos) << track << "/" << i;
        }
    }
    // The video alone makes 50 blocks, so more than that shows that audio was read too and guards
    // against two short lists that happen to agree.
    EXPECT_GT(all.blocks.size(), 50u);
}

// Each clip has one video and one audio track, in that order. The Opus clips pass {0, 7} as the
// offset; the others keep the default of no offset.
INSTANTIATE_TEST_SUITE_P(
    Clips, MKVClipTest,
    ::testing::Values(
        ClipCase{"h264_aac.mkv", VIDEO + AUDIO + H264 + "-c:a aac", {"V_MPEG4/ISO/AVC", "A_AAC"}},
        ClipCase{"hevc_opus.mkv",
                 VIDEO + AUDIO +
                     "-c:v libx265 -x265-params log-level=none:bframes=2:keyint=25 -pix_fmt yuv420p "
                     "-c:a libopus",
                 {"V_MPEGH/ISO/HEVC", "A_OPUS"},
                 {0, 7}},
        ClipCase{"h264_flac.mkv", VIDEO + AUDIO + H264 + "-c:a flac", {"V_MPEG4/ISO/AVC", "A_FLAC"}},
        ClipCase{"h264_ac3.mkv", VIDEO + AUDIO + H264 + "-c:a ac3", {"V_MPEG4/ISO/AVC", "A_AC3"}},
        ClipCase{
            "h264_pcm24.mkv", VIDEO + AUDIO + H264 + "-c:a pcm_s24le", {"V_MPEG4/ISO/AVC", "A_PCM/INT/LIT"}},
        ClipCase{"vp9_opus.webm",
                 VIDEO + AUDIO +
                     "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 200k -g 25 -c:a libopus",
                 {"V_VP9", "A_OPUS"},
                 {0, 7}}));

// A two-hour file, made by stream-copying a ten-second clip in a loop, once with Cues and once
// without (written as a live stream).
class MKVLongFileTest : public ::testing::Test {
protected:
    // Ten seconds at 5 pictures a second with a group length of 5, so there is a key frame about
    // once a second. The low bit rates keep the two-hour copies small.
    static std::filesystem::path base() {
        return sharedClip("long_base.mkv", "-f lavfi -i testsrc2=size=64x64:rate=5:duration=10 "
                                           "-f lavfi -i sine=sample_rate=8000:duration=10 "
                                           "-c:v libx264 -g 5 -b:v 16k -c:a aac -b:a 8k -ac 1");
    }
    // 719 repeats after the first pass make 720 passes of 10 s, which is 7200 s. The path stands
    // between single quotes in the recipe, so it must not contain one. With -live 1 the muxer
    // writes no Cues.
    static std::filesystem::path longFile(bool cues) {
        return sharedClip(cues ? "long_cues.mkv" : "long_nocues.mkv",
                          "-stream_loop 719 -i '" + base().string() + "' -c copy" + (cues ? "" : " -live 1"));
    }
};

// Runs the same seeks on both files and compares the bytes read, so the test does not depend on
// the speed of the machine.
TEST_F(MKVLongFileTest, SeeksIntoTheMiddleWithoutReadingUpToIt) {
    MKVDemuxer withCues(longFile(true));
    MKVDemuxer withoutCues(longFile(false));
    ASSERT_TRUE(withCues.hasCues());
    ASSERT_FALSE(withoutCues.hasCues());
    const std::uint64_t size = withCues.reader().fileSize();
    // The scan's allowance below is a twentieth of the size. Above 10 MiB that is more than 512
    // KiB, room enough to hop between cluster heads but far from reading the file.
    ASSERT_GT(size, 10u << 20);
    ASSERT_TRUE(withCues.durationSeconds());
    const double end = *withCues.durationSeconds() - 1;

    for (const double target : {0.0, 1.0, 1800.5, 3600.0, 5000.2, 7150.0, 1e9}) {
        // The reader's counter keeps growing from the moment of opening, so the cost of one seek
        // is the difference between two readings. Both are taken before nextBlock, whose own reads
        // don't count.
        const std::uint64_t cuesBefore = withCues.reader().bytesReadFromFile();
        const std::uint64_t scanBefore = withoutCues.reader().bytesReadFromFile();
        withCues.seek(target);
        withoutCues.seek(target);
        const std::uint64_t cuesRead = withCues.reader().bytesReadFromFile() - cuesBefore;
        const std::uint64_t scanRead = withoutCues.reader().bytesReadFromFile() - scanBefore;
        EXPECT_LT(cuesRead, 64u << 10) << target;
        EXPECT_LT(scanRead, size / 20) << target << ": the scan skips cluster bodies";

        // Clusters of these files last at most 2 s; the first block of the cluster found may be
        // a reordered picture a few frames after its start.
        for (MKVDemuxer* d : {&withCues, &withoutCues}) {
            const auto block = d->nextBlock();
            ASSERT_TRUE(block) << target;
            const double landed = static_cast<double>(block->pts) / 90000;
            EXPECT_LE(landed, std::max(target, 0.0) + 0.5) << target;
            // The lower bound allows a 2 s cluster and half a second for reordering. For a target
            // past the end, such as 1e9, it is measured from one second before the end of the
            // file.
            EXPECT_GT(landed, std::min(target, end) - 2.5) << target;
        }
    }
}

// Real files cluster key frames their own way: whatever the cluster holds, the key frame found is
// the last one at or before the time, and reading on from the cluster reaches it first among the
// key frames at or after it.
TEST_F(MKVLongFileTest, SeeksToTheLastKeyFrameNotAfterTheTime) {
    // Covers both ways of finding the landing cluster, by Cues and by scan. The key frame found
    // must be the same kind of answer in either.
    for (const bool cues : {true, false}) {
        MKVDemuxer d(longFile(cues));
        for (const double target : {0.5, 1.0, 1800.5, 3600.1, 7150.7, 1e9}) {
            const std::string note =
                std::string(cues ? "with" : "without") + " Cues at " + std::to_string(target);
            const auto found = d.seekKeyframe(1, target);
            ASSERT_TRUE(found) << note;
            // A target of 1e9 has to be brought down to the duration, or the check that the key
            // frame is close to the target could not hold.
            const double limit = std::min(target, *d.durationSeconds());
            EXPECT_LE(static_cast<double>(*found) / 90000, limit) << note;
            // Key frames of this file are a second apart.
            EXPECT_GT(static_cast<double>(*found) / 90000, limit - 1.5) << note;
            bool reached = false;
            // A cluster lasts at most 2 s, which is a few dozen blocks at these rates. 200 is
            // therefore ample, and it keeps a wrong result from reading through two hours.
            for (int i = 0; i < 200 && !reached; ++i) {
                const auto block = d.nextBlock();
                ASSERT_TRUE(block) << note;
                if (block->track == 1 && block->isKeyframe) {
                    // Earlier key frames in the same cluster are fine and are read past. One later
                    // than the result would mean that the result can no longer be reached by
                    // reading forward.
                    EXPECT_LE(block->pts, *found) << note << ": a key frame after it came first";
                    reached = block->pts == *found;
                }
            }
            EXPECT_TRUE(reached) << note;
        }
    }
}

// A file the fuzzer found: after a seek, the cluster scan resynced on bytes that only look like a
// block, of a track the header never named and with no frame. Such a block is passed over.
TEST(MKVDemuxerDamageTest, NoBlockOfAnUnnamedTrackOrWithoutFramesIsDelivered) {
    FixtureFiles files;
    const auto path = files.write(
        hex("1a 45 df a3 8f 42 81 fe 86 42 82 88 6d 61 74 72 6f 73 6b 61 18 53 80 67 01 ff ff ff ff ff ff ff "
            "15 49 a9 44 89 88 40 9f 40 00 00 00 00 00 16 54 ae 6b b4 ae 97 d7 81 01 83 81 01 86 8f 56 47 4d "
            "5f 50 45 34 2f 49 53 4f 2f 41 41 43 e1 8a b5 88 40 e7 70 00 00 00 00 00 1f 43 b6 75 9a e7 81 00 "
            "a3 88 0d 00 00 80 01 02 03 00 67 8b 82 00 00 82 01 02 09 09 09 09 09 1f 43 b6 75 91 e7 80 01 02 "
            "f3 ff e9 74 81 00 00 00 41 56 43 ae 99 d7 81 02 83 81 02 86 85 41 08 5f 41 41 43 e1 8a b5 88 40 "
            "e7 70 00 00 00 00 00 1f 43 b6 75 9a e7 81 00 a3 88 10 43 a7 70 01 02 03 00 67 8b 82 00 00 82 01 "
            "02 09 09 09 09 09 1f 43 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff "
            "f7 ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff "
            "ff ff ff fe ff ff ff b6 75 91 e7 80 01 02 f3 ff e9 74 81 00 00 00 05 06 fb 81 01 "));
    // Outside the try block, so this damaged file is expected to open; a constructor that refused
    // it would fail the test.
    MKVDemuxer demuxer(path);
    // Holds a block to two rules: it has at least one frame, and its track number is one the
    // demuxer lists. Callers look tracks up by that number, so an unlisted one would leave them
    // without a codec.
    const auto check = [&](const MKVDemuxer::Block& block) {
        EXPECT_FALSE(block.frames.empty());
        EXPECT_TRUE(std::any_of(demuxer.tracks().begin(), demuxer.tracks().end(),
                                [&](const MKVDemuxer::Track& track) { return track.number == block.track; }))
            << "track " << block.track;
    };
    // How reading ends doesn't matter here, only what is delivered on the way, so both error types
    // are accepted. An error in the first loop goes straight to the handlers and skips the seek.
    try {
        while (const auto block = demuxer.nextBlock()) {
            check(*block);
        }
        demuxer.seek(0.25);
        while (const auto block = demuxer.nextBlock()) {
            check(*block);
        }
    } catch (const MKVDemuxer::DemuxError&) {
    } catch (const EBMLReader::ReaderError&) {
    }
}

} // namespace
} // namespace ondaro
