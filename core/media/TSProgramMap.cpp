/*
 * Reads the PAT and PMT out of a buffer of transport stream packets, notes the first video and
 * first audio stream they announce, and builds fresh tables for the output. Reading runs in two
 * passes over the same packets: the PAT yields the PID on which the PMT is then looked for. Both
 * passes reassemble a section from packet payloads and accept it only once its CRC holds. Writing
 * goes the other way: a body is laid out, then framed with its header and CRC, with stream
 * descriptors dropped from the end where one packet would overflow. No state is kept outside the
 * returned map.
 */
#include "core/media/TSProgramMap.h"

#include "core/common/ByteReader.h"
#include "core/media/MPEGTS.h"
#include "core/media/TSMuxer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace ondaro {

using namespace mpegts;

namespace {

// Room for one section in one packet: the payload less the pointer_field and a two-byte
// adaptation field, which the first packet of a PID carries for its discontinuity indicator.
constexpr std::size_t oneSectionRoom = TS_PAYLOAD_ROOM - 1 - 2;
constexpr std::size_t descriptorHeaderSize = 2; // tag, length
constexpr std::size_t registrationIDSize = 4;

// The PID is 13 bits, the low five of byte 1 and all of byte 2: 0x41 0x00 gives 0x0100, since 0x40
// is the payload-unit-start flag and is masked off.
std::uint16_t pidOf(std::span<const std::uint8_t> packet) {
    return static_cast<std::uint16_t>(((packet[1] & TS_PID_HIGH_MASK) << 8) | packet[2]);
}

// The payload of a packet; none when it has none or its adaptation field overruns it.
std::optional<std::span<const std::uint8_t>> payloadOf(std::span<const std::uint8_t> packet) {
    const std::uint8_t control = packet[3] & TS_ADAPTATION_CONTROL_MASK;
    if (!(control & TS_HAS_PAYLOAD)) {
        return std::nullopt;
    }
    std::size_t at = TS_HEADER_SIZE;
    // The payload bit is already known to be set, so this bit means that both parts are present.
    // The length byte does not count itself: a length of 7 puts the payload at 4 + 1 + 7 = 12.
    if (control & TS_ADAPTATION_ONLY) {
        at += 1 + std::size_t{packet[TS_HEADER_SIZE]};
    }
    // An adaptation field that fills the packet is turned away too, so a returned payload holds at
    // least one byte; firstSection reads piece[0] relying on that.
    if (at >= TS_PACKET_SIZE) {
        return std::nullopt;
    }
    return packet.subspan(at);
}

// Gathers the first whole section of one PID and table from the packets of a buffer.
std::optional<TSProgramMap::Bytes> firstSection(std::span<const std::uint8_t> bytes, std::size_t syncAt,
                                                std::size_t stride, std::uint16_t pid, std::uint8_t tableID) {
    TSProgramMap::Bytes section;
    bool gathering = false;
    // The first test keeps the unsigned subtraction from wrapping once `at` has stepped past the
    // end. A partial packet at the end of the buffer is not read.
    for (std::size_t at = syncAt; at <= bytes.size() && bytes.size() - at >= TS_PACKET_SIZE; at += stride) {
        const auto packet = bytes.subspan(at, TS_PACKET_SIZE);
        if (packet[0] != TS_SYNC_BYTE || pidOf(packet) != pid) {
            continue;
        }
        const auto payload = payloadOf(packet);
        if (!payload) {
            continue;
        }
        auto piece = *payload;
        if (packet[1] & TS_PAYLOAD_UNIT_START) {
            // The pointer counts the bytes that lie between itself and the start of the new
            // section. With a 184-byte payload, a pointer of 183 leaves nothing after it and is
            // refused.
            const std::size_t pointer = piece[0];
            if (1 + pointer >= piece.size()) {
                gathering = false;
                continue;
            }
            section.assign(piece.begin() + 1 + static_cast<std::ptrdiff_t>(pointer), piece.end());
            gathering = true;
        } else if (gathering) {
            section.insert(section.end(), piece.begin(), piece.end());
        } else {
            continue;
        }
        // The length field may itself be split across packets, so gathering stays on and the next
        // packet of the PID completes it.
        if (section.size() < PSI_LENGTH_PREFIX) {
            continue;
        }
        // section_length counts what follows it, so the three bytes up to its end are added: 0xB0
        // 0x0D means 13, a section of 16 bytes.
        const std::size_t total = PSI_LENGTH_PREFIX + (((section[1] << 8) | section[2]) & PSI_LENGTH_MASK);
        if (section[0] != tableID || total > PSI_MAX_SECTION_SIZE ||
            total < PSI_LENGTH_PREFIX + PSI_CRC_SIZE) {
            // Continuation packets are now ignored until the next payload-unit start.
            gathering = false;
            continue;
        }
        if (section.size() < total) {
            continue;
        }
        // Bytes after the section, such as stuffing, must go before the check, because the CRC
        // covers exactly `total` bytes. Run over a section together with its own stored CRC, it
        // comes to zero.
        section.resize(total);
        if (TSMuxer::crc32(section) == 0) {
            return section;
        }
        gathering = false;
    }
    return std::nullopt;
}

// Only the first four bytes of a registration descriptor are compared; anything after them is
// ignored. A descriptor that overruns the loop ends the search.
bool hasRegistration(std::span<const std::uint8_t> descriptors, std::initializer_list<std::string_view> ids) {
    ByteReader reader(descriptors);
    while (reader.remaining() >= descriptorHeaderSize) {
        // The loop condition guarantees the two header bytes, so tag and length are dereferenced
        // without a check.
        const auto tag = reader.u8();
        const auto length = reader.u8();
        const auto body = reader.bytes(*length);
        if (!body) {
            return false;
        }
        if (*tag == DESCRIPTOR_TAG_REGISTRATION && body->size() >= registrationIDSize) {
            const std::string_view id(reinterpret_cast<const char*>(body->data()), registrationIDSize);
            if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
                return true;
            }
        }
    }
    return false;
}

