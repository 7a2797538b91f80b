#include "core/media/TSDemuxer.h"

#include "core/common/ByteReader.h"
#include "core/media/MPEGTS.h"

namespace ondaro {

namespace {

using namespace mpegts;

// MPEG-2 video (ISO/IEC 13818-2) start codes; the picture coding type is bits 5-3 of the second
// byte after a picture start code, the coded size the 12+12 bits after a sequence header code.
constexpr std::uint32_t MPEG2_PICTURE_START = 0x00000100;
constexpr std::uint32_t MPEG2_SEQUENCE_HEADER = 0x000001B3;
constexpr std::size_t START_CODE_SIZE = 4;
constexpr std::size_t PICTURE_CODING_TYPE_OFFSET = 5;
constexpr std::size_t SEQUENCE_SIZE_OFFSET = 4;
constexpr std::uint8_t PICTURE_CODING_TYPE_SHIFT = 3;
constexpr std::uint8_t PICTURE_CODING_TYPE_MASK = 0x07;
constexpr std::size_t PTS_OFFSET = PES_FIXED_HEADER_SIZE;
constexpr std::size_t DTS_OFFSET = PES_FIXED_HEADER_SIZE + PES_TIMESTAMP_SIZE;
// What a search for the sync byte looks at from a candidate: any sync byte within the packet
// it would take, and two M2TS strides on from there.
constexpr std::size_t SEARCH_WINDOW = TS_PACKET_SIZE + 2 * M2TS_PACKET_SIZE + 1;

constexpr std::uint32_t fourCC(char a, char b, char c, char d) {
    return (std::uint32_t{static_cast<std::uint8_t>(a)} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(b)} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(c)} << 8) | std::uint32_t{static_cast<std::uint8_t>(d)};
}

// A PES timestamp at `offset`, where the payload holds it.
std::optional<std::int64_t> timestampAt(std::span<const std::uint8_t> payload, std::size_t offset) {
    ByteReader reader(payload);
    if (!reader.bytes(offset)) {
        return std::nullopt;
    }
    const auto b = reader.bytes(PES_TIMESTAMP_SIZE);
    if (!b) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(readTimestamp(b->data()));
}

// The bytes of a PSI section: after the pointer field and the bytes it skips.
std::optional<std::span<const std::uint8_t>> sectionOf(std::span<const std::uint8_t> payload) {
    ByteReader reader(payload);
    const auto pointer = reader.u8();
    if (!pointer || !reader.bytes(*pointer)) {
        return std::nullopt;
    }
    return payload.subspan(reader.position());
}

// Where the section's CRC begins, never past the bytes at hand: a section length running past
// the packet is cut at the packet's end, and one too short for its own CRC holds nothing.
std::size_t sectionBodyEnd(std::span<const std::uint8_t> section, std::uint16_t sectionLength) {
    const std::size_t declared = PSI_LENGTH_PREFIX + sectionLength;
    if (declared < PSI_CRC_SIZE) {
        return 0;
    }
    return std::min(section.size(), declared - PSI_CRC_SIZE);
}

std::optional<std::uint32_t> u32At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    ByteReader reader(bytes);
    if (!reader.bytes(offset)) {
        return std::nullopt;
    }
    return reader.u32be();
}

std::optional<std::uint8_t> u8At(std::span<const std::uint8_t> bytes, std::size_t offset) {
    ByteReader reader(bytes);
    if (!reader.bytes(offset)) {
        return std::nullopt;
    }
    return reader.u8();
}

bool syncAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return u8At(bytes, offset) == TS_SYNC_BYTE;
}

} // namespace

std::uint32_t TSDemuxer::codecType(VideoCodec codec) {
    switch (codec) {
    case VideoCodec::mpeg2:
        return fourCC('m', 'p', '2', 'v');
    case VideoCodec::h264:
        return fourCC('a', 'v', 'c', '1');
    case VideoCodec::hevc:
        return fourCC('h', 'v', 'c', '1');
    }
    return 0;
}

