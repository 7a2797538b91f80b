/*
 * Wraps video access units, audio frames and the PAT and PMT into transport stream packets
 * appended to the caller's buffer. The public calls first let the tables, and for sound the clock
 * packet, go out when due, then build a PES header; packetize() cuts header and data into packets.
 * Sections take the same route after psiSection() has framed them. State carried from call to call
 * decides the rest: the last PCR, shared by pictures and sound, the last table time, and a
 * continuity counter and a pending discontinuity flag for each PID. Calls must therefore come in
 * output order, since each one advances that state.
 */
#include "core/media/TSMuxer.h"

#include "core/media/MPEGTS.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace ondaro {

using namespace mpegts;

namespace {

// CRC-32/MPEG-2: polynomial 0x04C11DB7, MSB first, initial value 0xFFFFFFFF, no reflection and
// no final XOR.
constexpr std::array<std::uint32_t, 256> makeCRCTable() {
    std::array<std::uint32_t, 256> table{};
    // Entry i is the remainder left by byte i after eight shifts from the top of the register, so
    // crc32() can take a whole byte per step.
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> crcTable = makeCRCTable();

// The five-byte PTS/DTS field: a 4-bit prefix, the 33-bit value in three groups, marker bits.
void writeTimestamp(std::uint8_t* p, std::uint8_t prefix, std::uint64_t value) {
    // Reduces the value to 33 bits, then splits it 3, 15 and 15 bits, each group closed by a
    // marker bit of 1. With prefix 2, the value 90000 (one second) gives the bytes 21 00 05 BF 21
    // in hex.
    value &= TIMESTAMP_MASK;
    p[0] = static_cast<std::uint8_t>((prefix << 4) | ((value >> 29) & 0x0E) | 1);
    p[1] = static_cast<std::uint8_t>(value >> 22);
    p[2] = static_cast<std::uint8_t>(((value >> 14) & 0xFE) | 1);
    p[3] = static_cast<std::uint8_t>(value >> 7);
    p[4] = static_cast<std::uint8_t>(((value << 1) & 0xFE) | 1);
}

// Frames a section body: table_id, section_syntax_indicator and section_length, the body, then
// the CRC over all of it. Returns the section's length.
std::size_t psiSection(std::uint8_t tableID, std::span<const std::uint8_t> body, std::uint8_t* out) {
    // section_length counts what follows its own field, the CRC included. The nine-byte PAT body
    // gives 13, and the function returns 16 with the three leading bytes. `out` must have room for
    // the body and seven bytes more.
    const std::size_t sectionLength = body.size() + 4;
    out[0] = tableID;
    out[1] = static_cast<std::uint8_t>(0xB0 | ((sectionLength >> 8) & 0x0F));
    out[2] = static_cast<std::uint8_t>(sectionLength & 0xFF);
    std::memcpy(out + 3, body.data(), body.size());
    const std::size_t crcAt = 3 + body.size();
    const std::uint32_t crc = TSMuxer::crc32({out, crcAt});
    out[crcAt] = static_cast<std::uint8_t>(crc >> 24);
    out[crcAt + 1] = static_cast<std::uint8_t>(crc >> 16);
    out[crcAt + 2] = static_cast<std::uint8_t>(crc >> 8);
    out[crcAt + 3] = static_cast<std::uint8_t>(crc);
    return crcAt + 4;
}

std::uint8_t videoStreamType(TSMuxer::VideoKind kind) {
    return kind == TSMuxer::VideoKind::hevc ? STREAM_TYPE_HEVC : STREAM_TYPE_H264;
}

struct AudioEntry {
    std::uint8_t streamType;
    const char* registration; // format_identifier of a registration descriptor, or null
};

// The one table behind both audioStreamType() and audioDescriptors(), so that the stream type and
// the descriptor agree. `none` gives type 0 and no registration; pmtSection() leaves the audio
// entry out in that case.
AudioEntry audioEntry(TSMuxer::AudioKind kind) {
    switch (kind) {
    case TSMuxer::AudioKind::aacADTS:
        return {STREAM_TYPE_AAC_ADTS, nullptr};
    case TSMuxer::AudioKind::mp3:
        return {STREAM_TYPE_MPEG1_AUDIO, nullptr};
    case TSMuxer::AudioKind::ac3:
        return {STREAM_TYPE_AC3, "AC-3"};
    case TSMuxer::AudioKind::eac3:
        return {STREAM_TYPE_EAC3, "EAC3"};
    case TSMuxer::AudioKind::dts:
        return {STREAM_TYPE_DTS, "DTS2"};
    case TSMuxer::AudioKind::none:
        break;
    }
    return {0, nullptr};
}

// AC-3, E-AC-3 and DTS have no stream_id of their own in a PES and travel as private stream 1; the
// PMT entry tells the receiver which it is.
std::uint8_t audioStreamID(TSMuxer::AudioKind kind) {
    switch (kind) {
    case TSMuxer::AudioKind::ac3:
    case TSMuxer::AudioKind::eac3:
    case TSMuxer::AudioKind::dts:
        return STREAM_ID_PRIVATE_1;
    default:
        return STREAM_ID_AUDIO;
    }
}

// Copies the next n bytes of a payload unit made of two pieces.
class PayloadCursor {
public:
    PayloadCursor(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body)
        : head_(head)
        , body_(body) {}

    std::size_t remaining() const { return head_.size() + body_.size(); }

    // Takes from the head until it is used up, then from the body; one call may span both. `n`
    // must not exceed remaining(), as nothing here checks it. With 14 bytes of head left and n =
    // 176, 14 come from the head and 162 from the body.
    void copy(std::uint8_t* to, std::size_t n) {
        const std::size_t fromHead = std::min(n, head_.size());
        if (fromHead > 0) {
            std::memcpy(to, head_.data(), fromHead);
            head_ = head_.subspan(fromHead);
        }
        const std::size_t fromBody = n - fromHead;
        if (fromBody > 0) {
            std::memcpy(to + fromHead, body_.data(), fromBody);
            body_ = body_.subspan(fromBody);
        }
    }

private:
    std::span<const std::uint8_t> head_;
    std::span<const std::uint8_t> body_;
};

} // namespace

std::uint32_t TSMuxer::crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc = (crc << 8) ^ crcTable[((crc >> 24) ^ b) & 0xFF];
    }
    return crc;
}

