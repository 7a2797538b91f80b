/*
 * Builds small transport streams by hand, runs them through TSDemuxer and compares the access
 * units, PIDs and codecs that come out with what was put in. The helpers nest: pes() wraps data
 * with its times, pat() and pmt() write the tables, packet() fits one of these into 188 bytes, and
 * feedAll() passes the joined bytes to feed() in pieces and ends with flush(). The tables go in
 * ahead of the media, since the PAT names the PID of the PMT and the PMT names those of the
 * streams. Tables of cases drive the tests for stream choice, MPEG-2 pictures and clips encoded by
 * ffmpeg, whose expected values come from ffprobe.
 */
#include "core/media/TSDemuxer.h"

#include "tests/media/MediaTestSupport.h"
#include "tests/support/SharedClip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace ondaro::testing;
using Unit = TSDemuxer::AccessUnit;

// PMT and VIDEO both have a low byte of 0x00, which is also the PID of the PAT. Only a demuxer
// that reads the upper five bits of the PID from the second header byte can tell the three apart.
constexpr std::uint16_t PMT = 0x1000;
constexpr std::uint16_t VIDEO = 0x100;
constexpr std::uint16_t AUDIO = 0x101;

// One 188-byte packet carrying `payload` (at most 184 bytes), padded in front with adaptation
// stuffing so that the payload ends the packet.
Bytes packet(std::uint16_t pid, bool unitStart, const Bytes& payload) {
    // 0x40 is the payload-unit-start flag, and 0x10 says payload only. The continuity counter in
    // the low four bits stays 0 in every packet built here, so a demuxer that dropped packets for
    // a repeated counter would fail these tests.
    Bytes out{0x47, static_cast<std::uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8)),
              static_cast<std::uint8_t>(pid & 0xFF), 0x10};
    if (payload.size() < 184) {
        out[3] = 0x30;
        // The length byte does not count itself, hence 183 and not 184. A payload of 64 bytes
        // gives 119: 4 header bytes + 1 + 119 + 64 = 188. A payload of 183 gives 0, and then the
        // length byte stands alone without a flags byte.
        const std::size_t adaptation = 183 - payload.size();
        out.push_back(static_cast<std::uint8_t>(adaptation));
        if (adaptation > 0) {
            out.push_back(0x00);
            out.resize(out.size() + adaptation - 1, 0xFF);
        }
    }
    out.insert(out.end(), payload.begin(), payload.end());
    EXPECT_EQ(out.size(), 188u);
    return out;
}

// The leading zero is the pointer field, so the section starts at index 1 and its single entry at
// index 9. section_length 0x0D is 13: five header bytes, four for the entry and four for the CRC.
// The CRC bytes are the same for every argument, so these tests need a demuxer that accepts a
// table without checking them.
Bytes pat(std::uint16_t program, std::uint16_t pmtPid) {
    return {0x00,
            0x00,
            0xB0,
            0x0D,
            0x00,
            0x01,
            0xC1,
            0x00,
            0x00,
            static_cast<std::uint8_t>(program >> 8),
            static_cast<std::uint8_t>(program),
            static_cast<std::uint8_t>(0xE0 | (pmtPid >> 8)),
            static_cast<std::uint8_t>(pmtPid),
            0xDE,
            0xAD,
            0xBE,
            0xEF};
}

// A PMT section listing (stream_type, PID) pairs; `lengthDelta` falsifies its section_length.
Bytes pmt(const std::vector<std::pair<std::uint8_t, std::uint16_t>>& streams, int lengthDelta = 0) {
    // section_length counts what follows it: nine fixed bytes, five for each stream and four of
    // CRC, so two streams give 9 + 10 + 4 = 23. Only the length field changes with lengthDelta;
    // the bytes written stay the same.
    const int length = 9 + 5 * static_cast<int>(streams.size()) + 4 + lengthDelta;
    Bytes out{0x00,
              0x02,
              static_cast<std::uint8_t>(0xB0 | (length >> 8)),
              static_cast<std::uint8_t>(length),
              0x00,
              0x01,
              0xC1,
              0x00,
              0x00,
              0xE1,
              0x00,
              0xF0,
              0x00};
    // Each entry ends with an ES_info length of 0, so no stream has descriptors and the stream
    // type is all the demuxer can judge by.
    for (const auto& [type, pid] : streams) {
        out.insert(out.end(), {type, static_cast<std::uint8_t>(0xE0 | (pid >> 8)),
                               static_cast<std::uint8_t>(pid), 0xF0, 0x00});
    }
    out.insert(out.end(), {0x12, 0x34, 0x56, 0x78});
    return out;
}