bool hasDescriptor(std::span<const std::uint8_t> descriptors, std::initializer_list<std::uint8_t> tags) {
    ByteReader reader(descriptors);
    while (reader.remaining() >= descriptorHeaderSize) {
        const auto tag = reader.u8();
        const auto length = reader.u8();
        if (!reader.bytes(*length)) {
            return false;
        }
        if (std::find(tags.begin(), tags.end(), *tag) != tags.end()) {
            return true;
        }
    }
    return false;
}

// The whole descriptors of `descriptors` that fit in `room` bytes, in order.
std::span<const std::uint8_t> descriptorsWithin(std::span<const std::uint8_t> descriptors, std::size_t room) {
    ByteReader reader(descriptors);
    std::size_t kept = 0;
    while (reader.remaining() >= descriptorHeaderSize) {
        reader.u8();
        const auto length = reader.u8();
        // Stops at the first descriptor that does not fit, even if a later one would: sizes 6, 12
        // and 3 with room for 10 keep only the first 6 bytes. The result is therefore a prefix
        // that views the caller's storage.
        if (!reader.bytes(*length) || reader.position() > room) {
            break;
        }
        kept = reader.position();
    }
    return descriptors.first(kept);
}

TSProgramMap::Bytes framedSection(std::uint8_t tableID, const TSProgramMap::Bytes& body) {
    // The length covers body and CRC but not the three bytes before them: the 9-byte PAT body
    // gives 13, written as 0xB0 0x0D.
    const std::size_t sectionLength = body.size() + PSI_CRC_SIZE;
    // Sized once and written in place: the header, the body, then the CRC of both.
    TSProgramMap::Bytes section(PSI_LENGTH_PREFIX + sectionLength);
    section[0] = tableID;
    section[1] = static_cast<std::uint8_t>(0xB0 | ((sectionLength >> 8) & 0x0F));
    section[2] = static_cast<std::uint8_t>(sectionLength & 0xFF);
    std::copy(body.begin(), body.end(), section.begin() + PSI_LENGTH_PREFIX);
    const std::uint32_t crc = TSMuxer::crc32(std::span(section).first(PSI_LENGTH_PREFIX + body.size()));
    auto out = section.begin() + static_cast<std::ptrdiff_t>(PSI_LENGTH_PREFIX + body.size());
    // Most significant byte first, as the section format requires.
    for (int shift = 24; shift >= 0; shift -= 8) {
        *out++ = static_cast<std::uint8_t>(crc >> shift);
    }
    return section;
}

} // namespace

