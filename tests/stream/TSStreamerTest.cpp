#include "core/stream/TSStreamer.h"

#include "core/media/MPEGTS.h"
#include "core/stream/ClockStitcher.h"
#include "core/stream/NativeSlateStreamer.h"
#include "tests/stream/AudioTrackCheck.h"
#include "tests/stream/FileStreamerTestSupport.h"
#include "tests/support/ClockCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace ondaro::testing;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = TSStreamer::StreamerError::Kind;

// The file's own PIDs differ from ours, so that the mapping shows.
const std::string filePIDs = "-mpegts_pmt_start_pid 0x1500 -mpegts_start_pid 0x300";
const std::string picture = "-f lavfi -i testsrc2=size=160x90:rate=25";
const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000";
const std::string h264 = "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p";

const std::map<std::string, std::string> clipArgs = {
    {"plain.ts", picture + " " + tone + " -t 6 " + h264 + " -c:a aac " + filePIDs + " -f mpegts"},
    {"44k.ts", picture + " -f lavfi -i sine=frequency=440:sample_rate=44100 -t 6 " + h264 + " -c:a aac " +
                   filePIDs + " -f mpegts"},
    // Six seconds with one key frame, at the start, as x264's defaults make a short item.
    {"one-key-frame.ts", picture + " " + tone +
                             " -t 6 -c:v libx264 -preset veryfast -g 1000 -pix_fmt yuv420p -c:a aac " +
                             filePIDs + " -f mpegts"},
    {"m2ts.m2ts",
     picture + " " + tone + " -t 6 " + h264 + " -c:a aac " + filePIDs + " -mpegts_m2ts_mode 1 -f mpegts"},
    // The 33-bit clock wraps at 95443.7 s: about 3.7 s in.
    {"wrap.ts",
     picture + " " + tone + " -t 8 " + h264 + " -c:a aac " + filePIDs + " -output_ts_offset 95440 -f mpegts"},
    // AC-3 as a DVB private stream: stream_type 0x06 with an AC-3 descriptor, and a language.
    {"ac3.ts", picture + " " + tone + " -t 4 " + h264 + " -c:a ac3 -metadata:s:a:0 language=fra " + filePIDs +
                   " -mpegts_flags system_b -f mpegts"},
    // No sound at all; the second across the 33-bit wrap, about 3.7 s in.
    {"silent.ts", picture + " -t 6 " + h264 + " -an " + filePIDs + " -f mpegts"},
    {"silent-wrap.ts", picture + " -t 8 " + h264 + " -an " + filePIDs + " -output_ts_offset 95440 -f mpegts"},
    // Pictures of the other kinds a file may carry, without sound.
    {"silent-mpeg2.ts", picture + " -t 4 -c:v mpeg2video -q:v 4 -an " + filePIDs + " -f mpegts"},
    {"silent-hevc.ts", picture + " -t 4 -c:v libx265 -preset ultrafast -x265-params log-level=none -an " +
                           filePIDs + " -f mpegts"},
    // Sound whose frames vary in size, as a film's do, and pictures to match.
    {"noisy.ts", "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i "
                 "anoisesrc=color=pink:amplitude=0.4:sample_rate=48000 -t 8 " +
                     h264 + " -c:a aac -b:a 192k " + filePIDs + " -f mpegts"},
    // What an item played through ffmpeg sends: its PCR at its decode times.
    {"ffmpeg-item.ts", picture + " " + tone + " -t 3 " + h264 +
                           " -c:a aac -mpegts_flags +initial_discontinuity -muxdelay 0 -f mpegts"},
    // A recording of a size of its own, to join to plain.ts as a second one (its clock starting
    // where plain.ts's does).
    {"second.ts", "-f lavfi -i testsrc2=size=320x180:rate=25 " + tone + " -t 3 " + h264 + " -c:a aac " +
                      filePIDs + " -f mpegts"},
    // The same, recorded again from four seconds into plain.ts: joined to it, an overlap.
    {"overlapping.ts", "-f lavfi -i testsrc2=size=320x180:rate=25 " + tone + " -t 3 " + h264 + " -c:a aac " +
                           filePIDs + " -output_ts_offset 4 -f mpegts"},
    // Two seconds of pictures and nine of sound: ffmpeg writes the PCR with the pictures alone.
    {"sound-outlasts.ts", "-f lavfi -i testsrc2=size=160x90:rate=25:duration=2 -f lavfi -i "
                          "sine=frequency=440:duration=9 " +
                              h264 + " -c:a aac " + filePIDs + " -f mpegts"},
    // Four seconds of large pictures and twelve of sound: most of its bytes are its pictures'.
    {"pictures-then-sound.ts", "-f lavfi -i testsrc2=size=640x360:rate=25:duration=4 -f lavfi -i "
                               "sine=frequency=440:duration=12 " +
                                   h264 + " -c:a aac " + filePIDs + " -f mpegts"},
    // Two programmes; the first is the one played.
    {"two-programmes.ts",
     picture + " " + tone + " -f lavfi -i testsrc=size=128x72:rate=25 " +
         "-f lavfi -i sine=frequency=880:sample_rate=48000 -t 4 -map 0:v -map 1:a -map 2:v "
         "-map 3:a " +
         h264 + " -c:a aac " + filePIDs + " -program title=A:st=0:st=1 -program title=B:st=2:st=3 -f mpegts"},
};

// ---- Byte fixtures: packets a test writes where an encoder cannot make the case

struct PacketSpec {
    std::uint16_t pid = 0;
    bool unitStart = false;
    std::uint8_t counter = 0;
    std::uint8_t flags = 0; // adaptation flags besides the PCR's
    std::optional<std::uint64_t> pcr;
    Bytes payload;
};

Bytes packet(const PacketSpec& spec) {
    Bytes p(188, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>((spec.unitStart ? 0x40 : 0) | (spec.pid >> 8));
    p[2] = static_cast<std::uint8_t>(spec.pid);
    const bool adaptation = spec.pcr || spec.flags != 0 || spec.payload.size() < 184;
    p[3] = static_cast<std::uint8_t>((adaptation ? 0x20 : 0) | (spec.payload.empty() ? 0 : 0x10) |
                                     (spec.counter & 0x0F));
    if (adaptation) {
        const std::size_t length = 183 - spec.payload.size();
        p[4] = static_cast<std::uint8_t>(length);
        if (length > 0) {
            p[5] = static_cast<std::uint8_t>(spec.flags | (spec.pcr ? 0x10 : 0));
        }
        if (spec.pcr) {
            const std::uint64_t base = *spec.pcr / 300;
            const std::uint64_t extension = *spec.pcr % 300;
            p[6] = static_cast<std::uint8_t>(base >> 25);
            p[7] = static_cast<std::uint8_t>(base >> 17);
            p[8] = static_cast<std::uint8_t>(base >> 9);
            p[9] = static_cast<std::uint8_t>(base >> 1);
            p[10] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E | (extension >> 8));
            p[11] = static_cast<std::uint8_t>(extension);
        }
    }
    std::copy(spec.payload.begin(), spec.payload.end(),
              p.end() - static_cast<std::ptrdiff_t>(spec.payload.size()));
    return p;
}

Bytes section(std::uint8_t tableID, const Bytes& body) {
    const std::size_t length = body.size() + 4;
    Bytes s{tableID, static_cast<std::uint8_t>(0xB0 | (length >> 8)), static_cast<std::uint8_t>(length)};
    s.insert(s.end(), body.begin(), body.end());
    const std::uint32_t crc = TSMuxer::crc32(s);
    for (int shift = 24; shift >= 0; shift -= 8) {
        s.push_back(static_cast<std::uint8_t>(crc >> shift));
    }
    return s;
}

Bytes sectionPacket(std::uint16_t pid, const Bytes& s) {
    Bytes payload{0x00};
    payload.insert(payload.end(), s.begin(), s.end());
    payload.resize(184, 0xFF);
    return packet({pid, true, 0, 0, std::nullopt, payload});
}

Bytes patPacket(std::uint16_t pmtPID) {
    return sectionPacket(0, section(0x00, {0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01,
                                           static_cast<std::uint8_t>(0xE0 | (pmtPID >> 8)),
                                           static_cast<std::uint8_t>(pmtPID)}));
}

struct Entry {
    std::uint8_t type;
    std::uint16_t pid;
    Bytes descriptors;
};