// Spreads the 33 bits over five bytes as 3, 8, 7, 8 and 7 bits, with a marker bit of 1 ending the
// first, third and fifth. With prefix 3, a time of 9000 becomes 31 00 01 46 51: 9000 >> 7 is 70
// (0x46), and the 40 left over, shifted by one with the marker set, is 0x51.
Bytes timestamp(std::uint8_t prefix, std::uint64_t t) {
    return {static_cast<std::uint8_t>((prefix << 4) | (((t >> 30) & 0x07) << 1) | 1),
            static_cast<std::uint8_t>(t >> 22), static_cast<std::uint8_t>(((t >> 14) & 0xFE) | 1),
            static_cast<std::uint8_t>(t >> 7), static_cast<std::uint8_t>(((t << 1) & 0xFE) | 1)};
}

// The prefix follows the flags: 2 for a PTS alone, 3 and 1 for a PTS with a DTS. A DTS given
// without a PTS is left out, as the flags have no valid form for it. The stream id is 0xE0 even
// for sound, so units can be told apart only by PID, and the packet length of 0 leaves the end of
// a unit to the next start or a flush.
Bytes pes(std::optional<std::uint64_t> pts, std::optional<std::uint64_t> dts, const Bytes& data) {
    Bytes header;
    std::uint8_t flags = 0;
    if (pts && dts) {
        flags = 0xC0;
        header = concat({timestamp(3, *pts), timestamp(1, *dts)});
    } else if (pts) {
        flags = 0x80;
        header = timestamp(2, *pts);
    }
    return concat(
        {{0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, flags, static_cast<std::uint8_t>(header.size())},
         header,
         data});
}

// PAT, a PMT with H.264 and AAC, then two video units (the first over two packets) and one audio.
Bytes smallStream() {
    // The first video PES fills its packet exactly: 9 fixed bytes, 10 of timestamps and 165 of
    // data make 184. The packet after it has no unit start and continues the same unit, for 349
    // bytes of data in all.
    return concat({packet(0, true, pat(1, PMT)), packet(PMT, true, pmt({{0x1B, VIDEO}, {0x0F, AUDIO}})),
                   packet(VIDEO, true, pes(9000, 6000, pattern(165))), packet(VIDEO, false, pattern(184, 7)),
                   packet(AUDIO, true, pes(8000, std::nullopt, pattern(50, 3))),
                   packet(VIDEO, true, pes(12000, 9000, pattern(20, 9)))});
}

// Collects what each feed() returns and then what flush() releases, so the last unit of each PID
// is included. The chunk must be greater than 0 or the loop would not advance. With SIZE_MAX a
// single pass takes everything, and empty input goes straight to the flush.
TSDemuxer::Output feedAll(TSDemuxer& demuxer, const Bytes& bytes, std::size_t chunk) {
    TSDemuxer::Output all;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const auto end = std::min(bytes.size(), at + chunk);
        auto out = demuxer.feed(std::span(bytes).subspan(at, end - at));
        all.video.insert(all.video.end(), out.video.begin(), out.video.end());
        all.audio.insert(all.audio.end(), out.audio.begin(), out.audio.end());
    }
    auto out = demuxer.flush();
    all.video.insert(all.video.end(), out.video.begin(), out.video.end());
    all.audio.insert(all.audio.end(), out.audio.begin(), out.audio.end());
    return all;
}

TSDemuxer::Output demux(const Bytes& bytes, std::size_t chunk = SIZE_MAX) {
    TSDemuxer demuxer;
    return feedAll(demuxer, bytes, chunk);
}

// The second video start completes the first video unit; the second one and the audio unit have no
// start behind them and come out only through the flush in feedAll().
TEST(TSDemuxerTest, ReassemblesUnitsWithTheirTimes) {
    TSDemuxer demuxer;
    const auto out = feedAll(demuxer, smallStream(), SIZE_MAX);
    EXPECT_EQ(demuxer.pmtPID(), PMT);
    EXPECT_EQ(demuxer.videoPID(), VIDEO);
    EXPECT_EQ(demuxer.videoCodec(), TSDemuxer::VideoCodec::h264);
    EXPECT_EQ(demuxer.audioPID(), AUDIO);
    EXPECT_EQ(demuxer.audioCodec(), TSDemuxer::AudioCodec::aac);
    ASSERT_EQ(out.video.size(), 2u);
    EXPECT_EQ(out.video[0], (Unit{concat({pattern(165), pattern(184, 7)}), 9000, 6000}));
    EXPECT_EQ(out.video[1], (Unit{pattern(20, 9), 12000, 9000}));
    ASSERT_EQ(out.audio.size(), 1u);
    EXPECT_EQ(out.audio[0], (Unit{pattern(50, 3), 8000, std::nullopt}));
}