bool TSProgramMap::isVideoType(std::uint8_t streamType) {
    switch (streamType) {
    case STREAM_TYPE_MPEG1_VIDEO:
    case STREAM_TYPE_MPEG2_VIDEO:
    case STREAM_TYPE_H264:
    case STREAM_TYPE_HEVC:
        return true;
    default:
        return false;
    }
}

// Only the private PES type is judged by its descriptors; the other types are settled by the
// number alone.
bool TSProgramMap::isAudio(std::uint8_t streamType, std::span<const std::uint8_t> descriptors) {
    switch (streamType) {
    case STREAM_TYPE_MPEG1_AUDIO:
    case STREAM_TYPE_MPEG2_AUDIO:
    case STREAM_TYPE_AAC_ADTS:
    case STREAM_TYPE_AAC_LATM:
    case STREAM_TYPE_AC3:
    case STREAM_TYPE_DTS:
    case STREAM_TYPE_EAC3:
        return true;
    case STREAM_TYPE_PRIVATE_PES:
        // Subtitles and teletext ride on this type too, with descriptors that say so; a stream with
        // none at all is audio (ffmpeg writes AAC in M2TS files so).
        return descriptors.empty() ||
               hasDescriptor(descriptors, {DESCRIPTOR_TAG_AC3, DESCRIPTOR_TAG_EAC3, DESCRIPTOR_TAG_DTS}) ||
               hasRegistration(descriptors, {"AC-3", "EAC3", "DTS1", "DTS2", "DTS3"});
    default:
        return false;
    }
}

std::optional<TSProgramMap> TSProgramMap::find(std::span<const std::uint8_t> bytes, std::size_t syncAt,
                                               std::size_t stride) {
    // A shorter stride would make slots overlap, and a stride of zero would keep firstSection's
    // loop from advancing.
    if (stride < TS_PACKET_SIZE) {
        return std::nullopt;
    }
    const auto pat = firstSection(bytes, syncAt, stride, PID_PAT, TABLE_ID_PAT);
    if (!pat) {
        return std::nullopt;
    }
    TSProgramMap map;
    {
        // The CRC is cut off so that its four bytes cannot be taken for another entry.
        ByteReader entries{std::span(*pat).first(pat->size() - PSI_CRC_SIZE)};
        if (!entries.bytes(PAT_FIRST_ENTRY)) {
            return std::nullopt;
        }
        bool found = false;
        while (!found && entries.remaining() >= PAT_ENTRY_SIZE) {
            const auto program = entries.u16be();
            const auto pid = entries.u16be();
            // Program number 0 points to the network information table, not to a PMT, so that
            // entry is passed over.
            if (*program != 0) {
                map.pmtPID = *pid & PID_MASK;
                found = true;
            }
        }
        if (!found) {
            return std::nullopt;
        }
    }

    // This scan starts again at `syncAt`, so a PMT that precedes the PAT in the buffer is found as
    // well.
    const auto pmt = firstSection(bytes, syncAt, stride, map.pmtPID, TABLE_ID_PMT);
    if (!pmt) {
        return std::nullopt;
    }
    ByteReader reader{std::span(*pmt).first(pmt->size() - PSI_CRC_SIZE)};
    // PCR_PID occupies the two bytes just before program_info_length, hence the 2.
    if (!reader.bytes(PMT_PROGRAM_INFO_LENGTH - 2)) {
        return std::nullopt;
    }
    const auto pcr = reader.u16be();
    const auto infoLength = reader.u16be();
    if (!pcr || !infoLength || !reader.bytes(*infoLength & PSI_LENGTH_MASK)) {
        return std::nullopt;
    }
    map.pcrPID = *pcr & PID_MASK;
    while (reader.remaining() >= PMT_STREAM_ENTRY_SIZE) {
        const auto type = reader.u8();
        const auto pid = reader.u16be();
        const auto length = reader.u16be();
        const auto descriptors = reader.bytes(*length & PSI_LENGTH_MASK);
        if (!descriptors) {
            // Streams read before an overrunning entry are kept.
            break;
        }
        Stream stream{*type, static_cast<std::uint16_t>(*pid & PID_MASK),
                      Bytes(descriptors->begin(), descriptors->end())};
        // The first match of each kind wins; later streams of that kind are dropped. `pid` here is
        // the file's own PID, which pmtSection does not write.
        if (!map.video && isVideoType(*type)) {
            map.video = std::move(stream);
        } else if (!map.audio && isAudio(*type, *descriptors)) {
            map.audio = std::move(stream);
        }
    }
    if (!map.video && !map.audio) {
        return std::nullopt;
    }
    return map;
}