Bytes pmtPacket(std::uint16_t pmtPID, std::uint16_t pcrPID, const std::vector<Entry>& entries) {
    Bytes body{0x00,
               0x01,
               0xC1,
               0x00,
               0x00,
               static_cast<std::uint8_t>(0xE0 | (pcrPID >> 8)),
               static_cast<std::uint8_t>(pcrPID),
               0xF0,
               0x00};
    for (const auto& e : entries) {
        body.insert(body.end(),
                    {e.type, static_cast<std::uint8_t>(0xE0 | (e.pid >> 8)), static_cast<std::uint8_t>(e.pid),
                     static_cast<std::uint8_t>(0xF0), static_cast<std::uint8_t>(e.descriptors.size())});
        body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
    }
    return sectionPacket(pmtPID, section(0x02, body));
}

// A PES start whose payload carries `tag` and no start code a decoder could begin with; short
// enough to leave room for a PCR.
Bytes pesStart(std::uint8_t tag) {
    Bytes payload(176, tag);
    const std::uint8_t header[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x00, 0x00};
    std::copy(std::begin(header), std::end(header), payload.begin());
    return payload;
}

Bytes body(std::uint8_t tag) {
    return Bytes(184, tag);
}

constexpr std::uint64_t pcrHz = 27'000'000;

void append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// ---- Reading what comes out

struct Output {
    Bytes stream;
    std::size_t emptyChunks = 0;
};

// Every chunk, empty ones ("nothing yet") counted.
Output readOutput(TSStreamer& streamer, std::size_t maxCalls = 1'000'000) {
    Output out;
    for (std::size_t call = 0; call < maxCalls; ++call) {
        auto chunk = streamer.nextChunk();
        if (!chunk) {
            break;
        }
        EXPECT_EQ(chunk->size() % 188, 0u);
        out.emptyChunks += chunk->empty() ? 1 : 0;
        append(out.stream, *chunk);
    }
    return out;
}

TSStreamer::Options unpaced() {
    return ondaro::testing::unpaced<TSStreamer::Options>();
}

// Our output has packets of adaptation field alone: a marker and a PID that carries only the clock.
std::vector<TSPacket> packetsOf(std::span<const std::uint8_t> stream) {
    return parsePackets(stream, true);
}

std::set<std::uint16_t> pidsOf(const std::vector<TSPacket>& packets) {
    std::set<std::uint16_t> pids;
    for (const auto& p : packets) {
        pids.insert(p.pid);
    }
    return pids;
}

// The PMT section of the first packet on PID_PMT, pointer field skipped.
Bytes firstPMT(const std::vector<TSPacket>& packets) {
    for (const auto& p : packets) {
        if (p.pid == mpegts::PID_PMT && p.unitStart) {
            const std::size_t length = ((p.payload[2] & 0x0F) << 8 | p.payload[3]) + 3;
            return Bytes(p.payload.begin() + 1, p.payload.begin() + 1 + static_cast<std::ptrdiff_t>(length));
        }
    }
    return {};
}

class TSStreamerTest : public ondaro::testing::FileStreamerTest {
protected:
    static std::filesystem::path clip(const std::string& name) {
        return ondaro::testing::madeClip(clipArgs, name);
    }

    static std::string probeStreams(const std::filesystem::path& file) {
        return ondaro::testing::run(
            "ffprobe -v error -show_entries stream=id,codec_type,codec_name,width:stream_tags="
            "language -of compact=p=0 " +
            quoted(file) + " 2>&1");
    }

    static std::vector<std::string> probePackets(const std::filesystem::path& file, const std::string& type) {
        std::vector<std::string> rows;
        std::istringstream lines(ondaro::testing::run("ffprobe -v error -select_streams " + type +
                                                      " -show_entries packet=pts,flags -of csv=p=0 " +
                                                      quoted(file)));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                rows.push_back(line);
            }
        }
        return rows;
    }
};

// ---- Finding the packets

struct SyncCase {
    const char* name;
    std::size_t length;
    std::size_t stride;    // of the sync bytes written
    std::size_t syncAt;    // the first one
    std::size_t syncBytes; // how many
    std::optional<TSStreamer::Sync> expected;
};

TEST(TSStreamerSync, DetectSyncFindsFourInARow) {
    using S = TSStreamer::Sync;
    const std::vector<SyncCase> cases = {
        {"plain", 1536, 188, 0, 8, S{0, 188, 0}},
        {"m2ts", 1536, 192, 4, 8, S{0, 192, 4}},
        {"leadingGarbage", 1536, 188, 100, 7, S{100, 188, 0}},
        {"m2tsLate", 1536, 192, 54, 7, S{50, 192, 4}},
        {"lastStartTried", 1536, 188, 384, 6, S{384, 188, 0}},
        {"pastLastStart", 1536, 188, 385, 6, std::nullopt},
        {"threeOnly", 1536, 188, 0, 3, std::nullopt},
        {"tooShort", 751, 188, 0, 4, std::nullopt},
        {"shortestMatch", 752, 188, 0, 4, S{0, 188, 0}},
        {"strideBetween", 1536, 190, 0, 8, std::nullopt},
        {"none", 1536, 188, 0, 0, std::nullopt},
    };
    const std::array<std::size_t, 2> both{188, 192};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes(c.length, 0x00);
        for (std::size_t k = 0; k < c.syncBytes && c.syncAt + k * c.stride < c.length; ++k) {
            bytes[c.syncAt + k * c.stride] = 0x47;
        }
        EXPECT_EQ(TSStreamer::detectSync(bytes, both), c.expected);
    }
}

TEST(TSStreamerSync, PCRReadersTakeTheFirstAndLastOfTheirPID) {
    const std::uint64_t base = (std::uint64_t{1} << 33) - 5; // the top of the range
    Bytes stream;
    append(stream, packet({0x200, false, 0, 0, base * 300 + 299, {}}));
    append(stream, packet({0x300, false, 0, 0, 27'000'000, {}}));
    append(stream, packet({0x200, false, 0, 0, 12345, {}}));
    append(stream, packet({0x300, false, 0, 0, 54'000'000, {}}));
    append(stream, packet({0x201, true, 0, 0, std::nullopt, pesStart(1)}));
    EXPECT_EQ(TSStreamer::packetPCR(stream, 0), base * 300 + 299);
    EXPECT_EQ(TSStreamer::packetPCR(stream, 4 * 188), std::nullopt);
    EXPECT_EQ(TSStreamer::packetPCR(stream, 5 * 188 - 11), std::nullopt) << "the field runs past the end";
    EXPECT_EQ(TSStreamer::firstPCR(stream, 188), base * 300 + 299);
    EXPECT_EQ(TSStreamer::firstPCR(stream, 188, 0x300), 27'000'000u);
    EXPECT_EQ(TSStreamer::lastPCR(stream, 188), 54'000'000u);
    EXPECT_EQ(TSStreamer::lastPCR(stream, 188, 0x200), 12345u);
    EXPECT_EQ(TSStreamer::lastPCR(stream, 188, 0x999), std::nullopt);

    // A packet-like 0x47 in front of the first packet, with no packet a stride after it.
    Bytes fake(10, 0);
    fake[0] = 0x47;
    fake[3] = 0x20;
    fake[4] = 7;
    fake[5] = 0x10;
    fake.insert(fake.end(), stream.begin() + 188, stream.end());
    EXPECT_EQ(TSStreamer::firstPCR(fake, 188), 27'000'000u);

    // The end of a sparse file: a hole read as zeros, far longer than sync detection looks, then
    // packets; and a 192-byte file's slots after one.
    Bytes hole(64 << 10, 0);
    append(hole, stream);
    EXPECT_EQ(TSStreamer::lastPCR(hole, 188, 0x300), 54'000'000u);
    Bytes slots(64 << 10, 0);
    for (std::size_t at = 0; at < stream.size(); at += 188) {
        slots.insert(slots.end(), 4, 0x12);
        slots.insert(slots.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                     stream.begin() + static_cast<std::ptrdiff_t>(at + 188));
    }
    EXPECT_EQ(TSStreamer::lastPCR(slots, 192, 0x300), 54'000'000u);
}

// ---- Bad input

struct BadCase {
    const char* name;
    std::function<Bytes()> make;
    std::optional<Kind> error; // none: plays and ends cleanly
    bool decodes = true;       // every picture whole (a cut file ends in half a picture)
};