TEST(TSDemuxerTest, AnyFeedingPiecesGiveTheSameUnits) {
    const Bytes stream = smallStream();
    const auto whole = demux(stream);
    // 188 cuts exactly between packets, 187 and 189 move the cut by one byte each time, and 1 and
    // 7 split every header and timestamp over several calls.
    for (const std::size_t chunk : {1, 7, 100, 187, 188, 189, 192, 500}) {
        const auto pieces = demux(stream, chunk);
        EXPECT_EQ(pieces.video, whole.video) << chunk;
        EXPECT_EQ(pieces.audio, whole.audio) << chunk;
    }
    // One packet in two pieces: nothing before the second.
    TSDemuxer demuxer;
    const Bytes first = packet(0, true, pat(1, PMT));
    EXPECT_TRUE(demuxer.feed(std::span(first).first(100)).isEmpty());
    EXPECT_FALSE(demuxer.pmtPID());
    EXPECT_TRUE(demuxer.feed(std::span(first).subspan(100)).isEmpty());
    // The PMT's PID is checked only after the flush, so the test leaves open whether a complete
    // packet with nothing behind it is parsed at once or held back.
    EXPECT_TRUE(demuxer.flush().isEmpty());
    EXPECT_EQ(demuxer.pmtPID(), PMT);
}

TEST(TSDemuxerTest, TimestampsUseAllThirtyThreeBits) {
    // 2^33 - 2 sets every bit but the lowest, and the DTS below has bit 32 set as well, so a value
    // cut to 32 bits would not match either. The second unit has no times and must not inherit
    // those of the first.
    const std::uint64_t big = (std::uint64_t{1} << 33) - 2;
    const auto out = demux(concat({packet(0, true, pat(1, PMT)), packet(PMT, true, pmt({{0x02, VIDEO}})),
                                   packet(VIDEO, true, pes(big, 0x1'2345'6789, {1})),
                                   packet(VIDEO, true, pes(std::nullopt, std::nullopt, {2}))}));
    ASSERT_EQ(out.video.size(), 2u);
    EXPECT_EQ(out.video[0].pts, static_cast<std::int64_t>(big));
    EXPECT_EQ(out.video[0].dts, 0x1'2345'6789);
    EXPECT_FALSE(out.video[1].pts);
    EXPECT_FALSE(out.video[1].dts);
}

