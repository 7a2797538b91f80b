#include "core/stream/ClockStitcher.h"

#include "core/media/ADTS.h"
#include "core/media/MPEGTS.h"
#include "tests/media/MediaTestSupport.h"
#include "tests/stream/AudioTrackCheck.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ClockCheck.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace mpegts;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t WRAP = std::int64_t{1} << 33;
constexpr std::int64_t VIDEO_FRAME_TICKS = 3600; // 25 fps
constexpr std::int64_t AUDIO_FRAME_TICKS = 1920; // 1024 samples at 48 kHz
constexpr std::uint16_t PCR_EXTENSION = 0x12B;   // 27 MHz ticks past the base, to show it is kept

// ---- Writing test sources

void put16(Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Writes transport stream packets the way a muxer starting afresh does: PAT and PMT on the layout
// of MPEGTS.h, PES packets cut over as many packets as they need, stuffing in the adaptation field,
// and (unless told otherwise) the discontinuity indicator on every PID's first packet.
class SourceWriter {
public:
    explicit SourceWriter(bool markFirstPackets = true)
        : markFirstPackets_(markFirstPackets) {}

    // PAT and PMT. The PMT lists the video, the audio when asked, and `more` PIDs by stream_type.
    void psi(bool audioListed, const std::vector<std::pair<std::uint8_t, std::uint16_t>>& more = {}) {
        // transport_stream_id, version 0 (current), section numbers; program 1 on PID_PMT.
        Bytes pat = {0x00, 0x01, 0xC1, 0x00, 0x00};
        put16(pat, PROGRAM_NUMBER);
        put16(pat, 0xE000 | PID_PMT);
        section(PID_PAT, TABLE_ID_PAT, pat);
        // program_number, version 0 (current), section numbers, PCR_PID, program_info_length 0.
        Bytes pmt;
        put16(pmt, PROGRAM_NUMBER);
        pmt.insert(pmt.end(), {0xC1, 0x00, 0x00});
        put16(pmt, 0xE000 | PID_VIDEO);
        put16(pmt, 0xF000);
        const auto list = [&](std::uint8_t type, std::uint16_t pid) {
            pmt.push_back(type);
            put16(pmt, 0xE000 | pid);
            put16(pmt, 0xF000); // ES_info_length 0
        };
        list(STREAM_TYPE_H264, PID_VIDEO);
        if (audioListed) {
            list(STREAM_TYPE_AAC_ADTS, PID_AUDIO);
        }
        for (const auto& [type, pid] : more) {
            list(type, pid);
        }
        section(PID_PMT, TABLE_ID_PMT, pmt);
    }

    void pes(std::uint16_t pid, std::uint8_t streamID, std::int64_t pts, std::optional<std::int64_t> dts,
             std::optional<std::int64_t> pcr, std::size_t bodySize) {
        Bytes unit = {0x00, 0x00, 0x01, streamID, 0x00, 0x00}; // PES_packet_length 0: unbounded
        unit.push_back(PES_MARKER_BITS);
        unit.push_back(dts ? PES_PTS_AND_DTS : PES_PTS_ONLY);
        unit.push_back(static_cast<std::uint8_t>(dts ? 2 * PES_TIMESTAMP_SIZE : PES_TIMESTAMP_SIZE));
        timestamp(unit, dts ? PES_PREFIX_PTS_WITH_DTS : PES_PREFIX_PTS_ONLY, pts);
        if (dts) {
            timestamp(unit, PES_PREFIX_DTS, *dts);
        }
        const Bytes body = ondaro::testing::pattern(bodySize, static_cast<std::uint8_t>(pts));
        unit.insert(unit.end(), body.begin(), body.end());
        payloadUnit(pid, unit, pcr);
    }

    // One PSI section with its CRC, as one payload unit.
    void section(std::uint16_t pid, std::uint8_t tableID, const Bytes& body) {
        const std::size_t length = body.size() + 4;
        Bytes table = {tableID, static_cast<std::uint8_t>(0xB0 | (length >> 8)),
                       static_cast<std::uint8_t>(length)};
        table.insert(table.end(), body.begin(), body.end());
        const std::uint32_t crc = ondaro::testing::crc32MPEG2(table);
        table.insert(table.end(), {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                   static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
        table.insert(table.begin(), PSI_POINTER_FIELD);
        payloadUnit(pid, table, std::nullopt);
    }

    // One packet; `payload` must fit after the adaptation field. No payload: adaptation only.
    void packet(std::uint16_t pid, bool unitStart, std::optional<std::int64_t> pcr,
                std::span<const std::uint8_t> payload) {
        const bool discontinuity = markFirstPackets_ && !counters_.contains(pid);
        std::uint8_t& counter = counters_[pid];
        Bytes fields;
        if (pcr || discontinuity) {
            fields.push_back(
                static_cast<std::uint8_t>((pcr ? AF_PCR : 0) | (discontinuity ? AF_DISCONTINUITY : 0)));
            if (pcr) {
                const auto base = static_cast<std::uint64_t>(*pcr) & TIMESTAMP_MASK;
                fields.insert(fields.end(),
                              {static_cast<std::uint8_t>(base >> 25), static_cast<std::uint8_t>(base >> 17),
                               static_cast<std::uint8_t>(base >> 9), static_cast<std::uint8_t>(base >> 1),
                               static_cast<std::uint8_t>((base << 7) | 0x7E | (PCR_EXTENSION >> 8)),
                               static_cast<std::uint8_t>(PCR_EXTENSION & 0xFF)});
            }
        }
        const std::size_t room = TS_PAYLOAD_ROOM - (fields.empty() ? 0 : fields.size() + 1);
        EXPECT_LE(payload.size(), room);
        std::size_t adaptation = fields.empty() ? 0 : fields.size() + 1;
        if (payload.size() < room) {
            adaptation += room - payload.size();
        }
        const bool carriesPayload = !payload.empty();
        bytes.insert(
            bytes.end(),
            {TS_SYNC_BYTE, static_cast<std::uint8_t>((unitStart ? TS_PAYLOAD_UNIT_START : 0) | (pid >> 8)),
             static_cast<std::uint8_t>(pid & 0xFF),
             static_cast<std::uint8_t>((carriesPayload ? (adaptation ? 0x30 : 0x10) : 0x20) | counter)});
        if (adaptation > 0) {
            bytes.push_back(static_cast<std::uint8_t>(adaptation - 1));
            if (adaptation > 1 && fields.empty()) {
                fields.push_back(0x00);
            }
            bytes.insert(bytes.end(), fields.begin(), fields.end());
            bytes.insert(bytes.end(), adaptation - 1 - fields.size(), AF_STUFFING);
        }
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        if (carriesPayload) {
            counter = (counter + 1) & 0x0F;
        }
    }

    Bytes bytes;

private:
    static void timestamp(Bytes& out, std::uint8_t prefix, std::int64_t value) {
        const auto v = static_cast<std::uint64_t>(value) & TIMESTAMP_MASK;
        out.insert(out.end(),
                   {static_cast<std::uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1),
                    static_cast<std::uint8_t>(v >> 22), static_cast<std::uint8_t>(((v >> 14) & 0xFE) | 1),
                    static_cast<std::uint8_t>(v >> 7), static_cast<std::uint8_t>(((v << 1) & 0xFE) | 1)});
    }

    void payloadUnit(std::uint16_t pid, const Bytes& unit, std::optional<std::int64_t> pcr) {
        std::size_t at = 0;
        bool first = true;
        while (at < unit.size()) {
            const bool withFields = first && (pcr || (markFirstPackets_ && !counters_.contains(pid)));
            const std::size_t room = TS_PAYLOAD_ROOM - (withFields ? (pcr ? 8 : 2) : 0);
            const std::size_t take = std::min(room, unit.size() - at);
            packet(pid, first, first ? pcr : std::nullopt, std::span(unit).subspan(at, take));
            at += take;
            first = false;
        }
    }

    bool markFirstPackets_;
    std::map<std::uint16_t, std::uint8_t> counters_;
};

// One item's worth of a 25 fps video PID (which carries the PCR) and, unless left out, an audio
// PID, interleaved by decode time, with PAT and PMT at the start and every ten frames.
struct SourcePlan {
    std::int64_t start = 9000; // first video PTS
    int frames = 25;           // video frames
    std::int64_t frameTicks = VIDEO_FRAME_TICKS;
    bool audio = true;                    // audio frames over the same stretch
    bool audioListed = true;              // the PMT lists the audio PID
    std::int64_t audioStart = 0;          // first audio PTS, relative to `start`
    std::int64_t dtsLag = 3600;           // video PTS - DTS
    std::int64_t pcrLag = 5400;           // video DTS - PCR
    bool markFirstPackets = true;         // discontinuity indicator on each PID's first packet
    std::int64_t audioLate = 0;           // how much later than the pictures' decode times sound is sent
    std::pair<int, int> missing = {0, 0}; // video frames [first, last) left out, the sound going on
    std::size_t videoBytes = 400;         // of each picture: a PES over three packets
    std::size_t audioBytes = 100;         // of each frame of sound, a PES of its own
};

Bytes makeSource(const SourcePlan& plan) {
    SourceWriter writer(plan.markFirstPackets);
    writer.psi(plan.audioListed);
    const std::int64_t end = plan.start + plan.frames * plan.frameTicks;
    std::int64_t audioPts = plan.start + plan.audioStart;
    int video = 0;
    while (video < plan.frames || (plan.audio && audioPts < end)) {
        const std::int64_t videoPts = plan.start + video * plan.frameTicks;
        const std::int64_t videoDts = videoPts - plan.dtsLag;
        const bool audioDue = plan.audio && audioPts < end;
        if (video < plan.frames && (!audioDue || videoDts <= audioPts + plan.audioLate)) {
            if (video > 0 && video % 10 == 0) {
                writer.psi(plan.audioListed);
            }
            if (video < plan.missing.first || video >= plan.missing.second) {
                writer.pes(PID_VIDEO, STREAM_ID_VIDEO, videoPts,
                           plan.dtsLag != 0 ? std::optional(videoDts) : std::nullopt, videoDts - plan.pcrLag,
                           plan.videoBytes);
            }
            ++video;
        } else {
            writer.pes(PID_AUDIO, STREAM_ID_AUDIO, audioPts, std::nullopt, std::nullopt, plan.audioBytes);
            audioPts += AUDIO_FRAME_TICKS;
        }
    }
    return writer.bytes;
}

// ---- Reading what comes out

struct Packet {
    std::uint16_t pid = 0;
    std::uint8_t counter = 0;
    bool unitStart = false;
    bool carriesPayload = false;
    bool discontinuity = false;
    std::optional<std::uint64_t> pcr;
    std::optional<std::uint64_t> pts;
    std::optional<std::uint64_t> dts;
    // The packet with the bits the stitcher may change cleared: counter, discontinuity indicator,
    // PCR base, PTS and DTS values. Prefixes, marker bits, the PCR extension and payload stay.
    Bytes fixedBits;
};

void clearTimestampBits(std::span<std::uint8_t> field) {
    field[0] &= 0xF1;
    field[1] = 0;
    field[2] &= 0x01;
    field[3] = 0;
    field[4] &= 0x01;
}

// Reads any run of whole packets; a field it cannot place is left empty.
std::vector<Packet> readPackets(std::span<const std::uint8_t> stream) {
    EXPECT_EQ(stream.size() % TS_PACKET_SIZE, 0u);
    std::vector<Packet> packets;
    for (std::size_t at = 0; at + TS_PACKET_SIZE <= stream.size(); at += TS_PACKET_SIZE) {
        const auto p = stream.subspan(at, TS_PACKET_SIZE);
        EXPECT_EQ(p[0], TS_SYNC_BYTE) << "packet at " << at;
        Packet packet;
        packet.fixedBits.assign(p.begin(), p.end());
        auto& fixed = packet.fixedBits;
        fixed[3] &= 0xF0;
        packet.pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        packet.unitStart = (p[1] & TS_PAYLOAD_UNIT_START) != 0;
        packet.counter = p[3] & 0x0F;
        packet.carriesPayload = (p[3] & 0x10) != 0;
        std::size_t payloadAt = TS_HEADER_SIZE;
        if (p[3] & 0x20) {
            const std::size_t length = p[4];
            if (length > TS_PAYLOAD_ROOM - 1) {
                packets.push_back(packet);
                continue;
            }
            payloadAt = TS_HEADER_SIZE + 1 + length;
            if (length > 0) {
                packet.discontinuity = (p[5] & AF_DISCONTINUITY) != 0;
                fixed[5] &= static_cast<std::uint8_t>(~AF_DISCONTINUITY);
                if ((p[5] & AF_PCR) && length >= 1 + PCR_FIELD_SIZE) {
                    packet.pcr = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) |
                                 (std::uint64_t{p[8]} << 9) | (std::uint64_t{p[9]} << 1) | (p[10] >> 7);
                    std::fill(fixed.begin() + 6, fixed.begin() + 10, std::uint8_t{0});
                    fixed[10] &= 0x7F;
                }
            }
        }
        const auto payload = p.subspan(payloadAt);
        if (packet.unitStart && payload.size() >= 19 && payload[0] == 0 && payload[1] == 0 &&
            payload[2] == 1) {
            if (payload[7] & PES_PTS_ONLY) {
                packet.pts = ondaro::testing::timestampValue(payload.subspan(9, 5));
                clearTimestampBits(std::span(fixed).subspan(payloadAt + 9, 5));
            }
            if ((payload[7] & PES_PTS_AND_DTS) == PES_PTS_AND_DTS) {
                packet.dts = ondaro::testing::timestampValue(payload.subspan(14, 5));
                clearTimestampBits(std::span(fixed).subspan(payloadAt + 14, 5));
            }
        }
        packets.push_back(packet);
    }
    return packets;
}

// The value nearest `previous` whose low 33 bits are `raw`: reads a written series as one line.
std::int64_t unwrapNear(std::int64_t previous, std::uint64_t raw) {
    std::int64_t difference =
        static_cast<std::int64_t>((raw - static_cast<std::uint64_t>(previous)) & TIMESTAMP_MASK);
    if (difference >= WRAP / 2) {
        difference -= WRAP;
    }
    return previous + difference;
}

std::uint64_t wrapped(std::int64_t value) {
    return static_cast<std::uint64_t>(value) & TIMESTAMP_MASK;
}

// What one clock means for a stream: every PID's counter steps by one per packet with payload and
// holds otherwise, the PCR only rises and so does every PID's DTS (each read as one line).
void expectOneClock(const std::vector<Packet>& packets) {
    std::map<std::uint16_t, std::uint8_t> counters;
    std::map<std::uint16_t, std::int64_t> lastDts;
    std::optional<std::int64_t> lastPCR;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        if (const auto known = counters.find(p.pid); known != counters.end()) {
            const int expected = p.carriesPayload ? (known->second + 1) & 0x0F : known->second;
            EXPECT_EQ(p.counter, expected) << "packet " << i << " PID " << p.pid;
        }
        counters[p.pid] = p.counter;
        if (p.pcr) {
            const std::int64_t pcr =
                lastPCR ? unwrapNear(*lastPCR, *p.pcr) : static_cast<std::int64_t>(*p.pcr);
            if (lastPCR) {
                EXPECT_GT(pcr, *lastPCR) << "PCR of packet " << i;
            }
            lastPCR = pcr;
        }
        if (p.pts) {
            const std::uint64_t raw = p.dts.value_or(*p.pts);
            const auto last = lastDts.find(p.pid);
            const std::int64_t dts =
                last != lastDts.end() ? unwrapNear(last->second, raw) : static_cast<std::int64_t>(raw);
            if (last != lastDts.end()) {
                EXPECT_GT(dts, last->second) << "DTS of packet " << i << " PID " << p.pid;
            }
            lastDts[p.pid] = dts;
        }
    }
}