TEST_F(TSStreamerTest, BadInputFailsOrEndsCleanly) {
    const Bytes plain = readBytes(clip("plain.ts"));
    const std::vector<BadCase> cases = {
        {"700 bytes", [&] { return Bytes(plain.begin(), plain.begin() + 700); }, Kind::notTransportStream},
        {"empty", [] { return Bytes(); }, Kind::notTransportStream},
        {"garbage", [] { return ondaro::testing::pattern(100'000, 3); }, Kind::notTransportStream},
        {"wrong stride",
         [&] {
             Bytes out;
             for (std::size_t at = 0; at + 188 <= 188 * 100; at += 188) {
                 out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(at),
                            plain.begin() + static_cast<std::ptrdiff_t>(at + 188));
                 out.insert(out.end(), {0, 0});
             }
             return out;
         },
         Kind::notTransportStream},
        {"truncated mid-packet", [&] { return Bytes(plain.begin(), plain.begin() + 188 * 700 + 100); },
         std::nullopt, false},
        {"leading garbage",
         [&] {
             return ondaro::testing::concat({Bytes(100, 0x47), plain});
         },
         std::nullopt},
        {"garbage in the middle",
         [&] {
             Bytes out(plain.begin(), plain.begin() + 188 * 300);
             append(out, ondaro::testing::pattern(5000, 9));
             out.insert(out.end(), plain.begin() + 188 * 300, plain.end());
             return out;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = save(c.make(), "bad.ts");
        for (const double offset : {0.0, 2.0}) {
            SCOPED_TRACE(offset);
            TSStreamer streamer(path, offset, unpaced());
            if (c.error) {
                try {
                    streamer.nextChunk();
                    ADD_FAILURE() << "no error";
                } catch (const TSStreamer::StreamerError& error) {
                    EXPECT_EQ(error.kind(), *c.error);
                }
                continue;
            }
            const Output out = readOutput(streamer);
            const auto packets = packetsOf(out.stream);
            ASSERT_FALSE(packets.empty());
            EXPECT_EQ(packets.front().pid, mpegts::PID_PAT) << "our tables come first";
            EXPECT_FALSE(streamer.nextChunk()) << "the end stays";
            if (offset == 0 && c.decodes) {
                EXPECT_EQ(decodeErrors(save(out.stream, "out.ts")), "");
            }
        }
    }

    TSStreamer missing(dir / "gone.ts", 0, unpaced());
    try {
        missing.nextChunk();
        ADD_FAILURE() << "no error";
    } catch (const TSStreamer::StreamerError& error) {
        EXPECT_EQ(error.kind(), Kind::unreadable);
        EXPECT_EQ(error.detail(), "gone.ts");
        EXPECT_STREQ(error.what(), "unreadable(gone.ts)");
    }
    TSStreamer directory(dir.path(), 0, unpaced());
    EXPECT_THROW(directory.nextChunk(), TSStreamer::StreamerError);
}

// ---- What real files become

struct ClipCase {
    std::string clip;
    std::size_t stride;
    std::string audioCodec;
    std::string language; // of the audio, as ffprobe reads it from our PMT
};

TEST_F(TSStreamerTest, RealFilesPlayOnOurPIDsAndDecodeCleanly) {
    const std::vector<ClipCase> cases = {
        {"plain.ts", 188, "aac", ""},
        {"m2ts.m2ts", 192, "aac", ""},
        {"ac3.ts", 188, "ac3", "fra"},
        {"two-programmes.ts", 188, "aac", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        TSStreamer streamer(clip(c.clip), 0, unpaced());
        const Output out = readOutput(streamer);
        EXPECT_EQ(streamer.stride(), c.stride);
        EXPECT_EQ(streamer.syncOffsetInPacket(), c.stride - 188);
        ASSERT_TRUE(streamer.programMap());
        EXPECT_NE(streamer.programMap()->video->pid, mpegts::PID_VIDEO) << "the mapping shows";

        const auto packets = packetsOf(out.stream);
        EXPECT_EQ(pidsOf(packets), (std::set<std::uint16_t>{0, 0x100, 0x101, 0x1000}));
        const auto path = save(out.stream, "out.ts");
        const std::string streams = probeStreams(path);
        EXPECT_THAT(streams, HasSubstr("codec_name=h264|codec_type=video|width=160|id=0x100"));
        EXPECT_THAT(streams, HasSubstr("codec_name=" + c.audioCodec + "|codec_type=audio|id=0x101"));
        if (!c.language.empty()) {
            EXPECT_THAT(streams, HasSubstr("language=" + c.language));
        }
        std::set<std::string> lines;
        std::istringstream in(streams);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                lines.insert(line.substr(0, line.find("|tag:"))); // programme entries carry no tags
            }
        }
        EXPECT_EQ(lines.size(), 2u) << "one programme of two streams: " << streams;
        EXPECT_EQ(decodeErrors(path), "");
        // Every picture of the programme.
        EXPECT_EQ(probePackets(path, "v").size(), probePackets(clip(c.clip), "v:0").size());
    }
}

TEST_F(TSStreamerTest, OurTablesComeFirstAndAgainEveryTenthOfASecond) {
    TSStreamer streamer(clip("plain.ts"), 0, unpaced());
    const auto packets = packetsOf(readOutput(streamer).stream);
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[0].pid, mpegts::PID_PAT);
    EXPECT_EQ(packets[1].pid, mpegts::PID_PMT);
    // The gap between two PATs, in PCR time of the video PID.
    std::optional<std::uint64_t> lastPCR;
    std::optional<std::uint64_t> pcrAtTables;
    std::uint64_t widest = 0;
    std::uint64_t widestStep = 0;
    std::size_t tables = 0;
    for (const auto& p : packets) {
        if (p.pid == mpegts::PID_PAT) {
            ++tables;
            if (lastPCR && pcrAtTables) {
                widest = std::max(widest, *lastPCR - *pcrAtTables);
            }
            pcrAtTables = lastPCR;
        }
        if (p.pcrBase) {
            widestStep = std::max(widestStep, lastPCR ? *p.pcrBase - *lastPCR : 0);
            lastPCR = *p.pcrBase;
        }
    }
    EXPECT_GE(tables, 50u) << "six seconds of output";
    // The clock is known at each PCR only: a tenth of a second, and a step of it at most.
    EXPECT_LE(widest, 9000u + widestStep);

    const Bytes pmt = firstPMT(packets);
    ASSERT_FALSE(pmt.empty());
    EXPECT_EQ(TSMuxer::crc32(pmt), 0u);
    EXPECT_EQ(((pmt[8] & 0x1F) << 8) | pmt[9], mpegts::PID_VIDEO) << "PCR_PID";
}

TEST_F(TSStreamerTest, EachOutputPIDStartsWithTheDiscontinuityIndicator) {
    TSStreamer streamer(clip("plain.ts"), 0, unpaced());
    const auto packets = packetsOf(readOutput(streamer).stream);
    std::map<std::uint16_t, std::vector<bool>> flags;
    for (const auto& p : packets) {
        flags[p.pid].push_back(p.discontinuity());
    }
    for (const auto& [pid, list] : flags) {
        SCOPED_TRACE(pid);
        ASSERT_FALSE(list.empty());
        EXPECT_TRUE(list.front());
        EXPECT_EQ(std::count(list.begin(), list.end(), true), 1);
    }
}

// Two items one after the other, as the engine plays them: the second announces a new PMT version
// and the stitcher makes one clean stream of both.
TEST_F(TSStreamerTest, FollowingItemsAnnounceANewVersionAndStitchCleanly) {
    TSStreamer first(clip("plain.ts"), 0, unpaced());
    EXPECT_FALSE(first.programVersion()) << "nothing announced before the first chunk";
    first.followProgram(TSMuxer::ProgramVersion{.pmtVersion = 31});
    const Bytes one = readOutput(first).stream;
    ASSERT_TRUE(first.programVersion());
    EXPECT_TRUE(first.programVersion()->foreign);
    EXPECT_EQ(first.programVersion()->pmtVersion, 0) << "31 + 1 wraps";

    // The same codecs: a decoder that is told of a new codec by a new PMT version is not what is tried.
    TSStreamer second(clip("m2ts.m2ts"), 0, unpaced());
    second.followProgram(*first.programVersion());
    const Bytes two = readOutput(second).stream;
    ASSERT_TRUE(second.programVersion());
    EXPECT_EQ(second.programVersion()->pmtVersion, 1);
    for (const auto& [bytes, version] : {std::pair{&one, 0}, std::pair{&two, 1}}) {
        const Bytes pmt = firstPMT(packetsOf(*bytes));
        ASSERT_GT(pmt.size(), 5u);
        EXPECT_EQ((pmt[5] >> 1) & 0x1F, version);
        EXPECT_EQ(TSMuxer::crc32(pmt), 0u);
    }

    ClockStitcher stitcher;
    Chunk stitched;
    stitcher.beginSource();
    stitcher.process(one, stitched);
    stitcher.endSource(stitched);
    const std::size_t secondAt = stitched.size();
    stitcher.beginSource();
    stitcher.process(two, stitched);
    stitcher.endSource(stitched);
    const auto packets = packetsOf(std::span(stitched).subspan(secondAt));
    EXPECT_EQ(
        std::count_if(packets.begin(), packets.end(), [](const TSPacket& p) { return p.discontinuity(); }), 0)
        << "the stitcher clears the indicators of a later source";
    const auto path = save(stitched, "stitched.ts");
    EXPECT_EQ(decodeErrors(path), "");
    std::int64_t last = -1;
    for (const auto& row : probePackets(path, "v")) {
        ASSERT_FALSE(row.empty());
        ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(row[0]))) << row;
        const std::int64_t pts = std::stoll(row.substr(0, row.find(',')));
        EXPECT_GT(pts + 90000, last) << "one clock across both items";
        last = std::max(last, pts);
    }
}

