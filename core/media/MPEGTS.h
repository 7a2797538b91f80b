#pragma once

// MPEG transport stream (ISO/IEC 13818-1) constants for the one programme layout this system
// writes: 188-byte packets, a PAT on PID 0, a PMT on PID 0x1000, video (which also carries the
// PCR) on 0x0100 and at most one audio stream on 0x0101. Timestamps are 33-bit counts of the
// 90 kHz clock; the PCR base is on that clock with a 27 MHz extension.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ondaro::mpegts {

inline constexpr std::size_t TS_PACKET_SIZE = 188;
inline constexpr std::size_t TS_HEADER_SIZE = 4;
inline constexpr std::size_t TS_PAYLOAD_ROOM = TS_PACKET_SIZE - TS_HEADER_SIZE;
inline constexpr std::uint8_t TS_SYNC_BYTE = 0x47;
// M2TS (Blu-ray, AVCHD) puts a 4-byte arrival timestamp in front of every packet.
inline constexpr std::size_t M2TS_EXTRA_HEADER_SIZE = 4;
inline constexpr std::size_t M2TS_PACKET_SIZE = TS_PACKET_SIZE + M2TS_EXTRA_HEADER_SIZE;

// Header byte 1 and byte 3 flags.
inline constexpr std::uint8_t TS_PAYLOAD_UNIT_START = 0x40;
inline constexpr std::uint8_t TS_PAYLOAD_ONLY = 0x10;
inline constexpr std::uint8_t TS_ADAPTATION_AND_PAYLOAD = 0x30;
inline constexpr std::uint8_t TS_ADAPTATION_CONTROL_MASK = 0x30;
inline constexpr std::uint8_t TS_HAS_PAYLOAD = 0x10;
inline constexpr std::uint8_t TS_PID_HIGH_MASK = 0x1F; // of byte 1; byte 2 holds the low eight bits
// adaptation_field_control "10"; its bit alone says an adaptation field is present.
inline constexpr std::uint8_t TS_ADAPTATION_ONLY = 0x20;
inline constexpr std::uint8_t TS_COUNTER_MASK = 0x0F; // continuity_counter, low bits of byte 3

// Adaptation field flags.
inline constexpr std::uint8_t AF_DISCONTINUITY = 0x80;
inline constexpr std::uint8_t AF_RANDOM_ACCESS = 0x40;
inline constexpr std::uint8_t AF_PCR = 0x10;
inline constexpr std::uint8_t AF_STUFFING = 0xFF;
inline constexpr std::size_t PCR_FIELD_SIZE = 6;

inline constexpr std::uint16_t PID_PAT = 0x0000;
inline constexpr std::uint16_t PID_PMT = 0x1000;
inline constexpr std::uint16_t PID_VIDEO = 0x0100;
inline constexpr std::uint16_t PID_AUDIO = 0x0101;
// A programme clock carried on a PID of its own in a passed-through file: adaptation fields only.
inline constexpr std::uint16_t PID_PCR = 0x0102;
inline constexpr std::uint16_t PID_NULL = 0x1FFF;
// DVB's service description table (SDT): ffmpeg's muxer names itself and a "Service01" there.
inline constexpr std::uint16_t PID_SDT = 0x0011;

inline constexpr std::uint16_t TRANSPORT_STREAM_ID = 1;
inline constexpr std::uint16_t PROGRAM_NUMBER = 1;

inline constexpr std::uint8_t TABLE_ID_PAT = 0x00;
inline constexpr std::uint8_t TABLE_ID_PMT = 0x02;
inline constexpr std::uint8_t PSI_POINTER_FIELD = 0x00;
inline constexpr std::uint8_t PSI_VERSION_MAX = 31; // version_number is five bits

// stream_type values of the PMT.
inline constexpr std::uint8_t STREAM_TYPE_MPEG1_VIDEO = 0x01;
inline constexpr std::uint8_t STREAM_TYPE_MPEG2_VIDEO = 0x02;
inline constexpr std::uint8_t STREAM_TYPE_MPEG2_AUDIO = 0x04;
inline constexpr std::uint8_t STREAM_TYPE_PRIVATE_PES = 0x06; // AC-3 in DVB streams
inline constexpr std::uint8_t STREAM_TYPE_AAC_LATM = 0x11;
inline constexpr std::uint8_t STREAM_TYPE_MPEG1_AUDIO = 0x03;
inline constexpr std::uint8_t STREAM_TYPE_AAC_ADTS = 0x0F;
inline constexpr std::uint8_t STREAM_TYPE_H264 = 0x1B;
inline constexpr std::uint8_t STREAM_TYPE_HEVC = 0x24;
inline constexpr std::uint8_t STREAM_TYPE_AC3 = 0x81;
inline constexpr std::uint8_t STREAM_TYPE_DTS = 0x82;
inline constexpr std::uint8_t STREAM_TYPE_EAC3 = 0x87;