// The packets of adaptation field alone that carry a PCR and nothing else, as the stitcher puts
// them in where the clock would otherwise go more than 100 ms without one.
std::size_t putInPCRs(std::span<const std::uint8_t> stream) {
    std::size_t count = 0;
    for (std::size_t at = 0; at + TS_PACKET_SIZE <= stream.size(); at += TS_PACKET_SIZE) {
        const auto p = stream.subspan(at, TS_PACKET_SIZE);
        count += (p[3] & 0x30) == 0x20 && p[4] == TS_PAYLOAD_ROOM - 1 && p[5] == AF_PCR &&
                 std::all_of(p.begin() + 12, p.end(), [](std::uint8_t b) { return b == AF_STUFFING; });
    }
    return count;
}

Bytes stitchAll(const std::vector<Bytes>& sources) {
    ClockStitcher stitcher;
    Chunk out;
    for (const Bytes& source : sources) {
        stitcher.beginSource();
        stitcher.process(source, out);
        stitcher.endSource(out);
    }
    return out;
}

std::size_t packetCount(const Bytes& bytes) {
    return bytes.size() / TS_PACKET_SIZE;
}

// ---- One tune on one clock

struct TimelineCase {
    const char* name;
    std::vector<SourcePlan> sources;
    // What each source's timestamps gain, worked out by hand from the rule in ClockStitcher.h.
    std::vector<std::int64_t> offsets;
    // What each source's PCR gains, where it differs from `offsets`.
    std::vector<std::int64_t> pcrOffsets = {};
    // A later source's PCRs after its first may go back from there, for PES that would arrive
    // after their times between two of them.
    bool pcrGoesBack = false;
    // Its PCR steps more than 10 s at a time: a clock that jumps, not one to fill in.
    bool clockJumps = false;
};

void PrintTo(const TimelineCase& c, std::ostream* os) {
    *os << c.name;
}

class ClockStitcherTimelineTest : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(ClockStitcherTimelineTest, LaterSourcesFollowOnOneClock) {
    const TimelineCase& c = GetParam();
    std::vector<Bytes> inputs;
    for (const SourcePlan& plan : c.sources) {
        inputs.push_back(makeSource(plan));
    }
    const Bytes out = stitchAll(inputs);
    expectOneClock(readPackets(out));
    // The sources' own packets, without the PCRs the stitcher put in where theirs stopped (a
    // source whose sound runs on past its pictures).
    std::vector<Packet> packets;
    for (const Packet& packet : readPackets(out)) {
        if (packet.carriesPayload || !packet.pcr) {
            packets.push_back(packet);
        }
    }

    // The first source goes out as it came, discontinuity flags and all.
    ASSERT_GE(out.size(), inputs[0].size());
    EXPECT_TRUE(std::equal(inputs[0].begin(), inputs[0].end(), out.begin()));

    if (!c.clockJumps) {
        EXPECT_EQ(ondaro::testing::clockFaults(out), "");
    }

    std::size_t at = 0;
    for (std::size_t s = 0; s < inputs.size(); ++s) {
        SCOPED_TRACE("source " + std::to_string(s));
        const auto expected = readPackets(inputs[s]);
        ASSERT_LE(at + expected.size(), packets.size());
        std::optional<std::int64_t> back; // how far the source's PCR went back so far
        for (std::size_t i = 0; i < expected.size(); ++i, ++at) {
            const Packet& in = expected[i];
            const Packet& got = packets[at];
            ASSERT_EQ(got.pid, in.pid) << "packet " << i;
            const auto moved = [&](std::optional<std::uint64_t> v) {
                return v ? std::optional(wrapped(static_cast<std::int64_t>(*v) + c.offsets[s]))
                         : std::nullopt;
            };
            const std::int64_t pcrOffset = c.pcrOffsets.empty() ? c.offsets[s] : c.pcrOffsets[s];
            const auto placed = [&](std::int64_t extra) {
                return in.pcr ? std::optional(wrapped(static_cast<std::int64_t>(*in.pcr) + pcrOffset - extra))
                              : std::nullopt;
            };
            if (c.pcrGoesBack && s > 0 && back && in.pcr && got.pcr) {
                // As far back as the PCR before it or further, never forward again.
                const std::int64_t now =
                    unwrapNear(0, wrapped(static_cast<std::int64_t>(*in.pcr) + pcrOffset)) -
                    unwrapNear(0, *got.pcr);
                EXPECT_GE(now, *back) << "packet " << i;
                back = now;
            } else {
                EXPECT_EQ(got.pcr, placed(0)) << "packet " << i;
                if (in.pcr) {
                    back = 0;
                }
            }
            EXPECT_EQ(got.pts, moved(in.pts)) << "packet " << i;
            EXPECT_EQ(got.dts, moved(in.dts)) << "packet " << i;
            EXPECT_EQ(got.discontinuity, s == 0 && in.discontinuity) << "packet " << i;
            if (in.pid != PID_PMT) {
                // A PMT takes the output's version for its content (TheProgramTablesChange...).
                EXPECT_EQ(got.fixedBits, in.fixedBits) << "packet " << i;
            }
        }
    }
    EXPECT_EQ(at, packets.size());
}