std::uint32_t TSDemuxer::formatID(AudioCodec codec) {
    switch (codec) {
    case AudioCodec::ac3:
        return fourCC('a', 'c', '-', '3');
    case AudioCodec::eac3:
        return fourCC('e', 'c', '-', '3');
    case AudioCodec::aac:
        return fourCC('a', 'a', 'c', ' ');
    case AudioCodec::mpegAudio:
        return fourCC('.', 'm', 'p', '2');
    }
    return 0;
}

TSDemuxer::Output TSDemuxer::feed(std::span<const std::uint8_t> bytes) {
    carry_.insert(carry_.end(), bytes.begin(), bytes.end());
    Output out;
    consume(false, out);
    return out;
}

void TSDemuxer::consume(bool final, Output& out) {
    const std::span<const std::uint8_t> all(carry_);
    std::size_t pos = 0;
    const auto take = [&](std::size_t at) {
        handlePacket(all.subspan(at, TS_PACKET_SIZE), out);
        pos = at + TS_PACKET_SIZE;
    };
    while (all.size() - pos >= TS_PACKET_SIZE) {
        if (locked_) {
            const std::size_t gap = *stride_ - TS_PACKET_SIZE;
            if (all.size() - pos < gap + TS_PACKET_SIZE) {
                break; // the rest of the next packet comes with the next call
            }
            if (syncAt(all, pos + gap)) {
                take(pos + gap);
                continue;
            }
            locked_ = false;
        }
        if (!syncAt(all, pos)) {
            ++pos;
            continue;
        }
        // A search decides on the same bytes however the stream was cut into pieces: it waits
        // for all it may look at, unless the stream has ended.
        if (!final && all.size() - pos < SEARCH_WINDOW) {
            break;
        }
        // A sync byte found by searching is confirmed by another one a stride on. In M2TS the
        // arrival timestamp in front of a packet may hold 0x47 too, and its high bytes repeat
        // from packet to packet: where both strides match, a third sync byte decides, and a
        // candidate confirmed only at 192 gives way to a confirmed one within a timestamp's
        // reach behind it.
        const auto confirmed = [&](std::size_t at) {
            return syncAt(all, at + TS_PACKET_SIZE) || syncAt(all, at + M2TS_PACKET_SIZE);
        };
        const bool at188 = syncAt(all, pos + TS_PACKET_SIZE);
        const bool at192 = syncAt(all, pos + M2TS_PACKET_SIZE);
        if (at188 || at192) {
            if (at188 && at192) {
                stride_ = syncAt(all, pos + 2 * TS_PACKET_SIZE) || !syncAt(all, pos + 2 * M2TS_PACKET_SIZE)
                              ? TS_PACKET_SIZE
                              : M2TS_PACKET_SIZE;
            } else if (at188) {
                stride_ = TS_PACKET_SIZE;
            } else {
                bool laterConfirmed = false;
                for (std::size_t k = 1; k <= M2TS_EXTRA_HEADER_SIZE && !laterConfirmed; ++k) {
                    laterConfirmed = syncAt(all, pos + k) && confirmed(pos + k);
                }
                if (laterConfirmed) {
                    ++pos;
                    continue;
                }
                stride_ = M2TS_PACKET_SIZE;
            }
            locked_ = true;
            take(pos);
            continue;
        }
        // Unconfirmed. A confirmed sync byte inside this would-be packet is the better guess:
        // taking this one would swallow the start of that one.
        bool confirmedLater = false;
        for (std::size_t k = 1; k < TS_PACKET_SIZE && !confirmedLater; ++k) {
            confirmedLater = syncAt(all, pos + k) && confirmed(pos + k);
        }
        if (confirmedLater) {
            ++pos;
            continue;
        }
        // Nothing to confirm against (the end of the stream, or garbage behind): the packet is
        // taken as it is.
        take(pos);
    }
    carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(pos));
}

TSDemuxer::Output TSDemuxer::flush() {
    Output out;
    consume(true, out);
    for (auto [state, list] : {std::pair{&video_, &out.video}, std::pair{&audio_, &out.audio}}) {
        if (state->data && !state->data->empty()) {
            list->push_back(AccessUnit{std::move(*state->data), state->pts, state->dts});
        }
        *state = Reassembly{};
    }
    return out;
}