TEST(TSDemuxerTest, UnitsWaitForTheNextStartOrAFlush) {
    TSDemuxer demuxer;
    auto out = demuxer.feed(concat({packet(0, true, pat(1, PMT)), packet(PMT, true, pmt({{0x1B, VIDEO}})),
                                    packet(VIDEO, true, pes(1, std::nullopt, {1, 2, 3}))}));
    // The unit is complete as sent, but with a PES length of 0 nothing marks its end until another
    // start or a flush.
    EXPECT_TRUE(out.isEmpty());
    out = demuxer.flush();
    ASSERT_EQ(out.video.size(), 1u);
    EXPECT_EQ(out.video[0].data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(demuxer.flush().isEmpty());
    // Feeding goes on after a flush; a continuation without a start is dropped.
    out = demuxer.feed(packet(VIDEO, false, {9, 9}));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(demuxer.flush().isEmpty());
    EXPECT_EQ(demuxer.videoPID(), VIDEO);
}

TEST(TSDemuxerTest, ABadPESStartDropsTheUnitAndItsContinuations) {
    // Three broken starts lie between two good units: a wrong start code, a payload of 4 bytes
    // where the fixed header needs 9, and a header data length of 40 with 2 bytes left. Each still
    // ends the unit before it, and the continuation behind it must not be added to that earlier
    // unit.
    const auto out = demux(concat(
        {packet(0, true, pat(1, PMT)), packet(PMT, true, pmt({{0x1B, VIDEO}})),
         packet(VIDEO, true, pes(1, std::nullopt, {1})),
         packet(VIDEO, true, {0x00, 0x00, 0x02, 0xE0, 0, 0, 0x80, 0, 0, 5, 5}), packet(VIDEO, false, {6, 6}),
         packet(VIDEO, true, {0x00, 0x00, 0x01, 0xE0}), packet(VIDEO, false, {7, 7}),
         // Header data length past the payload: nothing pending either.
         packet(VIDEO, true, {0x00, 0x00, 0x01, 0xE0, 0, 0, 0x80, 0x80, 40, 1, 2}),
         packet(VIDEO, false, {8, 8}), packet(VIDEO, true, pes(2, std::nullopt, {3}))}));
    ASSERT_EQ(out.video.size(), 2u);
    EXPECT_EQ(out.video[0].data, Bytes{1});
    EXPECT_EQ(out.video[1].data, Bytes{3});
    EXPECT_EQ(out.video[1].pts, 2);
}

TEST(TSDemuxerTest, ATimestampPastThePayloadStaysAbsent) {
    // The flags promise a PTS and DTS but the payload ends inside the DTS.
    const Bytes start =
        concat({{0x00, 0x00, 0x01, 0xE0, 0, 0, 0x80, 0xC0, 0}, timestamp(3, 4500), {0x11, 0x22}});
    // The payload is 16 bytes: the PTS takes indexes 9 to 13 and the DTS would need 14 to 18. The
    // header data length is 0, so the PTS is expected on the strength of the flags alone.
    const auto out = demux(concat(
        {packet(0, true, pat(1, PMT)), packet(PMT, true, pmt({{0x1B, VIDEO}})), packet(VIDEO, true, start)}));
    ASSERT_EQ(out.video.size(), 1u);
    EXPECT_EQ(out.video[0].pts, 4500);
    EXPECT_FALSE(out.video[0].dts);
}

// The expected values hold after both tables the test sends, the case's own and then a fixed one
// with HEVC on 0x300 and E-AC-3 on 0x301.
struct StreamChoiceCase {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> streams;
    std::optional<TSDemuxer::VideoCodec> video;
    std::optional<std::int64_t> videoPID;
    std::optional<TSDemuxer::AudioCodec> audio;
    std::optional<std::int64_t> audioPID;
};

// GoogleTest finds this overload by the type of its argument and shows the case by name in its
// messages, in place of a dump of the struct's bytes.
void PrintTo(const StreamChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

class TSStreamChoiceTest : public ::testing::TestWithParam<StreamChoiceCase> {};

TEST_P(TSStreamChoiceTest, TheFirstVideoAndTheFirstAudioWin) {
    const auto& c = GetParam();
    TSDemuxer demuxer;
    // The second PMT arrives on the same PID and offers both a picture and a sound stream. A
    // demuxer that let a later table replace its choice would report 0x300 or 0x301 in every case.
    demuxer.feed(concat({packet(0, true, pat(1, PMT)), packet(PMT, true, pmt(c.streams)),
                         packet(PMT, true, pmt({{0x24, 0x300}, {0x87, 0x301}}))}));
    demuxer.flush();
    EXPECT_EQ(demuxer.videoCodec(), c.video);
    EXPECT_EQ(demuxer.videoPID(), c.videoPID);
    EXPECT_EQ(demuxer.audioCodec(), c.audio);
    EXPECT_EQ(demuxer.audioPID(), c.audioPID);
}

using V = TSDemuxer::VideoCodec;
using A = TSDemuxer::AudioCodec;
// Video and audio are chosen separately, so their order in the table does not matter, and unknown
// types are passed over: in unknownSkipped the sound comes from 0x202, not 0x201. In privateAC3
// the type 0x06 has no descriptor and still has to count as AC-3.
INSTANTIATE_TEST_SUITE_P(
    Tables, TSStreamChoiceTest,
    ::testing::Values(
        StreamChoiceCase{"aacBeforeH264", {{0x0F, 0x201}, {0x1B, 0x200}}, V::h264, 0x200, A::aac, 0x201},
        StreamChoiceCase{
            "twoH264", {{0x1B, 0x200}, {0x1B, 0x210}, {0x03, 0x211}}, V::h264, 0x200, A::mpegAudio, 0x211},
        StreamChoiceCase{"mpeg1Video", {{0x01, 0x200}, {0x04, 0x201}}, V::mpeg2, 0x200, A::mpegAudio, 0x201},
        StreamChoiceCase{"privateAC3", {{0x06, 0x201}, {0x02, 0x200}}, V::mpeg2, 0x200, A::ac3, 0x201},
        StreamChoiceCase{"latm", {{0x11, 0x201}}, V::hevc, 0x300, A::aac, 0x201},
        StreamChoiceCase{"unknownSkipped", {{0x82, 0x201}, {0x81, 0x202}}, V::hevc, 0x300, A::ac3, 0x202},
        // The later table fills only what the first left open.
        StreamChoiceCase{"nothingKnown", {{0x15, 0x201}}, V::hevc, 0x300, A::eac3, 0x301}));

// The entry added at index 13, in front of the CRC, is program 1 with its map on 0x1000, and a
// good PMT follows on that very PID. Both results must still be empty, which shows that only the
// first entry of a PAT is considered.
TEST(TSDemuxerTest, APATWhoseFirstProgramIsZeroNamesNoMap) {
    Bytes table = pat(0, 0x10);
    table[3] = 0x11; // section_length 17: a second entry follows
    table.insert(table.begin() + 13, {0x00, 0x01, 0xF0, 0x00});
    TSDemuxer demuxer;
    demuxer.feed(concat({packet(0, true, table), packet(0x1000, true, pmt({{0x1B, VIDEO}}))}));
    demuxer.flush();
    EXPECT_FALSE(demuxer.pmtPID());
    EXPECT_FALSE(demuxer.videoPID());
}

// Read as an entry, the last four bytes would be program 1 with a map on PID 0x123. The length of
// 9 is five header bytes and four of CRC, which leaves no room for one.
TEST(TSDemuxerTest, APATTooShortForAnEntryNamesNoMapFromItsCRC) {
    // section_length 9: header and CRC only. The CRC bytes sit where an entry would be.
    const Bytes table{0x00, 0x00, 0xB0, 0x09, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x23};
    TSDemuxer demuxer;
    demuxer.feed(packet(0, true, table));
    demuxer.flush();
    EXPECT_FALSE(demuxer.pmtPID());
}

TEST(TSDemuxerTest, TablesRunningPastThePacketAreReadOnlyToItsEnd) {
    // A section_length of 4000 and an ES_info length past the packet: the entries that fit
    // are read and nothing beyond the packet is touched.
    Bytes table = pmt({{0x1B, VIDEO}, {0x0F, AUDIO}});
    // 0xBF and 0xA0 hold the length 0xFA0, which is 4000. Because packet() pads in front, the
    // table's last byte is also the packet's last, and reading on would leave the packet.
    table[2] = 0xBF;
    table[3] = 0xA0;
    table[table.size() - 4 - 1] = 0xFF; // the AAC entry's ES_info length: 0xFFF
    table[table.size() - 4 - 2] = 0xFF;
    // The pointer field too can point past the packet.
    Bytes lostPAT = pat(1, 0x40);
    // The payload has at most 184 bytes, so a pointer of 200 leads outside it. Were this PAT read
    // anyway, the map would move to PID 0x40 and the PMT below would be missed.
    lostPAT[0] = 200;
    TSDemuxer demuxer;
    demuxer.feed(concat({packet(0, true, pat(1, PMT)), packet(0, true, lostPAT), packet(PMT, true, table)}));
    demuxer.flush();
    EXPECT_EQ(demuxer.pmtPID(), PMT);
    EXPECT_EQ(demuxer.videoPID(), VIDEO);
    EXPECT_EQ(demuxer.audioPID(), AUDIO);

    // A section_length shorter than its CRC leaves no entries.
    TSDemuxer shortMap;
    // One stream gives a length of 9 + 5 + 4 = 18, and 14 less is 4: room for the CRC but not even
    // for the nine fixed bytes. The end of the entries then lies before their start and must not
    // wrap to a huge unsigned size.
    shortMap.feed(concat({packet(0, true, pat(1, PMT)), packet(PMT, true, pmt({{0x1B, VIDEO}}, -14))}));
    shortMap.flush();
    EXPECT_FALSE(shortMap.videoPID());
}

TEST(TSDemuxerTest, GarbageBeforeAndBetweenPacketsIsSkipped) {
    const Bytes stream = smallStream();
    const auto clean = demux(stream);
    std::vector<Bytes> packets;
    for (std::size_t at = 0; at < stream.size(); at += 188) {
        packets.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                             stream.begin() + static_cast<std::ptrdiff_t>(at + 188));
    }
    // The second has two false sync bytes close together. The third is longer than a packet, the
    // fourth shorter, so the real packets shift by amounts that are not multiples of 188.
    const Bytes garbages[] = {{0x01, 0x02, 0x03},
                              {0x12, 0x47, 0x00, 0x47},
                              pattern(300, 5),
                              // A lone 0x47 less than a packet before the real one.
                              pattern(100, 5)};
    for (const auto& garbage : garbages) {
        Bytes dirty;
        // Before every other packet: the clean packet behind confirms the one after the garbage.
        for (std::size_t i = 0; i < packets.size(); ++i) {
            // With six packets the garbage goes in front of 0, 2 and 4, each of which has a clean
            // packet exactly 188 bytes on. In front of the last packet there would be nothing
            // behind to confirm the sync.
            if (i % 2 == 0) {
                dirty.insert(dirty.end(), garbage.begin(), garbage.end());
            }
            dirty.insert(dirty.end(), packets[i].begin(), packets[i].end());
        }
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{188}, SIZE_MAX}) {
            const auto out = demux(dirty, chunk);
            EXPECT_EQ(out.video, clean.video) << garbage.size() << " " << chunk;
            EXPECT_EQ(out.audio, clean.audio) << garbage.size() << " " << chunk;
        }
    }
}