std::uint8_t TSMuxer::audioStreamType(AudioKind kind) {
    return audioEntry(kind).streamType;
}

TSMuxer::Bytes TSMuxer::audioDescriptors(AudioKind kind) {
    const AudioEntry entry = audioEntry(kind);
    if (entry.registration == nullptr) {
        return {};
    }
    // One registration descriptor.
    Bytes descriptor{DESCRIPTOR_TAG_REGISTRATION, 4};
    // Exactly four characters, to match the length byte of 4 in front; the string's terminating
    // null stays out.
    descriptor.insert(descriptor.end(), entry.registration, entry.registration + 4);
    return descriptor;
}

// Without a predecessor the PMT version starts at 0. After version 4 the same pair of kinds keeps
// 4, while another pair, or a foreign predecessor, takes 5. The mask wraps the number to stay
// within its five-bit field.
TSMuxer::TSMuxer(VideoKind videoKind, AudioKind audioKind, std::optional<ProgramVersion> previous)
    : videoKind_(videoKind)
    , audioKind_(audioKind) {
    if (previous) {
        const bool same =
            !previous->foreign && previous->videoKind == videoKind && previous->audioKind == audioKind;
        pmtVersion_ = static_cast<std::uint8_t>((previous->pmtVersion + (same ? 0 : 1)) & PSI_VERSION_MAX);
    }
}