void TSDemuxer::handlePacket(std::span<const std::uint8_t> packet, Output& out) {
    ByteReader reader(packet);
    reader.u8(); // sync byte
    const auto pidWord = reader.u16be();
    const auto control = reader.u8();
    if (!pidWord || !control || (*control & TS_HAS_PAYLOAD) == 0) {
        return;
    }
    if ((*control & TS_ADAPTATION_CONTROL_MASK) == TS_ADAPTATION_AND_PAYLOAD) {
        const auto adaptationLength = reader.u8();
        if (!adaptationLength || !reader.bytes(*adaptationLength)) {
            return;
        }
    }
    if (reader.atEnd()) {
        return;
    }
    const auto payload = packet.subspan(reader.position());
    const bool unitStart = ((*pidWord >> 8) & TS_PAYLOAD_UNIT_START) != 0;
    const std::int64_t pid = *pidWord & PID_MASK;

    if (pid == PID_PAT) {
        if (unitStart) {
            handlePAT(payload);
        }
    } else if (pid == pmtPID_) {
        if (unitStart) {
            handlePMT(payload);
        }
    } else if (pid == videoPID_) {
        handlePES(payload, unitStart, video_, out.video);
    } else if (pid == audioPID_) {
        handlePES(payload, unitStart, audio_, out.audio);
    }
}

void TSDemuxer::handlePAT(std::span<const std::uint8_t> payload) {
    const auto section = sectionOf(payload);
    if (!section) {
        return;
    }
    ByteReader reader(*section);
    reader.u8(); // table_id
    const auto sectionLength = reader.u16be();
    if (!sectionLength) {
        return;
    }
    // Only the first programme counts. A section whose length leaves no room for an entry
    // before its CRC has none, whatever bytes follow.
    const auto body = section->first(sectionBodyEnd(*section, *sectionLength & PSI_LENGTH_MASK));
    ByteReader entries(body);
    if (!entries.bytes(PAT_FIRST_ENTRY)) {
        return;
    }
    const auto program = entries.u16be();
    const auto pid = entries.u16be();
    if (!program || !pid) {
        return;
    }
    if (*program != 0) {
        pmtPID_ = *pid & PID_MASK;
    }
}

void TSDemuxer::handlePMT(std::span<const std::uint8_t> payload) {
    const auto section = sectionOf(payload);
    if (!section || section->size() <= PMT_FIRST_STREAM) {
        return;
    }
    ByteReader header(*section);
    header.u8(); // table_id
    const auto sectionLength = header.u16be();
    if (!sectionLength || !header.bytes(PMT_PROGRAM_INFO_LENGTH - header.position())) {
        return;
    }
    const auto programInfoLength = header.u16be();
    if (!programInfoLength) {
        return;
    }
    ByteReader entries(section->first(sectionBodyEnd(*section, *sectionLength & PSI_LENGTH_MASK)));
    if (!entries.bytes(PMT_FIRST_STREAM) || !entries.bytes(*programInfoLength & PSI_LENGTH_MASK)) {
        return;
    }
    // Each entry is at least five bytes, so the loop ends within the section.
    while (entries.remaining() >= PMT_STREAM_ENTRY_SIZE) {
        const auto streamType = entries.u8();
        const auto pidWord = entries.u16be();
        const auto infoLength = entries.u16be();
        if (!streamType || !pidWord || !infoLength) {
            return;
        }
        const std::int64_t pid = *pidWord & PID_MASK;
        std::optional<VideoCodec> video;
        std::optional<AudioCodec> audio;
        switch (*streamType) {
        case STREAM_TYPE_MPEG1_VIDEO:
        case STREAM_TYPE_MPEG2_VIDEO:
            video = VideoCodec::mpeg2;
            break;
        case STREAM_TYPE_H264:
            video = VideoCodec::h264;
            break;
        case STREAM_TYPE_HEVC:
            video = VideoCodec::hevc;
            break;
        case STREAM_TYPE_MPEG1_AUDIO:
        case STREAM_TYPE_MPEG2_AUDIO:
            audio = AudioCodec::mpegAudio;
            break;
        case STREAM_TYPE_AAC_ADTS:
        case STREAM_TYPE_AAC_LATM:
            audio = AudioCodec::aac;
            break;
        case STREAM_TYPE_PRIVATE_PES:
        case STREAM_TYPE_AC3:
            audio = AudioCodec::ac3;
            break;
        case STREAM_TYPE_EAC3:
            audio = AudioCodec::eac3;
            break;
        default:
            break;
        }
        if (video && !videoPID_) {
            videoCodec_ = video;
            videoPID_ = pid;
        } else if (audio && !audioPID_) {
            audioCodec_ = audio;
            audioPID_ = pid;
        }
        if (!entries.bytes(*infoLength & PSI_LENGTH_MASK)) {
            return; // descriptors run past the section: no further entry can follow
        }
    }
}