TEST(TSDemuxerTest, M2TSTimestampsHoldingSyncBytesAreNotTakenForPackets) {
    // Every packet behind a 4-byte arrival timestamp whose high bytes are 0x47, as happens for
    // long runs of a real M2TS file.
    const Bytes stream = smallStream();
    // In each record of 192 bytes, bytes 0, 1 and 3 of the timestamp and the true sync at byte 4
    // are all 0x47, and all four recur 192 bytes later. Regular spacing alone therefore does not
    // single out the real packet start.
    Bytes m2ts;
    for (std::size_t at = 0; at < stream.size(); at += 188) {
        m2ts.insert(m2ts.end(), {0x47, 0x47, static_cast<std::uint8_t>(at), 0x47});
        m2ts.insert(m2ts.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                    stream.begin() + static_cast<std::ptrdiff_t>(at + 188));
    }
    const auto clean = demux(stream);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{192}, SIZE_MAX}) {
        const auto out = demux(m2ts, chunk);
        EXPECT_EQ(out.video, clean.video) << chunk;
        EXPECT_EQ(out.audio, clean.audio) << chunk;
    }
}

TEST(TSDemuxerTest, APESPastTheCapIsDroppedWhole) {
    TSDemuxer demuxer;
    demuxer.feed(concat({packet(0, true, pat(1, PMT)), packet(PMT, true, pmt({{0x1B, VIDEO}, {0x0F, AUDIO}})),
                         packet(VIDEO, true, pes(1, std::nullopt, {1}))}));
    const Bytes continuation = packet(VIDEO, false, Bytes(184, 0x55));
    const Bytes audio = packet(AUDIO, true, pes(5, std::nullopt, {4}));
    TSDemuxer::Output out;
    // The loop stops only once the continuations hold more than MAX_PES_BYTES + 184 bytes, so the
    // cap is passed whatever its remainder by 184. Checking each part shows that reaching the cap
    // does not release a shortened unit.
    for (std::size_t n = 0; n * 184 <= TSDemuxer::MAX_PES_BYTES + 184; ++n) {
        auto part = demuxer.feed(continuation);
        EXPECT_TRUE(part.video.empty());
    }
    // The rest of the oversized unit is dropped too; the other PID and the next unit are not.
    demuxer.feed(audio);
    // The second audio start completes the first audio unit, hence one in the output. The video
    // start has an oversized unit before it and must release nothing.
    out = demuxer.feed(concat({continuation, packet(VIDEO, true, pes(2, std::nullopt, {2})), audio}));
    EXPECT_TRUE(out.video.empty());
    ASSERT_EQ(out.audio.size(), 1u);
    out = demuxer.flush();
    ASSERT_EQ(out.video.size(), 1u);
    EXPECT_EQ(out.video[0], (Unit{{2}, 2, std::nullopt}));
}