// Each PES's decode time (its PTS where it has no DTS) less the PCR at which its first byte
// arrives (the last one before it), in seconds, for the PES of `stream` from packet `from` on.
std::vector<double> arrivalMargins(std::span<const std::uint8_t> stream, std::size_t from) {
    std::vector<double> margins;
    std::optional<std::uint64_t> pcr;
    const auto packets = packetsOf(stream);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        if (p.pcrBase) {
            pcr = *p.pcrBase;
        }
        if (i < from || !pcr || !p.unitStart || p.payload.size() < 14 ||
            (p.pid != mpegts::PID_VIDEO && p.pid != mpegts::PID_AUDIO)) {
            continue;
        }
        const auto start = mpegts::pesStart(p.payload);
        if (!start || !start->pts) {
            continue;
        }
        margins.push_back(static_cast<double>(mpegts::timestampStep(start->dts.value_or(*start->pts), *pcr)) /
                          90000);
    }
    return margins;
}

// A file is muxed with its PCR some way behind its timestamps, its sound closer to it than its
// pictures. After a source whose PCR ran closer to them (ours, ffmpeg's), the stitcher moves the
// file's PCR up, and judged how far by the first decode time alone: the file's sound then reached
// the client after its time for the whole item, and a decoder that keeps the buffer model runs
// dry. Every PES arrives before its time on the stream's clock, and the file's pictures still
// follow the last ones without a hole: its sound goes out as far ahead of its time as its
// pictures do, so that the PCR can move up as far as they allow.
TEST_F(TSStreamerTest, EveryPESArrivesBeforeItsTimeAfterAnotherSource) {
    const auto slate = [] {
        NativeSlateStreamer streamer(2, false);
        Bytes out;
        while (auto chunk = streamer.nextChunk()) {
            append(out, *chunk);
        }
        return out;
    };
    const std::vector<std::pair<std::string, Bytes>> befores = {
        {"slate", slate()},
        {"an ffmpeg item", readBytes(clip("ffmpeg-item.ts"))},
    };
    for (const auto& [note, before] : befores) {
        for (const std::string file : {"plain.ts", "noisy.ts"}) {
            SCOPED_TRACE(file + " after " + note);
            TSStreamer streamer(clip(file), 0, unpaced());
            streamer.matchFormat(StreamFormat{25, 48000, 1});
            const Bytes item = readOutput(streamer).stream;
            ASSERT_FALSE(streamer.convertsAudioFormat());
            const auto leastOf = [&](std::uint16_t pid) {
                double least = std::numeric_limits<double>::max();
                std::optional<std::uint64_t> pcr;
                for (const auto& p : packetsOf(item)) {
                    pcr = p.pcrBase ? p.pcrBase : pcr;
                    const auto start =
                        p.unitStart && p.pid == pid ? mpegts::pesStart(p.payload) : std::nullopt;
                    if (pcr && start && start->pts) {
                        least = std::min(least, static_cast<double>(mpegts::timestampStep(
                                                    start->dts.value_or(*start->pts), *pcr)) /
                                                    90000);
                    }
                }
                return least;
            };
            EXPECT_GT(leastOf(mpegts::PID_AUDIO), leastOf(mpegts::PID_VIDEO) - 0.05)
                << "the sound arrives as far ahead of its time as the pictures";
            ClockStitcher stitcher;
            Chunk stitched;
            stitcher.beginSource();
            stitcher.process(before, stitched);
            stitcher.endSource(stitched);
            const std::size_t from = stitched.size() / 188;
            stitcher.beginSource();
            stitcher.process(item, stitched);
            stitcher.endSource(stitched);
            const auto margins = arrivalMargins(stitched, from);
            ASSERT_GT(margins.size(), 150u);
            const auto late = std::count_if(margins.begin(), margins.end(), [](double m) { return m <= 0; });
            EXPECT_EQ(late, 0) << "the worst by " << *std::min_element(margins.begin(), margins.end())
                               << " s";
            // The last picture before and the first of the file.
            const auto pictures = [](std::span<const std::uint8_t> stream) {
                std::vector<std::int64_t> times;
                for (const auto& p : packetsOf(stream)) {
                    const auto start = p.unitStart && p.pid == mpegts::PID_VIDEO ? mpegts::pesStart(p.payload)
                                                                                 : std::nullopt;
                    if (start && start->pts) {
                        times.push_back(static_cast<std::int64_t>(*start->pts));
                    }
                }
                std::sort(times.begin(), times.end());
                return times;
            };
            const auto last = pictures(std::span(stitched).first(from * 188));
            const auto next = pictures(std::span(stitched).subspan(from * 188));
            ASSERT_GT(last.size(), 2u);
            ASSERT_FALSE(next.empty());
            const std::int64_t frame = last.back() - last[last.size() - 2];
            EXPECT_LE(next.front() - (last.back() + frame), 90)
                << "the file's pictures follow without a hole";
        }
    }
}

// ---- Where an item starts

TEST_F(TSStreamerTest, AnOffsetStartsAtTheKeyFrameBeforeItsEstimatedByte) {
    const auto path = clip("plain.ts");
    const auto size = std::filesystem::file_size(path);
    {
        TSStreamer streamer(path, 1.0, unpaced());
        ASSERT_TRUE(streamer.nextChunk());
        EXPECT_EQ(streamer.startPosition(), 0u) << "an offset of a second or less starts at the top";
        EXPECT_EQ(streamer.estimatedByteRate(), 0);
    }
    for (const double offset : {1.5, 3.0, 4.5}) {
        SCOPED_TRACE(offset);
        TSStreamer streamer(path, offset, unpaced());
        const Output out = readOutput(streamer);
        ASSERT_GT(streamer.estimatedByteRate(), 0);
        const auto estimate = static_cast<std::uint64_t>(streamer.estimatedByteRate() * offset);
        const std::uint64_t aligned = estimate - estimate % 188;
        // A key frame a second at most before it (the clip has one a second).
        EXPECT_LT(streamer.startPosition(), aligned + 8 * 188);
        EXPECT_GT(static_cast<double>(streamer.startPosition()),
                  static_cast<double>(estimate) - 1.5 * streamer.estimatedByteRate());
        EXPECT_EQ(streamer.startPosition() % 188, 0u) << "the clip has no leading bytes";
        EXPECT_LT(streamer.startPosition(), size);

        const auto saved = save(out.stream, "from-offset.ts");
        const auto video = probePackets(saved, "v");
        ASSERT_FALSE(video.empty());
        EXPECT_THAT(video.front(), HasSubstr("K")) << "the output opens with a key frame";
        EXPECT_EQ(decodeErrors(saved), "");
    }
}

// An offset past the item's only key frame used to start the sound there and the pictures never
// (or a GOP later): the item starts at its key frame instead, sound and pictures together, once.
TEST_F(TSStreamerTest, AnOffsetPastTheLastKeyFrameStartsAtIt) {
    const auto path = clip("one-key-frame.ts");
    const auto sourceFrames = probePackets(path, "v:0").size();
    for (const double offset : {1.5, 4.5, 5.9}) {
        SCOPED_TRACE(offset);
        TSStreamer streamer(path, offset, unpaced());
        const Output out = readOutput(streamer);
        EXPECT_LT(streamer.startPosition(), 8u * 188) << "the key frame is among the file's first packets";
        const auto saved = save(out.stream, "past-key-frame.ts");
        const auto video = probePackets(saved, "v");
        ASSERT_EQ(video.size(), sourceFrames) << "every picture from the key frame on";
        EXPECT_THAT(video.front(), HasSubstr("K"));
        const auto audio = probePackets(saved, "a");
        ASSERT_FALSE(audio.empty());
        const auto ptsOf = [](const std::string& row) { return std::stoll(row.substr(0, row.find(','))); };
        EXPECT_LT(std::abs(ptsOf(audio.front()) - ptsOf(video.front())), 9000)
            << "sound starts with the picture";
        EXPECT_EQ(decodeErrors(saved), "");
    }
}