// Maps a PID to its index in continuity_ and discontinuityPending_. `pid` must be one of the four
// named here: the assertion is gone in builds with NDEBUG, and the default branch then yields the
// audio slot.
std::size_t TSMuxer::slotFor(std::uint16_t pid) {
    switch (pid) {
    case PID_PAT:
        return 0;
    case PID_PMT:
        return 1;
    case PID_VIDEO:
        return 2;
    default:
        assert(pid == PID_AUDIO);
        return 3;
    }
}

TSMuxer::Bytes TSMuxer::muxVideo(std::span<const std::uint8_t> accessUnit, std::uint64_t pts,
                                 std::uint64_t dts, bool isKeyframe) {
    Bytes out;
    muxVideo(accessUnit, pts, dts, isKeyframe, out);
    return out;
}

TSMuxer::Bytes TSMuxer::muxAudio(std::span<const std::uint8_t> frame, std::uint64_t pts) {
    Bytes out;
    muxAudio(frame, pts, out);
    return out;
}

void TSMuxer::muxVideo(std::span<const std::uint8_t> accessUnit, std::uint64_t pts, std::uint64_t dts,
                       bool isKeyframe, Bytes& out) {
    // Table timing follows dts, not pts, because pts jumps back and forth where pictures are
    // reordered, and each step back would make the tables due again.
    appendPSIIfDue(dts, out);

    std::array<std::uint8_t, 19> header{};
    // A DTS is written only where it differs from the PTS; a receiver takes a missing one as
    // equal. The header is then 14 bytes long, or 19 with both.
    const bool withDTS = pts != dts;
    header[0] = 0x00;
    header[1] = 0x00;
    header[2] = 0x01;
    header[3] = STREAM_ID_VIDEO;
    header[4] = 0x00; // PES_packet_length 0: unbounded, allowed for video in a transport stream
    header[5] = 0x00;
    header[6] = PES_MARKER_BITS;
    header[7] = withDTS ? PES_PTS_AND_DTS : PES_PTS_ONLY;
    header[8] = static_cast<std::uint8_t>(withDTS ? 2 * PES_TIMESTAMP_SIZE : PES_TIMESTAMP_SIZE);
    writeTimestamp(&header[9], withDTS ? PES_PREFIX_PTS_WITH_DTS : PES_PREFIX_PTS_ONLY, pts);
    if (withDTS) {
        writeTimestamp(&header[14], PES_PREFIX_DTS, dts);
    }
    const std::size_t headerSize = 9 + header[8];

    // The floor keeps the unsigned subtraction from wrapping for a dts within the lead.
    std::uint64_t pcr = dts >= PCR_LEAD_TICKS ? dts - PCR_LEAD_TICKS : 0;
    // A reorder delay puts the first decode times below the lead, where the floor would repeat
    // one PCR: it still rises, one tick at a time, never past the decode time.
    if (lastPCR_ && pcr <= *lastPCR_ && *lastPCR_ < dts) {
        pcr = *lastPCR_ + 1;
    }
    // With the lead at 9000 ticks, dts 0, 3600 and 7200 give PCRs 0, 1 and 2, and dts 10800 gives
    // 1800. appendClockIfDue() measures its step from this same value.
    lastPCR_ = pcr;
    packetize(PID_VIDEO, {std::span(header).first(headerSize), accessUnit}, pcr, isKeyframe, out);
}

void TSMuxer::muxAudio(std::span<const std::uint8_t> frame, std::uint64_t pts, Bytes& out) {
    // The order matters: tables first, then the clock packet, then the sound, so that a receiver
    // joining here learns the PIDs before it meets their packets.
    appendPSIIfDue(pts, out);
    if (clockFollowsSound_) {
        appendClockIfDue(pts, out);
    }
    muxAudioPES(frame, pts, out);
}