// Cuts the stream after every possible byte, including none. A packet cut short adds nothing, so
// the first video unit has 165 bytes once three packets are in and 349 once the fourth is
// complete. Its times are right from the start, since they come from its first packet.
TEST(TSDemuxerTest, EveryPrefixGivesAPrefixOfTheUnits) {
    const Bytes stream = smallStream();
    const auto whole = demux(stream);
    for (std::size_t n = 0; n <= stream.size(); ++n) {
        const auto out = demux(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n)));
        ASSERT_LE(out.video.size(), whole.video.size()) << n;
        ASSERT_LE(out.audio.size(), whole.audio.size()) << n;
        // Only the last unit of a stream can be cut short, and only at a packet's end.
        for (std::size_t i = 0; i + 1 < out.video.size(); ++i) {
            EXPECT_EQ(out.video[i], whole.video[i]) << n;
        }
        if (!out.video.empty()) {
            const auto& last = out.video.back();
            const auto& full = whole.video[out.video.size() - 1];
            ASSERT_LE(last.data.size(), full.data.size()) << n;
            EXPECT_TRUE(std::equal(last.data.begin(), last.data.end(), full.data.begin())) << n;
            EXPECT_EQ(last.pts, full.pts);
        }
    }
}

TEST(TSDemuxerTest, PacketsWithoutPayloadAreIgnored) {
    Bytes adaptationOnly = packet(VIDEO, true, pes(1, std::nullopt, {1}));
    // 0x20 announces an adaptation field and no payload, although the unit-start flag is set and
    // PES bytes are still there. Taken as a start, it would end the open unit and repeat its data.
    adaptationOnly[3] = 0x20;
    // Here the adaptation field of 183 bytes fills the packet, so a start is flagged with no
    // payload behind it. The open unit must survive this as well, or the {2} that follows would
    // have nothing to join.
    Bytes emptyPayload = packet(VIDEO, true, {});
    const auto out = demux(concat({packet(0, true, pat(1, PMT)), packet(PMT, true, pmt({{0x1B, VIDEO}})),
                                   packet(VIDEO, true, pes(1, std::nullopt, {1})), adaptationOnly,
                                   emptyPayload, packet(VIDEO, false, {2})}));
    ASSERT_EQ(out.video.size(), 1u);
    EXPECT_EQ(out.video[0].data, (Bytes{1, 2}));
}

// Each code holds four ASCII characters with the first in the highest byte, so 0x61766331 reads
// avc1. A byte-swapped value would fail.
TEST(TSDemuxerTest, CodecsNameTheirFourCharacterCodes) {
    EXPECT_EQ(TSDemuxer::codecType(V::mpeg2), 0x6D703276u);
    EXPECT_EQ(TSDemuxer::codecType(V::h264), 0x61766331u);
    EXPECT_EQ(TSDemuxer::codecType(V::hevc), 0x68766331u);
    EXPECT_EQ(TSDemuxer::formatID(A::ac3), 0x61632D33u);
    EXPECT_EQ(TSDemuxer::formatID(A::eac3), 0x65632D33u);
    EXPECT_EQ(TSDemuxer::formatID(A::aac), 0x61616320u);
    EXPECT_EQ(TSDemuxer::formatID(A::mpegAudio), 0x2E6D7032u);
}

// ---- MPEG-2 picture inspection -----------------------------------------------------------------

struct PictureCase {
    const char* name;
    std::string bytes;
    std::optional<TSDemuxer::PictureType> type;
    std::optional<std::pair<std::int32_t, std::int32_t>> size;
    bool randomAccess;
};