TSProgramMap::Bytes TSProgramMap::patSection() {
    const Bytes body = {TRANSPORT_STREAM_ID >> 8,
                        TRANSPORT_STREAM_ID & 0xFF,
                        0xC1, // reserved '11', version 0, current_next_indicator 1
                        0x00,
                        0x00, // section_number, last_section_number
                        PROGRAM_NUMBER >> 8,
                        PROGRAM_NUMBER & 0xFF,
                        0xE0 | (PID_PMT >> 8),
                        PID_PMT & 0xFF};
    return framedSection(TABLE_ID_PAT, body);
}

TSProgramMap::Bytes TSProgramMap::pmtSection(std::uint8_t version, std::uint16_t outputPCRPID) const {
    // The version sits in bits 1 to 5, between two reserved bits and current_next_indicator:
    // version 3 gives 0xC1 | 0x06 = 0xC7. The mask keeps a larger number from spilling into the
    // reserved bits.
    Bytes body = {PROGRAM_NUMBER >> 8,
                  PROGRAM_NUMBER & 0xFF,
                  static_cast<std::uint8_t>(0xC1 | ((version & PSI_VERSION_MAX) << 1)),
                  0x00,
                  0x00,
                  static_cast<std::uint8_t>(0xE0 | (outputPCRPID >> 8)),
                  static_cast<std::uint8_t>(outputPCRPID & 0xFF),
                  0xF0, // program_info_length 0: the file's programme descriptors stay behind
                  0x00};
    const std::size_t entries = (video ? 1 : 0) + (audio ? 1 : 0);
    // The fixed parts are taken off first, so what remains is for descriptors alone. With a
    // 184-byte payload and two streams: 181 - 3 - 9 - 4 - 10 = 155 bytes.
    std::size_t room =
        oneSectionRoom - PSI_LENGTH_PREFIX - body.size() - PSI_CRC_SIZE - entries * PMT_STREAM_ENTRY_SIZE;
    for (const auto& [stream, pid] : {std::pair{&video, PID_VIDEO}, std::pair{&audio, PID_AUDIO}}) {
        if (!*stream) {
            continue;
        }
        const auto kept = descriptorsWithin((*stream)->descriptors, room);
        // Video is served first and audio gets the rest: if video keeps 100 of 155 bytes, audio
        // has 55. A stream whose descriptors do not fit is still listed, with a shorter or empty
        // loop.
        room -= kept.size();
        body.push_back((*stream)->streamType);
        body.push_back(static_cast<std::uint8_t>(0xE0 | (pid >> 8)));
        body.push_back(static_cast<std::uint8_t>(pid & 0xFF));
        body.push_back(static_cast<std::uint8_t>(0xF0 | (kept.size() >> 8)));
        body.push_back(static_cast<std::uint8_t>(kept.size() & 0xFF));
        body.insert(body.end(), kept.begin(), kept.end());
    }
    return framedSection(TABLE_ID_PMT, body);
}

} // namespace ondaro
