/*
 * Checks TSMuxer by parsing the bytes it writes back into 188-byte transport packets, joining
 * their payloads into PES units and comparing both with worked values. Continuity counters, the
 * clock of the last tables and the last PCR carry over between calls, so tests build their own
 * muxers: fresh where the first packets matter, warmed up where they would get in the way. Clocks
 * are in 90 kHz ticks. The fixture near the end makes a clip with ffmpeg, splits it into frames,
 * muxes those again and has ffprobe and ffmpeg judge the result.
 */
#include "core/media/TSMuxer.h"

#include "core/media/ADTS.h"
#include "core/media/Bitstream.h"
#include "tests/media/MediaTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace ondaro::testing;
using VideoKind = TSMuxer::VideoKind;
using AudioKind = TSMuxer::AudioKind;

// The expected bytes below spell these PIDs out again, so a change here must reach them too: with
// the three reserved bits set, 0x1000 is F0 00 in the PAT and 0x0100 is E1 00 in the PMT. 0x0101
// is also the 257 in ffprobe's log line.
constexpr std::uint16_t PAT = 0x0000, PMT = 0x1000, VIDEO = 0x0100, AUDIO = 0x0101;

// A muxer past its first PES on both streams, so that nothing it writes next carries the
// discontinuity indicator; its tables were last written at clock 0.
TSMuxer warmedUp(AudioKind audio = AudioKind::aacADTS) {
    // Ten bytes fit in one packet and both calls use clock 0, so the tables go out once and the
    // next packet on each PID in use carries counter 1.
    TSMuxer muxer(VideoKind::h264, audio);
    muxer.muxVideo(pattern(10), 0, 0, true);
    if (audio != AudioKind::none) {
        muxer.muxAudio(pattern(10), 0);
    }
    return muxer;
}

// Keeps stream order and copies the packets, so a caller may pass a temporary. A PID that does not
// occur gives an empty list, which callers catch with a size check or at().
std::vector<TSPacket> onPID(const std::vector<TSPacket>& packets, std::uint16_t pid) {
    std::vector<TSPacket> out;
    for (const auto& p : packets) {
        if (p.pid == pid) {
            out.push_back(p);
        }
    }
    return out;
}

// ASSERT macros need a function returning void, hence EXPECT here and at(), which throws on an
// empty payload. The result runs to the end of the payload, so callers can count the CRC back from
// its end.
Bytes sectionOf(const TSPacket& psi) {
    EXPECT_TRUE(psi.unitStart);
    EXPECT_EQ(psi.payload.at(0), 0x00) << "pointer_field";
    return Bytes(psi.payload.begin() + 1, psi.payload.end());
}

// Needs a muxer that will write its tables on this call, such as one that has written nothing yet.
// After warmedUp() no tables would be due at clock 0, and at(0) would throw.
Bytes pmtOf(TSMuxer& muxer) {
    const auto packets = parsePackets(muxer.muxVideo(pattern(1), 0, 0, true));
    return sectionOf(onPID(packets, PMT).at(0));
}

TEST(TSMuxerTest, PATIsTheFixedSection) {
    TSMuxer muxer(VideoKind::hevc, AudioKind::dts);
    // An audio call opens the stream here, so the PAT must come first without waiting for video.
    const auto packets = parsePackets(muxer.muxAudio(pattern(5), 0));
    ASSERT_EQ(packets.at(0).pid, PAT);
    // The section_length 0x0D counts the 13 bytes after it, CRC included, which makes 16 bytes
    // with the three in front.
    EXPECT_EQ(sectionOf(packets[0]), hex("00 B0 0D 00 01 C1 00 00 00 01 F0 00 2A B1 04 B2"));
}

struct PMTCase {
    VideoKind video;
    AudioKind audio;
    std::string streamEntries; // from the video entry to the CRC, exclusive
    std::string exact;         // the whole section where it is known byte for byte
};

// GoogleTest finds this overload through the namespace of the argument, so it must stay beside the
// type. Without it, a failing case would be printed as raw bytes.
void PrintTo(const PMTCase& c, std::ostream* os) {
    *os << "video " << static_cast<int>(c.video) << " audio " << static_cast<int>(c.audio);
}

class TSMuxerPMTTest : public ::testing::TestWithParam<PMTCase> {};