void PrintTo(const PictureCase& c, std::ostream* os) {
    *os << c.name;
}

class MPEG2PictureTest : public ::testing::TestWithParam<PictureCase> {};

TEST_P(MPEG2PictureTest, InspectsTheFirstCodes) {
    const auto& c = GetParam();
    const Bytes unit = hex(c.bytes);
    EXPECT_EQ(TSDemuxer::mpeg2PictureType(unit), c.type);
    EXPECT_EQ(TSDemuxer::mpeg2Dimensions(unit), c.size);
    EXPECT_EQ(TSDemuxer::isMPEG2RandomAccess(unit), c.randomAccess);
}

using P = TSDemuxer::PictureType;
using Size = std::pair<std::int32_t, std::int32_t>;
// The width is 12 bits and the height the next 12: 2D 01 E0 gives 0x2D0 = 720 and 0x1E0 = 480. The
// type is three bits of the second byte after the picture code, so 0x08, 0x10, 0x18 and 0x20 are 1
// to 4. The first code of a kind decides: a type of 4 or a width of 0 is not replaced by a good
// header further on. Random access needs a usable size as well as an I-picture, so zeroWidth fails
// it.
INSTANTIATE_TEST_SUITE_P(
    Units, MPEG2PictureTest,
    ::testing::Values(
        PictureCase{"sequenceAndI", "00 00 01 B3 2D 01 E0 24 00 00 01 00 00 08 FF FF", P::intra,
                    Size{720, 480}, true},
        PictureCase{"iWithoutSequence", "00 00 01 00 00 08 FF FF", P::intra, std::nullopt, false},
        PictureCase{"predicted", "00 00 01 B3 2D 01 E0 24 00 00 01 00 00 10 FF", P::predicted, Size{720, 480},
                    false},
        PictureCase{"bidirectional", "AA 00 00 01 00 00 18", P::bidirectional, std::nullopt, false},
        PictureCase{"typeFourThenI", "00 00 01 00 00 20 00 00 01 00 00 08 00", std::nullopt, std::nullopt,
                    false},
        PictureCase{"zeroWidth", "00 00 01 B3 00 01 E0 24 00 00 01 B3 2D 01 E0 24 00 00 01 00 00 08",
                    P::intra, std::nullopt, false},
        // The type byte would be the sixth-last: the code lies in range, its type byte too.
        PictureCase{"codeAtTheEdge", "00 00 01 00 00 08", P::intra, std::nullopt, false},
        PictureCase{"tooShort", "00 00 01 00 00", std::nullopt, std::nullopt, false},
        PictureCase{"sequenceCut", "00 00 01 B3 2D 01 E0", std::nullopt, std::nullopt, false}));

// ---- Real files made by ffmpeg -----------------------------------------------------------------------

std::string run(const std::string& command) {
    // Returns standard output only. If the command cannot be started or prints nothing the result
    // is empty, and the caller notices by the number of rows or streams it finds.
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        // fgets stops at a newline or a full buffer. Appending restores longer lines, so the
        // buffer size puts no limit on them.
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            out += buffer;
        }
        pclose(pipe);
    }
    return out;
}

// Splits at every comma and knows no quoting. A comma at the end of a line adds no field, so
// "0,9000,6000," still has three, and blank lines give no row.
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

// Stream-buffer iterators copy every byte, including those that formatted input would skip as
// white space. A file that cannot be opened gives empty bytes.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ClipCase {
    const char* name;
    // Placed in the ffmpeg command between the common input options and the muxer's, so it can
    // hold encoder choices and muxer flags alike.
    std::string arguments;
    TSDemuxer::VideoCodec video;
    TSDemuxer::AudioCodec audio;
};

void PrintTo(const ClipCase& c, std::ostream* os) {
    *os << c.name;
}

class TSDemuxerClipTest : public ::testing::TestWithParam<ClipCase> {};

// What ffprobe sees per stream: PID, first PTS and DTS, and the packet count.
struct ProbedStream {
    std::int64_t pid = 0;
    std::int64_t firstPts = 0;
    std::int64_t firstDts = 0;
    std::size_t packets = 0;
};