inline constexpr std::uint8_t DESCRIPTOR_TAG_REGISTRATION = 0x05;
// DVB descriptors that mark a private-PES stream (stream_type 0x06) as audio.
inline constexpr std::uint8_t DESCRIPTOR_TAG_AC3 = 0x6A;
inline constexpr std::uint8_t DESCRIPTOR_TAG_EAC3 = 0x7A;
inline constexpr std::uint8_t DESCRIPTOR_TAG_DTS = 0x7B;
// A PSI section (PAT, PMT) is at most this long, its three leading bytes included.
inline constexpr std::size_t PSI_MAX_SECTION_SIZE = 1024;

// PSI section layout: table_id, then a 12-bit section_length counting from byte 3 to the end of
// the 4-byte CRC. A PAT entry (program number, PID) is 4 bytes from byte 8; a PMT's program_info
// length is at bytes 10-11 and its stream entries (type, PID, ES_info length) are 5 bytes each.
inline constexpr std::uint16_t PSI_LENGTH_MASK = 0x0FFF;
inline constexpr std::size_t PSI_LENGTH_PREFIX = 3;
inline constexpr std::size_t PSI_CRC_SIZE = 4;
inline constexpr std::size_t PAT_FIRST_ENTRY = 8;
inline constexpr std::size_t PAT_ENTRY_SIZE = 4;
inline constexpr std::size_t PMT_PROGRAM_INFO_LENGTH = 10;
inline constexpr std::size_t PMT_FIRST_STREAM = 12;
inline constexpr std::size_t PMT_STREAM_ENTRY_SIZE = 5;
inline constexpr std::uint16_t PID_MASK = 0x1FFF;

// PES stream_id values.
inline constexpr std::uint8_t STREAM_ID_VIDEO = 0xE0;
inline constexpr std::uint8_t STREAM_ID_AUDIO = 0xC0;
inline constexpr std::uint8_t STREAM_ID_PRIVATE_1 = 0xBD;

// PES header: start code prefix 00 00 01, stream_id, 16-bit length, two flag bytes and the
// header data length: nine bytes before the optional fields.
inline constexpr std::uint32_t PES_START_CODE_PREFIX = 0x000001;
inline constexpr std::size_t PES_FIXED_HEADER_SIZE = 9;
inline constexpr std::size_t PES_FLAGS_OFFSET = 7;

// PES optional header: '10' marker bits, then the PTS_DTS_flags and the timestamp field prefixes.
inline constexpr std::uint8_t PES_MARKER_BITS = 0x80;
inline constexpr std::uint8_t PES_PTS_ONLY = 0x80;
inline constexpr std::uint8_t PES_PTS_AND_DTS = 0xC0;
inline constexpr std::uint8_t PES_PREFIX_PTS_ONLY = 0b0010;
inline constexpr std::uint8_t PES_PREFIX_PTS_WITH_DTS = 0b0011;
inline constexpr std::uint8_t PES_PREFIX_DTS = 0b0001;
inline constexpr std::size_t PES_TIMESTAMP_SIZE = 5;