TEST_P(TSMuxerPMTTest, PMTDescribesTheStreams) {
    const auto& c = GetParam();
    TSMuxer muxer(c.video, c.audio);
    const Bytes section = pmtOf(muxer);
    const Bytes entries = hex(c.streamEntries);

    // The twelve bytes before the stream entries. The length in bytes 1 and 2 differs from case to
    // case, so it is only a placeholder here, and the comparison starts at byte 3.
    const Bytes head = hex("02 B0 00 00 01 C1 00 00 E1 00 F0 00");
    ASSERT_EQ(section.size(), head.size() + entries.size() + 4);
    EXPECT_EQ(Bytes(section.begin() + 3, section.begin() + 12), Bytes(head.begin() + 3, head.end()));
    EXPECT_EQ(section[0], 0x02);
    // The length is a 12-bit field that counts everything after itself. For H.264 with AAC the
    // section is 12 + 10 + 4 = 26 bytes, so the field holds 23, or 0x17.
    EXPECT_EQ(((section[1] & 0x0F) << 8) | section[2], static_cast<int>(section.size() - 3))
        << "section_length";
    EXPECT_EQ(Bytes(section.begin() + 12, section.end() - 4), entries);
    // Running the MPEG-2 CRC over a section together with its own CRC leaves zero, so this check
    // needs no expected CRC and also covers the cases without exact bytes.
    EXPECT_EQ(crc32MPEG2(section), 0u);
    if (!c.exact.empty()) {
        EXPECT_EQ(section, hex(c.exact));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TSMuxerPMTTest,
    ::testing::Values(
        PMTCase{VideoKind::h264, AudioKind::aacADTS, "1B E1 00 F0 00 0F E1 01 F0 00",
                "02 B0 17 00 01 C1 00 00 E1 00 F0 00 1B E1 00 F0 00 0F E1 01 F0 00 2F 44 B9 9B"},
        PMTCase{VideoKind::h264, AudioKind::ac3, "1B E1 00 F0 00 81 E1 01 F0 06 05 04 41 43 2D 33",
                "02 B0 1D 00 01 C1 00 00 E1 00 F0 00 1B E1 00 F0 00 81 E1 01 F0 06 05 04 41 43 2D 33 CE 50 "
                "FC BC"},
        PMTCase{VideoKind::hevc, AudioKind::mp3, "24 E1 00 F0 00 03 E1 01 F0 00", ""},
        PMTCase{VideoKind::h264, AudioKind::eac3, "1B E1 00 F0 00 87 E1 01 F0 06 05 04 45 41 43 33", ""},
        PMTCase{VideoKind::hevc, AudioKind::dts, "24 E1 00 F0 00 82 E1 01 F0 06 05 04 44 54 53 32", ""},
        PMTCase{VideoKind::h264, AudioKind::none, "1B E1 00 F0 00", ""}));

TEST(TSMuxerTest, WithoutAudioThePMTSectionLengthIs18) {
    TSMuxer muxer(VideoKind::h264, AudioKind::none);
    const Bytes section = pmtOf(muxer);
    // After the length field come 9 bytes of fixed header, 5 for the video entry and 4 of CRC: 9 +
    // 5 + 4 = 18.
    EXPECT_EQ(section[2], 18);
}

// The flags are the adaptation field's flag byte on the stream's first packet: 0x80 is
// discontinuity, 0x40 random access, 0x10 PCR present. A video keyframe sets all three, 0xD0;
// another video frame drops random access, 0x90; audio carries neither that nor a PCR, leaving
// 0x80.
struct FirstCallCase {
    std::string name;
    bool video;
    bool keyframe;
    std::uint8_t flags;
};

void PrintTo(const FirstCallCase& c, std::ostream* os) {
    *os << c.name;
}

class TSMuxerFirstCallTest : public ::testing::TestWithParam<FirstCallCase> {};

TEST_P(TSMuxerFirstCallTest, TablesComeFirstAndEveryPIDMarksItsStart) {
    const auto& c = GetParam();
    TSMuxer muxer(VideoKind::h264, AudioKind::aacADTS);
    const Bytes out =
        c.video ? muxer.muxVideo(pattern(50), 9000, 9000, c.keyframe) : muxer.muxAudio(pattern(50), 9000);
    const auto packets = parsePackets(out);
    // The 50 bytes and their PES header fit in one packet, so anything beyond three packets would
    // mean repeated tables or a needless split.
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].pid, PAT);
    EXPECT_EQ(packets[1].pid, PMT);
    EXPECT_EQ(packets[2].pid, c.video ? VIDEO : AUDIO);
    for (const auto& p : packets) {
        EXPECT_EQ(p.continuity, 0);
        EXPECT_TRUE(p.unitStart);
        EXPECT_TRUE(p.discontinuity()) << "PID " << p.pid;
    }
    EXPECT_EQ(packets[2].flags, c.flags);
}

// The last argument takes each test's name from the case, so names must be unique and made only of
// characters GoogleTest allows in a test name.
INSTANTIATE_TEST_SUITE_P(Streams, TSMuxerFirstCallTest,
                         ::testing::Values(FirstCallCase{"videoKeyframe", true, true, 0xD0},
                                           FirstCallCase{"videoOther", true, false, 0x90},
                                           FirstCallCase{"audio", false, false, 0x80}),
                         [](const auto& info) { return info.param.name; });

// Each PID's continuity counter restarts with a new muxer, so the first packet of every PID says
// so, whichever stream speaks first; later packets and later table repetitions do not.
TEST(TSMuxerTest, DiscontinuityOnlyOnTheFirstPacketOfEachPID) {
    TSMuxer muxer(VideoKind::h264, AudioKind::aacADTS);
    Bytes out = muxer.muxVideo(pattern(400), 9000, 9000, true);
    muxer.muxAudio(pattern(400), 9000, out);
    // At 30000 the tables are 21000 ticks old and are written again. The audio call that follows
    // at the same clock finds them fresh and adds none, which gives the two PATs and two PMTs
    // counted below.
    muxer.muxVideo(pattern(10), 30000, 30000, false, out); // tables again
    muxer.muxAudio(pattern(10), 30000, out);

    std::map<std::uint16_t, int> seen;
    for (const auto& p : parsePackets(out)) {
        // The postfix increment compares the count before this packet, so only the first on a PID
        // gives true. The failure message then reads the raised count, which numbers packets from
        // 1.
        const bool first = seen[p.pid]++ == 0;
        EXPECT_EQ(p.discontinuity(), first) << "PID " << p.pid << " packet " << seen[p.pid];
    }
    EXPECT_EQ(seen[PAT], 2);
    EXPECT_EQ(seen[PMT], 2);
    // The first audio PES is 14 + 400 = 414 bytes. The discontinuity flag costs its first packet
    // two bytes, leaving 182, so it needs 182 + 184 + 48, three packets; the short second PES adds
    // one.
    EXPECT_EQ(seen[AUDIO], 4);
}