// Continuity counters hold the next value to send, so this packet writes the one before it modulo
// 16 (0 gives 15) and leaves the counter alone. Advancing it would look like a lost packet at the
// receiver, as a packet without payload does not count.
void TSMuxer::appendClockIfDue(std::uint64_t pts, Bytes& out) {
    const std::uint64_t pcr = pts >= PCR_LEAD_TICKS ? pts - PCR_LEAD_TICKS : 0;
    // After a PCR of 90000, sound at pts 102599 gives 93599 and writes nothing; at 102600 it gives
    // 93600 and the packet goes out. A PCR behind the last one writes nothing either. Without an
    // earlier PCR the packet is due at once.
    if (lastPCR_ && pcr < *lastPCR_ + clockStep) {
        return;
    }
    lastPCR_ = pcr;
    const std::size_t slot = slotFor(PID_VIDEO);
    // Takes the same flag as packetize(), so the indicator goes out once, on whichever packet
    // comes first on the video PID.
    const bool discontinuity = discontinuityPending_[slot];
    discontinuityPending_[slot] = false;
    const std::size_t at = out.size();
    // Filling the new packet with stuffing up front leaves only the header, flags and PCR to
    // write; the rest of the adaptation field is already correct.
    out.resize(at + TS_PACKET_SIZE, AF_STUFFING);
    std::uint8_t* p = out.data() + at;
    p[0] = TS_SYNC_BYTE;
    p[1] = static_cast<std::uint8_t>((PID_VIDEO >> 8) & 0x1F);
    p[2] = static_cast<std::uint8_t>(PID_VIDEO & 0xFF);
    // Without payload the counter stays that of the PID's last packet.
    p[3] = static_cast<std::uint8_t>(TS_ADAPTATION_ONLY | ((continuity_[slot] - 1) & 0x0F));
    // The adaptation field takes up the whole packet, and its length byte does not count itself:
    // 183 of the 184 bytes.
    p[4] = static_cast<std::uint8_t>(TS_PAYLOAD_ROOM - 1);
    p[5] = static_cast<std::uint8_t>(AF_PCR | (discontinuity ? AF_DISCONTINUITY : 0));
    writePCRField(p + 6, pcr * PCR_EXTENSION_DIVISOR); // its extension 0
}

void TSMuxer::muxAudioPES(std::span<const std::uint8_t> frame, std::uint64_t pts, Bytes& out) {
    // A frame too long for the 16-bit PES_packet_length gets 0 (unbounded) rather than a
    // wrapped length that would cut the PES short at the receiver.
    const std::size_t length = frame.size() + 3 + PES_TIMESTAMP_SIZE;
    // The length counts the three bytes after its own field, the five of the PTS and the frame:
    // 768 bytes of sound give 776. The longest frame with a stated length is 65527 bytes.
    const std::size_t written = length <= 0xFFFF ? length : 0;

    std::array<std::uint8_t, 14> header{};
    header[0] = 0x00;
    header[1] = 0x00;
    header[2] = 0x01;
    header[3] = audioStreamID(audioKind_);
    header[4] = static_cast<std::uint8_t>(written >> 8);
    header[5] = static_cast<std::uint8_t>(written);
    header[6] = PES_MARKER_BITS;
    header[7] = PES_PTS_ONLY;
    header[8] = PES_TIMESTAMP_SIZE;
    writeTimestamp(&header[9], PES_PREFIX_PTS_ONLY, pts);

    packetize(PID_AUDIO, {header, frame}, std::nullopt, false, out);
}

// Pictures pass their dts and sound its pts, and both share one last time. A clock behind that
// time makes the tables due at once; testing this first also keeps the unsigned subtraction from
// wrapping.
void TSMuxer::appendPSIIfDue(std::uint64_t clock, Bytes& out) {
    const bool due = !lastPSIClock_ || clock < *lastPSIClock_ || clock - *lastPSIClock_ >= PSI_REPEAT_TICKS;
    if (due) {
        lastPSIClock_ = clock;
        appendPSIPackets(out);
    }
}