// Source lengths below: 25 frames from 9000 end the video at 99000 (last PTS 95400, DTS 91800,
// PCR 86400) and the audio at 99240 (last PTS 97320). The audio of these sources is no codec's,
// so how long its frames last is not known: a following source overlaps neither, and starts at
// 99240 where both its PIDs start at one time.
INSTANTIATE_TEST_SUITE_P(
    ClockStitcher, ClockStitcherTimelineTest,
    ::testing::Values(
        TimelineCase{"BothStartAt9000", {{}, {}}, {0, 99240 - 9000}},
        // Audio first at 10000, below the PCR of 21000; the audio's first PTS is the one placed,
        // and the PCR that would land 23840 after the last goes 8999 after it.
        TimelineCase{"FirstPtsBelowPCR",
                     {{}, {.start = 30000, .audioStart = -20000}},
                     {0, 99240 - 10000},
                     {0, 86400 + 8999 - 21000}},
        // A PCR two seconds behind its video: placing the PTS would put it before the last PCR,
        // so the PCR alone moves, toward the first DTS (196400).
        TimelineCase{"PCRWouldGoBack",
                     {{}, {.start = 200000, .pcrLag = 190000}},
                     {0, 99240 - 200000},
                     {0, 86400 + 1 - 6400}},
        // After a source whose PCR runs three quarters of a frame behind its DTS (its sound sent
        // a frame ahead; each of its PES whole in one packet, whose end arrives half-way to the
        // next PCR at the most, in time), one whose PCR runs 7200 behind: the PCR moves up to 1
        // past the last (89100), the timestamps keep their place.
        TimelineCase{"PCRCatchesUpWithItsVideo",
                     {{.pcrLag = 2700, .audioLate = -VIDEO_FRAME_TICKS, .videoBytes = 100},
                      {.start = 12600, .pcrLag = 7200}},
                     {0, 99240 - 12600},
                     {0, 89100 + 1 - 1800}},
        // A file muxed with its PCR 0.7 s behind its video (last PCR 89800), then ours 0.06 s
        // behind: the PCR goes on 8999 ticks after the last rather than jump 0.64 s, keeping
        // most of the file's lead.
        TimelineCase{"PCRFarBehindThenClose",
                     {{.start = 70000, .pcrLag = 63000}, {}},
                     {0, 160240 - 9000},
                     {0, 89800 + 8999}},
        // After a PCR close to its decode times, a file whose pictures arrive 63000 ticks
        // before their times, and its sound only 27000 (the first PES, PTS 70000, after the
        // picture whose PCR is 43000): the PCR goes on a tick after the last (89100) and the
        // timestamps move up with it as far as leaves that sound two ticks before its time by
        // that PCR (its packet's end arrives by the next, a tick later at the least), not 36000
        // ticks less (the sound would arrive after its time for the whole item).
        // The PCR after it then goes back as far as that sound needs to arrive before its time
        // where the bytes put it (EveryPESArrivesBeforeItsTime...).
        TimelineCase{"SoundCloserToItsTimeThanThePictures",
                     {{.pcrLag = 2700, .audioLate = -VIDEO_FRAME_TICKS, .videoBytes = 100},
                      {.start = 70000, .pcrLag = 63000, .audioLate = 36000}},
                     {0, 89100 + 1 - 3400 - (27000 - 2)},
                     {0, 89100 + 1 - 3400},
                     true},
        // The middle source has no audio and follows the video; the audio that comes back follows
        // the video too, its hole being where the sound was missing.
        TimelineCase{"NoAudioThenAudio",
                     {{}, {.audio = false, .audioListed = false}, {}},
                     {0, 99000 - 9000, 99000 + 90000 - 9000}},
        // The first source starts a second before 2^33 and crosses it; the second goes on past it.
        TimelineCase{"WrapAt2To33", {{.start = WRAP - 90000, .frames = 50}, {}}, {0, WRAP + 90480 - 9000}},
        // Video only from the start: nothing to wait for once the video PTS shows.
        TimelineCase{"VideoOnly",
                     {{.audio = false, .audioListed = false}, {.audio = false, .audioListed = false}},
                     {0, 99000 - 9000}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first source is held as long as it takes to know that its clock holds, until every PID of
// its PMT has shown a PTS (packet 8, the first sound); one that keeps it then goes out as it came,
// with or without beginSource().
TEST(ClockStitcherTest, FirstSourceThatKeepsItsClockGoesOutAsItCameWithOrWithoutBeginSource) {
    // Counters that do not start at 0 are kept too.
    Bytes first = makeSource({});
    for (std::size_t at = 0; at < first.size(); at += TS_PACKET_SIZE) {
        first[at + 3] = static_cast<std::uint8_t>((first[at + 3] & 0xF0) | ((first[at + 3] + 5) & 0x0F));
    }
    const Bytes second = makeSource({});
    const Bytes expected = stitchAll({first, second});

    ClockStitcher stitcher;
    Chunk out;
    for (std::size_t i = 0; i < packetCount(first); ++i) {
        stitcher.process(std::span(first).subspan(i * TS_PACKET_SIZE, TS_PACKET_SIZE), out);
        ASSERT_EQ(out.size(), i < 8 ? 0 : (i + 1) * TS_PACKET_SIZE) << "after packet " << i;
    }
    EXPECT_EQ(out, first);
    stitcher.endSource(out);
    stitcher.beginSource();
    stitcher.process(second, out);
    stitcher.endSource(out);
    EXPECT_EQ(out, expected);
}

// Receivers take a new PMT version for a new program. Sources number their own tables (ffmpeg
// always 0, our muxers after the program before them), so the output used to change version with
// nothing changed, and to go back to a version it had just left.
TEST(ClockStitcherTest, TheProgramTablesChangeVersionOnlyWithTheirContent) {
    using Program = TSMuxer::ProgramVersion;
    using Video = TSMuxer::VideoKind;
    using Audio = TSMuxer::AudioKind;
    struct Source {
        std::string note;
        Audio audio;
        std::optional<Program> previous; // what the source's muxer follows: its own version
        std::uint8_t expectedVersion;
    };
    const std::vector<Source> sources = {
        {"first", Audio::aacADTS, std::nullopt, 0},
        {"same content, numbered 1 after a foreign table", Audio::aacADTS,
         Program{Video::h264, Audio::aacADTS, 0, true}, 0},
        {"same content, numbered 0 afresh", Audio::aacADTS, std::nullopt, 0},
        {"audio gone", Audio::none, std::nullopt, 1},
        {"audio back, numbered 0 afresh", Audio::aacADTS, std::nullopt, 2},
        {"audio back again, numbered 6", Audio::aacADTS, Program{Video::h264, Audio::none, 5, false}, 2},
        {"MP3 in its place", Audio::mp3, std::nullopt, 3},
    };
    ClockStitcher stitcher;
    Chunk out;
    std::vector<std::size_t> sourceStarts;
    std::uint64_t clock = 9000;
    for (const Source& source : sources) {
        stitcher.beginSource();
        sourceStarts.push_back(out.size());
        TSMuxer muxer(Video::h264, source.audio, source.previous);
        Bytes bytes;
        for (int frame = 0; frame < 30; ++frame) {
            const std::uint64_t at = clock + static_cast<std::uint64_t>(frame) * VIDEO_FRAME_TICKS;
            muxer.muxVideo(ondaro::testing::pattern(300, static_cast<std::uint8_t>(frame)), at, at,
                           frame == 0, bytes);
            if (source.audio != Audio::none) {
                muxer.muxAudio(ondaro::testing::pattern(200, 1), at, bytes);
            }
        }
        clock += 30 * VIDEO_FRAME_TICKS;
        stitcher.process(bytes, out);
        stitcher.endSource(out);
    }
    sourceStarts.push_back(out.size());

    // Each PMT section that went out: its version, valid CRC, and one content per version.
    std::map<int, Bytes> contentOfVersion;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        int tables = 0;
        for (std::size_t at = sourceStarts[s]; at < sourceStarts[s + 1]; at += TS_PACKET_SIZE) {
            const std::uint8_t* p = &out[at];
            const auto pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
            if (pid != PID_PMT || !(p[1] & TS_PAYLOAD_UNIT_START)) {
                continue;
            }
            const std::size_t payloadAt = (p[3] & 0x20) ? 5 + p[4] : 4;
            const std::uint8_t* section = p + payloadAt + 1 + p[payloadAt];
            const std::size_t length = 3 + (((section[1] & 0x0F) << 8) | section[2]);
            const std::span<const std::uint8_t> whole(section, length);
            EXPECT_EQ(ondaro::testing::crc32MPEG2(whole), 0u) << sources[s].note;
            const int version = (section[5] >> 1) & 0x1F;
            EXPECT_EQ(version, sources[s].expectedVersion) << sources[s].note;
            Bytes content(section + 8, section + length - 4);
            const auto [known, added] = contentOfVersion.try_emplace(version, content);
            EXPECT_EQ(known->second, content) << "version " << version << " always carries one content";
            ++tables;
        }
        EXPECT_GT(tables, 0) << sources[s].note;
    }
}

// ffmpeg's MPEG-TS muxer packs eight AAC frames into each audio PES and ends an item with a short
// one. The next source used to follow a whole eight-frame step after that last PES, leaving a
// gap in both PIDs at every such boundary (TS to AVI: 144 ms of video, 128 ms of audio).
TEST(ClockStitcherTest, ALastShortAudioPESEndsWhereItsFramesEnd) {
    using Video = TSMuxer::VideoKind;
    using Audio = TSMuxer::AudioKind;
    constexpr std::int64_t pesTicks = 8 * AUDIO_FRAME_TICKS;
    Bytes first;
    {
        // Interleaved by time, as a muxer sends them.
        TSMuxer muxer(Video::h264, Audio::aacADTS);
        int pes = 0;
        const auto muxSoundUpTo = [&](std::int64_t time) {
            for (; pes < 9 && 9000 + pes * pesTicks <= time; ++pes) {
                muxer.muxAudio(ondaro::testing::pattern(8 * 200, 2),
                               static_cast<std::uint64_t>(9000 + pes * pesTicks), first);
            }
        };
        for (int frame = 0; frame < 39; ++frame) {
            const auto at = static_cast<std::uint64_t>(9000 + frame * VIDEO_FRAME_TICKS);
            muxSoundUpTo(static_cast<std::int64_t>(at));
            muxer.muxVideo(ondaro::testing::pattern(300, 1), at, at, frame == 0, first);
        }
        muxSoundUpTo(std::numeric_limits<std::int64_t>::max());
        // Two frames' worth: it ends 3840 ticks after it starts.
        muxer.muxAudio(ondaro::testing::pattern(2 * 200, 2), static_cast<std::uint64_t>(9000 + 9 * pesTicks),
                       first);
    }
    ClockStitcher stitcher;
    Chunk out;
    stitcher.beginSource();
    stitcher.process(first, out);
    stitcher.endSource(out);
    const std::int64_t audioEnd = 9000 + 9 * pesTicks + 2 * AUDIO_FRAME_TICKS;
    EXPECT_EQ(stitcher.outputSeconds(), static_cast<double>(audioEnd - 9000) / CLOCK_HZ)
        << "the output ends with the last audio frame, not a whole PES step on";
}

// ---- Where one item's pictures and sound end and the next one's start

// A source as our muxer writes it (its PCR 0.1 s behind the decode times) with real audio frames at
// 48 kHz: AAC in ADTS, of varying size as AAC's are, or MPEG-1 Layer III at 128 kbit/s.
struct MuxPlan {
    std::int64_t start = 9000; // the first picture's PTS
    int frames = 25;
    std::int64_t frameTicks = VIDEO_FRAME_TICKS;
    std::int64_t reorder = 0; // PTS - DTS of every picture
    TSMuxer::AudioKind audio = TSMuxer::AudioKind::aacADTS;
    std::int64_t audioStart = 0; // the first frame's PTS, relative to `start`
    // Frames follow each other while they start before the pictures' end plus this.
    std::int64_t audioEnd = 0;
    int framesPerPES = 1;
    int silentTail = 0; // the last frames are the few bytes that silence encodes to
};

constexpr std::int64_t MP3_FRAME_TICKS = 1152 * 90000 / 48000;

std::int64_t audioFrameTicks(TSMuxer::AudioKind kind) {
    return kind == TSMuxer::AudioKind::mp3 ? MP3_FRAME_TICKS : AUDIO_FRAME_TICKS;
}

Bytes audioFrame(TSMuxer::AudioKind kind, int index, bool silent) {
    if (kind == TSMuxer::AudioKind::mp3) {
        // MPEG-1 Layer III at 48 kHz, joint stereo: 128 kbit/s gives 384 bytes, 32 kbit/s 96.
        Bytes frame = ondaro::testing::pattern(silent ? 96 : 384, static_cast<std::uint8_t>(index));
        const std::array<std::uint8_t, 4> header = {0xFF, 0xFB,
                                                    static_cast<std::uint8_t>(silent ? 0x14 : 0x94), 0x44};
        std::copy(header.begin(), header.end(), frame.begin());
        return frame;
    }
    const std::size_t size = silent ? 6 : 40 + static_cast<std::size_t>(index * 53 % 120);
    return adtsFramed(ondaro::testing::pattern(size, static_cast<std::uint8_t>(index)), 48000, 2).value();
}

// The plan's audio frames: their count, and where the last one ends.
struct AudioRun {
    int frames = 0;
    std::int64_t end = 0;
};
AudioRun audioRun(const MuxPlan& plan) {
    const std::int64_t ticks = audioFrameTicks(plan.audio);
    const std::int64_t first = plan.start + plan.audioStart;
    const std::int64_t limit = plan.start + plan.frames * plan.frameTicks + plan.audioEnd;
    const auto frames = static_cast<int>((limit - first + ticks - 1) / ticks);
    return {frames, first + frames * ticks};
}

Bytes muxedSource(const MuxPlan& plan) {
    TSMuxer muxer(TSMuxer::VideoKind::h264, plan.audio);
    Bytes out;
    const AudioRun run = audioRun(plan);
    const std::int64_t audioTicks = audioFrameTicks(plan.audio);
    int audio = 0;
    int video = 0;
    while (video < plan.frames || audio < run.frames) {
        const std::int64_t pts = plan.start + video * plan.frameTicks;
        const std::int64_t audioPts = plan.start + plan.audioStart + audio * audioTicks;
        if (video < plan.frames && (audio == run.frames || pts - plan.reorder <= audioPts)) {
            muxer.muxVideo(ondaro::testing::pattern(300, static_cast<std::uint8_t>(video)),
                           static_cast<std::uint64_t>(pts), static_cast<std::uint64_t>(pts - plan.reorder),
                           video == 0, out);
            ++video;
            continue;
        }
        Bytes frames;
        for (int i = 0; i < plan.framesPerPES && audio < run.frames; ++i, ++audio) {
            const Bytes frame = audioFrame(plan.audio, audio, audio >= run.frames - plan.silentTail);
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        muxer.muxAudio(frames, static_cast<std::uint64_t>(audioPts), out);
    }
    return out;
}

struct SoundEndCase {
    const char* name;
    MuxPlan plan;
};

void PrintTo(const SoundEndCase& c, std::ostream* os) {
    *os << c.name;
}

class ClockStitcherSoundEndTest : public ::testing::TestWithParam<SoundEndCase> {};

// How long a last audio PES lasted was guessed from its size against the one before: an item's
// last AAC frame is often small, and the next item's sound then overlapped it by most of a frame.
TEST_P(ClockStitcherSoundEndTest, TheOutputEndsWhereTheLastFrameEnds) {
    const MuxPlan& plan = GetParam().plan;
    ClockStitcher stitcher;
    Chunk out;
    stitcher.beginSource();
    stitcher.process(muxedSource(plan), out);
    stitcher.endSource(out);
    EXPECT_EQ(stitcher.outputSeconds(), static_cast<double>(audioRun(plan).end - plan.start) / CLOCK_HZ);
}

// Each plan's sound ends after its pictures (99000), so the output's end is the sound's.
INSTANTIATE_TEST_SUITE_P(ClockStitcher, ClockStitcherSoundEndTest,
                         ::testing::Values(SoundEndCase{"AACEndingInASmallFrame", {.silentTail = 1}},
                                           SoundEndCase{"AACEndingInSilence", {.silentTail = 4}},
                                           SoundEndCase{"MP3EndingInASmallFrame",
                                                        {.audio = TSMuxer::AudioKind::mp3, .silentTail = 1}},
                                           SoundEndCase{"EightAACFramesAPES", {.framesPerPES = 8}},
                                           SoundEndCase{"EightAACFramesAPESEndingInSilence",
                                                        {.framesPerPES = 8, .silentTail = 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BoundaryCase {
    const char* name;
    MuxPlan before;
    MuxPlan after;
    int leftOut = 0; // frames of `after`'s sound that end before its first picture
};

void PrintTo(const BoundaryCase& c, std::ostream* os) {
    *os << c.name;
}

class ClockStitcherBoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

// An item's sound and pictures seldom end together, and the next one's seldom start together: the
// stitcher used to place the next source after the later end and from the earlier start, leaving
// the pictures a hole of more than a frame (MKV HEVC to a TS item through ffmpeg: 45 ms, VP9 to
// MP4: 40 ms), and a source that reorders its pictures after one that did not a hole of several.
// Neither a picture nor a frame of sound may go missing at a boundary: the pictures follow within
// a frame, the sound within a frame either way, and the PCR within 100 ms. Sharing the difference
// between them still left a TS item through ffmpeg a picture short after VP9 (74 ms): where the
// new item's sound comes a frame to a PES, it gives way and the pictures follow without a hole.
// Where the new pictures decode further ahead of their times than the last ones did, their first
// decode times take the difference in shares of at least half a frame (in 1-tick steps, it read as
// a discontinuity).
TEST_P(ClockStitcherBoundaryTest, PicturesSoundAndPCRFollowWithinAFrame) {
    const BoundaryCase& c = GetParam();
    const Bytes before = muxedSource(c.before);
    const Bytes out = stitchAll({before, muxedSource(c.after)});
    const auto packets = readPackets(out);
    expectOneClock(packets);

    std::optional<std::int64_t> lastPCR;
    std::vector<std::int64_t> pictures;
    std::optional<std::int64_t> lastDecode;
    const std::int64_t leastFrame = std::min(c.before.frameTicks, c.after.frameTicks);
    for (const Packet& p : packets) {
        if (p.pcr) {
            const std::int64_t pcr =
                lastPCR ? unwrapNear(*lastPCR, *p.pcr) : static_cast<std::int64_t>(*p.pcr);
            if (lastPCR) {
                EXPECT_LE(pcr - *lastPCR, 8999) << "PCR at " << pcr;
            }
            lastPCR = pcr;
        }
        if (p.pid == PID_VIDEO && p.pts) {
            pictures.push_back(pictures.empty() ? static_cast<std::int64_t>(*p.pts)
                                                : unwrapNear(pictures.back(), *p.pts));
            const std::int64_t decode = p.dts ? unwrapNear(pictures.back(), *p.dts) : pictures.back();
            if (lastDecode) {
                EXPECT_GE(decode - *lastDecode, leastFrame / 2) << "decoding squeezed at " << decode;
            }
            lastDecode = decode;
        }
    }
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(c.before.frames + c.after.frames));
    const auto boundary = static_cast<std::size_t>(c.before.frames);
    const std::int64_t hole = pictures[boundary] - (pictures[boundary - 1] + c.before.frameTicks);
    EXPECT_GE(hole, 0) << "a picture overlaps the one before";
    EXPECT_EQ(hole, 0) << "the sound gives way to the pictures";

    const auto frames = ondaro::testing::audioFrames(out);
    const std::int64_t tolerance =
        std::min(audioFrameTicks(c.before.audio), audioFrameTicks(c.after.audio)) - 1;
    EXPECT_EQ(static_cast<int>(frames.size()),
              audioRun(c.before).frames + audioRun(c.after).frames - c.leftOut);
    const auto soundBoundary = static_cast<std::size_t>(audioRun(c.before).frames);
    ASSERT_GT(frames.size(), soundBoundary);
    const std::vector<ondaro::testing::AudioFrame> soundBefore(
        frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(soundBoundary));
    const std::vector<ondaro::testing::AudioFrame> soundAfter(
        frames.begin() + static_cast<std::ptrdiff_t>(soundBoundary), frames.end());
    EXPECT_EQ(ondaro::testing::audioFaults(soundBefore, tolerance), "");
    EXPECT_EQ(ondaro::testing::audioFaults(soundAfter, tolerance), "");
    const auto& lastBefore = soundBefore.back();
    const auto& firstAfter = soundAfter.front();
    EXPECT_NEAR(firstAfter.start - (lastBefore.start + lastBefore.duration), 0, tolerance)
        << "the sound follows within a frame either way";
    EXPECT_GT(firstAfter.start + firstAfter.duration, pictures[boundary])
        << "the next item's sound starts with the frame its first picture shows";
}

// Our muxer's PCR runs 0.1 s behind its decode times but starts at 0 where they start lower, so
// every such source would begin with a PCR step of more than 0.1 s.
INSTANTIATE_TEST_SUITE_P(
    ClockStitcher, ClockStitcherBoundaryTest,
    ::testing::Values(
        // An item whose sound ends 2160 after its pictures, then one with a frame of AAC priming:
        // the frame that starts with its first picture would be heard over a whole frame of the
        // sound before, and gives way too.
        BoundaryCase{"SoundLateThenAFrameOfPriming", {.audioEnd = 1400}, {.audioStart = -1920}, 2},
        // A TS item through ffmpeg after a Matroska one whose sound ends 1710 ticks after its
        // pictures: its sound starts 4014 ticks (two frames of priming, each a PES) before its own.
        BoundaryCase{"TwoFramesOfPriming", {.audioStart = -450, .audioEnd = 1470}, {.audioStart = -4014}, 2},
        // Sound packed five frames to a PES (ffmpeg with a mux delay, an MPEG-TS file): the frame of
        // priming is cut out of its first PES.
        BoundaryCase{"FiveFramesAPES", {.framesPerPES = 5}, {.audioStart = -1920, .framesPerPES = 5}, 1},
        // After sound that ran on 2160 past its pictures, four frames to a PES starting 3000 before
        // the pictures: the frame that ends before them and the one the first picture starts in
        // are cut out of it.
        BoundaryCase{
            "FourFramesAPESCutToThePicture", {.audioEnd = 1400}, {.audioStart = -3000, .framesPerPES = 4}, 2},
        // An AVI item with MP3 and no reordering, then an MP4 item at 29.97 fps whose pictures
        // decode three frames ahead.
        BoundaryCase{"ReorderingAfterNone",
                     {.audio = TSMuxer::AudioKind::mp3},
                     {.start = 9000 + 3 * 3003, .frameTicks = 3003, .reorder = 3 * 3003},
                     0},
        // A short sound carried on with silence to its pictures' end, then an item with priming.
        BoundaryCase{"SilenceThenPriming", {.silentTail = 10}, {.audioStart = -1920}, 1},
        // Pictures that decode two frames ahead, then pictures that do not.
        BoundaryCase{"NoReorderingAfterSome", {.reorder = 7200}, {.audio = TSMuxer::AudioKind::mp3}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A source that carries its PCR on pictures only (ffmpeg's, a file's, ours written without the
// sound carrying it on), whose sound runs a second past its pictures, would leave a second of that
// sound without a PCR. The stitcher keeps the clock going itself, on the program's PCR PID, as that
// sound goes out, its PCRs within 100 ms of each other, and the next source's clock follows on.
TEST(ClockStitcherTest, SoundThatRunsPastItsPicturesKeepsTheClockGoing) {
    const Bytes before = muxedSource({.audioEnd = 90000});
    const Bytes out = stitchAll({before, muxedSource({})});
    expectOneClock(readPackets(out));
    EXPECT_EQ(ondaro::testing::clockFaults(out), "");
    // It tells a clock that stopped from sound sent ahead once the sound runs 0.1 s past the
    // pictures' end.
    EXPECT_LE(ondaro::testing::longestRunWithoutPCR(out), 2 * 9000 + AUDIO_FRAME_TICKS);
    EXPECT_GT(putInPCRs(out), 0u);
    for (const Packet& packet : readPackets(out)) {
        if (packet.pcr && !packet.carriesPayload) {
            EXPECT_EQ(packet.pid, PID_VIDEO) << "on the PID the PMT names for the PCR";
        }
    }
}

// A source without a PCR of its own (a video track none of whose pictures play) gets one from its
// first PES on, as far behind its times as our muxer keeps it.
TEST(ClockStitcherTest, ASourceWithoutAPCRGetsAClockFromItsFirstPES) {
    const Bytes out = stitchAll({makeSource({.missing = {0, 25}}), makeSource({})});
    expectOneClock(readPackets(out));
    EXPECT_EQ(ondaro::testing::clockFaults(out), "");
    EXPECT_LE(ondaro::testing::longestRunWithoutPCR(out), 9000 + AUDIO_FRAME_TICKS);
    const auto reading = ondaro::testing::readClock(out);
    ASSERT_FALSE(reading.pcrs.empty());
    ASSERT_FALSE(reading.pes.empty());
    EXPECT_LT(reading.pcrs.front().at, reading.pes.front().end) << "the first PCR comes with the first PES";
}

// ---- A source whose own clock starts again

// Recordings joined end to end (`cat a.ts b.ts`), or one made across an encoder restart: the
// source's clock starts again part-way, back or far ahead. What follows is stitched on byte for
// byte as the second recording would be as a source of its own.
struct RestartCase {
    const char* name;
    SourcePlan first;
    SourcePlan second;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
    *os << c.name;
}

class ClockStitcherRestartTest : public ::testing::TestWithParam<RestartCase> {};

TEST_P(ClockStitcherRestartTest, WhatFollowsTheRestartGoesOnAsANewSourceWould) {
    const RestartCase& c = GetParam();
    const Bytes first = makeSource(c.first);
    const Bytes second = makeSource(c.second);
    Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    const Bytes out = stitchAll({joined});
    expectOneClock(readPackets(out));
    EXPECT_EQ(ondaro::testing::clockFaults(out), "");
    EXPECT_TRUE(out == stitchAll({first, second}));

    // Fed a packet at a time, as a file streamer's chunks may split it.
    ClockStitcher stitcher;
    Chunk piecewise;
    stitcher.beginSource();
    for (std::size_t at = 0; at < joined.size(); at += TS_PACKET_SIZE) {
        Chunk chunk(joined.begin() + static_cast<std::ptrdiff_t>(at),
                    joined.begin() + static_cast<std::ptrdiff_t>(at + TS_PACKET_SIZE));
        stitcher.process(chunk);
        piecewise.insert(piecewise.end(), chunk.begin(), chunk.end());
    }
    stitcher.endSource(piecewise);
    EXPECT_TRUE(piecewise == out);
}

INSTANTIATE_TEST_SUITE_P(
    ClockStitcher, ClockStitcherRestartTest,
    ::testing::Values(
        // The second recording starts its clock where the first did.
        RestartCase{"ClockGoesBack", {}, {}},
        // An hour ahead.
        RestartCase{"ClockLeapsAhead", {}, {.start = 9000 + 3600 * 90000LL}},
        // The clock goes back 0.2 s: more than a PCR ever steps back.
        RestartCase{"ClockGoesBackALittle", {.frames = 100}, {.start = 9000 + 95 * VIDEO_FRAME_TICKS}},
        // Its sound comes two frames before its first picture, and tells of the restart first.
        RestartCase{"SoundFirst", {.frames = 100}, {.audioStart = -2 * AUDIO_FRAME_TICKS}},
        // To just before the 33-bit wrap, which the second recording crosses.
        RestartCase{"ToTheWrap", {}, {.start = WRAP - 45000}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sources of a second of pictures each, told their slots on the tune's clock (seconds from its
// first picture): one after a source that ended short of its slot starts where its slot does,
// after a hole; one that runs past its slot's end is cut a little past it (its pictures from the
// first there on, and its sound past them), and what follows it starts within a frame of its slot:
// every item's first picture stays within a tenth of a second of its slot, however many came
// before.
TEST(ClockStitcherTest, EachSourceGoesWhereItsSlotStarts) {
    struct Placed {
        ClockStitcher::Slot slot;
        bool atSlot; // its first picture exactly where its slot starts, after a hole
    };
    const std::vector<Placed> sources = {
        {{0, 1.2}, true},    {{1.2, 2.4}, true}, // the one before ended 0.2 s short: a hole
        {{2.4, 2.9}, true},                      // and so did this one's; it runs 0.5 s past its slot: cut
        {{2.9, 4.1}, false},                     // after the last picture kept
        {{4.1, 5.3}, true},
    };
    ClockStitcher stitcher;
    Chunk out;
    std::vector<std::size_t> from;
    for (const Placed& source : sources) {
        from.push_back(out.size());
        stitcher.beginSource(source.slot);
        const Bytes bytes = makeSource({});
        stitcher.process(bytes, out);
        stitcher.endSource(out);
    }
    from.push_back(out.size());
    expectOneClock(readPackets(out));
    EXPECT_EQ(ondaro::testing::clockFaults(out), "");
    const auto picturesOf = [&](std::size_t source) {
        std::vector<std::int64_t> pictures;
        for (const Packet& packet :
             readPackets(std::span(out).subspan(from[source], from[source + 1] - from[source]))) {
            if (packet.pid == PID_VIDEO && packet.pts) {
                pictures.push_back(static_cast<std::int64_t>(*packet.pts));
            }
        }
        return pictures;
    };
    const std::int64_t origin = picturesOf(0).front();
    for (std::size_t i = 0; i < sources.size(); ++i) {
        SCOPED_TRACE("source " + std::to_string(i));
        const auto pictures = picturesOf(i);
        ASSERT_FALSE(pictures.empty());
        const double starts = static_cast<double>(pictures.front() - origin) / 90000;
        if (sources[i].atSlot) {
            EXPECT_NEAR(starts, sources[i].slot.start, 0.001);
        } else {
            EXPECT_GE(starts, sources[i].slot.start);
            EXPECT_LT(starts, sources[i].slot.start + 0.02 + 2 * 0.04);
        }
        const std::int64_t end = std::llround(sources[i].slot.end * 90000);
        EXPECT_LT(*std::max_element(pictures.begin(), pictures.end()) - origin, end + 90000 / 50)
            << "a picture past its slot's end";
    }
}

// A clock that goes on across the 33-bit wrap, or steps ahead no more than a few seconds (a
// recording that lost its signal a while), is no restart: it keeps its offset.
TEST(ClockStitcherTest, AClockThatWrapsOrStepsAheadAFewSecondsIsNoRestart) {
    for (const std::int64_t start : {WRAP - 45000, std::int64_t{9000}}) {
        SCOPED_TRACE(start);
        const Bytes first = makeSource({.start = start});
        const Bytes second = makeSource({.start = start + 25 * VIDEO_FRAME_TICKS + 3 * 90000});
        Bytes joined = first;
        joined.insert(joined.end(), second.begin(), second.end());
        const auto in = readPackets(joined);
        const auto out = readPackets(stitchAll({joined}));
        std::vector<Packet> kept;
        for (const Packet& packet : out) {
            if (packet.carriesPayload || !packet.pcr) {
                kept.push_back(packet);
            }
        }
        ASSERT_EQ(kept.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i) {
            EXPECT_EQ(kept[i].pts, in[i].pts) << "packet " << i;
            EXPECT_EQ(kept[i].dts, in[i].dts) << "packet " << i;
        }
    }
}

// A PCR that leaps 50 s at every picture (a slide show muxed without a clock between): each leap
// is a restart, and the pictures follow each other a second apart at the most.
TEST(ClockStitcherTest, APCRThatLeapsAtEveryPictureIsStitchedOnAtEachLeap) {
    const Bytes out =
        stitchAll({makeSource({.frames = 20, .frameTicks = 4500000, .audio = false, .audioListed = false}),
                   makeSource({})});
    expectOneClock(readPackets(out));
    EXPECT_EQ(ondaro::testing::clockFaults(out), "");
    const auto reading = ondaro::testing::readClock(out);
    for (std::size_t i = 1; i < reading.pes.size(); ++i) {
        EXPECT_LE(reading.pes[i].decode - reading.pes[i - 1].decode, 90000) << "PES " << i;
    }
}

struct ClockCase {
    const char* name;
    std::vector<SourcePlan> sources;
    bool putIn; // PCRs are put in
};

void PrintTo(const ClockCase& c, std::ostream* os) {
    *os << c.name;
}

class ClockStitcherClockTest : public ::testing::TestWithParam<ClockCase> {};

// The tune's first source went out as it came, and later ones kept their muxer's timing after
// their first PES: a muxer that runs its PCR ahead of its decode times, sends sound after its
// time or leaves pictures (which alone carry its PCR) out made a receiver decode late or wait more
// than 100 ms for a PCR. From the first byte, whoever muxed it, the PCR goes back as far as the PES
// since the last one need to arrive before their times (and stays that far back for the rest of
// its source; a first source's timestamps move up instead where its clock would start below 0),
// and where it would come more than 100 ms after the last, PCRs go in front of it; the rest of the
// packets stay as they were.
TEST_P(ClockStitcherClockTest, EveryPESArrivesBeforeItsTimeAndAPCRWithin100ms) {
    const ClockCase& c = GetParam();
    std::vector<Bytes> inputs;
    std::size_t packetsIn = 0;
    for (const SourcePlan& plan : c.sources) {
        inputs.push_back(makeSource(plan));
        packetsIn += packetCount(inputs.back());
        ASSERT_EQ(putInPCRs(inputs.back()), 0u);
    }
    const Bytes out = stitchAll(inputs);
    EXPECT_EQ(ondaro::testing::clockFaults(out), "");
    const auto packets = readPackets(out);
    expectOneClock(packets);
    EXPECT_EQ(putInPCRs(out) > 0, c.putIn);
    ASSERT_EQ(packetCount(out), packetsIn + putInPCRs(out));
    // The first source's payloads are its own, and its timestamps all move by one offset.
    const auto first = readPackets(inputs.front());
    std::optional<std::int64_t> offset;
    std::size_t at = 0;
    for (const Packet& in : first) {
        while (at < packets.size() &&
               (packets[at].pid != in.pid || (packets[at].pcr && !packets[at].carriesPayload))) {
            ++at;
        }
        ASSERT_LT(at, packets.size());
        if (in.pts) {
            ASSERT_TRUE(packets[at].pts) << "packet " << at;
            offset = offset.value_or(static_cast<std::int64_t>(*packets[at].pts) -
                                     static_cast<std::int64_t>(*in.pts));
            EXPECT_GE(*offset, 0);
            EXPECT_EQ(packets[at].pts, wrapped(static_cast<std::int64_t>(*in.pts) + *offset))
                << "packet " << at;
            EXPECT_EQ(packets[at].dts,
                      in.dts ? std::optional(wrapped(static_cast<std::int64_t>(*in.dts) + *offset))
                             : std::nullopt)
                << "packet " << at;
        }
        if (!in.pcr && !in.pts) {
            EXPECT_EQ(packets[at].fixedBits, in.fixedBits) << "packet " << at;
        }
        ++at;
    }
}

INSTANTIATE_TEST_SUITE_P(
    ClockStitcher, ClockStitcherClockTest,
    ::testing::Values(ClockCase{"PCRAheadOfThePictures", {{.pcrLag = -20000}, {}}, false},
                      // ffmpeg with no mux delay: the pictures arrive at their times, the sound up to a frame
                      // after.
                      ClockCase{"PCRAtTheDecodeTimes", {{.pcrLag = 0}, {}}, false},
                      // ffmpeg packing several frames of sound into a PES over several packets:
                      // the last of them, not only the first, arrives before its time.
                      ClockCase{"SoundOverSeveralPacketsAtItsTime",
                                {{.pcrLag = 0, .audioBytes = 1200}, {.pcrLag = 0, .audioBytes = 1200}},
                                false},
                      ClockCase{"SoundSentAfterItsTime", {{.audioLate = 9000}, {}}, false},
                      // Pictures 10 to 14 left out: the PCR steps 216 ms.
                      ClockCase{"PicturesMissing", {{.missing = {10, 15}}, {}}, true},
                      // The same faults in a source that follows another.
                      ClockCase{"LaterSourceWithItsPCRAheadAndPicturesMissing",
                                {{}, {.pcrLag = -20000, .missing = {10, 15}}},
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClockStitcherTest, LaterSourceIsHeldUntilEveryPIDOfItsPMTShowsAPts) {
    constexpr std::uint16_t sectionPID = 0x0102;
    constexpr std::uint8_t streamTypeSCTE35 = 0x86;
    constexpr std::uint8_t tableIDSpliceInfo = 0xFC;
    struct Case {
        const char* name;
        Bytes source;
        std::size_t releasedAt; // the packet whose arrival lets every held packet out
    };
    // PAT, PMT, two video frames of three packets each, then the first audio.
    std::vector<Case> cases = {{"AudioAfterVideo", makeSource({}), 8}};
    {
        // Nothing is known to be missing before the PMT is read.
        SourceWriter writer;
        writer.pes(PID_VIDEO, STREAM_ID_VIDEO, 9000, 5400, 0, 100);
        writer.psi(true);
        writer.pes(PID_AUDIO, STREAM_ID_AUDIO, 9000, std::nullopt, std::nullopt, 100);
        writer.pes(PID_VIDEO, STREAM_ID_VIDEO, 12600, 9000, 3600, 100);
        cases.push_back({"VideoBeforePMT", writer.bytes, 3});
    }
    {
        // A PID of sections never shows a PTS; once it shows a section it is not waited for.
        SourceWriter writer;
        writer.psi(false, {{streamTypeSCTE35, sectionPID}});
        writer.section(sectionPID, tableIDSpliceInfo, Bytes(20, 0x00));
        writer.pes(PID_VIDEO, STREAM_ID_VIDEO, 9000, 5400, 0, 100);
        writer.pes(PID_VIDEO, STREAM_ID_VIDEO, 12600, 9000, 3600, 100);
        cases.push_back({"SectionPID", writer.bytes, 3});
    }

    const Bytes first = makeSource({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClockStitcher stitcher;
        Chunk out;
        stitcher.beginSource();
        stitcher.process(first, out);
        stitcher.endSource(out);
        stitcher.beginSource();
        for (std::size_t i = 0; i < packetCount(c.source); ++i) {
            stitcher.process(std::span(c.source).subspan(i * TS_PACKET_SIZE, TS_PACKET_SIZE), out);
            const std::size_t passed = i < c.releasedAt ? 0 : i + 1;
            ASSERT_EQ(out.size(), first.size() + passed * TS_PACKET_SIZE) << "after packet " << i;
        }
        stitcher.endSource(out);
        expectOneClock(readPackets(out));
    }
}

TEST(ClockStitcherTest, HeldLimitReleasesASourceWhoseListedAudioNeverComes) {
    struct Case {
        std::size_t limit;
        std::optional<std::size_t> releasedAfter; // packets; none: only at the source's end
        std::uint64_t firstVideoPts;
    };
    const Bytes first = makeSource({});
    const Bytes second = makeSource({.audio = false, .audioListed = true});
    // After ten packets the video PTS (9000) has shown and is placed at the first source's video
    // end; with a limit of one byte nothing has, and the source is taken to start at 0 after the
    // end of everything (the audio's, 99240), its PCR 142 ms after the last: a PCR goes in
    // between.
    for (const Case& c : {Case{10 * TS_PACKET_SIZE, 10, 99000}, Case{1, 1, 99240 + 9000},
                          Case{ClockStitcher::Limits{}.maxHeldBytes, std::nullopt, 99000}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        ClockStitcher stitcher({.maxHeldBytes = c.limit});
        Chunk out;
        stitcher.beginSource();
        stitcher.process(first, out);
        stitcher.endSource(out);
        stitcher.beginSource();
        for (std::size_t i = 0; i < packetCount(second); ++i) {
            stitcher.process(std::span(second).subspan(i * TS_PACKET_SIZE, TS_PACKET_SIZE), out);
            const std::size_t passed = c.releasedAfter && i + 1 >= *c.releasedAfter ? i + 1 : 0;
            const std::size_t putIn = putInPCRs(std::span(out).subspan(first.size()));
            ASSERT_EQ(out.size(), first.size() + (passed + putIn) * TS_PACKET_SIZE) << "after packet " << i;
        }
        stitcher.endSource(out);
        ASSERT_EQ(out.size(), first.size() + second.size() +
                                  putInPCRs(std::span(out).subspan(first.size())) * TS_PACKET_SIZE);
        EXPECT_EQ(putInPCRs(out), c.limit == 1 ? 1u : 0u);

        const auto packets = readPackets(out);
        expectOneClock(packets);
        const auto video =
            std::find_if(packets.begin() + static_cast<std::ptrdiff_t>(packetCount(first)), packets.end(),
                         [](const Packet& p) { return p.pid == PID_VIDEO && p.pts; });
        ASSERT_NE(video, packets.end());
        EXPECT_EQ(video->pts, c.firstVideoPts);
    }
}

TEST(ClockStitcherTest, SourceEndingMidPESAndMidPacketDropsThePartialPacket) {
    const Bytes full = makeSource({});
    const auto packets = readPackets(full);
    // Cut inside the third packet of the frame shown at 45000 (the tenth frame).
    const auto frame = std::find_if(packets.begin(), packets.end(),
                                    [](const Packet& p) { return p.pid == PID_VIDEO && p.pts == 45000u; });
    ASSERT_NE(frame, packets.end());
    const auto whole = static_cast<std::size_t>(frame - packets.begin()) + 2;
    ASSERT_FALSE(packets[whole].unitStart);
    const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(whole * TS_PACKET_SIZE + 100));
    const Bytes next = makeSource({});

    const Bytes out = stitchAll({cut, next});
    ASSERT_EQ(out.size(), whole * TS_PACKET_SIZE + next.size());
    const auto stitched = readPackets(out);
    expectOneClock(stitched);
    // The video shown so far ends at 45000 + 3600 and the audio before it at 39720 + 1920.
    const auto nextVideo = std::find_if(stitched.begin() + static_cast<std::ptrdiff_t>(whole), stitched.end(),
                                        [](const Packet& p) { return p.pid == PID_VIDEO && p.pts; });
    ASSERT_NE(nextVideo, stitched.end());
    EXPECT_EQ(nextVideo->pts, 48600u);
}

TEST(ClockStitcherTest, SplitInputGivesTheSameOutputAsOneCall) {
    const std::vector<Bytes> sources = {makeSource({}), makeSource({.start = 30000, .audioStart = -20000}),
                                        makeSource({.start = WRAP - 9000})};
    const Bytes whole = stitchAll(sources);
    for (const std::vector<std::size_t>& callSizes :
         std::vector<std::vector<std::size_t>>{{1}, {187}, {188}, {189}, {1000}, {1, 187, 189, 1000}}) {
        SCOPED_TRACE("calls of " + std::to_string(callSizes.front()) +
                     (callSizes.size() > 1 ? " and more" : ""));
        ClockStitcher stitcher;
        Chunk out;
        std::size_t call = 0;
        for (const Bytes& source : sources) {
            stitcher.beginSource();
            for (std::size_t at = 0; at < source.size();) {
                const std::size_t size = std::min(callSizes[call++ % callSizes.size()], source.size() - at);
                stitcher.process(std::span(source).subspan(at, size), out);
                // An empty block (the engine's "nothing ready yet") changes nothing.
                stitcher.process({}, out);
                at += size;
            }
            stitcher.endSource(out);
        }
        EXPECT_EQ(out, whole);
    }
}

// The tune as the engine builds it: each source's end goes out in front of the next one's first
// chunk, and the chunks, of `callSizes` in turn, are rewritten where they lie or copied.
Bytes stitchInChunks(const std::vector<Bytes>& sources, const std::vector<std::size_t>& callSizes,
                     bool inPlace) {
    ClockStitcher stitcher;
    Bytes tune;
    std::size_t call = 0;
    for (std::size_t source = 0; source < sources.size(); ++source) {
        for (std::size_t at = 0; at < sources[source].size();) {
            const std::size_t size =
                std::min(callSizes[call++ % callSizes.size()], sources[source].size() - at);
            Chunk chunk(sources[source].begin() + static_cast<std::ptrdiff_t>(at),
                        sources[source].begin() + static_cast<std::ptrdiff_t>(at + size));
            Chunk out;
            if (at == 0) {
                if (source > 0) {
                    stitcher.endSource(out);
                }
                stitcher.beginSource();
            }
            if (inPlace && out.empty()) {
                stitcher.process(chunk);
                out = std::move(chunk);
            } else {
                stitcher.process(chunk, out);
            }
            tune.insert(tune.end(), out.begin(), out.end());
            at += size;
        }
    }
    Chunk last;
    stitcher.endSource(last);
    tune.insert(tune.end(), last.begin(), last.end());
    return tune;
}

// The engine hands each chunk to the stitcher to be rewritten where it lies; whatever the chunks'
// sizes (whole packets or not, damaged or not), the tune must read as with copies.
TEST(ClockStitcherTest, ChunksRewrittenInPlaceGiveTheSameOutputAsCopies) {
    Bytes damaged = makeSource({.start = 50000});
    damaged.insert(damaged.begin() + 7 * TS_PACKET_SIZE, {0x00, TS_SYNC_BYTE, 0x12});
    // Pictures missing: PCRs go in amid a chunk.
    const std::vector<Bytes> sources = {makeSource({}), makeSource({.start = 30000, .audioStart = -20000}),
                                        damaged, makeSource({.start = WRAP - 9000}),
                                        makeSource({.missing = {10, 15}})};
    ASSERT_GT(putInPCRs(stitchAll(sources)), 0u);
    for (const std::vector<std::size_t>& callSizes : std::vector<std::vector<std::size_t>>{
             {TS_PACKET_SIZE}, {3 * TS_PACKET_SIZE}, {40 * TS_PACKET_SIZE}, {187, 189}, {1000}}) {
        SCOPED_TRACE("calls of " + std::to_string(callSizes.front()) +
                     (callSizes.size() > 1 ? " and more" : ""));
        EXPECT_EQ(stitchInChunks(sources, callSizes, true), stitchInChunks(sources, callSizes, false));
    }
}

TEST(ClockStitcherTest, ChunkOfWholePacketsThatPassesStraightThroughKeepsItsBuffer) {
    const Bytes source = makeSource({});
    ClockStitcher stitcher;
    stitcher.beginSource();
    // Held until packet 8 (FirstSourceThatKeepsItsClock...), then passing.
    Chunk held;
    stitcher.process(std::span(source).first(9 * TS_PACKET_SIZE), held);
    ASSERT_EQ(held.size(), 9 * TS_PACKET_SIZE);
    Chunk chunk(source.begin() + 9 * TS_PACKET_SIZE, source.begin() + 12 * TS_PACKET_SIZE);
    const std::uint8_t* buffer = chunk.data();
    stitcher.process(chunk);
    EXPECT_EQ(chunk.data(), buffer);
    EXPECT_EQ(chunk.size(), 3 * TS_PACKET_SIZE);
}

TEST(ClockStitcherTest, SourceWithoutTimestampsIsReleasedAtItsEndWithOnlyCountersChanged) {
    SourceWriter psiOnly(false);
    for (int i = 0; i < 3; ++i) {
        psiOnly.psi(true);
    }
    const Bytes first = makeSource({});
    const Bytes third = makeSource({});

    ClockStitcher stitcher;
    Chunk out;
    stitcher.beginSource();
    stitcher.process(first, out);
    stitcher.endSource(out);
    stitcher.beginSource();
    stitcher.process(psiOnly.bytes, out);
    ASSERT_EQ(out.size(), first.size()) << "held while no PTS has shown";
    stitcher.endSource(out);
    ASSERT_EQ(out.size(), first.size() + psiOnly.bytes.size());
    for (std::size_t i = 0; i < psiOnly.bytes.size(); ++i) {
        const std::uint8_t mask = i % TS_PACKET_SIZE == 3 ? 0xF0 : 0xFF;
        ASSERT_EQ(out[first.size() + i] & mask, psiOnly.bytes[i] & mask) << "byte " << i;
    }
    stitcher.beginSource();
    stitcher.process(third, out);
    stitcher.endSource(out);

    const auto packets = readPackets(out);
    expectOneClock(packets);
    // The source after it still follows the first source's end.
    const auto video = std::find_if(
        packets.begin() + static_cast<std::ptrdiff_t>(packetCount(first) + packetCount(psiOnly.bytes)),
        packets.end(), [](const Packet& p) { return p.pid == PID_VIDEO && p.pts; });
    ASSERT_NE(video, packets.end());
    EXPECT_EQ(video->pts, 99240u);
}

TEST(ClockStitcherTest, NewSourceBeforeTheHeldOneEndedSendsItWithTheNextOutput) {
    const Bytes first = makeSource({});
    const Bytes waiting = makeSource({.frames = 5, .audio = false, .audioListed = true});
    const Bytes third = makeSource({});

    ClockStitcher stitcher;
    Chunk out;
    stitcher.beginSource();
    stitcher.process(first, out);
    stitcher.beginSource();
    stitcher.process(waiting, out);
    ASSERT_EQ(out.size(), first.size());
    stitcher.beginSource();
    stitcher.process(third, out);
    stitcher.endSource(out);
    ASSERT_EQ(out.size(), first.size() + waiting.size() + third.size());
    expectOneClock(readPackets(out));
}

TEST(ClockStitcherTest, AdaptationOnlyPacketsKeepTheirCounter) {
    const Bytes first = makeSource({});
    SourceWriter second;
    second.psi(false);
    second.pes(PID_VIDEO, STREAM_ID_VIDEO, 9000, std::nullopt, 0, 100);
    second.packet(PID_VIDEO, false, 3600, {});
    second.packet(PID_VIDEO, false, 7200, {});
    second.pes(PID_VIDEO, STREAM_ID_VIDEO, 12600, std::nullopt, std::nullopt, 100);

    const auto packets = readPackets(stitchAll({first, second.bytes}));
    expectOneClock(packets);
    const auto tail = std::span(packets).last(4);
    EXPECT_EQ(tail[1].counter, tail[0].counter);
    EXPECT_EQ(tail[2].counter, tail[0].counter);
    EXPECT_EQ(tail[3].counter, (tail[0].counter + 1) & 0x0F);
    EXPECT_EQ(tail[1].pcr, 3600u + (99000 - 9000));
}

// ---- Bad input

struct DamageCase {
    const char* name;
    Bytes second;                       // the source after a sound one
    std::optional<std::size_t> packets; // how many packets of it come out, when that is certain
    bool asSound = false;               // it comes out as the sound source it holds would
};

Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(random());
    }
    return out;
}

// Offsets into a PSI payload: pointer_field, table_id, section_length (2), then for the PMT
// program_number (2), version, section numbers (2), PCR_PID (2), program_info_length (2).
constexpr std::size_t sectionLengthAt = 2;
constexpr std::size_t programInfoLengthAt = 11;
constexpr std::size_t firstStreamAt = 13;

std::size_t payloadStart(std::span<const std::uint8_t> packet) {
    return (packet[3] & 0x20) ? TS_HEADER_SIZE + 1 + packet[4] : TS_HEADER_SIZE;
}

// A sound source with one packet spoilt by `spoil(packet bytes)`. Its packets: 0 PAT, 1 PMT, then
// the first video frame from 2 on, the first of them with the PCR.
template <typename Spoil>
Bytes spoilt(std::size_t index, Spoil spoil) {
    Bytes source = makeSource({});
    spoil(std::span(source).subspan(index * TS_PACKET_SIZE, TS_PACKET_SIZE));
    return source;
}

// A source of real AAC frames whose every PES's first ADTS header claims `frameLength` bytes.
Bytes lyingFrameLengths(std::size_t frameLength, const MuxPlan& plan = {}) {
    Bytes source = muxedSource(plan);
    for (std::size_t at = 0; at + TS_PACKET_SIZE <= source.size(); at += TS_PACKET_SIZE) {
        const auto p = std::span(source).subspan(at, TS_PACKET_SIZE);
        const auto pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        if (pid != PID_AUDIO || !(p[1] & TS_PAYLOAD_UNIT_START)) {
            continue;
        }
        const std::size_t frameAt = payloadStart(p) + PES_FIXED_HEADER_SIZE + p[payloadStart(p) + 8];
        p[frameAt + 3] = static_cast<std::uint8_t>((p[frameAt + 3] & 0xFC) | (frameLength >> 11));
        p[frameAt + 4] = static_cast<std::uint8_t>(frameLength >> 3);
        p[frameAt + 5] = static_cast<std::uint8_t>((p[frameAt + 5] & 0x1F) | ((frameLength & 0x07) << 5));
    }
    return source;
}

std::vector<DamageCase> damageCases() {
    const MuxPlan leadingSound{.audioStart = -2 * AUDIO_FRAME_TICKS - 500, .framesPerPES = 3};
    const Bytes sound = makeSource({});
    const std::size_t count = packetCount(sound);
    Bytes withGarbageFirst = randomBytes(301, 7);
    std::replace(withGarbageFirst.begin(), withGarbageFirst.end(), TS_SYNC_BYTE, std::uint8_t{0});
    withGarbageFirst.insert(withGarbageFirst.end(), sound.begin(), sound.end());
    Bytes garbageBetween = sound;
    garbageBetween.insert(garbageBetween.begin() + 5 * TS_PACKET_SIZE,
                          {0x00, TS_SYNC_BYTE, 0x12, TS_SYNC_BYTE});

    return {
        {"RandomBytes", randomBytes(20000, 1), std::nullopt},
        {"SyncBytesOnly", Bytes(1000, TS_SYNC_BYTE), 5},
        {"LonePacketStart", Bytes{TS_SYNC_BYTE, 0x01, 0x00, 0x10}, 0},
        {"GarbageFirst", withGarbageFirst, count, true},
        {"GarbageBetweenPackets", garbageBetween, count, true},
        {"AdaptationFieldOverrunsThePacket", spoilt(2, [](auto p) { p[4] = 200; }), count},
        {"PESHeaderLongerThanThePacket", spoilt(2, [](auto p) { p[payloadStart(p) + 8] = 250; }), count},
        {"PATSectionLongerThanThePacket",
         spoilt(0,
                [](auto p) {
                    p[payloadStart(p) + sectionLengthAt] = 0xBF;
                    p[payloadStart(p) + sectionLengthAt + 1] = 0xFF;
                }),
         count},
        {"PMTProgramInfoLengthHuge",
         spoilt(1,
                [](auto p) {
                    p[payloadStart(p) + programInfoLengthAt] = 0xFF;
                    p[payloadStart(p) + programInfoLengthAt + 1] = 0xFF;
                }),
         count},
        {"PMTStreamLoopGarbled",
         spoilt(1,
                [](auto p) {
                    std::fill(p.begin() + static_cast<std::ptrdiff_t>(payloadStart(p) + firstStreamAt),
                              p.end(), std::uint8_t{0xFF});
                }),
         count},
        {"Truncated", Bytes(sound.begin(), sound.begin() + 5 * TS_PACKET_SIZE - 1), 4},
        // Sound whose frames say they run far past their PES, or end inside their own header.
        {"AudioFramesLongerThanTheirPES", lyingFrameLengths(ADTS_MAX_FRAME_LENGTH),
         packetCount(lyingFrameLengths(ADTS_MAX_FRAME_LENGTH))},
        {"AudioFramesShorterThanTheirHeader", lyingFrameLengths(3), packetCount(lyingFrameLengths(3))},
        // Sound that starts before the pictures, three frames to a PES, whose frames cannot be
        // told apart: nothing of it is cut.
        {"LeadingAudioFramesLongerThanTheirPES", lyingFrameLengths(ADTS_MAX_FRAME_LENGTH, leadingSound),
         packetCount(lyingFrameLengths(ADTS_MAX_FRAME_LENGTH, leadingSound))},
        {"LeadingAudioFramesShorterThanTheirHeader", lyingFrameLengths(3, leadingSound),
         packetCount(lyingFrameLengths(3, leadingSound))},
    };
}

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class ClockStitcherDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(ClockStitcherDamageTest, IsSkippedAndTheNextSourceStillFollows) {
    const DamageCase& c = GetParam();
    const Bytes first = makeSource({});
    const Bytes third = makeSource({});

    ClockStitcher stitcher;
    Chunk out;
    stitcher.beginSource();
    stitcher.process(first, out);
    stitcher.endSource(out);
    stitcher.beginSource();
    stitcher.process(c.second, out);
    stitcher.endSource(out);
    const std::size_t damagedEnd = out.size();
    ASSERT_EQ(damagedEnd % TS_PACKET_SIZE, 0u);
    if (c.packets) {
        // Where the damage left the clock 100 ms without a PCR, one is put in.
        const std::size_t putIn = putInPCRs(std::span(out).subspan(first.size()));
        EXPECT_LE(putIn, 1u);
        EXPECT_EQ(damagedEnd - first.size(), (*c.packets + putIn) * TS_PACKET_SIZE);
    }
    for (std::size_t at = 0; at < out.size(); at += TS_PACKET_SIZE) {
        ASSERT_EQ(out[at], TS_SYNC_BYTE) << "packet at " << at;
    }

    stitcher.beginSource();
    stitcher.process(third, out);
    stitcher.endSource(out);
    ASSERT_EQ(out.size(), damagedEnd + third.size());
    if (c.asSound) {
        EXPECT_EQ(out, stitchAll({first, makeSource({}), third}));
    }
    const auto packets = readPackets(std::span(out).subspan(damagedEnd));
    expectOneClock(packets);
    EXPECT_FALSE(
        std::any_of(packets.begin(), packets.end(), [](const Packet& p) { return p.discontinuity; }));
}

INSTANTIATE_TEST_SUITE_P(ClockStitcher, ClockStitcherDamageTest, ::testing::ValuesIn(damageCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClockStitcherTest, PacketWithOverrunningAdaptationFieldPassesWithOnlyItsCounterChanged) {
    const Bytes first = makeSource({});
    const Bytes second = spoilt(2, [](auto p) { p[4] = 184; });
    const Bytes out = stitchAll({first, second});
    ASSERT_EQ(out.size(), first.size() + second.size());
    const auto in = std::span(second).subspan(2 * TS_PACKET_SIZE, TS_PACKET_SIZE);
    const auto got = std::span(out).subspan(first.size() + 2 * TS_PACKET_SIZE, TS_PACKET_SIZE);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 3, got.begin()));
    EXPECT_EQ(in[3] & 0xF0, got[3] & 0xF0);
    EXPECT_TRUE(std::equal(in.begin() + 4, in.end(), got.begin() + 4));
}

// ---- Real encoded clips

bool haveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// `bytes` in a file of `dir`, quoted for a shell.
std::string savedQuoted(const ondaro::testing::TempDir& dir, const Bytes& bytes) {
    const auto file = dir / "stitched.ts";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return "'" + file.string() + "'";
}

Bytes readFile(const std::filesystem::path& path) {
    const std::string text = ondaro::testing::readAll(path);
    return Bytes(text.begin(), text.end());
}

TEST(ClockStitcherFFmpegTest, TwoEncodedClipsPlayAsOneStream) {
    if (!haveTool("ffmpeg") || !haveTool("ffprobe")) {
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
    std::vector<Bytes> clips;
    for (const char* tone : {"440", "660"}) {
        std::string error;
        const auto path = ondaro::testing::sharedClip(
            std::string("stitch-") + tone + ".ts",
            std::string("-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=") + tone +
                " -t 2 -c:v libx264 -c:a aac -f mpegts",
            &error);
        ASSERT_EQ(error, "");
        clips.push_back(readFile(path));
        ASSERT_FALSE(clips.back().empty());
    }

    ClockStitcher stitcher;
    Chunk out;
    for (const Bytes& clip : clips) {
        stitcher.beginSource();
        for (std::size_t at = 0; at < clip.size(); at += 7000) {
            stitcher.process(std::span(clip).subspan(at, std::min<std::size_t>(7000, clip.size() - at)), out);
        }
        stitcher.endSource(out);
    }
    ondaro::testing::TempDir dir;
    const std::string quoted = savedQuoted(dir, out);
    std::istringstream lines(ondaro::testing::run(
        "ffprobe -v error -show_entries packet=stream_index,pts,dts -of csv=p=0 " + quoted + " 2>&1"));
    std::map<int, std::vector<std::int64_t>> dtsByStream;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;
        }
        std::istringstream fields(line);
        std::string index, pts, dts;
        std::getline(fields, index, ',');
        std::getline(fields, pts, ',');
        std::getline(fields, dts, ',');
        ASSERT_FALSE(index.empty() || dts.empty() || dts == "N/A") << line;
        dtsByStream[std::stoi(index)].push_back(std::stoll(dts));
    }
    ASSERT_EQ(dtsByStream.size(), 2u);
    for (const auto& [stream, dts] : dtsByStream) {
        SCOPED_TRACE("stream " + std::to_string(stream));
        for (std::size_t i = 1; i < dts.size(); ++i) {
            ASSERT_GT(dts[i], dts[i - 1]) << "packet " << i;
            ASSERT_LE(dts[i] - dts[i - 1], static_cast<std::int64_t>(CLOCK_HZ / 2)) << "packet " << i;
        }
        // Both clips play: close to four seconds from the first DTS to the last.
        EXPECT_GT(dts.back() - dts.front(), static_cast<std::int64_t>(35 * CLOCK_HZ / 10));
    }
    EXPECT_EQ(ondaro::testing::run("ffmpeg -nostdin -v error -i " + quoted + " -f null - 2>&1"), "");
}

// A recording whose clock crosses the 33-bit wrap (95443.7 s) four seconds in, played after
// another source, whole or a packet at a time: the wrap is no break of its clock, so each of its
// PIDs keeps one offset from its first PES to its last. Its sound leads its PCR, so that its PES
// are compared across the wrap with a PCR on the other side of it.
TEST(ClockStitcherFFmpegTest, ARecordingAcrossThe33BitWrapKeepsOneOffsetOnEveryPID) {
    if (!haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is needed";
    }
    std::vector<Bytes> clips;
    for (const std::string offset : {"", "-output_ts_offset 95440"}) {
        std::string error;
        const auto path = ondaro::testing::sharedClip(
            offset.empty() ? "stitch-before-wrap.ts" : "stitch-wrap.ts",
            "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=660 -t 8 -c:v libx264 "
            "-g 25 -c:a aac " +
                offset + " -f mpegts",
            &error);
        ASSERT_EQ(error, "");
        clips.push_back(readFile(path));
    }
    // Each PID's PES timestamps in the order they come.
    const auto ptsOf = [](std::span<const std::uint8_t> stream) {
        std::map<std::uint16_t, std::vector<std::uint64_t>> times;
        for (const Packet& packet : readPackets(stream)) {
            if (packet.pts) {
                times[packet.pid].push_back(*packet.pts);
            }
        }
        return times;
    };
    const auto in = ptsOf(clips[1]);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "a packet at a time");
        ClockStitcher stitcher;
        Chunk out;
        stitcher.beginSource();
        stitcher.process(clips[0], out);
        stitcher.endSource(out);
        const std::size_t from = out.size();
        stitcher.beginSource();
        if (whole) {
            Chunk chunk(clips[1].begin(), clips[1].end());
            stitcher.process(chunk);
            out.insert(out.end(), chunk.begin(), chunk.end());
        } else {
            for (std::size_t at = 0; at < clips[1].size(); at += TS_PACKET_SIZE) {
                stitcher.process(std::span(clips[1]).subspan(at, TS_PACKET_SIZE), out);
            }
        }
        stitcher.endSource(out);
        EXPECT_EQ(ondaro::testing::clockFaults(out), "");
        const auto stitched = ptsOf(std::span(out).subspan(from));
        ASSERT_EQ(stitched.size(), in.size());
        for (const auto& [pid, times] : in) {
            // The PES that went out are the recording's last ones (sound before its first picture
            // is left out); each has moved by the same offset.
            const auto& got = stitched.at(pid);
            ASSERT_LE(got.size(), times.size());
            ASSERT_GT(got.size(), 20u);
            std::set<std::uint64_t> offsets;
            for (std::size_t i = 1; i < got.size(); ++i) {
                offsets.insert((got[got.size() - i] - times[times.size() - i]) & TIMESTAMP_MASK);
            }
            EXPECT_EQ(offsets.size(), 1u) << "PID " << pid;
        }
    }
}

// ffmpeg's muxer writes an SDT naming itself ("FFmpeg", "Service01"); the native sources write
// none, so a tune showed a service only while ffmpeg's sources played. The output carries none,
// from the first source on, through either way of processing.
TEST(ClockStitcherFFmpegTest, FFmpegsServiceDescriptionIsLeftOut) {
    if (!haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is needed";
    }
    std::string error;
    const auto path = ondaro::testing::sharedClip(
        "stitch-service.ts",
        "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine -t 2 -c:v libx264 -c:a aac -f mpegts",
        &error);
    ASSERT_EQ(error, "");
    const Bytes clip = readFile(path);
    const auto services = [](const Bytes& stream) {
        const auto packets = readPackets(stream);
        return std::count_if(packets.begin(), packets.end(),
                             [](const Packet& p) { return p.pid == PID_SDT; });
    };
    ASSERT_GT(services(clip), 0);
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "copied");
        const Bytes tune = stitchInChunks({makeSource({}), clip, clip}, {10 * TS_PACKET_SIZE}, inPlace);
        EXPECT_EQ(services(tune), 0);
        expectOneClock(readPackets(tune));
        EXPECT_GT(tune.size(), 2 * clip.size() - clip.size() / 10) << "everything else goes out";
    }
}

// Pictures that decode two frames ahead of their times (x264's B-frame pyramid) after pictures that
// do not: their first decode times lay below the last one's, and were lifted to one tick after the
// other, a run of 1-tick steps at which ffmpeg warned of a DTS discontinuity. The pictures still
// follow without a hole, and their decode times take the difference in steps of half a frame at
// the least (four decodes fit between the last picture and the first B-frame's time, two frames
// on), in both orders.
TEST(ClockStitcherFFmpegTest, PicturesThatReorderFollowOnesThatDoNotInWideDecodeSteps) {
    if (!haveTool("ffmpeg") || !haveTool("ffprobe")) {
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
    std::map<std::string, Bytes> clips;
    // The tail of an item without B-frames (a tune that opens there: ffmpeg probes what follows),
    // and items with and without them.
    for (const auto& [name, pictures] : std::map<std::string, std::string>{
             {"stitch-no-b-tail.ts", "-t 0.04 -bf 0"},
             {"stitch-no-b.ts", "-t 2 -bf 0"},
             {"stitch-pyramid.ts", "-t 2 -bf 3 -x264-params b-pyramid=normal"}}) {
        std::string error;
        const auto path = ondaro::testing::sharedClip(
            name,
            "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -c:v libx264 "
            "-preset veryfast " +
                pictures + " -c:a aac -f mpegts",
            &error);
        ASSERT_EQ(error, "");
        clips[name] = readFile(path);
    }
    const std::vector<std::vector<std::string>> orders = {
        {"stitch-no-b-tail.ts", "stitch-pyramid.ts"},
        {"stitch-pyramid.ts", "stitch-no-b.ts", "stitch-pyramid.ts"},
    };
    for (const auto& order : orders) {
        std::vector<Bytes> sources;
        std::string note;
        for (const auto& name : order) {
            sources.push_back(clips[name]);
            note += name + " ";
        }
        SCOPED_TRACE(note);
        const Bytes out = stitchAll(sources);
        ondaro::testing::TempDir dir;
        const std::string quoted = savedQuoted(dir, out);
        std::istringstream lines(ondaro::testing::run(
            "ffprobe -v error -select_streams v -show_entries packet=dts -of csv=p=0 " + quoted + " 2>&1"));
        std::vector<std::int64_t> dts;
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(line[0]))) << line;
                dts.push_back(std::stoll(line));
            }
        }
        ASSERT_GT(dts.size(), 50 * (order.size() - 1));
        for (std::size_t i = 1; i < dts.size(); ++i) {
            EXPECT_GE(dts[i] - dts[i - 1], VIDEO_FRAME_TICKS / 2) << "picture " << i;
        }
        EXPECT_EQ(ondaro::testing::run("ffmpeg -nostdin -v warning -i " + quoted + " -f null - 2>&1"), "");
    }
}

} // namespace
} // namespace ondaro