TEST(TSMuxerTest, WorkedExampleKeyframeFirstPacket) {
    TSMuxer muxer = warmedUp();
    // These two calls move the counter from 1 to 3, the low half of the 0x33 in the expected
    // header. Their clock stays at 0, so they bring no tables.
    muxer.muxVideo(pattern(10), 0, 0, false);
    muxer.muxVideo(pattern(10), 0, 0, false); // video counter now 3
    const Bytes au = pattern(300, 7);
    const Bytes out = muxer.muxVideo(au, 903003, 900000, true);
    const auto packets = parsePackets(out);
    ASSERT_EQ(packets.size(), 4u); // PAT, PMT (the clock moved on), two video packets
    ASSERT_EQ(packets[2].pid, VIDEO);

    // A 4-byte packet header, 8 bytes of adaptation field (length 7, flags 0x50 for random access
    // and PCR, six PCR bytes) and 19 bytes of PES header leave 188 - 31 = 157 bytes for the access
    // unit. The PES length is zero, which the standard allows for video.
    const Bytes expected = concat({hex("47 41 00 33 07 50 00 06 CC 3C 7E 00 00 00 01 E0 00 00 80 C0 0A"
                                       " 31 00 37 8E B7 11 00 37 77 41"),
                                   Bytes(au.begin(), au.begin() + 157)});
    // The two table packets fill the first 376 bytes, so the video packet under test is the third
    // block of 188.
    EXPECT_EQ(Bytes(out.begin() + 2 * 188, out.begin() + 3 * 188), expected);
    // The PCR is the decode time less a tenth of a second: 900000 - 9000 = 891000. The
    // presentation time 903003 plays no part in it.
    EXPECT_EQ(packets[2].pcrBase, 891000u);
}

struct PSIRepeatCase {
    std::uint64_t first;
    std::uint64_t second;
    bool secondIsAudio;
    bool tables;
};

void PrintTo(const PSIRepeatCase& c, std::ostream* os) {
    *os << c.first << " then " << (c.secondIsAudio ? "audio " : "video ") << c.second;
}

class TSMuxerPSIRepeatTest : public ::testing::TestWithParam<PSIRepeatCase> {};

TEST_P(TSMuxerPSIRepeatTest, TablesRepeatAfterATenthOfASecondOrWhenTheClockGoesBack) {
    const auto& c = GetParam();
    TSMuxer muxer(VideoKind::h264, AudioKind::aacADTS);
    // Writes the tables at the first clock; the second call then shows whether they are due again.
    // Both frames fit in one packet, so the packet count alone tells one case from the other.
    muxer.muxVideo(pattern(20), c.first, c.first, true);
    const Bytes out = c.secondIsAudio ? muxer.muxAudio(pattern(20), c.second)
                                      : muxer.muxVideo(pattern(20), c.second, c.second, false);
    const auto packets = parsePackets(out);
    ASSERT_FALSE(packets.empty());
    if (c.tables) {
        ASSERT_EQ(packets.size(), 3u);
        EXPECT_EQ(packets[0].pid, PAT);
        EXPECT_EQ(packets[1].pid, PMT);
        // The counter must run on from the first PAT, which had 0, even when the clock has gone
        // back.
        EXPECT_EQ(packets[0].continuity, 1);
    } else {
        EXPECT_EQ(packets.size(), 1u);
        EXPECT_NE(packets[0].pid, PAT);
    }
}

// The cases sit on both sides of the limit: 108999 - 100000 = 8999 ticks repeats nothing, 9000
// does. One tick backwards is enough as well, and audio follows the same rule as video.
INSTANTIATE_TEST_SUITE_P(
    Clocks, TSMuxerPSIRepeatTest,
    ::testing::Values(PSIRepeatCase{100000, 100000, false, false},
                      PSIRepeatCase{100000, 108999, false, false}, PSIRepeatCase{100000, 109000, false, true},
                      PSIRepeatCase{100000, 99999, false, true}, PSIRepeatCase{100000, 108999, true, false},
                      PSIRepeatCase{100000, 109000, true, true}, PSIRepeatCase{900000, 9000, true, true}));

// With equal times the header is 14 bytes: flags 0x80, a 5-byte header length and a PTS with
// prefix 0010. When they differ it is 19 bytes: flags 0xC0, length 0x0A, a PTS with prefix 0011
// and a DTS with prefix 0001. Timestamp fields hold 33 bits, so 2^33 + 903003 gives the same bytes
// as 903003.
TEST(TSMuxerTest, VideoPESHeaderHasDTSOnlyWhenItDiffers) {
    struct Case {
        std::uint64_t pts, dts;
        std::string header;
    };
    const std::vector<Case> cases = {
        {903003, 903003, "00 00 01 E0 00 00 80 80 05 21 00 37 8E B7"},
        {903003, 900000, "00 00 01 E0 00 00 80 C0 0A 31 00 37 8E B7 11 00 37 77 41"},
        // Written modulo 2^33.
        {(std::uint64_t{1} << 33) + 903003, (std::uint64_t{1} << 33) + 903003,
         "00 00 01 E0 00 00 80 80 05 21 00 37 8E B7"},
    };
    for (const auto& c : cases) {
        TSMuxer muxer = warmedUp();
        const Bytes au = pattern(30);
        const auto units = payloadUnits(parsePackets(muxer.muxVideo(au, c.pts, c.dts, false)));
        EXPECT_EQ(units.at(VIDEO).at(0), concat({hex(c.header), au})) << c.pts << " " << c.dts;
    }
}

TEST(TSMuxerTest, PCRRunsATenthOfASecondBehindTheDecodeTime) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {0, 0}, {8999, 0}, {9000, 0}, {9001, 1}, {900000, 891000}, {(std::uint64_t{1} << 33) + 9005, 5}};
    for (const auto& [dts, pcr] : cases) {
        TSMuxer muxer(VideoKind::h264, AudioKind::none);
        const auto video = onPID(parsePackets(muxer.muxVideo(pattern(400), dts, dts, false)), VIDEO);
        // The 414 bytes of PES split into 176 + 184 + 54, so there are two later packets on which
        // to show that only the first carries a PCR.
        ASSERT_EQ(video.size(), 3u);
        EXPECT_EQ(video[0].pcrBase, pcr) << "dts " << dts;
        EXPECT_FALSE(video[1].pcrBase);
        EXPECT_FALSE(video[2].pcrBase);
    }
}