void TSMuxer::appendPSIPackets(Bytes& out) {
    // Each table is one payload unit: pointer_field, then the section. Both fit in one packet.
    static constexpr std::array<std::uint8_t, 9> patBody = {
        TRANSPORT_STREAM_ID >> 8,
        TRANSPORT_STREAM_ID & 0xFF,
        0xC1, // reserved '11', version 0, current_next_indicator 1
        0x00,
        0x00, // section_number, last_section_number
        PROGRAM_NUMBER >> 8,
        PROGRAM_NUMBER & 0xFF,
        0xE0 | (PID_PMT >> 8),
        PID_PMT & 0xFF};
    std::array<std::uint8_t, 64> pat{};
    pat[0] = PSI_POINTER_FIELD;
    const std::size_t patSize = psiSection(TABLE_ID_PAT, patBody, &pat[1]);
    // One pointer byte and a 16-byte section make 17 bytes of payload; packetize() fills the other
    // 167 with an adaptation field in front.
    packetize(PID_PAT, {std::span(pat).first(1 + patSize), {}}, std::nullopt, false, out);

    std::array<std::uint8_t, 64> pmt{};
    pmt[0] = PSI_POINTER_FIELD;
    const std::size_t pmtSize = pmtSection(&pmt[1]);
    packetize(PID_PMT, {std::span(pmt).first(1 + pmtSize), {}}, std::nullopt, false, out);
}

// Nine bytes of fixed fields, five for video and at most eleven for audio make 25, within the 32
// of `body`; `put` does not check, so a longer descriptor or another stream needs a larger array.
std::size_t TSMuxer::pmtSection(std::uint8_t* out) const {
    std::array<std::uint8_t, 32> body{};
    std::size_t length = 0;
    auto put = [&](std::uint8_t byte) { body[length++] = byte; };
    put(PROGRAM_NUMBER >> 8);
    put(PROGRAM_NUMBER & 0xFF);
    put(static_cast<std::uint8_t>(0xC1 | (pmtVersion_ << 1))); // reserved '11', version, current_next 1
    put(0x00);                                                 // section_number
    put(0x00);                                                 // last_section_number
    // The video PID is named as the PCR's even when only sound is playing, which is why
    // appendClockIfDue() writes its packets there.
    put(0xE0 | (PID_VIDEO >> 8));                              // reserved '111', PCR_PID
    put(PID_VIDEO & 0xFF);
    put(0xF0); // reserved '1111', program_info_length 0
    put(0x00);

    put(videoStreamType(videoKind_));
    put(0xE0 | (PID_VIDEO >> 8));
    put(PID_VIDEO & 0xFF);
    put(0xF0); // ES_info_length 0
    put(0x00);

    if (audioKind_ != AudioKind::none) {
        put(audioStreamType(audioKind_));
        put(0xE0 | (PID_AUDIO >> 8));
        put(PID_AUDIO & 0xFF);
        const Bytes descriptors = audioDescriptors(audioKind_);
        put(0xF0);
        // The size is 0 or 6, so the upper four bits of this 12-bit length, in the byte before,
        // stay zero.
        put(static_cast<std::uint8_t>(descriptors.size())); // ES_info_length
        for (const std::uint8_t byte : descriptors) {
            put(byte);
        }
    }
    return psiSection(TABLE_ID_PMT, std::span(body).first(length), out);
}