// Two recordings joined end to end (`cat plain.ts second.ts`): the second's clock starts again
// where the first's did. Its first and last PCRs span one recording, so an offset used to land by
// that span (half-way into the file for a quarter of its length, or past its end), and its slot's
// end was counted on a clock that went back (the second recording played whole past it).
TEST_F(TSStreamerTest, ARecordingJoinedToAnotherPlaysEachWhereItsClockSaysAndEndsWithItsSlot) {
    const Bytes first = readBytes(clip("plain.ts"));
    const Bytes second = readBytes(clip("second.ts"));
    Bytes file = first;
    append(file, second);
    const auto path = save(file, "joined.ts");
    const auto sizes = [&](const Bytes& stream) {
        std::vector<std::string> shown;
        const auto saved = save(stream, "shown.ts");
        std::istringstream lines(
            run("ffprobe -v error -select_streams v -show_entries frame=width -of csv=p=0 " + quoted(saved)));
        for (std::string line; std::getline(lines, line);) {
            shown.push_back(line);
        }
        return shown;
    };
    struct Case {
        double offset;
        std::optional<double> slotLeft;
        std::size_t firstRecording; // pictures of each shown
        std::size_t secondRecording;
    };
    for (const Case& c : std::vector<Case>{
             // 1.5 s into the second: from its key frame at 1 s.
             {7.5, std::nullopt, 0, 50},
             // From the first's key frame at 4 s, across the join, for the 3 s left of its slot.
             {4.5, 3.0, 50, 25},
             {0, std::nullopt, 150, 75},
         }) {
        SCOPED_TRACE("offset " + std::to_string(c.offset));
        TSStreamer::Options options = unpaced();
        options.slotLeft = c.slotLeft;
        TSStreamer streamer(path, c.offset, options);
        const Output out = readOutput(streamer);
        const auto shown = sizes(out.stream);
        const auto count = [&](const std::string& width) {
            return static_cast<std::size_t>(std::count(shown.begin(), shown.end(), width));
        };
        EXPECT_NEAR(static_cast<double>(count("160")), static_cast<double>(c.firstRecording), 2);
        EXPECT_NEAR(static_cast<double>(count("320")), static_cast<double>(c.secondRecording), 2);
        if (c.offset > first.size() / streamer.estimatedByteRate()) {
            EXPECT_GE(streamer.startPosition(), first.size()) << "it starts in the second recording";
        }
    }
}

// A second recording joined on after a cut at a packet part-way through a GOP and through a PES
// (of its pictures or of its sound; ffmpeg writes each PES whole, so never through both), its
// clock started again or running back less than a second into the first's: where its clock
// starts, nothing of the PES cut off before it goes out (the rest of one used to go out on the
// first recording's last PES), and its pictures start at its next key frame. Every PES goes out
// whole, as the file has it.
TEST_F(TSStreamerTest, ARecordingJoinedAfterACutStartsAsAnItemDoes) {
    const Bytes first = readBytes(clip("plain.ts"));
    const auto firstPackets = packetsOf(first);
    const auto firstUnits = payloadUnits(firstPackets);
    for (const char* second : {"second.ts", "overlapping.ts"}) {
        for (const std::uint16_t cutPID : {std::uint16_t{0x300}, std::uint16_t{0x301}}) {
            SCOPED_TRACE(std::string(second) + (cutPID == 0x300 ? ", cut in a picture" : ", cut in sound"));
            std::optional<std::uint8_t> lastCounter;
            for (const auto& p : firstPackets) {
                if (p.pid == cutPID && !p.payload.empty()) {
                    lastCounter = p.continuity;
                }
            }
            ASSERT_TRUE(lastCounter);
            const Bytes whole = readBytes(clip(second));
            const auto packets = packetsOf(whole);
            // The first packet from two fifths in that continues a PES of the PID, with a counter
            // that does not follow on from the first recording's, as a cut's does.
            std::size_t cut = packets.size() * 2 / 5;
            while (cut < packets.size() &&
                   !(packets[cut].pid == cutPID && !packets[cut].unitStart && !packets[cut].payload.empty() &&
                     packets[cut].continuity != ((*lastCounter + 1) & 0x0F) &&
                     packets[cut].continuity != *lastCounter)) {
                ++cut;
            }
            ASSERT_LT(cut, packets.size());
            const Bytes rest(whole.begin() + static_cast<std::ptrdiff_t>(cut * 188), whole.end());
            Bytes file = first;
            append(file, rest);
            TSStreamer streamer(save(file, "cut-join.ts"), 0, unpaced());
            const auto out = payloadUnits(packetsOf(readOutput(streamer).stream));

            // The pictures: all of the first recording's, then the second's from its first key frame.
            std::vector<Bytes> pictures = firstUnits.at(0x300);
            const std::vector<TSPacket> restPackets(packets.begin() + static_cast<std::ptrdiff_t>(cut),
                                                    packets.end());
            auto key = restPackets.begin();
            while (key != restPackets.end() &&
                   !(key->pid == 0x300 && key->unitStart && key->flags && (*key->flags & 0x40))) {
                ++key;
            }
            ASSERT_NE(key, restPackets.end());
            const auto keyOn = payloadUnits(std::vector<TSPacket>(key, restPackets.end())).at(0x300);
            pictures.insert(pictures.end(), keyOn.begin(), keyOn.end());
            EXPECT_TRUE(out.at(mpegts::PID_VIDEO) == pictures)
                << out.at(mpegts::PID_VIDEO).size() << " PES of pictures, not " << pictures.size();

            // The sound: whole PES of either recording, the second's among them.
            std::set<Bytes> sounds(firstUnits.at(0x301).begin(), firstUnits.at(0x301).end());
            const auto restSound = payloadUnits(restPackets).at(0x301);
            const bool cutInSound = cutPID == 0x301;
            sounds.insert(restSound.begin() + (cutInSound ? 1 : 0), restSound.end());
            std::size_t notWhole = 0;
            for (const Bytes& unit : out.at(mpegts::PID_AUDIO)) {
                notWhole += sounds.count(unit) == 0 ? 1 : 0;
            }
            EXPECT_EQ(notWhole, 0u) << "PES of sound not as the file has them";
            EXPECT_GT(out.at(mpegts::PID_AUDIO).size(), firstUnits.at(0x301).size())
                << "the second's sound plays";
        }
    }
}

// The file's sound goes out ahead of its pictures (noisy.ts's does): where its clock starts again,
// the pictures that wait behind the sound go out before the next stretch's sound, so that the
// stitched tune reads each stretch whole, on one clock that only rises.
TEST_F(TSStreamerTest, WhereTheClockStartsAgainThePicturesWaitingBehindTheSoundGoFirst) {
    Bytes file = readBytes(clip("noisy.ts"));
    append(file, readBytes(clip("noisy.ts")));
    TSStreamer streamer(save(file, "noisy-twice.ts"), 0, unpaced());
    streamer.matchFormat(StreamFormat{25, 48000, 1});
    ClockStitcher stitcher;
    Chunk stitched;
    stitcher.beginSource();
    while (auto chunk = streamer.nextChunk()) {
        stitcher.process(*chunk);
        append(stitched, *chunk);
    }
    stitcher.endSource(stitched);
    EXPECT_GT(streamer.soundLead(), 0) << "the case needs sound that goes out ahead";
    EXPECT_EQ(clockFaults(stitched), "");
    std::map<std::uint16_t, std::int64_t> last;
    std::size_t pes = 0;
    for (const auto& unit : readClock(stitched).pes) {
        const auto [known, added] = last.try_emplace(unit.pid, unit.decode);
        if (!added) {
            EXPECT_GT(unit.decode, known->second) << "PID " << unit.pid << " at byte " << unit.at;
            known->second = unit.decode;
        }
        ++pes;
    }
    EXPECT_GT(pes, 500u);
    EXPECT_NEAR(static_cast<double>(last[mpegts::PID_VIDEO] - readClock(stitched).pes.front().decode) / 90000,
                16, 0.5)
        << "both recordings play";
}

TEST_F(TSStreamerTest, AnOffsetAtOrPastTheEndEndsTheItem) {
    for (const double offset : {6.0, 7.0, 3600.0, 1e12}) {
        SCOPED_TRACE(offset);
        TSStreamer streamer(clip("plain.ts"), offset, unpaced());
        EXPECT_FALSE(streamer.nextChunk());
        EXPECT_TRUE(streamer.isPrepared());
        EXPECT_TRUE(streamer.endedWithNothingLeft()) << "the item ended; it did not fail";
        EXPECT_FALSE(streamer.nextChunk());
    }
}