// A reorder delay starts the decode times below the lead: the PCR must still rise with every frame
// and never pass the decode time.
TEST(TSMuxerTest, PCRRisesWhereTheFloorWouldRepeatIt) {
    TSMuxer muxer(VideoKind::h264, AudioKind::none);
    std::vector<std::uint64_t> pcrs;
    // One muxer takes all six frames, because the result depends on the PCR before. 3000, 6000 and
    // 9000 would each give 0, so the second and third become 1 and 2; from 12000 on, subtracting
    // 9000 rises by itself.
    for (const std::uint64_t dts : {3000, 6000, 9000, 12000, 15000, 21000}) {
        const auto video = onPID(parsePackets(muxer.muxVideo(pattern(100), dts + 6000, dts, false)), VIDEO);
        ASSERT_FALSE(video.empty());
        ASSERT_TRUE(video[0].pcrBase);
        EXPECT_LE(*video[0].pcrBase, dts);
        pcrs.push_back(*video[0].pcrBase);
    }
    EXPECT_EQ(pcrs, (std::vector<std::uint64_t>{0, 1, 2, 3000, 6000, 12000}));
}

// An adaptation length does not count its own byte. A length of 0 therefore still takes one byte
// from the payload and has no flags, while an absent field takes none.
struct StuffingCase {
    std::size_t accessUnit; // with pts != dts: 19 bytes of PES header
    std::size_t packets;
    std::optional<std::size_t> lastAdaptationLength; // absent: no adaptation field
    std::size_t lastStuffing;                        // 0xFF bytes after the flags
};

void PrintTo(const StuffingCase& c, std::ostream* os) {
    *os << "access unit of " << c.accessUnit << " bytes";
}

class TSMuxerStuffingTest : public ::testing::TestWithParam<StuffingCase> {};

TEST_P(TSMuxerStuffingTest, ShortLastPacketIsFilledInTheAdaptationField) {
    const auto& c = GetParam();
    // Past the first PES no packet needs the discontinuity flag, so a later packet has an
    // adaptation field only when it must be filled up.
    TSMuxer muxer = warmedUp();
    const Bytes au = pattern(c.accessUnit, 3);
    const auto video = onPID(parsePackets(muxer.muxVideo(au, 2000, 1000, false)), VIDEO);
    ASSERT_EQ(video.size(), c.packets);
    const TSPacket& last = video.back();
    ASSERT_EQ(last.hasAdaptation, c.lastAdaptationLength.has_value());
    if (c.lastAdaptationLength) {
        // An access unit of 158 bytes leaves one byte for a second packet, so 183 must be filled:
        // the length byte, the flags and 181 of 0xFF, giving length 182. With 183 bytes left over,
        // the length byte alone fills the gap, giving 0; with 184 there is no gap.
        EXPECT_EQ(last.adaptationLength, *c.lastAdaptationLength);
        if (*c.lastAdaptationLength > 0) {
            // A lone packet is also the first, so its flags still announce the PCR. In a later
            // packet the field serves only as filler and its flags are zero.
            EXPECT_EQ(last.flags, video.size() == 1 ? std::optional<std::uint8_t>(0x10) : std::uint8_t{0x00});
            EXPECT_EQ(last.stuffing, Bytes(c.lastStuffing, 0xFF));
        }
    }
    // Joining the payloads must give back exactly the PES, so stuffing that leaked into the
    // payload would show up as extra bytes.
    EXPECT_EQ(payloadUnits(video).at(VIDEO).at(0).size(), 19 + c.accessUnit);
}

// The first packet holds 176 payload bytes behind its PCR field: 19 of PES header and 157 of
// the access unit.
INSTANTIATE_TEST_SUITE_P(Remainders, TSMuxerStuffingTest,
                         ::testing::Values(StuffingCase{157, 1, 7, 0}, StuffingCase{156, 1, 8, 1},
                                           StuffingCase{158, 2, 182, 181}, StuffingCase{157 + 183, 2, 0, 0},
                                           StuffingCase{157 + 182, 2, 1, 0},
                                           StuffingCase{157 + 100, 2, 83, 82},
                                           StuffingCase{157 + 184, 2, std::nullopt, 0},
                                           StuffingCase{157 + 185, 3, 182, 181}));

TEST(TSMuxerTest, EveryPayloadSizeGivesWholePacketsThatJoinBackToThePES) {
    // Sizes 0 to 800 meet every remainder of the 184-byte payload at least four times. Size 0 must
    // still give one PES per stream, made of its header alone.
    for (std::size_t size = 0; size <= 800; ++size) {
        TSMuxer muxer(VideoKind::h264, AudioKind::aacADTS);
        const Bytes au = pattern(size, 1);
        // Differing times give the 19-byte video header, while audio has a PTS only and 14 bytes.
        // Alternating the keyframe flag takes both kinds of frame through the split.
        Bytes out = muxer.muxVideo(au, 5000, 4000, size % 2 == 0);
        muxer.muxAudio(au, 5000, out);
        const auto units = payloadUnits(parsePackets(out));
        ASSERT_EQ(units.at(VIDEO).size(), 1u);
        ASSERT_EQ(units.at(AUDIO).size(), 1u);
        const Bytes& video = units.at(VIDEO)[0];
        const Bytes& audio = units.at(AUDIO)[0];
        ASSERT_EQ(video.size(), 19 + size) << size;
        ASSERT_EQ(audio.size(), 14 + size) << size;
        EXPECT_TRUE(std::equal(au.begin(), au.end(), video.begin() + 19)) << size;
        EXPECT_TRUE(std::equal(au.begin(), au.end(), audio.begin() + 14)) << size;
    }
}