void TSDemuxer::handlePES(std::span<const std::uint8_t> payload, bool unitStart, Reassembly& state,
                          std::vector<AccessUnit>& list) {
    if (!unitStart) {
        if (!state.data) {
            return;
        }
        if (payload.size() > MAX_PES_BYTES - state.data->size()) {
            state = Reassembly{}; // dropped whole; its continuation is dropped with it
            return;
        }
        state.data->insert(state.data->end(), payload.begin(), payload.end());
        return;
    }
    if (state.data && !state.data->empty()) {
        list.push_back(AccessUnit{std::move(*state.data), state.pts, state.dts});
    }
    state = Reassembly{};

    ByteReader reader(payload);
    const auto prefixAndId = reader.u32be();
    if (payload.size() < PES_FIXED_HEADER_SIZE || !prefixAndId ||
        (*prefixAndId >> 8) != PES_START_CODE_PREFIX) {
        return;
    }
    reader.bytes(PES_FLAGS_OFFSET - reader.position());
    const auto flags = reader.u8();
    const auto headerDataLength = reader.u8();
    if (!flags || !headerDataLength) {
        return;
    }
    if ((*flags & PES_PTS_ONLY) != 0) {
        state.pts = timestampAt(payload, PTS_OFFSET);
        if ((*flags & PES_PTS_AND_DTS) == PES_PTS_AND_DTS) {
            state.dts = timestampAt(payload, DTS_OFFSET);
        }
    }
    if (!reader.bytes(*headerDataLength)) {
        state = Reassembly{};
        return;
    }
    const auto data = payload.subspan(reader.position());
    state.data = Bytes(data.begin(), data.end());
}

std::optional<TSDemuxer::PictureType> TSDemuxer::mpeg2PictureType(std::span<const std::uint8_t> unit) {
    if (unit.size() <= PICTURE_CODING_TYPE_OFFSET) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i + PICTURE_CODING_TYPE_OFFSET < unit.size(); ++i) {
        if (u32At(unit, i) != MPEG2_PICTURE_START) {
            continue;
        }
        const auto byte = u8At(unit, i + PICTURE_CODING_TYPE_OFFSET);
        if (!byte) {
            return std::nullopt;
        }
        switch ((*byte >> PICTURE_CODING_TYPE_SHIFT) & PICTURE_CODING_TYPE_MASK) {
        case 1:
            return PictureType::intra;
        case 2:
            return PictureType::predicted;
        case 3:
            return PictureType::bidirectional;
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::int32_t, std::int32_t>>
TSDemuxer::mpeg2Dimensions(std::span<const std::uint8_t> unit) {
    constexpr std::size_t needed = SEQUENCE_SIZE_OFFSET + 4; // the code and the bytes read after it
    if (unit.size() < needed) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i + needed <= unit.size(); ++i) {
        if (u32At(unit, i) != MPEG2_SEQUENCE_HEADER) {
            continue;
        }
        ByteReader reader(unit.subspan(i + START_CODE_SIZE));
        const auto b = reader.bytes(3);
        if (!b) {
            return std::nullopt;
        }
        const std::int32_t width = ((*b)[0] << 4) | ((*b)[1] >> 4);
        const std::int32_t height = (((*b)[1] & 0x0F) << 8) | (*b)[2];
        if (width == 0 || height == 0) {
            return std::nullopt;
        }
        return std::pair{width, height};
    }
    return std::nullopt;
}

bool TSDemuxer::isMPEG2RandomAccess(std::span<const std::uint8_t> unit) {
    return mpeg2Dimensions(unit).has_value() && mpeg2PictureType(unit) == PictureType::intra;
}

} // namespace ondaro