TEST_P(TSDemuxerClipTest, AgreesWithFFprobe) {
    const auto& c = GetParam();
    std::string error;
    // One audio frame per PES, so that ffprobe's packets are the demuxer's units.
    const auto path = sharedClip(
        std::string(c.name) + ".ts",
        "-f lavfi -i testsrc2=size=192x108:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t 1.5 -pix_fmt yuv420p -g 12 -bf 2 " +
            c.arguments + " -pes_payload_size 0 -f mpegts",
        &error);
    ASSERT_TRUE(std::filesystem::exists(path)) << error;
    const std::string quoted = std::string("'").append(path.string()).append("'");

    std::map<std::string, ProbedStream> probed; // by codec_type
    std::map<std::string, std::string> typeOfIndex;
    for (const auto& row :
         csv(run("ffprobe -v error -show_entries stream=index,codec_type,id -of csv=p=0 " + quoted))) {
        ASSERT_EQ(row.size(), 3u);
        typeOfIndex[row[0]] = row[1];
        // ffprobe prints the PID in hexadecimal with an 0x prefix, which std::stoll accepts in
        // base 16.
        probed[row[1]].pid = std::stoll(row[2], nullptr, 16);
    }
    for (const auto& row :
         csv(run("ffprobe -v error -show_entries packet=stream_index,pts,dts -of csv=p=0 " + quoted))) {
        ASSERT_EQ(row.size(), 3u);
        auto& s = probed[typeOfIndex[row[0]]];
        // The times are those of the first packet in file order, which is how the demuxer's first
        // unit is chosen too; the later packets are only counted.
        if (s.packets++ == 0) {
            s.firstPts = std::stoll(row[1]);
            s.firstDts = std::stoll(row[2]);
        }
    }
    ASSERT_EQ(probed.size(), 2u);

    const Bytes bytes = readFile(path);
    TSDemuxer demuxer;
    // 4096 is a multiple of neither 188 nor 192, so the pieces end inside packets, at changing
    // places.
    const auto out = feedAll(demuxer, bytes, 4096);
    EXPECT_EQ(demuxer.videoCodec(), c.video);
    EXPECT_EQ(demuxer.audioCodec(), c.audio);
    EXPECT_EQ(demuxer.videoPID(), probed["video"].pid);
    EXPECT_EQ(demuxer.audioPID(), probed["audio"].pid);
    ASSERT_FALSE(out.video.empty());
    ASSERT_FALSE(out.audio.empty());
    EXPECT_EQ(out.video.size(), probed["video"].packets);
    EXPECT_EQ(out.audio.size(), probed["audio"].packets);
    EXPECT_EQ(out.video[0].pts, probed["video"].firstPts);
    // A PES omits the DTS when it equals the PTS, while ffprobe reports both. Falling back to the
    // PTS makes the two comparable.
    EXPECT_EQ(out.video[0].dts.value_or(*out.video[0].pts), probed["video"].firstDts);
    EXPECT_EQ(out.audio[0].pts, probed["audio"].firstPts);
    EXPECT_EQ(out.audio[0].dts.value_or(*out.audio[0].pts), probed["audio"].firstDts);

    // Fed whole it is the same, and a file cut in the middle gives the same units up to the cut.
    const auto whole = demux(bytes);
    EXPECT_EQ(whole.video, out.video);
    EXPECT_EQ(whole.audio, out.audio);
    // The 77 puts the cut inside a packet. Half of a multiple of 188 is a multiple of 94, so the
    // cut falls 77 or 171 bytes into one; with records of 192 bytes it is 77 or 173.
    const auto cut =
        demux(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2 + 77)));
    ASSERT_GT(cut.video.size(), 1u);
    ASSERT_LT(cut.video.size(), out.video.size());
    // The last unit is left out because the flush releases whatever had arrived by the cut, which
    // may be only part of it.
    for (std::size_t i = 0; i + 1 < cut.video.size(); ++i) {
        EXPECT_EQ(cut.video[i], out.video[i]) << i;
    }

    if (c.video == TSDemuxer::VideoCodec::mpeg2) {
        // The first unit is a sequence header and an I-picture at the clip's size; B-pictures follow.
        EXPECT_TRUE(TSDemuxer::isMPEG2RandomAccess(out.video[0].data));
        EXPECT_EQ(TSDemuxer::mpeg2Dimensions(out.video[0].data), (Size{192, 108}));
        std::size_t bidirectional = 0;
        for (const auto& unit : out.video) {
            // The comparison adds 1 or 0, so this counts the B-pictures that -bf 2 asks the
            // encoder for.
            bidirectional += TSDemuxer::mpeg2PictureType(unit.data) == P::bidirectional;
        }
        EXPECT_GT(bidirectional, 0u);
    }
}

// The name is also the clip's file name, so it must differ from case to case. The m2ts clip ends
// in .ts like the others; its records of 192 bytes come from the muxer flag, and the demuxer has
// to find that layout from the bytes alone.
INSTANTIATE_TEST_SUITE_P(
    Clips, TSDemuxerClipTest,
    ::testing::Values(
        ClipCase{"h264Aac", "-c:v libx264 -preset ultrafast -c:a aac", V::h264, A::aac},
        ClipCase{"hevcAc3", "-c:v libx265 -preset ultrafast -x265-params log-level=error -c:a ac3", V::hevc,
                 A::ac3},
        ClipCase{"mpeg2Mp2", "-c:v mpeg2video -c:a mp2", V::mpeg2, A::mpegAudio},
        ClipCase{"m2ts", "-c:v libx264 -preset ultrafast -c:a ac3 -mpegts_m2ts_mode 1", V::h264, A::ac3}));

} // namespace
} // namespace ondaro