TEST(TSMuxerTest, ContinuityCounterWrapsAfter16Packets) {
    TSMuxer muxer(VideoKind::h264, AudioKind::none);
    // The access unit is 3101 bytes and its header 14, as the times are equal: 3115 in all.
    // Sixteen packets hold 2936 and seventeen hold 3120, so the last one is the first to wrap back
    // to counter 0.
    const auto video = onPID(parsePackets(muxer.muxVideo(pattern(176 + 16 * 184 - 19), 0, 0, false)), VIDEO);
    ASSERT_EQ(video.size(), 17u);
    for (std::size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i].continuity, i % 16);
    }
}

TEST(TSMuxerTest, AudioPESCarriesItsLengthAndStreamID) {
    const std::vector<std::pair<AudioKind, std::uint8_t>> kinds = {{AudioKind::aacADTS, 0xC0},
                                                                   {AudioKind::mp3, 0xC0},
                                                                   {AudioKind::ac3, 0xBD},
                                                                   {AudioKind::eac3, 0xBD},
                                                                   {AudioKind::dts, 0xBD}};
    for (const auto& [kind, streamID] : kinds) {
        // On a fresh muxer the first audio packet would need an adaptation field for the
        // discontinuity flag, and the check for a full first packet would fail.
        TSMuxer muxer = warmedUp(kind);
        const Bytes frame = pattern(300);
        const auto audio = onPID(parsePackets(muxer.muxAudio(frame, 123456)), AUDIO);
        ASSERT_EQ(audio.size(), 2u);
        EXPECT_FALSE(audio[0].flags) << "no adaptation field on a full first packet";
        const Bytes pes = payloadUnits(audio).at(AUDIO).at(0);
        // The length field counts what follows it: 3 bytes of flags and header length, 5 of PTS
        // and 300 of frame make 308, or 0x0134.
        EXPECT_EQ(Bytes(pes.begin(), pes.begin() + 9),
                  concat({hex("00 00 01"), {streamID}, hex("01 34 80 80 05")}));
        EXPECT_EQ(timestampValue(std::span(pes).subspan(9, 5)), 123456u);
        EXPECT_EQ(pes[9] >> 4, 0b0010);
    }
}

TEST(TSMuxerTest, AudioFrameTooLongForPESLengthIsWrittenUnbounded) {
    // The 16-bit length covers the frame and 8 header bytes. 65527 + 8 = 65535 just fits; one byte
    // more would overflow, so the field is written as 0 and the PES ends where the next one
    // starts.
    const std::vector<std::pair<std::size_t, std::uint16_t>> cases = {
        {65527, 0xFFFF}, {65528, 0}, {70000, 0}};
    for (const auto& [size, length] : cases) {
        TSMuxer muxer = warmedUp();
        const Bytes frame = pattern(size);
        const auto units = payloadUnits(parsePackets(muxer.muxAudio(frame, 0)));
        const Bytes& pes = units.at(AUDIO).at(0);
        EXPECT_EQ((pes[4] << 8) | pes[5], length) << size;
        EXPECT_EQ(pes.size(), 14 + size);
    }
}

struct VersionCase {
    VideoKind previousVideo;
    AudioKind previousAudio;
    std::uint8_t previousVersion;
    VideoKind video;
    AudioKind audio;
    std::uint8_t version;
};

void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << "audio " << static_cast<int>(c.previousAudio) << " v" << int(c.previousVersion) << " to audio "
        << static_cast<int>(c.audio);
}

class TSMuxerVersionTest : public ::testing::TestWithParam<VersionCase> {};

// A receiver ignores a PMT whose version it has seen, so a change of streams from one item to the
// next must come with a new version.
TEST_P(TSMuxerVersionTest, PMTVersionFollowsThePreviousMuxer) {
    const auto& c = GetParam();
    // Its streams equal those in the version it is given, so it keeps that version number and
    // hands it on through programVersion().
    const TSMuxer previous(
        c.previousVideo, c.previousAudio,
        TSMuxer::ProgramVersion{c.previousVideo, c.previousAudio, c.previousVersion, false});
    TSMuxer muxer(c.video, c.audio, previous.programVersion());
    EXPECT_EQ(muxer.programVersion(), (TSMuxer::ProgramVersion{c.video, c.audio, c.version, false}));

    const Bytes section = pmtOf(muxer);
    // Two reserved bits and the current_next bit make 0xC1, with the five version bits between
    // them: version 1 gives 0xC3, version 31 gives 0xFF.
    EXPECT_EQ(section[5], 0xC1 | (c.version << 1));
    EXPECT_EQ(crc32MPEG2(section), 0u);
}

// Equal streams keep the number, 0 or 7; a change of audio or of video adds one. The field has
// five bits, so a change after 31 goes to 0.
INSTANTIATE_TEST_SUITE_P(
    Changes, TSMuxerVersionTest,
    ::testing::Values(
        VersionCase{VideoKind::h264, AudioKind::aacADTS, 0, VideoKind::h264, AudioKind::aacADTS, 0},
        VersionCase{VideoKind::h264, AudioKind::aacADTS, 0, VideoKind::h264, AudioKind::ac3, 1},
        VersionCase{VideoKind::h264, AudioKind::ac3, 1, VideoKind::h264, AudioKind::none, 2},
        VersionCase{VideoKind::h264, AudioKind::none, 2, VideoKind::hevc, AudioKind::none, 3},
        VersionCase{VideoKind::h264, AudioKind::none, 7, VideoKind::h264, AudioKind::none, 7},
        VersionCase{VideoKind::h264, AudioKind::mp3, 31, VideoKind::h264, AudioKind::aacADTS, 0}));

TEST(TSMuxerTest, AForeignProgramAlwaysGetsANewVersion) {
    const TSMuxer::ProgramVersion foreign{.pmtVersion = 0, .foreign = true};
    TSMuxer muxer(VideoKind::h264, AudioKind::none, foreign);
    EXPECT_EQ(muxer.programVersion().pmtVersion, 1);
    // Once the new number is taken the mark must be gone, or the next muxer would count up again
    // even with the same streams.
    EXPECT_FALSE(muxer.programVersion().foreign);
}