// Appends one payload unit as whole packets on `pid`. The PCR comes in 90 kHz ticks and goes, with
// the flags, into the first packet only. Neither part of `payload` may point into `out`, whose
// storage can move when it grows.
void TSMuxer::packetize(std::uint16_t pid, PayloadUnit payload, std::optional<std::uint64_t> pcr,
                        bool randomAccess, Bytes& out) {
    const std::size_t slot = slotFor(pid);
    const bool discontinuity = discontinuityPending_[slot];
    discontinuityPending_[slot] = false;

    // The first packet's adaptation body: flags, then the PCR when there is one.
    std::array<std::uint8_t, 1 + PCR_FIELD_SIZE> body{};
    std::size_t bodySize = 0;
    if (pcr || randomAccess || discontinuity) {
        body[0] = static_cast<std::uint8_t>((pcr ? AF_PCR : 0) | (randomAccess ? AF_RANDOM_ACCESS : 0) |
                                            (discontinuity ? AF_DISCONTINUITY : 0));
        bodySize = 1;
        if (pcr) {
            writePCRField(body.data() + 1, *pcr * PCR_EXTENSION_DIVISOR);
            bodySize = 1 + PCR_FIELD_SIZE;
        }
    }

    PayloadCursor cursor(payload.head, payload.body);
    const std::size_t total = cursor.remaining();
    // An adaptation field costs its body and one length byte. With a PCR the body is 7 bytes,
    // leaving 176 of 184 for payload. A unit of 400 bytes then needs three packets, carrying 176,
    // 184 and 40.
    const std::size_t firstRoom = TS_PAYLOAD_ROOM - (bodySize > 0 ? bodySize + 1 : 0);
    const std::size_t packets =
        1 + (total > firstRoom ? (total - firstRoom + TS_PAYLOAD_ROOM - 1) / TS_PAYLOAD_ROOM : 0);

    const std::size_t start = out.size();
    out.resize(start + packets * TS_PACKET_SIZE);
    std::uint8_t* p = out.data() + start;

    for (std::size_t index = 0; index < packets; ++index, p += TS_PACKET_SIZE) {
        const bool first = index == 0;
        const std::size_t ownBody = first ? bodySize : 0;
        const std::size_t room = TS_PAYLOAD_ROOM - (ownBody > 0 ? ownBody + 1 : 0);
        const std::size_t remaining = cursor.remaining();

        // Stuffing always goes into the adaptation field, in front of the payload.
        std::size_t adaptationSize = ownBody > 0 ? ownBody + 1 : 0;
        // Only the last packet can fall short. With 40 bytes left it gets an adaptation field of
        // 144, so that the payload ends flush with the packet.
        if (remaining < room) {
            adaptationSize += room - remaining;
        }
        const std::size_t payloadSize = TS_PAYLOAD_ROOM - adaptationSize;

        // The counter belongs to the PID, not the unit: it runs on across calls and wraps from 15
        // to 0, which is how a receiver notices lost packets.
        const std::uint8_t counter = continuity_[slot];
        continuity_[slot] = static_cast<std::uint8_t>((counter + 1) & 0x0F);

        p[0] = TS_SYNC_BYTE;
        p[1] = static_cast<std::uint8_t>((first ? TS_PAYLOAD_UNIT_START : 0) | ((pid >> 8) & 0x1F));
        p[2] = static_cast<std::uint8_t>(pid & 0xFF);
        p[3] = static_cast<std::uint8_t>(counter |
                                         (adaptationSize == 0 ? TS_PAYLOAD_ONLY : TS_ADAPTATION_AND_PAYLOAD));
        if (adaptationSize > 0) {
            p[4] = static_cast<std::uint8_t>(adaptationSize - 1);
            // With 183 bytes left, the field is a single length byte of 0, with no room for flags;
            // writing them would overwrite the first payload byte.
            if (adaptationSize > 1) {
                // A stuffing-only field still needs its flags byte, all clear.
                const std::size_t flagsAndPCR = ownBody > 0 ? ownBody : 1;
                if (ownBody > 0) {
                    std::memcpy(p + 5, body.data(), ownBody);
                } else {
                    p[5] = 0x00;
                }
                std::memset(p + 5 + flagsAndPCR, AF_STUFFING, adaptationSize - 1 - flagsAndPCR);
            }
        }
        cursor.copy(p + TS_HEADER_SIZE + adaptationSize, payloadSize);
    }
}

} // namespace ondaro