// A mid-file start waits for video at a random-access point and audio at a unit start; a file
// that marks none gives up the search after a bound and starts at the next unit start.
TEST_F(TSStreamerTest, AMidFileStartWaitsForARandomAccessPointWithinABound) {
    // 100 slots, one every 0.1 s by the video PCR: video units every tenth, random access at 50.
    Bytes file;
    append(file, patPacket(0x1500));
    append(file, pmtPacket(0x1500, 0x300, {{0x1B, 0x300, {}}, {0x0F, 0x301, {}}}));
    for (std::uint8_t i = 0; i < 100; ++i) {
        const bool start = i % 10 == 0;
        if (i % 2 == 0) {
            append(file, packet({0x300, start, i, static_cast<std::uint8_t>(i == 50 ? 0x40 : 0),
                                 std::uint64_t{i} * pcrHz / 10, start ? pesStart(i) : Bytes(176, i)}));
        } else {
            append(file, packet({0x301, i % 5 == 0, i, 0, std::nullopt, i % 5 == 0 ? pesStart(i) : body(i)}));
        }
    }
    const auto path = save(file, "marked.ts");
    struct Case {
        std::uint64_t searchBytes;
        std::uint8_t firstVideo;
    };
    for (const Case c : {Case{8u << 20, 50}, Case{0, 30}}) {
        SCOPED_TRACE(c.searchBytes);
        auto options = unpaced();
        options.randomAccessSearchBytes = c.searchBytes;
        TSStreamer streamer(path, 2.5, options); // about slot 25
        const auto packets = packetsOf(readOutput(streamer).stream);
        ASSERT_GT(streamer.startPosition(), 188u * 20);
        std::optional<std::uint8_t> video;
        std::optional<std::uint8_t> audio;
        for (const auto& p : packets) {
            if (p.pid == mpegts::PID_VIDEO && !video && !p.payload.empty()) {
                video = p.payload.back();
                EXPECT_TRUE(p.unitStart);
            }
            if (p.pid == mpegts::PID_AUDIO && !audio && !p.payload.empty()) {
                audio = p.payload.back();
                EXPECT_TRUE(p.unitStart);
            }
        }
        EXPECT_EQ(video, c.firstVideo);
        EXPECT_EQ(audio, 25);
    }
}

// ---- The clock that paces

struct ClockCase {
    const char* name;
    std::function<Bytes()> make;
    double seconds; // media seconds the whole file serves
};