inline constexpr std::uint64_t CLOCK_HZ = 90000;
// The PCR counts a 27 MHz clock: the 33-bit base times 300 plus the extension.
inline constexpr std::uint64_t PCR_HZ = 27'000'000;
inline constexpr std::uint64_t PCR_MODULUS = (std::uint64_t{1} << 33) * 300;
inline constexpr std::uint64_t PCR_EXTENSION_DIVISOR = 300;
inline constexpr std::uint64_t TIMESTAMP_MASK = (std::uint64_t{1} << 33) - 1;
// How far `to` lies after `from` (negative: before), both 33-bit timestamps, across the wrap.
constexpr std::int64_t timestampStep(std::uint64_t to, std::uint64_t from) {
    const std::uint64_t step = (to - from) & TIMESTAMP_MASK;
    return step > TIMESTAMP_MASK / 2
               ? static_cast<std::int64_t>(step) - static_cast<std::int64_t>(TIMESTAMP_MASK + 1)
               : static_cast<std::int64_t>(step);
}
// A PTS/DTS field: 4-bit prefix, then the 33 bits in groups of 3, 15 and 15, each followed by a
// marker bit (not checked).
constexpr std::uint64_t readTimestamp(const std::uint8_t* p) {
    return (std::uint64_t{(p[0] >> 1) & 0x07u} << 30) | (std::uint64_t{p[1]} << 22) |
           ((std::uint64_t{p[2]} >> 1) << 15) | (std::uint64_t{p[3]} << 7) | (p[4] >> 1u);
}
// Where the data of the PES that opens a unit-start packet's payload begins, and its PTS and DTS
// where it has them; none for a payload that is no PES, or whose header runs on into the next
// packet.
struct PESStart {
    std::size_t dataAt = 0;
    std::optional<std::uint64_t> pts;
    std::optional<std::uint64_t> dts;
};
inline std::optional<PESStart> pesStart(std::span<const std::uint8_t> payload) {
    if (payload.size() < PES_FIXED_HEADER_SIZE || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) {
        return std::nullopt;
    }
    PESStart start;
    start.dataAt = PES_FIXED_HEADER_SIZE + payload[PES_FIXED_HEADER_SIZE - 1];
    if (start.dataAt > payload.size()) {
        return std::nullopt;
    }
    const std::uint8_t flags = payload[PES_FLAGS_OFFSET];
    const std::uint8_t* fields = payload.data() + PES_FIXED_HEADER_SIZE;
    if ((flags & PES_PTS_ONLY) && PES_FIXED_HEADER_SIZE + PES_TIMESTAMP_SIZE <= start.dataAt) {
        start.pts = readTimestamp(fields);
    }
    if ((flags & PES_PTS_AND_DTS) == PES_PTS_AND_DTS &&
        PES_FIXED_HEADER_SIZE + 2 * PES_TIMESTAMP_SIZE <= start.dataAt) {
        start.dts = readTimestamp(fields + PES_TIMESTAMP_SIZE);
    }
    return start;
}
// Writes one packet of `pid` carrying `payload` (at most TS_PAYLOAD_ROOM bytes), filled up with
// adaptation stuffing in front of it, its continuity counter 0 (for the caller to set).
inline void writePayloadPacket(std::span<std::uint8_t> packet, std::uint16_t pid, bool unitStart,
                               std::span<const std::uint8_t> payload) {
    packet[0] = TS_SYNC_BYTE;
    packet[1] =
        static_cast<std::uint8_t>((unitStart ? TS_PAYLOAD_UNIT_START : 0) | ((pid >> 8) & TS_PID_HIGH_MASK));
    packet[2] = static_cast<std::uint8_t>(pid);
    std::size_t at = TS_HEADER_SIZE;
    if (payload.size() < TS_PAYLOAD_ROOM) {
        packet[3] = TS_ADAPTATION_AND_PAYLOAD;
        const std::size_t length = TS_PAYLOAD_ROOM - 1 - payload.size();
        packet[at++] = static_cast<std::uint8_t>(length);
        if (length > 0) {
            packet[at] = 0; // no flags
            for (std::size_t i = 1; i < length; ++i) {
                packet[at + i] = AF_STUFFING;
            }
            at += length;
        }
    } else {
        packet[3] = TS_PAYLOAD_ONLY;
    }
    for (std::size_t i = 0; i < payload.size() && at + i < TS_PACKET_SIZE; ++i) {
        packet[at + i] = payload[i];
    }
}
// Writes an adaptation field's PCR of `pcr` (27 MHz, below PCR_MODULUS) at `p`: a 33-bit base on
// the 90 kHz clock, six reserved one-bits, a 9-bit extension.
inline void writePCRField(std::uint8_t* p, std::uint64_t pcr) {
    const std::uint64_t base = pcr / PCR_EXTENSION_DIVISOR;
    const std::uint64_t extension = pcr % PCR_EXTENSION_DIVISOR;
    p[0] = static_cast<std::uint8_t>(base >> 25);
    p[1] = static_cast<std::uint8_t>(base >> 17);
    p[2] = static_cast<std::uint8_t>(base >> 9);
    p[3] = static_cast<std::uint8_t>(base >> 1);
    p[4] = static_cast<std::uint8_t>(((base & 1) << 7) | 0x7E | (extension >> 8));
    p[5] = static_cast<std::uint8_t>(extension & 0xFF);
}
// The PCR runs this far behind the video decode time, giving the receiver's buffer 0.1 s.
inline constexpr std::uint64_t PCR_LEAD_TICKS = 9000;
// PAT and PMT come again once the clock has moved this far (0.1 s).
inline constexpr std::uint64_t PSI_REPEAT_TICKS = 9000;

} // namespace ondaro::mpegts