TEST(TSMuxerTest, FreshMuxerStartsAtVersionZero) {
    TSMuxer muxer(VideoKind::hevc, AudioKind::eac3);
    EXPECT_EQ(muxer.programVersion().pmtVersion, 0);
    EXPECT_EQ(pmtOf(muxer)[5], 0xC1);
}

TEST(TSMuxerTest, AppendingFormMatchesTheReturningForm) {
    TSMuxer a(VideoKind::h264, AudioKind::aacADTS);
    TSMuxer b(VideoKind::h264, AudioKind::aacADTS);
    // Bytes already in the buffer show that the appending form adds behind them instead of
    // clearing or overwriting.
    Bytes appended = {1, 2, 3};
    Bytes returned = {1, 2, 3};
    // Both muxers carry state from call to call, so they must get the same calls in the same
    // order. The step 3003 leaves remainder 3 modulo 4, which makes every fourth frame a keyframe,
    // starting with the first.
    for (std::uint64_t t = 0; t < 100000; t += 3003) {
        a.muxVideo(pattern(t % 1000), t + 3003, t, t % 4 == 0, appended);
        a.muxAudio(pattern(t % 300), t, appended);
        const Bytes v = b.muxVideo(pattern(t % 1000), t + 3003, t, t % 4 == 0);
        const Bytes s = b.muxAudio(pattern(t % 300), t);
        returned.insert(returned.end(), v.begin(), v.end());
        returned.insert(returned.end(), s.begin(), s.end());
    }
    EXPECT_EQ(appended, returned);
}

// A real decoder reads what the muxer writes: H.264 and AAC made by ffmpeg, taken apart the way a
// container hands them over (length-prefixed access units, parameter sets in an avcC record, raw
// AAC), put back together by the bitstream conversions and muxed.
class TSMuxerFFprobeTest : public ::testing::Test {
protected:
    static constexpr const char* ffmpeg = "/usr/bin/ffmpeg";
    static constexpr const char* ffprobe = "/usr/bin/ffprobe";

    struct AccessUnit {
        Bytes lengthPrefixed; // without SPS, PPS or delimiter, as a container keeps it
        bool keyframe = false;
    };

    // Two seconds at 25 frames per second give the 50 access units expected below. Without
    // B-frames (-bf 0) decode and presentation order agree, so muxItem can use one clock for both
    // times. At level "error" ffmpeg prints nothing on success, so an empty log is part of each
    // check.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(ffmpeg)) << "ffmpeg is not installed (Debian package ffmpeg)";
        ASSERT_EQ(run({ffmpeg,
                       "-v",
                       "error",
                       "-f",
                       "lavfi",
                       "-i",
                       "testsrc2=size=320x240:rate=25",
                       "-f",
                       "lavfi",
                       "-i",
                       "sine=frequency=440:sample_rate=48000",
                       "-t",
                       "2",
                       "-c:v",
                       "libx264",
                       "-bf",
                       "0",
                       "-g",
                       "25",
                       "-pix_fmt",
                       "yuv420p",
                       "-c:a",
                       "aac",
                       "-ac",
                       "2",
                       "-f",
                       "mp4",
                       (dir / "clip.mp4").string()}),
                  "");
        // One run writes both elementary streams without re-encoding: Annex B video, which
        // splitAnnexB takes apart, and audio with ADTS headers, which the loop below strips.
        ASSERT_EQ(run({ffmpeg,
                       "-v",
                       "error",
                       "-i",
                       (dir / "clip.mp4").string(),
                       "-map",
                       "0:v",
                       "-c",
                       "copy",
                       "-bsf:v",
                       "h264_mp4toannexb",
                       "-f",
                       "h264",
                       (dir / "video.h264").string(),
                       "-map",
                       "0:a",
                       "-c",
                       "copy",
                       "-f",
                       "adts",
                       (dir / "audio.aac").string()}),
                  "");

        const Bytes mp4 = readFile(dir / "clip.mp4");
        const auto avcC = boxPayload(mp4, "avcC");
        ASSERT_FALSE(avcC.empty());
        auto sets = annexBParameterSetsFromAVCC(avcC);
        ASSERT_TRUE(sets);
        // splitAnnexB writes 4-byte lengths and muxItem passes 4 on to annexB(), so both would
        // have to follow if this differed.
        EXPECT_EQ(sets->nalLengthSize, 4);
        parameterSets = sets->annexB;

        accessUnits = splitAnnexB(readFile(dir / "video.h264"));
        ASSERT_EQ(accessUnits.size(), 50u);