// Pacing counts the seconds of one programme's clock through a wrap, a restart and a flagged jump;
// a second programme's clock or a PID it does not play do not move it.
TEST_F(TSStreamerTest, PacingCountsOneClockThroughWrapsAndRestarts) {
    const auto twoClocks = [](bool withTables, std::uint16_t pcrPID) {
        Bytes file;
        if (withTables) {
            append(file, patPacket(0x1500));
            append(file, pmtPacket(0x1500, pcrPID, {{0x1B, 0x300, {}}}));
        }
        for (std::uint64_t i = 0; i <= 100; ++i) {
            append(file, packet({0x300, i % 10 == 0, static_cast<std::uint8_t>(i), 0, i * pcrHz / 10,
                                 i % 10 == 0 ? pesStart(1) : Bytes(176, 1)}));
            append(file, packet({0x400, false, 0, 0, 3600 * pcrHz + i * pcrHz / 5, {}}));
        }
        return file;
    };
    const auto flagged = [] {
        Bytes file;
        for (std::uint64_t i = 0; i <= 100; ++i) {
            const bool jump = i == 51;
            const std::uint64_t pcr = i <= 50 ? i * pcrHz / 10 : 1000 * pcrHz + (i - 51) * pcrHz / 10;
            append(file, packet({0x300, false, 0, static_cast<std::uint8_t>(jump ? 0x80 : 0), pcr, {}}));
        }
        return file;
    };
    const Bytes wrap = readBytes(clip("wrap.ts"));
    const Bytes plain = readBytes(clip("plain.ts"));
    const std::vector<ClockCase> cases = {
        {"programme's PCR PID", [&] { return twoClocks(true, 0x300); }, 10.0},
        {"no tables: the first PCR PID seen", [&] { return twoClocks(false, 0x300); }, 10.0},
        {"PCR on a PID of its own", [&] { return twoClocks(true, 0x400); }, 20.0},
        {"flagged jump", flagged, 9.9},
        {"wrap", [&] { return wrap; }, 8.0},
        {"two files joined",
         [&] {
             return ondaro::testing::concat({plain, plain});
         },
         12.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSStreamer streamer(save(c.make(), "clock.ts"), 0, unpaced());
        readOutput(streamer);
        EXPECT_NEAR(streamer.mediaSeconds(), c.seconds, 0.25);
    }
}

// ffmpeg writes the PCR with the pictures: in a file whose pictures end two seconds into nine of
// sound, it stops there. Paced by the PCR alone, the rest of the sound went out at once in one
// chunk, the stream then stood still until the clock caught up, and the stitcher took the sound
// that ran on more than five seconds past the stopped PCR for a clock that started again. The
// sound carries the clock on: chunk by chunk as before, on to the sound's end, on one clock.
TEST_F(TSStreamerTest, SoundThatOutlastsThePicturesCarriesTheClockOn) {
    const auto path = clip("sound-outlasts.ts");
    TSStreamer streamer(path, 0, unpaced());
    double widest = 0;
    Bytes stream;
    while (const auto chunk = streamer.nextChunk()) {
        std::optional<std::uint64_t> first;
        std::uint64_t last = 0;
        for (const auto& p : packetsOf(*chunk)) {
            const auto start =
                p.unitStart && p.pid == mpegts::PID_AUDIO ? mpegts::pesStart(p.payload) : std::nullopt;
            if (start && start->pts) {
                first = first.value_or(*start->pts);
                last = *start->pts;
            }
        }
        if (first) {
            widest = std::max(widest, static_cast<double>(last - *first) / 90000);
        }
        append(stream, *chunk);
    }
    EXPECT_LT(widest, 1.0) << "the sound a chunk holds";
    EXPECT_GT(streamer.mediaSeconds(), 8.0);
    ClockStitcher stitcher;
    Chunk stitched;
    stitcher.beginSource();
    stitcher.process(stream, stitched);
    stitcher.endSource(stitched);
    EXPECT_EQ(clockFaults(stitched), "");
}

// Opened part-way and told what is left of its slot, an item whose sound outlasts its pictures
// plays its sound to the slot's end: the sound held near that end was cut at the pictures' end,
// seconds before, leaving a hole before what follows.
TEST_F(TSStreamerTest, SoundThatOutlastsThePicturesPlaysToTheSlotsEnd) {
    const auto path = clip("sound-outlasts.ts");
    TSStreamer::Options options = unpaced();
    options.slotLeft = 5.0;
    TSStreamer streamer(path, 1.5, options);
    const Bytes stream = readOutput(streamer).stream;
    const auto pictures = ondaro::testing::pictureSpan(stream);
    ASSERT_TRUE(pictures);
    const auto frames = ondaro::testing::audioFrames(stream);
    ASSERT_FALSE(frames.empty());
    const std::int64_t end = frames.back().start + frames.back().duration;
    EXPECT_NEAR(static_cast<double>(end - pictures->first) / 90000, 5.0, 0.05);
    EXPECT_EQ(ondaro::testing::audioFaults(frames, 90), "");
}

// A mid-file start estimates where its offset lies from the file's length: counted by its PCRs
// alone, which stop with the pictures four seconds into twelve, it landed three times too far on,
// past the offset and the key frame before it, and the item lost what lay between them.
TEST_F(TSStreamerTest, AnOffsetIntoAFileWhoseSoundOutlastsItsPicturesStartsAtTheKeyFrameBeforeIt) {
    const auto path = clip("pictures-then-sound.ts");
    const auto first = ondaro::testing::pictureSpan(readBytes(path));
    ASSERT_TRUE(first);
    for (const double offset : {1.5, 2.5, 3.5}) {
        SCOPED_TRACE(offset);
        TSStreamer streamer(path, offset, unpaced());
        const auto pictures = ondaro::testing::pictureSpan(readOutput(streamer).stream);
        ASSERT_TRUE(pictures);
        const double start = static_cast<double>(pictures->first - first->first) / 90000;
        EXPECT_LE(start, offset) << "it starts at a key frame before its offset";
    }
}

TEST_F(TSStreamerTest, APCROnItsOwnPIDGoesOutAsAdaptationFieldsAlone) {
    Bytes file;
    append(file, patPacket(0x1500));
    append(file, pmtPacket(0x1500, 0x400, {{0x1B, 0x300, {}}}));
    for (std::uint64_t i = 0; i < 20; ++i) {
        append(file, packet({0x300, i == 0, static_cast<std::uint8_t>(i), 0, std::nullopt,
                             i == 0 ? pesStart(1) : body(1)}));
        append(file, packet({0x400, false, 0, 0, i * pcrHz / 10, {}}));
    }
    TSStreamer streamer(save(file, "pcr-pid.ts"), 0, unpaced());
    const auto packets = packetsOf(readOutput(streamer).stream);
    EXPECT_EQ(pidsOf(packets),
              (std::set<std::uint16_t>{0, mpegts::PID_VIDEO, mpegts::PID_PCR, mpegts::PID_PMT}));
    std::vector<std::uint64_t> clock;
    for (const auto& p : packets) {
        if (p.pid == mpegts::PID_PCR) {
            EXPECT_TRUE(p.payload.empty());
            ASSERT_TRUE(p.pcrBase);
            clock.push_back(*p.pcrBase);
        }
    }
    ASSERT_EQ(clock.size(), 20u);
    EXPECT_EQ(clock.back(), 19 * 9000u);
    const Bytes pmt = firstPMT(packets);
    ASSERT_GT(pmt.size(), 9u);
    EXPECT_EQ(((pmt[8] & 0x1F) << 8) | pmt[9], mpegts::PID_PCR);
}

TEST_F(TSStreamerTest, PacingSendsTheBurstAtOnceThenKeepsTheLeadAndHoldsTheEnd) {
    for (const double burst : {3.0, 1.0}) {
        SCOPED_TRACE(burst);
        // After the anchor the clock jumps 2.5 s, so that only the item's last seconds wait in real
        // time. A chunk of this small clip holds nearly three seconds.
        const auto skip = std::chrono::duration_cast<TSStreamer::Clock::duration>(2.5s);
        auto calls = std::make_shared<std::atomic<int>>(0);
        TSStreamer::Options options;
        options.burst = burst;
        options.now = [calls, skip] {
            return TSStreamer::Clock::now() +
                   (calls->fetch_add(1) == 0 ? TSStreamer::Clock::duration{} : skip);
        };
        const auto opened = TSStreamer::Clock::now();
        const auto elapsed = [&] {
            return std::chrono::duration<double>(TSStreamer::Clock::now() + skip - opened).count();
        };
        TSStreamer streamer(clip("plain.ts"), 0, options);
        double lead = 0;
        while (streamer.nextChunk()) {
            lead = std::max(lead, streamer.mediaSeconds() - elapsed());
            EXPECT_LE(streamer.mediaSeconds() - elapsed(), burst + 0.05) << "at most the burst ahead";
        }
        EXPECT_GT(streamer.pacingWaits(), 0u);
        EXPECT_GE(lead, burst - 0.3) << "the burst went out at once";
        EXPECT_GE(elapsed(), streamer.mediaSeconds() - burst + TSStreamer::endMargin - 0.02)
            << "the end is held";
    }
}

TEST_F(TSStreamerTest, JustPastTheBurstGoesOutAtOnce) {
    // 3.005 s of PCRs, in chunks of a second each: 0.005 s over the burst is not worth a wait.
    Bytes file;
    for (const std::uint64_t pcr : {0ul, pcrHz, 2 * pcrHz, 3 * pcrHz, 3 * pcrHz + pcrHz / 200}) {
        append(file, packet({0x300, false, 0, 0, pcr, {}}));
    }
    TestClock clock;
    TSStreamer::Options options;
    options.now = clock.function();
    TSStreamer streamer(save(file, "short.ts"), 0, options);
    for (int chunks = 0; chunks < 4; ++chunks) {
        ASSERT_TRUE(streamer.nextChunk());
    }
    EXPECT_NEAR(streamer.mediaSeconds(), 3.005, 1e-9);
    EXPECT_EQ(streamer.pacingWaits(), 0u);
}

// A low-rate file held seconds of programme in one read (plain.ts: three and a half), which went
// out at once: each read arrived seconds after the one before and the stream's lead over the wall
// clock was gone. A chunk holds a fraction of a second of the file's clock whatever its bit rate, and
// a read's slots at most.
TEST_F(TSStreamerTest, AChunkHoldsAFractionOfASecondOfTheFilesClock) {
    for (const double offset : {0.0, 2.5}) {
        SCOPED_TRACE(offset);
        TSStreamer streamer(clip("plain.ts"), offset, unpaced());
        double widest = 0;
        double before = 0;
        std::size_t chunks = 0;
        while (const auto chunk = streamer.nextChunk()) {
            EXPECT_LE(chunk->size(), (TSStreamer::slotsPerRead + 16) * 188);
            if (chunk->empty()) {
                continue;
            }
            if (chunks++ > 0) {
                widest = std::max(widest, streamer.mediaSeconds() - before);
            }
            before = streamer.mediaSeconds();
        }
        EXPECT_GT(streamer.mediaSeconds(), 6.0 - offset - 1.2);
        EXPECT_GT(chunks, 10u);
        // The chunk ends at the PCR that reaches the bound; ffmpeg writes one every 20 ms or so.
        EXPECT_LE(widest, FileStreamerFrame::chunkDuration + 0.1);
    }
}

// A 44.1 kHz item in a 48 kHz tune passed its sound as it was, and players reopened their audio
// output at each such item; without ffmpeg nothing converted it. The streamer converts sound of
// another format than the tune's itself, on the file's clock, as far ahead of the PCR as the file
// had it, and passes sound of the tune's format untouched.
TEST_F(TSStreamerTest, SoundOfAnotherFormatThanTheTunesIsConvertedAheadOfThePCR) {
    const StreamFormat tune{25, 48000, 2};
    // Each audio PES's time less the PCR before it, in seconds.
    const auto audioLeads = [](const Bytes& stream) {
        std::vector<double> leads;
        std::optional<std::uint64_t> pcr;
        for (const auto& p : packetsOf(stream)) {
            if (p.pcrBase) {
                pcr = *p.pcrBase;
            }
            if (p.pid == mpegts::PID_AUDIO && p.unitStart && pcr && p.payload.size() >= 14) {
                const auto pts = timestampValue(std::span(p.payload).subspan(9, 5));
                leads.push_back((static_cast<double>(pts) - static_cast<double>(*pcr)) / 90000);
            }
        }
        return leads;
    };
    {
        // plain.ts is 48 kHz mono.
        TSStreamer alone(clip("plain.ts"), 0, unpaced());
        const Bytes asItIs = readOutput(alone).stream;
        TSStreamer matched(clip("plain.ts"), 0, unpaced());
        matched.matchFormat(StreamFormat{25, 48000, 1});
        EXPECT_EQ(readOutput(matched).stream, asItIs) << "sound of the tune's format passes untouched";
        EXPECT_FALSE(matched.convertsAudioFormat());
    }
    for (const double offset : {0.0, 2.5}) {
        SCOPED_TRACE(offset);
        TSStreamer passed(clip("44k.ts"), offset, unpaced());
        const Bytes asItIs = readOutput(passed).stream;
        const auto fileLeads = audioLeads(asItIs);
        ASSERT_FALSE(fileLeads.empty());

        TSStreamer streamer(clip("44k.ts"), offset, unpaced());
        streamer.matchFormat(tune);
        const Bytes out = readOutput(streamer).stream;
        EXPECT_TRUE(streamer.convertsAudioFormat());
        const auto path = save(out, "converted.ts");
        EXPECT_THAT(
            ondaro::testing::run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
                                 "-select_streams a -of compact=p=0 " +
                                 quoted(path)),
            HasSubstr("codec_name=aac|sample_rate=48000|channels=2"));
        EXPECT_EQ(decodeErrors(path), "");
        // As far ahead of the PCR as the file's own, less the frames the encoder holds.
        const auto leads = audioLeads(out);
        ASSERT_GT(leads.size(), 100u);
        const double fileLead = *std::min_element(fileLeads.begin(), fileLeads.end());
        EXPECT_GT(*std::min_element(leads.begin(), leads.end()), fileLead - 3 * 1024.0 / 44100);
        EXPECT_GT(fileLead, 0.0);
        // The sound runs as long as the file's.
        const auto audio = probePackets(path, "a");
        const auto fileAudio = probePackets(save(asItIs, "passed.ts"), "a");
        ASSERT_FALSE(audio.empty());
        const auto ptsOf = [](const std::string& row) { return std::stoll(row.substr(0, row.find(','))); };
        // The encoder's delay (1024 samples) before the file's first sound, which it then plays.
        EXPECT_NEAR(ptsOf(audio.front()), ptsOf(fileAudio.front()) - 1920, 1);
        EXPECT_GT(ptsOf(audio.back()), ptsOf(fileAudio.back()) - 2 * 1920);
    }
}