        const Bytes adts = readFile(dir / "audio.aac");
        for (std::span<const std::uint8_t> rest(adts); !rest.empty();) {
            auto header = ADTSHeader::parse(rest);
            ASSERT_TRUE(header);
            ASSERT_LE(header->frameLength, rest.size());
            sampleRate = static_cast<int>(header->sampleRate);
            channels = header->channelConfiguration;
            // frameLength includes the header, so the raw AAC is what lies between headerLength
            // and frameLength, and advancing by frameLength lands on the next header.
            const auto raw = rest.subspan(header->headerLength, header->frameLength - header->headerLength);
            audioFrames.emplace_back(raw.begin(), raw.end());
            rest = rest.subspan(header->frameLength);
        }
        // Two seconds at 48000 Hz hold 96000 / 1024 = 93.75 frames; the bound leaves room below
        // that for what the encoder does at the ends.
        ASSERT_GT(audioFrames.size(), 80u);
        EXPECT_EQ(sampleRate, 48000);
        EXPECT_EQ(channels, 2);
    }

    // One item muxed as a native streamer would: clocks start at 9000, video and audio
    // interleaved by time.
    Bytes muxItem(TSMuxer& muxer) const {
        Bytes out;
        std::size_t v = 0, a = 0;
        while (v < accessUnits.size() || a < audioFrames.size()) {
            const std::uint64_t videoClock = 9000 + v * 3600;
            // Computed from the frame number each time, multiplying before dividing, so rounding
            // cannot add up from frame to frame. At 48000 Hz a frame lasts 1024 * 90000 / 48000 =
            // 1920 ticks.
            const std::uint64_t audioClock = 9000 + a * 1024 * 90000 / static_cast<std::uint64_t>(sampleRate);
            if (v < accessUnits.size() && (a >= audioFrames.size() || videoClock <= audioClock)) {
                const auto& au = accessUnits[v++];
                const Bytes annexBUnit =
                    annexB(au.lengthPrefixed, 4,
                           au.keyframe ? std::optional(std::span(parameterSets)) : std::nullopt, true);
                muxer.muxVideo(annexBUnit, videoClock, videoClock, au.keyframe, out);
            } else {
                const auto frame = adtsFramed(audioFrames[a++], sampleRate, channels);
                EXPECT_TRUE(frame);
                muxer.muxAudio(*frame, audioClock, out);
            }
        }
        return out;
    }

    // Returns what the child logged, so callers can demand silence or search the text. It waits
    // for the child before reading the log. Failures are recorded with EXPECT because the function
    // returns a value, and the caller goes on.
    std::string run(const std::vector<std::string>& argv) const {
        const auto log = dir / "run.log";
        ondaro::testing::ChildProcess child(argv, log.string());
        EXPECT_TRUE(child.started()) << argv[0];
        const auto status = child.wait(std::chrono::seconds(60));
        std::ifstream in(log);
        std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(status, 0) << argv[0] << ": " << output;
        return output;
    }

    static Bytes readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // The stream closes when this returns, so the whole file is there before ffprobe or ffmpeg
    // opens it.
    static void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // The payload of the first box of that type in an ISO media file.
    static Bytes boxPayload(const Bytes& file, const std::string& type) {
        // Searches for the four type letters anywhere instead of walking the box tree, and takes
        // the four bytes before them as the box size, which must exist.
        const auto at = std::search(file.begin(), file.end(), type.begin(), type.end());
        if (at == file.end() || at - file.begin() < 4) {
            return {};
        }
        const auto sizeAt = at - 4;
        const std::size_t size = (std::size_t{sizeAt[0]} << 24) | (std::size_t{sizeAt[1]} << 16) |
                                 (std::size_t{sizeAt[2]} << 8) | sizeAt[3];
        // The size counts its own 8 header bytes, so less than 8 cannot be a plain box, and more
        // than the rest of the file would read past the end. A box of 59 bytes yields 51 of
        // payload.
        if (size < 8 || static_cast<std::size_t>(file.end() - sizeAt) < size) {
            return {};
        }
        return Bytes(at + 4, sizeAt + static_cast<std::ptrdiff_t>(size));
    }

    // Annex B to access units of length-prefixed NAL units. An access unit begins at a delimiter,
    // SEI or parameter set that follows a slice, or at a slice with first_mb_in_slice 0.
    static std::vector<AccessUnit> splitAnnexB(const Bytes& stream) {
        std::vector<std::pair<std::size_t, std::size_t>> nals; // begin, end
        std::size_t i = 0, start = std::string::npos;
        while (i + 3 <= stream.size()) {
            if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
                if (start != std::string::npos) {
                    std::size_t end = i;
                    // A 4-byte start code 00 00 00 01 is matched from its second byte, so its
                    // first zero would be left at the end of the unit before. A NAL unit cannot
                    // end in a zero byte, so trimming takes nothing of its own.
                    while (end > start && stream[end - 1] == 0) {
                        --end;
                    }
                    nals.emplace_back(start, end);
                }
                start = i + 3;
                i += 3;
            } else {
                ++i;
            }
        }
        if (start != std::string::npos) {
            // No start code follows the last unit, so it runs to the end of the stream.
            nals.emplace_back(start, stream.size());
        }

        std::vector<AccessUnit> units;
        bool haveSlice = false;
        for (const auto& [begin, end] : nals) {
            const int type = stream[begin] & 0x1F;
            const bool slice = type == 1 || type == 5;
            // first_mb_in_slice is an Exp-Golomb number right behind the NAL header, and zero is
            // coded as a single 1 bit. The top bit of that byte thus tells whether the slice
            // starts a picture.
            const bool firstSlice = slice && (stream[begin + 1] & 0x80);
            // A new unit begins only once the current one holds a slice, so the types 9, 7, 8, 6
            // and 5 in a row stay together and a 9 after them starts the next. Further slices of
            // one picture have first_mb_in_slice above zero and stay in its unit.
            if (units.empty() ||
                (haveSlice && (firstSlice || type == 6 || type == 7 || type == 8 || type == 9))) {
                units.emplace_back();
                haveSlice = false;
            }
            haveSlice = haveSlice || slice;
            if (type == 5) {
                units.back().keyframe = true;
            }
            if (type == 7 || type == 8 || type == 9) {
                continue;
            }
            const std::size_t size = end - begin;
            auto& out = units.back().lengthPrefixed;
            // Writes the length with the high byte first, the cast keeping the low eight bits of
            // each shift: 300 becomes 00 00 01 2C.
            for (int shift = 24; shift >= 0; shift -= 8) {
                out.push_back(static_cast<std::uint8_t>(size >> shift));
            }
            out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(begin),
                       stream.begin() + static_cast<std::ptrdiff_t>(end));
        }
        return units;
    }

    ondaro::testing::TempDir dir;
    Bytes parameterSets;
    std::vector<AccessUnit> accessUnits;
    std::vector<Bytes> audioFrames;
    int sampleRate = 0;
    int channels = 0;
};

TEST_F(TSMuxerFFprobeTest, FFprobeReadsTheStreamsWithoutErrors) {
    TSMuxer muxer(VideoKind::h264, AudioKind::aacADTS);
    const Bytes stream = muxItem(muxer);
    const auto ts = dir / "out.ts";
    writeFile(ts, stream);

    // Every PES of the video PID carries the PCR, never above its decode time.
    const auto packets = parsePackets(stream);
    std::uint64_t lastPCR = 0;
    int pcrs = 0;
    for (const auto& p : packets) {
        if (p.pcrBase) {
            EXPECT_EQ(p.pid, VIDEO);
            EXPECT_GE(*p.pcrBase, lastPCR);
            lastPCR = *p.pcrBase;
            ++pcrs;
        }
        // Holds both ways: a PCR on a continuation packet fails, and so does a video PES that
        // starts without one.
        EXPECT_EQ(p.unitStart && p.pid == VIDEO, p.pcrBase.has_value());
    }
    EXPECT_EQ(pcrs, 50);

    const auto json = dir / "probe.json";
    // The JSON goes to its own file, so the log holds only error messages and must stay empty.
    EXPECT_EQ(run({ffprobe, "-v", "error", "-show_programs", "-show_streams", "-show_packets", "-of", "json",
                   "-o", json.string(), ts.string()}),
              "");
    const auto probe = nlohmann::json::parse(std::ifstream(json));
    ASSERT_EQ(probe["programs"].size(), 1u);
    EXPECT_EQ(probe["programs"][0]["pcr_pid"], 0x100);
    EXPECT_EQ(probe["programs"][0]["pmt_pid"], 0x1000);

    std::map<std::string, std::string> codecByID;
    // ffprobe's packets name their stream by index only; this map leads from there to the PID,
    // under which the times are collected.
    std::map<int, std::string> idByIndex;
    for (const auto& s : probe["streams"]) {
        codecByID[s["id"].get<std::string>()] = s["codec_name"].get<std::string>();
        idByIndex[s["index"].get<int>()] = s["id"].get<std::string>();
    }
    EXPECT_EQ(codecByID, (std::map<std::string, std::string>{{"0x100", "h264"}, {"0x101", "aac"}}));

    std::map<std::string, std::vector<std::pair<long, long>>> times;
    for (const auto& p : probe["packets"]) {
        times[idByIndex[p["stream_index"].get<int>()]].emplace_back(p["pts"].get<long>(),
                                                                    p["dts"].get<long>());
    }
    // Equal counts mean that no frame was lost, joined with another or split on the way through
    // the muxer and ffprobe's demuxer.
    EXPECT_EQ(times["0x100"].size(), accessUnits.size());
    EXPECT_EQ(times["0x101"].size(), audioFrames.size());
    for (const auto& [id, list] : times) {
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.front().first, 9000) << id;
        for (std::size_t i = 1; i < list.size(); ++i) {
            EXPECT_GT(list[i].first, list[i - 1].first) << id << " packet " << i;
            EXPECT_GT(list[i].second, list[i - 1].second) << id << " packet " << i;
        }
    }

    // Decoding the whole stream finds nothing wrong in the bitstreams either.
    EXPECT_EQ(run({ffmpeg, "-v", "error", "-i", ts.string(), "-f", "null", "-"}), "");
}

// The engine plays items back to back, each with a muxer of its own whose counters restart;
// the discontinuity indicator on every PID's first packet keeps a receiver from reporting lost
// packets at the seam. Clearing one flag shows that the check is live.
TEST_F(TSMuxerFFprobeTest, ItemsBackToBackHaveNoContinuityErrors) {
    TSMuxer first(VideoKind::h264, AudioKind::aacADTS);
    Bytes stream = muxItem(first);
    const std::size_t seam = stream.size();
    // Takes over the version from the first muxer. The streams are the same, so the PMT keeps its
    // number while the counters start again at 0.
    TSMuxer second(VideoKind::h264, AudioKind::aacADTS, first.programVersion());
    const Bytes more = muxItem(second);
    stream.insert(stream.end(), more.begin(), more.end());

    // The continuity message appears at debug level among many other lines, so the log is filtered
    // rather than expected to be empty.
    auto continuityErrors = [&](const Bytes& bytes) {
        const auto ts = dir / "joined.ts";
        writeFile(ts, bytes);
        const std::string log = run({ffprobe, "-v", "debug", "-show_packets", "-of", "json", "-o",
                                     (dir / "joined.json").string(), ts.string()});
        std::vector<std::string> found;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Continuity check failed") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    };
    EXPECT_EQ(continuityErrors(stream), std::vector<std::string>{});

    // The second item's first audio packet, without its discontinuity indicator.
    Bytes cleared = stream;
    // The first item is made of whole packets, so the seam lies on a packet boundary and steps of
    // 188 land on each packet header after it.
    for (std::size_t at = seam; at < cleared.size(); at += 188) {
        std::uint8_t* p = &cleared[at];
        if ((((p[1] & 0x1F) << 8) | p[2]) == AUDIO) {
            // Byte 4 is the adaptation length and byte 5 its flags. This first audio packet has
            // both because it carries the indicator; the check makes sure that the bit cleared
            // next was really set.
            ASSERT_EQ(p[5] & 0x80, 0x80);
            p[5] &= 0x7F;
            break;
        }
    }
    const auto errors = continuityErrors(cleared);
    // The counter falls back to 0 at the seam. That shows as a break only while the number of
    // audio packets in the first item is not a multiple of 16; otherwise 15 would lead on to 0 as
    // usual.
    EXPECT_FALSE(errors.empty());
    for (const auto& line : errors) {
        EXPECT_NE(line.find("for pid 257 "), std::string::npos) << line;
    }
}

} // namespace
} // namespace ondaro