// A file whose muxer wrote no PCR gives the pictures no clock to wait behind the converted sound
// by: they waited until 8 MiB of them had piled up, seconds behind the sound, or the whole item
// at its end. They go out with the sound.
TEST_F(TSStreamerTest, WithoutAPCRThePicturesGoOutWithTheConvertedSound) {
    Bytes file = readBytes(clip("44k.ts"));
    for (std::size_t at = 0; at + 188 <= file.size(); at += 188) {
        if ((file[at + 3] & 0x20) && file[at + 4] >= 7 && (file[at + 5] & 0x10)) {
            file[at + 5] &= static_cast<std::uint8_t>(~0x10);
            std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(at + 6), 6, std::uint8_t{0xFF});
        }
    }
    TSStreamer streamer(save(file, "no-pcr.ts"), 0, unpaced());
    streamer.matchFormat(StreamFormat{25, 48000, 2});
    const Bytes out = readOutput(streamer).stream;
    EXPECT_TRUE(streamer.convertsAudioFormat());
    // At each PES of sound, how far the pictures that went out before it lag behind it (all of
    // them while none has, counted from the first sound).
    std::optional<std::uint64_t> latestPicture;
    std::optional<std::uint64_t> firstSound;
    double widestLag = 0;
    std::size_t sounds = 0;
    for (const auto& p : packetsOf(out)) {
        if (!p.unitStart || p.payload.size() < 14) {
            continue;
        }
        const std::uint64_t pts = timestampValue(std::span(p.payload).subspan(9, 5));
        if (p.pid == mpegts::PID_VIDEO) {
            latestPicture = std::max(latestPicture.value_or(0), pts);
        } else if (p.pid == mpegts::PID_AUDIO) {
            ++sounds;
            firstSound = firstSound.value_or(pts);
            const auto since = latestPicture.value_or(*firstSound);
            widestLag = std::max(widestLag, (static_cast<double>(pts) - static_cast<double>(since)) / 90000);
        }
    }
    EXPECT_GT(sounds, 100u);
    EXPECT_LT(widestLag, 1.0) << "the pictures go out with the sound";
    EXPECT_EQ(decodeErrors(save(out, "no-pcr-out.ts")), "");
}

// A file without sound took the audio stream out of the program table for its stretch, and
// players reset their audio and clock at each such item. It carries silence in the tune's format
// on the audio PID instead, from its first picture to the end of its last, without a hole, ahead
// of the PCR as the pictures are, on the file's clock across a wrap.
TEST_F(TSStreamerTest, AFileWithoutSoundCarriesSilenceInTheTunesFormatWithItsPictures) {
    struct Case {
        std::string clip;
        double offset;
        std::optional<StreamFormat> tune; // none: the tune's default
        std::string audio;                // as ffprobe reads it
        std::int64_t frame;               // an audio frame, in 90 kHz ticks
    };
    const std::vector<Case> cases = {
        {"silent.ts", 0, std::nullopt, "codec_name=aac|sample_rate=48000|channels=2", 1920},
        {"silent.ts", 2.5, StreamFormat{25, 44100, 1}, "codec_name=aac|sample_rate=44100|channels=1",
         1024 * 90000 / 44100},
        {"silent.ts", 0, StreamFormat{25, 48000, 2, TSMuxer::AudioKind::mp3},
         "codec_name=mp3|sample_rate=48000|channels=2", 2160},
        {"silent-wrap.ts", 0, StreamFormat{25, 48000, 2}, "codec_name=aac|sample_rate=48000|channels=2",
         1920},
        // Our tables name the file's pictures; the silence's writer knows of H.264 alone, and its
        // own tables beside ours flipped the stream type with every frame of silence.
        {"silent-mpeg2.ts", 0, std::nullopt, "codec_name=aac|sample_rate=48000|channels=2", 1920},
        {"silent-hevc.ts", 1.5, StreamFormat{25, 44100, 2}, "codec_name=aac|sample_rate=44100|channels=2",
         1024 * 90000 / 44100},
    };
    const auto ptsOf = [](const std::string& row) { return std::stoll(row.substr(0, row.find(','))); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip + " at " + std::to_string(c.offset));
        TSStreamer streamer(clip(c.clip), c.offset, unpaced());
        if (c.tune) {
            streamer.matchFormat(*c.tune);
        }
        const Bytes out = readOutput(streamer).stream;
        const auto packets = packetsOf(out);
        EXPECT_EQ(pidsOf(packets), (std::set<std::uint16_t>{0, 0x100, 0x101, 0x1000}));
        std::set<Bytes> pmts;
        std::optional<std::uint64_t> pcr;
        std::int64_t leastLead = std::numeric_limits<std::int64_t>::max();
        for (const auto& p : packets) {
            if (p.pid == mpegts::PID_PMT && p.unitStart) {
                pmts.insert(firstPMT({p}));
            }
            if (p.pcrBase) {
                pcr = *p.pcrBase;
            }
            if (p.pid == mpegts::PID_AUDIO && p.unitStart && pcr && p.payload.size() >= 14) {
                leastLead =
                    std::min(leastLead,
                             mpegts::timestampStep(timestampValue(std::span(p.payload).subspan(9, 5)), *pcr));
            }
        }
        EXPECT_EQ(pmts.size(), 1u) << "one program table throughout";
        EXPECT_GT(leastLead, 0) << "the silence goes out ahead of its time, as the pictures do";

        const auto path = save(out, "silent-out.ts");
        EXPECT_THAT(
            ondaro::testing::run("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
                                 "-select_streams a -of compact=p=0 " +
                                 quoted(path)),
            HasSubstr(c.audio));
        EXPECT_EQ(decodeErrors(path), "");
        const auto video = probePackets(path, "v");
        const auto audio = probePackets(path, "a");
        ASSERT_FALSE(video.empty());
        ASSERT_GT(audio.size(), 50u);
        std::int64_t videoEnd = 0;
        for (const auto& row : video) {
            videoEnd = std::max<std::int64_t>(videoEnd, ptsOf(row) + 3600);
        }
        EXPECT_NEAR(ptsOf(audio.front()), ptsOf(video.front()), 1) << "with the first picture";
        for (std::size_t i = 1; i < audio.size(); ++i) {
            ASSERT_NEAR(ptsOf(audio[i]) - ptsOf(audio[i - 1]), c.frame, 1) << "no hole at " << audio[i];
        }
        const std::int64_t audioEnd = ptsOf(audio.back()) + c.frame;
        EXPECT_LE(audioEnd, videoEnd + 1);
        EXPECT_GT(audioEnd, videoEnd - c.frame) << "on to the last picture's end";
    }
}

TEST_F(TSStreamerTest, CancelWakesAPacingWaitAtOnce) {
    expectCancelEndsAPacingWait<TSStreamer>(clip("plain.ts"));
}

TEST_F(TSStreamerTest, CancelBeforeTheFirstChunkOpensNothing) {
    TSStreamer streamer(clip("plain.ts"), 0);
    expectCancelBeforeTheFirstChunkOpensNothing(streamer);
}

// A long stretch of packets that are not played comes back as empty chunks, never as one call
// that reads it all.
TEST_F(TSStreamerTest, OneCallReadsABoundedStretch) {
    Bytes file;
    append(file, patPacket(0x1500));
    append(file, pmtPacket(0x1500, 0x300, {{0x1B, 0x300, {}}}));
    for (std::size_t i = 0; i < 5000; ++i) {
        append(file, packet({0x555, false, 0, 0, std::nullopt, body(2)}));
    }
    append(file, packet({0x300, true, 0, 0x40, 0, pesStart(3)}));
    auto options = unpaced();
    options.maxReadsPerCall = 1;
    TSStreamer streamer(save(file, "stretch.ts"), 0, options);
    const Output out = readOutput(streamer);
    EXPECT_GE(out.emptyChunks, 5000u / TSStreamer::slotsPerRead - 1);
    const auto packets = packetsOf(out.stream);
    EXPECT_EQ(pidsOf(packets), (std::set<std::uint16_t>{0, mpegts::PID_VIDEO, mpegts::PID_PMT}));
}

// Without a PAT and PMT the file passes as it is: its own PIDs, nothing announced.
TEST_F(TSStreamerTest, AFileWithoutTablesPassesThroughUnmapped) {
    Bytes file;
    for (std::uint64_t i = 0; i < 50; ++i) {
        append(file, packet({0x777, i == 0, static_cast<std::uint8_t>(i), 0, i * pcrHz / 10, Bytes(176, 4)}));
    }
    TSStreamer streamer(save(file, "bare.ts"), 0, unpaced());
    const Output out = readOutput(streamer);
    EXPECT_EQ(out.stream, file);
    EXPECT_FALSE(streamer.programMap());
    EXPECT_FALSE(streamer.programVersion());
}

} // namespace
} // namespace ondaro
