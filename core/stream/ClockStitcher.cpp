#include "core/stream/ClockStitcher.h"

#include "core/common/ByteReader.h"
#include "core/media/AudioFrameHeader.h"
#include "core/media/ClockBreak.h"
#include "core/media/TSMuxer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace ondaro {

using namespace mpegts;

namespace {

constexpr std::size_t PID_COUNT = 0x2000;
constexpr std::uint16_t NO_SLOT = std::numeric_limits<std::uint16_t>::max();

// Header byte 3: adaptation_field_control in bits 5-4, continuity_counter below.
constexpr std::uint8_t TS_HAS_ADAPTATION = TS_ADAPTATION_AND_PAYLOAD & ~TS_PAYLOAD_ONLY;
constexpr std::uint8_t TS_CONTINUITY_MASK = 0x0F;

// After section_length: table id extension, version, section_number, last_section_number.
constexpr std::size_t PSI_TABLE_HEADER_SIZE = 5;
constexpr std::uint16_t PROGRAM_NUMBER_NETWORK = 0; // a PAT entry naming the NIT, not a PMT

constexpr std::array<std::uint8_t, 3> PES_START_CODE = {0x00, 0x00, 0x01};
constexpr std::size_t PES_LENGTH_AT = 4; // PES_packet_length, after the start code and stream_id
constexpr std::uint8_t PES_MARKER_MASK = 0xC0;
constexpr std::uint8_t PES_PTS_DTS_MASK = 0xC0;

// stream_id values whose PES packets have no optional header, hence never a timestamp.
constexpr std::uint8_t STREAM_ID_PROGRAM_STREAM_MAP = 0xBC;
constexpr std::uint8_t STREAM_ID_PADDING = 0xBE;
constexpr std::uint8_t STREAM_ID_PRIVATE_2 = 0xBF;
constexpr std::uint8_t STREAM_ID_ECM = 0xF0;
constexpr std::uint8_t STREAM_ID_EMM = 0xF1;
constexpr std::uint8_t STREAM_ID_DSMCC = 0xF2;
constexpr std::uint8_t STREAM_ID_H222_1_TYPE_E = 0xF8;
constexpr std::uint8_t STREAM_ID_PROGRAM_STREAM_DIRECTORY = 0xFF;

constexpr std::int64_t TIMESTAMP_WRAP = static_cast<std::int64_t>(TIMESTAMP_MASK) + 1;
constexpr std::int64_t MAX_DTS_STEP = static_cast<std::int64_t>(CLOCK_HZ);
// Under the 100 ms a receiver may be left waiting for the next PCR, whatever the two extensions.
constexpr std::int64_t MAX_PCR_STEP = static_cast<std::int64_t>(CLOCK_HZ) / 10 - 1;
// How far before its decode time (its PTS where it has none) a PES arrives at the least.
constexpr std::int64_t PES_MARGIN = 1;
// A step of the PCR longer than this is a clock that jumps, not one that went quiet: it is not
// filled in.
constexpr std::int64_t LONGEST_FILLED_STEP = 10 * static_cast<std::int64_t>(CLOCK_HZ);
// Where the source's PCR has stopped, the stage's own PCRs step at least this far.
constexpr std::int64_t FILLED_PCR_STEP = static_cast<std::int64_t>(CLOCK_HZ) / 20;
// The source's PCR is taken to have stopped once PES run this much further past the end of the
// PES that carried it than they ran ahead of them while it came: bursts of sound vary.
constexpr std::int64_t STOPPED_CLOCK_MARGIN = static_cast<std::int64_t>(CLOCK_HZ) / 10;
// How far ahead of the PES carrying the PCR a source may send the rest, until it has shown how far.
constexpr std::int64_t UNKNOWN_LEAD = static_cast<std::int64_t>(CLOCK_HZ);
constexpr std::uint8_t STREAM_ID_VIDEO_FIRST = 0xE0;
constexpr std::uint8_t STREAM_ID_VIDEO_LAST = 0xEF;
constexpr std::uint8_t STREAM_ID_AUDIO_FIRST = 0xC0;
constexpr std::uint8_t STREAM_ID_AUDIO_LAST = 0xDF;
// Far enough for any gap between neighbouring timestamps of one source, near enough that one stray
// value cannot drag the unwrapping reference into another 2^33 period.
constexpr std::int64_t REFERENCE_FOLLOW_TICKS = 60 * static_cast<std::int64_t>(CLOCK_HZ);
// Pictures that decode further ahead of their times than the last ones did are held up to this
// many, over which their decode times take the difference.
constexpr std::size_t MAX_LIFTED_PES = 8;
// Sound of a new source that the sound before runs on over, where its pictures go, is left out up
// to this far past its first picture; sound that ran on further leaves the pictures a hole.
constexpr std::int64_t LONGEST_SOUND_CUT = static_cast<std::int64_t>(CLOCK_HZ) / 2;
// A source that ends itself at its slot's end ends this close to it at the most (its streamer cuts
// on a picture, a few before the end where they are reordered).
constexpr std::int64_t LONGEST_OWN_CUT = static_cast<std::int64_t>(CLOCK_HZ) / 2;
// A source that runs on past its slot's end (a file longer than the guide lists it, which its
// streamer does not cut) is cut this far past it: one that ends near it, as cut, is not cut again.
constexpr std::int64_t SLOT_OVERRUN = static_cast<std::int64_t>(CLOCK_HZ) / 50;
// A source whose pictures, following the last without a hole, land this close before its slot's
// start (an item that ends a little short of what the guide lists, or cut on a picture before its
// slot's end) follows without one: the error never grows past it.
constexpr std::int64_t SLOT_TOLERANCE = static_cast<std::int64_t>(CLOCK_HZ) / 20;

bool hasOptionalPESHeader(std::uint8_t streamID) {
    switch (streamID) {
    case STREAM_ID_PROGRAM_STREAM_MAP:
    case STREAM_ID_PADDING:
    case STREAM_ID_PRIVATE_2:
    case STREAM_ID_ECM:
    case STREAM_ID_EMM:
    case STREAM_ID_DSMCC:
    case STREAM_ID_H222_1_TYPE_E:
    case STREAM_ID_PROGRAM_STREAM_DIRECTORY:
        return false;
    default:
        return true;
    }
}

// Where the parts of one packet lie, as offsets into it; 0 means absent (nothing starts at 0).
struct PacketLayout {
    std::uint16_t pid = 0;
    bool unitStart = false;
    bool carriesPayload = false; // by adaptation_field_control, even when no payload byte is left
    bool intact = true;          // false: the adaptation field overruns the packet
    std::size_t flagsAt = 0;
    std::size_t pcrAt = 0;
    std::size_t payloadAt = 0;
};

PacketLayout layoutOf(std::span<const std::uint8_t> packet) {
    PacketLayout layout;
    ByteReader reader(packet);
    const auto header = reader.bytes(TS_HEADER_SIZE);
    if (!header) {
        layout.intact = false;
        return layout;
    }
    const auto& packetHeader = *header;
    layout.pid = static_cast<std::uint16_t>(((packetHeader[1] << 8) | packetHeader[2]) & PID_MASK);
    layout.unitStart = (packetHeader[1] & TS_PAYLOAD_UNIT_START) != 0;
    layout.carriesPayload = (packetHeader[3] & TS_HAS_PAYLOAD) != 0;
    if (packetHeader[3] & TS_HAS_ADAPTATION) {
        const auto length = reader.u8();
        const std::size_t fieldAt = reader.position();
        const auto field = length ? reader.bytes(*length) : std::nullopt;
        if (!field) {
            layout.intact = false;
            return layout;
        }
        if (!field->empty()) {
            layout.flagsAt = fieldAt;
            if (((*field)[0] & AF_PCR) && field->size() >= 1 + PCR_FIELD_SIZE) {
                layout.pcrAt = fieldAt + 1;
            }
        }
    }
    if (layout.carriesPayload && !reader.atEnd()) {
        layout.payloadAt = reader.position();
    }
    return layout;
}

enum class PESKind {
    timed,
    untimed, // a PES (or too little of one to tell) without usable timestamps in this packet
    notPES,  // sections, or a stream_id that never carries timestamps
};

struct PESTimestamps {
    PESKind kind = PESKind::untimed;
    std::size_t ptsAt = 0;
    std::size_t dtsAt = 0; // 0: no DTS field
    std::uint8_t streamID = 0;
    std::size_t dataAt = 0;       // where the PES's data starts in the packet
    std::uint16_t dataLength = 0; // of the whole PES, by PES_packet_length; 0: unbounded
};

// The timestamp fields of the PES header at `payloadAt`, as offsets into the packet. A header
// that does not fit in the packet counts as untimed and is left alone.
PESTimestamps pesTimestampsOf(std::span<const std::uint8_t> packet, std::size_t payloadAt) {
    ByteReader reader(packet.subspan(payloadAt));
    const auto startCode = reader.bytes(PES_START_CODE.size());
    if (!startCode) {
        return {};
    }
    if (!std::equal(startCode->begin(), startCode->end(), PES_START_CODE.begin())) {
        return {PESKind::notPES};
    }
    const auto streamID = reader.u8();
    if (!streamID) {
        return {};
    }
    if (!hasOptionalPESHeader(*streamID)) {
        return {PESKind::notPES};
    }
    const auto packetLength = reader.u16be();
    const auto markers = reader.u8();
    const auto flags = reader.u8();
    const auto headerLength = reader.u8();
    if (!packetLength || !markers || !flags || !headerLength ||
        (*markers & PES_MARKER_MASK) != PES_MARKER_BITS) {
        return {};
    }
    const std::size_t fieldsAt = payloadAt + reader.position();
    if (!reader.bytes(*headerLength)) {
        return {};
    }
    const std::uint8_t ptsDts = *flags & PES_PTS_DTS_MASK;
    // PES_packet_length counts the flags and the header data too.
    const int declared = *packetLength - 3 - *headerLength;
    PESTimestamps timed{PESKind::timed,
                        fieldsAt,
                        0,
                        *streamID,
                        payloadAt + reader.position(),
                        static_cast<std::uint16_t>(std::max(declared, 0))};
    if (ptsDts == PES_PTS_ONLY && *headerLength >= PES_TIMESTAMP_SIZE) {
        return timed;
    }
    if (ptsDts == PES_PTS_AND_DTS && *headerLength >= 2 * PES_TIMESTAMP_SIZE) {
        timed.dtsAt = fieldsAt + PES_TIMESTAMP_SIZE;
        return timed;
    }
    return {};
}

// The first frame of the timed PES that starts in `packet`, where its header lies in the packet.
struct FirstAudioFrame {
    std::int64_t ticks = 0;
};
std::optional<FirstAudioFrame> firstAudioFrame(std::span<const std::uint8_t> packet,
                                               const PESTimestamps& pes) {
    const bool audioID = pes.streamID >= STREAM_ID_AUDIO_FIRST && pes.streamID <= STREAM_ID_AUDIO_LAST;
    if ((!audioID && pes.streamID != STREAM_ID_PRIVATE_1) || pes.dataAt >= packet.size()) {
        return std::nullopt;
    }
    const auto header = AudioFrameHeader::at(packet.subspan(pes.dataAt));
    if (!header) {
        return std::nullopt;
    }
    return FirstAudioFrame{header->samples * static_cast<std::int64_t>(CLOCK_HZ) / header->sampleRate};
}

void writeTimestamp(std::uint8_t* p, std::uint64_t value) {
    p[0] = static_cast<std::uint8_t>((p[0] & 0xF1) | ((value >> 29) & 0x0E));
    p[1] = static_cast<std::uint8_t>(value >> 22);
    p[2] = static_cast<std::uint8_t>((p[2] & 0x01) | ((value >> 14) & 0xFE));
    p[3] = static_cast<std::uint8_t>(value >> 7);
    p[4] = static_cast<std::uint8_t>((p[4] & 0x01) | ((value << 1) & 0xFE));
}

// The PCR: a 33-bit base, six reserved bits, a 9-bit extension; only the base is touched.
std::uint64_t readPCRBase(const std::uint8_t* p) {
    return (std::uint64_t{p[0]} << 25) | (std::uint64_t{p[1]} << 17) | (std::uint64_t{p[2]} << 9) |
           (std::uint64_t{p[3]} << 1) | (p[4] >> 7u);
}

void writePCRBase(std::uint8_t* p, std::uint64_t base) {
    p[0] = static_cast<std::uint8_t>(base >> 25);
    p[1] = static_cast<std::uint8_t>(base >> 17);
    p[2] = static_cast<std::uint8_t>(base >> 9);
    p[3] = static_cast<std::uint8_t>(base >> 1);
    p[4] = static_cast<std::uint8_t>((p[4] & 0x7F) | ((base & 1) << 7));
}

std::uint64_t wrapped(std::int64_t value) {
    return static_cast<std::uint64_t>(value) & TIMESTAMP_MASK;
}

// A 33-bit timestamp on the signed line, the nearer of its values to `reference`.
std::int64_t unwrapNear(std::int64_t reference, std::uint64_t raw) {
    const auto difference =
        static_cast<std::int64_t>((raw - static_cast<std::uint64_t>(reference)) & TIMESTAMP_MASK);
    return reference + (difference >= TIMESTAMP_WRAP / 2 ? difference - TIMESTAMP_WRAP : difference);
}

// Writes a packet of adaptation field alone on `pid` that carries `pcr` (extension 0); with no
// payload its continuity counter is the one of the PID's packet before it.
void writePCRPacket(std::span<std::uint8_t> packet, std::uint16_t pid, std::uint8_t counter,
                    std::int64_t pcr) {
    std::fill(packet.begin(), packet.end(), AF_STUFFING);
    packet[0] = TS_SYNC_BYTE;
    packet[1] = static_cast<std::uint8_t>((pid >> 8) & 0x1F);
    packet[2] = static_cast<std::uint8_t>(pid);
    packet[3] = static_cast<std::uint8_t>(TS_ADAPTATION_ONLY | (counter & 0x0F));
    packet[TS_HEADER_SIZE] = static_cast<std::uint8_t>(TS_PAYLOAD_ROOM - 1);
    packet[TS_HEADER_SIZE + 1] = AF_PCR;
    std::uint8_t* field = &packet[TS_HEADER_SIZE + 2];
    field[4] = 0x7E; // the base's lowest bit, six reserved bits, the extension's high bit
    field[5] = 0;
    writePCRBase(field, wrapped(pcr));
}

// The body of a PSI section of `tableID` starting in `payload`, without its CRC; nothing for
// another table or a section longer than the packet.
std::optional<std::span<const std::uint8_t>> sectionBody(std::span<const std::uint8_t> payload,
                                                         std::uint8_t tableID) {
    ByteReader reader(payload);
    const auto pointer = reader.u8();
    if (!pointer || !reader.bytes(*pointer)) {
        return std::nullopt;
    }
    const auto table = reader.u8();
    const auto lengthField = reader.u16be();
    if (!table || !lengthField || *table != tableID) {
        return std::nullopt;
    }
    const std::size_t length = *lengthField & PSI_LENGTH_MASK;
    const auto section = reader.bytes(length);
    if (!section || length < PSI_TABLE_HEADER_SIZE + PSI_CRC_SIZE) {
        return std::nullopt;
    }
    return section->first(length - PSI_CRC_SIZE);
}

// The next offset that looks like a packet start: a sync byte with another one a packet later, or
// with the input ending first. A lone 0x47 in garbage is passed over.
std::size_t nextSync(std::span<const std::uint8_t> input, std::size_t from) {
    for (std::size_t at = from; at < input.size(); ++at) {
        if (input[at] == TS_SYNC_BYTE &&
            (input.size() - at <= TS_PACKET_SIZE || input[at + TS_PACKET_SIZE] == TS_SYNC_BYTE)) {
            return at;
        }
    }
    return input.size();
}

} // namespace

ClockStitcher::Kind ClockStitcher::kindOf(std::uint8_t streamID, bool opensWithAudioFrame) {
    if (streamID >= STREAM_ID_VIDEO_FIRST && streamID <= STREAM_ID_VIDEO_LAST) {
        return Kind::video;
    }
    if ((streamID >= STREAM_ID_AUDIO_FIRST && streamID <= STREAM_ID_AUDIO_LAST) ||
        (streamID == STREAM_ID_PRIVATE_1 && opensWithAudioFrame)) {
        return Kind::audio;
    }
    return Kind::none;
}

void ClockStitcher::AudioFrameCount::add(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && !lost_) {
        if (skip_ > 0) {
            const std::size_t skipped = std::min(skip_, bytes.size());
            skip_ -= skipped;
            bytes = bytes.subspan(skipped);
            continue;
        }
        const std::size_t taken = std::min(headerBytes - headerSize_, bytes.size());
        std::copy_n(bytes.begin(), taken, header_.begin() + static_cast<std::ptrdiff_t>(headerSize_));
        headerSize_ += taken;
        bytes = bytes.subspan(taken);
        if (headerSize_ < headerBytes) {
            return;
        }
        const auto header = AudioFrameHeader::at(header_);
        if (!header || header->length < headerBytes ||
            (sampleRate_ != 0 && header->sampleRate != sampleRate_)) {
            lost_ = true;
            return;
        }
        sampleRate_ = header->sampleRate;
        samples_ += header->samples;
        frameTicks_ = header->samples * static_cast<std::int64_t>(CLOCK_HZ) / sampleRate_;
        skip_ = header->length - headerBytes;
        headerSize_ = 0;
    }
}

std::optional<std::int64_t> ClockStitcher::AudioFrameCount::ticks() const {
    if (lost_ || samples_ == 0) {
        return std::nullopt;
    }
    return samples_ * static_cast<std::int64_t>(CLOCK_HZ) / sampleRate_;
}

std::int64_t ClockStitcher::PidState::lastDuration() const {
    if (kind == Kind::audio) {
        if (const auto ticks = frames.ticks()) {
            return *ticks;
        }
    }
    if (lastPESLength == 0 || stepPESLength == 0 || lastPESLength >= stepPESLength) {
        return dtsStep;
    }
    return dtsStep * lastPESLength / stepPESLength;
}

std::int64_t ClockStitcher::PidState::frameTicks() const {
    if (kind == Kind::audio) {
        return frames.ticks() ? frames.frameTicks() : 0;
    }
    return dtsStep;
}

std::int64_t ClockStitcher::PidState::sampleTicks() const {
    if (kind != Kind::audio || frames.sampleRate() <= 0) {
        return 1;
    }
    return static_cast<std::int64_t>(CLOCK_HZ) / frames.sampleRate() + 1;
}

std::int64_t ClockStitcher::Unwrapper::peek(std::uint64_t raw) const {
    raw &= TIMESTAMP_MASK;
    return reference_ ? unwrapNear(*reference_, raw) : static_cast<std::int64_t>(raw);
}

std::int64_t ClockStitcher::Unwrapper::operator()(std::uint64_t raw) {
    raw &= TIMESTAMP_MASK;
    if (!reference_) {
        reference_ = static_cast<std::int64_t>(raw);
        return *reference_;
    }
    const auto difference =
        static_cast<std::int64_t>((raw - static_cast<std::uint64_t>(*reference_)) & TIMESTAMP_MASK);
    const std::int64_t signedDifference =
        difference >= TIMESTAMP_WRAP / 2 ? difference - TIMESTAMP_WRAP : difference;
    const std::int64_t value = *reference_ + signedDifference;
    if (signedDifference > -REFERENCE_FOLLOW_TICKS && signedDifference < REFERENCE_FOLLOW_TICKS) {
        reference_ = value;
    }
    return value;
}

ClockStitcher::ClockStitcher()
    : ClockStitcher(Limits{}) {}

ClockStitcher::ClockStitcher(Limits limits)
    : limits_(limits)
    , slotOfPID_(PID_COUNT, NO_SLOT) {}

ClockStitcher::PidState& ClockStitcher::pidState(std::uint16_t pid) {
    std::uint16_t& slot = slotOfPID_[pid & PID_MASK];
    if (slot == NO_SLOT) {
        slot = static_cast<std::uint16_t>(pids_.size());
        pids_.emplace_back().pid = pid & PID_MASK;
    }
    return pids_[slot];
}

void ClockStitcher::beginSource(std::optional<Slot> slot) {
    if (holding_) {
        decide();
    }
    firstSource_ = !started_;
    started_ = true;
    partialSize_ = 0;
    lastEndedItself_ = !firstSource_ && slot_ && slot_->endsItself;
    slot_ = slot;
    noteSlotEnd();
    for (PidState& state : pids_) {
        state.pastSlot = false;
    }
    beginStretch(false);
}

void ClockStitcher::noteSlotEnd() {
    slotEnd_.reset();
    if (slot_ && origin_ && std::isfinite(slot_->end)) {
        slotEnd_ = *origin_ + std::llround(slot_->end * static_cast<double>(CLOCK_HZ));
    }
}

void ClockStitcher::beginStretch(bool sameProgram) {
    holding_ = true;
    othersAhead_.reset();
    othersPast_.reset();
    offset_ = 0;
    pcrOffset_ = 0;
    sourcePCR_.reset();
    learnClock_.reset();
    rewriteClock_.reset();
    firstPCR_.reset();
    lastLearntPCR_.reset();
    unclockedDecode_.reset();
    leastMargin_.reset();
    // The stretch of a source whose clock started again carries on its program: what its PAT
    // and PMT said still holds, and every PID they list has yet to show in it.
    patRead_ = sameProgram && patRead_;
    pmtsUnread_ = 0;
    pidsUnshown_ = 0;
    for (PidState& state : pids_) {
        const PidState::Learnt program = state.learnt;
        state.learnt = {};
        if (patRead_) {
            state.learnt.isPMT = program.isPMT;
            state.learnt.pmtRead = program.pmtRead;
            state.learnt.listed = program.listed;
            pmtsUnread_ += program.isPMT && !program.pmtRead ? 1 : 0;
            pidsUnshown_ += program.listed ? 1 : 0;
        }
        state.timedInPrevious = state.timedInSource;
        state.timedInSource = false;
        state.sourceDecode.reset();
    }
}

void ClockStitcher::process(std::span<const std::uint8_t> input, Chunk& out) {
    if (!started_) {
        beginSource();
    }
    releaseHeld(out);
    if (input.empty()) {
        return;
    }

    std::size_t at = 0;
    if (partialSize_ > 0) {
        const std::size_t take = std::min(TS_PACKET_SIZE - partialSize_, input.size());
        std::memcpy(partial_.data() + partialSize_, input.data(), take);
        partialSize_ += take;
        at = take;
        if (partialSize_ < TS_PACKET_SIZE) {
            return;
        }
        partialSize_ = 0;
        accept(partial_, out);
    }
    while (at < input.size()) {
        if (input[at] != TS_SYNC_BYTE) {
            at = nextSync(input, at + 1);
            continue;
        }
        const std::size_t left = input.size() - at;
        if (left < TS_PACKET_SIZE) {
            std::memcpy(partial_.data(), input.data() + at, left);
            partialSize_ = left;
            break;
        }
        accept(input.subspan(at, TS_PACKET_SIZE), out);
        at += TS_PACKET_SIZE;
    }
}

void ClockStitcher::process(Chunk& chunk) {
    const bool passesThrough = started_ && !holding_ && heldFinalBytes_ == 0 && partialSize_ == 0 &&
                               chunk.size() % TS_PACKET_SIZE == 0;
    bool wholePackets = passesThrough;
    for (std::size_t at = 0; wholePackets && at < chunk.size(); at += TS_PACKET_SIZE) {
        wholePackets =
            chunk[at] == TS_SYNC_BYTE && pidOf(std::span(chunk).subspan(at, TS_PACKET_SIZE)) != PID_SDT;
    }
    if (!wholePackets) {
        Chunk out;
        process(chunk, out);
        chunk = std::move(out);
        return;
    }
    for (std::size_t at = 0; at + TS_PACKET_SIZE <= chunk.size();) {
        if (breaksStretch(std::span(chunk).subspan(at, TS_PACKET_SIZE))) {
            // The rest goes the way of a new source's first bytes.
            const Chunk rest(chunk.begin() + static_cast<std::ptrdiff_t>(at), chunk.end());
            chunk.resize(at);
            process(rest, chunk);
            return;
        }
        at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + rewrite(chunk, at)) + TS_PACKET_SIZE;
    }
}

void ClockStitcher::endSource(Chunk& out) {
    releaseHeld(out);
    if (holding_) {
        decide();
        releaseHeld(out);
    }
    partialSize_ = 0;
}

std::uint16_t ClockStitcher::pidOf(std::span<const std::uint8_t> packet) {
    return static_cast<std::uint16_t>(((packet[1] << 8) | packet[2]) & PID_MASK);
}

void ClockStitcher::accept(std::span<const std::uint8_t> packet, Chunk& out) {
    if (pidOf(packet) == PID_SDT) {
        return;
    }
    if (breaksStretch(packet)) {
        // The source's own clock starts again (or leaps): what follows is stitched on as the next
        // source's first bytes are, after what came before.
        if (holding_) {
            decide();
            releaseHeld(out);
        }
        firstSource_ = false;
        beginStretch(true);
    }
    if (holding_) {
        learn(packet);
        held_.insert(held_.end(), packet.begin(), packet.end());
        if (readyToDecide() || held_.size() >= limits_.maxHeldBytes) {
            decide();
            releaseHeld(out);
        }
        return;
    }
    const std::size_t at = out.size();
    out.insert(out.end(), packet.begin(), packet.end());
    rewrite(out, at);
}

bool ClockStitcher::breaksStretch(std::span<const std::uint8_t> packet) const {
    const PacketLayout layout = layoutOf(packet);
    if (!layout.intact) {
        return false;
    }
    if (layout.pcrAt != 0 && sourcePCR_) {
        return clockbreak::pcrBreaks(unwrapNear(*sourcePCR_, readPCRBase(&packet[layout.pcrAt])) -
                                     *sourcePCR_);
    }
    if (!layout.unitStart || layout.payloadAt == 0) {
        return false;
    }
    const PESTimestamps pes = pesTimestampsOf(packet, layout.payloadAt);
    if (pes.kind != PESKind::timed ||
        kindOf(pes.streamID, firstAudioFrame(packet, pes).has_value()) == Kind::none) {
        return false;
    }
    const std::uint16_t slot = slotOfPID_[layout.pid];
    const std::optional<std::int64_t> last = slot != NO_SLOT ? pids_[slot].sourceDecode : std::nullopt;
    const std::uint64_t raw = readTimestamp(&packet[pes.dtsAt != 0 ? pes.dtsAt : pes.ptsAt]);
    // Decode times rise on every PID: one that does not lies on a clock that started again.
    if (last && unwrapNear(*last, raw) <= *last) {
        return true;
    }
    // Against the stretch's clock (as far as this stage's own PCRs carried it on where the
    // source's stopped), or where it has none yet, the PID's last decode time.
    const auto reference = sourcePCR_ ? stretchClock() : last;
    return reference && clockbreak::pesBreaks(unwrapNear(*reference, raw) - *reference);
}

std::optional<std::int64_t> ClockStitcher::stretchClock() const {
    if (!sourcePCR_ || holding_ || awaitingSourcePCR_ || lastPCRFromSource_ || !lastOutputPCR_) {
        return sourcePCR_;
    }
    return *sourcePCR_ + std::max<std::int64_t>(*lastOutputPCR_ - lastSourcePCR_, 0);
}

void ClockStitcher::learn(std::span<const std::uint8_t> packet) {
    const PacketLayout layout = layoutOf(packet);
    if (!layout.intact) {
        return;
    }
    // Every timestamp goes through learnClock_ in the order rewrite() will later feed rewriteClock_,
    // so both unwrap each value the same way.
    PidState& state = pidState(layout.pid);
    if (layout.pcrAt != 0) {
        const std::int64_t pcr = learnClock_(readPCRBase(&packet[layout.pcrAt]));
        sourcePCR_ = pcr;
        if (!firstPCR_) {
            firstPCR_ = pcr;
        }
        if (!lastLearntPCR_ && unclockedDecode_) {
            // What came before the first PCR arrived before it.
            leastMargin_ = *unclockedDecode_ - pcr;
        }
        lastLearntPCR_ = pcr;
        state.learnt.carriesPCR = true;
    }
    if (!layout.unitStart && layout.payloadAt != 0 && state.learnt.openDecode && lastLearntPCR_) {
        // The rest of a PES arrives after the PCR before it too.
        noteLearntMargin(*state.learnt.openDecode);
    }
    if (!layout.unitStart || layout.payloadAt == 0) {
        return;
    }
    const auto payload = packet.subspan(layout.payloadAt);
    if (layout.pid == PID_PAT && !patRead_) {
        readPAT(payload);
    } else if (state.learnt.isPMT && !state.learnt.pmtRead) {
        readPMT(payload, state);
    }

    const PESTimestamps pes = pesTimestampsOf(packet, layout.payloadAt);
    if (pes.kind == PESKind::timed) {
        const std::int64_t pts = learnClock_(readTimestamp(&packet[pes.ptsAt]));
        const std::int64_t dts = pes.dtsAt != 0 ? learnClock_(readTimestamp(&packet[pes.dtsAt])) : pts;
        state.sourceDecode = dts;
        state.learnt.openDecode = dts;
        if (lastLearntPCR_) {
            noteLearntMargin(dts);
        } else {
            unclockedDecode_ = std::min(unclockedDecode_.value_or(dts), dts);
        }
        if (!state.learnt.firstPts) {
            markShown(state);
            state.learnt.firstPts = pts;
            state.learnt.firstDts = dts;
            state.learnt.hasDTS = pes.dtsAt != 0;
            state.learnt.opensWithFrame = firstAudioFrame(packet, pes).has_value();
            state.learnt.kind = kindOf(pes.streamID, state.learnt.opensWithFrame);
        }
        if (state.learnt.heldTimes.size() < MAX_LIFTED_PES) {
            state.learnt.heldTimes.push_back({pts, dts, pes.dtsAt != 0});
        }
        state.learnt.lastPts = pts;
    } else {
        state.learnt.openDecode.reset();
        if (pes.kind == PESKind::notPES && !state.learnt.shown()) {
            markShown(state);
            state.learnt.carriesSections = true;
        }
    }
}

void ClockStitcher::noteLearntMargin(std::int64_t decode) {
    // The packet's end arrives after the last PCR, by the next, which comes a tick later at the
    // least: a tick less of a lead than its first byte has.
    const std::int64_t margin = decode - *lastLearntPCR_ - 1;
    leastMargin_ = std::min(leastMargin_.value_or(margin), margin);
}

void ClockStitcher::markShown(PidState& state) {
    if (state.learnt.listed && !state.learnt.shown()) {
        --pidsUnshown_;
    }
}

void ClockStitcher::readPAT(std::span<const std::uint8_t> payload) {
    const auto body = sectionBody(payload, TABLE_ID_PAT);
    if (!body) {
        return;
    }
    ByteReader reader(*body);
    if (!reader.bytes(PSI_TABLE_HEADER_SIZE)) {
        return;
    }
    patRead_ = true;
    while (const auto program = reader.u16be()) {
        const auto pid = reader.u16be();
        if (!pid) {
            break;
        }
        if (*program == PROGRAM_NUMBER_NETWORK) {
            continue;
        }
        PidState& pmt = pidState(*pid & PID_MASK);
        if (!pmt.learnt.isPMT) {
            pmt.learnt.isPMT = true;
            ++pmtsUnread_;
        }
    }
}

void ClockStitcher::readPMT(std::span<const std::uint8_t> payload, PidState& pmt) {
    const auto body = sectionBody(payload, TABLE_ID_PMT);
    if (!body) {
        return;
    }
    ByteReader reader(*body);
    const auto header = reader.bytes(PSI_TABLE_HEADER_SIZE);
    const auto pcrPID = reader.u16be();
    const auto programInfoLength = reader.u16be();
    if (!header || !pcrPID || !programInfoLength || !reader.bytes(*programInfoLength & PSI_LENGTH_MASK)) {
        return;
    }
    pmt.learnt.pmtRead = true;
    --pmtsUnread_;
    while (reader.u8()) { // stream_type
        const auto pid = reader.u16be();
        const auto infoLength = reader.u16be();
        if (!pid || !infoLength || !reader.bytes(*infoLength & PSI_LENGTH_MASK)) {
            break;
        }
        PidState& elementary = pidState(*pid & PID_MASK);
        if (!elementary.learnt.listed) {
            elementary.learnt.listed = true;
            if (!elementary.learnt.shown()) {
                ++pidsUnshown_;
            }
        }
    }
}

bool ClockStitcher::soundLeads(const PidState& state, std::int64_t picture) {
    return state.learnt.kind == Kind::audio && state.learnt.opensWithFrame && !state.learnt.carriesPCR &&
           state.learnt.firstPts && *state.learnt.firstPts <= picture;
}

bool ClockStitcher::decodesFurtherAhead(const PidState& state) {
    if (state.learnt.kind != Kind::video || !state.learnt.hasDTS || !state.lastDts || !state.highestPts) {
        return false;
    }
    // Following the last picture without a hole, the first decode time would not rise past the
    // last one's.
    const std::int64_t lead = *state.learnt.firstPts - *state.learnt.firstDts;
    return *state.highestPts + lastPESTicks(state) - lead <= *state.lastDts;
}

std::int64_t ClockStitcher::lastPESTicks(const PidState& state) {
    const std::int64_t ticks = state.lastDuration();
    const auto& held = state.learnt.heldTimes;
    if (ticks > 0 || state.kind != Kind::video || held.size() < 2) {
        return ticks;
    }
    // A single picture went out on the PID (a tune opened in an item's last frame): it lasts one
    // of the next source's.
    return std::clamp<std::int64_t>(held[1].dts - held[0].dts, 0, MAX_DTS_STEP);
}

bool ClockStitcher::readyToDecide() const {
    if (!everyPIDShown()) {
        return false;
    }
    std::optional<std::int64_t> picture;
    for (const PidState& state : pids_) {
        if (state.learnt.kind == Kind::video && state.learnt.firstPts) {
            picture = std::min(picture.value_or(*state.learnt.firstPts), *state.learnt.firstPts);
        }
    }
    if (!picture) {
        return true;
    }
    const std::int64_t line = soundLine(*picture);
    // Sound that starts with or before the first picture is held up to a PES that starts after
    // it, so that every frame it might have to leave out is held whole; pictures that may decode
    // further ahead of their times than the last ones did, up to enough of them to spread the
    // difference over.
    return std::none_of(pids_.begin(), pids_.end(), [&](const PidState& state) {
        return (soundLeads(state, line) && *state.learnt.lastPts <= line) ||
               (decodesFurtherAhead(state) && state.learnt.heldTimes.size() < MAX_LIFTED_PES);
    });
}

std::optional<ClockStitcher::HeldSound> ClockStitcher::heldSound(const PidState& state,
                                                                 std::int64_t picture) const {
    HeldSound sound;
    sound.pid = state.pid;
    for (std::size_t at = heldFinalBytes_; at + TS_PACKET_SIZE <= held_.size(); at += TS_PACKET_SIZE) {
        const std::span<const std::uint8_t> packet(held_.data() + at, TS_PACKET_SIZE);
        const PacketLayout layout = layoutOf(packet);
        if (layout.pid != state.pid) {
            continue;
        }
        if (!layout.intact || layout.pcrAt != 0) {
            return std::nullopt;
        }
        if (layout.unitStart) {
            const PESTimestamps pes =
                layout.payloadAt != 0 ? pesTimestampsOf(packet, layout.payloadAt) : PESTimestamps{};
            if (pes.kind != PESKind::timed || pes.dataAt > packet.size()) {
                return std::nullopt;
            }
            const std::int64_t pts = unwrapNear(*state.learnt.firstPts, readTimestamp(&packet[pes.ptsAt]));
            if (pts > picture) {
                sound.next = pts;
                break;
            }
            HeldSound::PES& unit = sound.pes.emplace_back();
            unit.packets.push_back(at);
            unit.header.assign(packet.begin() + static_cast<std::ptrdiff_t>(layout.payloadAt),
                               packet.begin() + static_cast<std::ptrdiff_t>(pes.dataAt));
            unit.data.assign(packet.begin() + static_cast<std::ptrdiff_t>(pes.dataAt), packet.end());
            unit.pts = pts;
            unit.length = pes.dataLength;
        } else if (!sound.pes.empty()) {
            HeldSound::PES& unit = sound.pes.back();
            unit.packets.push_back(at);
            if (layout.payloadAt != 0) {
                unit.data.insert(unit.data.end(),
                                 packet.begin() + static_cast<std::ptrdiff_t>(layout.payloadAt),
                                 packet.end());
            }
        }
    }
    if (!sound.next || sound.pes.empty()) {
        return std::nullopt; // the last PES may not be whole
    }
    // Each PES's data, frame by frame, each frame timed from its PES's PTS and the samples before it.
    for (HeldSound::PES& unit : sound.pes) {
        if (unit.length != 0) {
            if (unit.data.size() < unit.length) {
                return std::nullopt;
            }
            unit.data.resize(unit.length);
        }
        std::int64_t samples = 0;
        int rate = 0;
        for (std::size_t at = 0; at < unit.data.size();) {
            const auto header = AudioFrameHeader::at(std::span(unit.data).subspan(at));
            if (!header || header->length > unit.data.size() - at ||
                (rate != 0 && header->sampleRate != rate)) {
                return std::nullopt;
            }
            rate = header->sampleRate;
            const std::int64_t start = unit.pts + samples * static_cast<std::int64_t>(CLOCK_HZ) / rate;
            samples += header->samples;
            const std::int64_t end = unit.pts + samples * static_cast<std::int64_t>(CLOCK_HZ) / rate;
            sound.frames.push_back({start, end - start, header->length});
            ++unit.frames;
            at += header->length;
        }
    }
    return sound;
}

void ClockStitcher::leaveOut(const HeldSound& sound, std::size_t frames, std::vector<std::size_t>& gone) {
    std::size_t frame = 0;
    for (const HeldSound::PES& unit : sound.pes) {
        if (frame >= frames) {
            return;
        }
        const std::size_t cut = std::min(frames - frame, unit.frames);
        if (cut == unit.frames) {
            gone.insert(gone.end(), unit.packets.begin(), unit.packets.end());
            frame += cut;
            continue;
        }
        // The PES keeps the rest of its frames: its header takes the first kept one's time and the
        // shorter length, and its bytes fill as few of its packets as they need.
        std::size_t bytes = 0;
        for (std::size_t i = frame; i < frame + cut; ++i) {
            bytes += sound.frames[i].bytes;
        }
        const std::int64_t shift = sound.frames[frame + cut].start - unit.pts;
        std::vector<std::uint8_t> rebuilt = unit.header;
        if (unit.length != 0) {
            const std::size_t length =
                (std::size_t{rebuilt[PES_LENGTH_AT]} << 8 | rebuilt[PES_LENGTH_AT + 1]) - bytes;
            rebuilt[PES_LENGTH_AT] = static_cast<std::uint8_t>(length >> 8);
            rebuilt[PES_LENGTH_AT + 1] = static_cast<std::uint8_t>(length);
        }
        writeTimestamp(&rebuilt[PES_FIXED_HEADER_SIZE], wrapped(unit.pts + shift));
        if ((rebuilt[PES_FLAGS_OFFSET] & PES_PTS_DTS_MASK) == PES_PTS_AND_DTS) {
            const std::uint64_t dts = readTimestamp(&rebuilt[PES_FIXED_HEADER_SIZE + PES_TIMESTAMP_SIZE]);
            writeTimestamp(&rebuilt[PES_FIXED_HEADER_SIZE + PES_TIMESTAMP_SIZE],
                           wrapped(unwrapNear(unit.pts, dts) + shift));
        }
        rebuilt.insert(rebuilt.end(), unit.data.begin() + static_cast<std::ptrdiff_t>(bytes),
                       unit.data.end());
        std::size_t written = 0;
        for (std::size_t i = 0; i < unit.packets.size(); ++i) {
            if (written == rebuilt.size()) {
                gone.push_back(unit.packets[i]);
                continue;
            }
            const std::size_t take = std::min(TS_PAYLOAD_ROOM, rebuilt.size() - written);
            writePayloadPacket(std::span(held_).subspan(unit.packets[i], TS_PACKET_SIZE), sound.pid, i == 0,
                               std::span(rebuilt).subspan(written, take));
            written += take;
        }
        return;
    }
}

void ClockStitcher::dropHeldPackets(std::vector<std::size_t>& gone) {
    if (gone.empty()) {
        return;
    }
    std::sort(gone.begin(), gone.end());
    std::size_t kept = gone.front();
    auto next = gone.begin();
    for (std::size_t at = gone.front(); at + TS_PACKET_SIZE <= held_.size(); at += TS_PACKET_SIZE) {
        if (next != gone.end() && *next == at) {
            ++next;
            continue;
        }
        std::memmove(held_.data() + kept, held_.data() + at, TS_PACKET_SIZE);
        kept += TS_PACKET_SIZE;
    }
    held_.resize(kept);
}

ClockStitcher::Previous ClockStitcher::previousSides() const {
    Previous previous;
    for (const PidState& state : pids_) {
        if (!state.highestPts) {
            continue;
        }
        const std::int64_t end = *state.highestPts + lastPESTicks(state);
        previous.end = std::max(previous.end.value_or(end), end);
        Side* side = state.kind == Kind::video   ? &previous.video
                     : state.kind == Kind::audio ? &previous.audio
                                                 : nullptr;
        if (side && state.timedInPrevious && (!side->end || end > *side->end)) {
            side->end = end;
            side->frame = state.frameTicks();
            side->sample = state.sampleTicks();
        }
    }
    return previous;
}

std::int64_t ClockStitcher::atSlot(std::int64_t continuing, std::int64_t first, bool withTolerance) const {
    if (!slot_ || !origin_ || !std::isfinite(slot_->start)) {
        return continuing;
    }
    const std::int64_t slotOffset =
        *origin_ + std::llround(slot_->start * static_cast<double>(CLOCK_HZ)) - first;
    return !withTolerance || slotOffset > continuing + SLOT_TOLERANCE ? slotOffset : continuing;
}

std::int64_t ClockStitcher::soundLine(std::int64_t picture) const {
    const Previous previous = previousSides();
    if (firstSource_ || !previous.video.end || !previous.audio.end) {
        return picture;
    }
    const std::int64_t continuing = *previous.video.end - picture;
    const std::int64_t pictureOffset = atSlot(continuing, picture);
    const std::int64_t line = std::min(*previous.audio.end - pictureOffset, picture + LONGEST_SOUND_CUT);
    // Where the pictures go to their slot after a hole, the sound before them fills it.
    return pictureOffset > continuing ? line : std::max(line, picture);
}

void ClockStitcher::decide() {
    if (firstSource_) {
        // Nothing went out before: the timestamps stay as they are, and the PCR goes back as far
        // as the PES held need to arrive before their times on it.
        offset_ = 0;
        pcrOffset_ = leastMargin_ ? std::min<std::int64_t>(*leastMargin_ - PES_MARGIN, 0) : 0;
        if (firstPCR_ && *firstPCR_ + pcrOffset_ < 0) {
            // A clock that starts below 0 would wrap at once: the timestamps move up instead.
            offset_ = -(*firstPCR_ + pcrOffset_);
            pcrOffset_ += offset_;
        }
        holding_ = false;
        sourceIsClockless_ = !firstPCR_;
        awaitingSourcePCR_ = firstPCR_.has_value();
        // The tune's clock counts from its first picture (its first timestamp where it shows none).
        std::optional<std::int64_t> picture;
        std::optional<std::int64_t> any;
        for (const PidState& state : pids_) {
            if (state.learnt.firstPts) {
                const std::int64_t first = *state.learnt.firstPts + offset_;
                any = std::min(any.value_or(first), first);
                if (state.learnt.kind == Kind::video) {
                    picture = std::min(picture.value_or(first), first);
                }
            }
        }
        origin_ = picture ? picture : any;
        noteSlotEnd();
        rewriteAll(held_, heldFinalBytes_);
        heldFinalBytes_ = held_.size();
        return;
    }
    const Previous previous = previousSides();
    std::optional<std::int64_t> firstPts;
    std::optional<std::int64_t> firstPicture;
    for (const PidState& state : pids_) {
        if (state.learnt.firstPts) {
            firstPts = std::min(firstPts.value_or(*state.learnt.firstPts), *state.learnt.firstPts);
            if (state.learnt.kind == Kind::video) {
                firstPicture =
                    std::min(firstPicture.value_or(*state.learnt.firstPts), *state.learnt.firstPts);
            }
        }
    }
    if (std::exchange(lastEndedItself_, false) && slot_ && origin_ && previous.video.end && firstPicture) {
        // The source before cut itself on a picture at its slot's end: this one's slot starts
        // where it ended.
        const std::int64_t continuing = *previous.video.end - *firstPicture;
        const std::int64_t moved = atSlot(continuing, *firstPicture, false) - continuing;
        if (std::abs(moved) <= LONGEST_OWN_CUT) {
            *origin_ -= moved;
            noteSlotEnd();
        }
    }
    // Sound that starts before the first picture (or before the sound before ends where the
    // pictures go), frame by frame from the held PES: what ends at or before that line is left
    // out, and the first PTS that goes out is the next frame's.
    struct Leading {
        PidState* state = nullptr;
        HeldSound sound;
        std::size_t keep = 0; // frames left out
        std::int64_t first() const {
            return keep < sound.frames.size() ? sound.frames[keep].start : *sound.next;
        }
    };
    std::vector<Leading> leading;
    const std::optional<std::int64_t> line =
        firstPicture ? std::optional(soundLine(*firstPicture)) : std::nullopt;
    for (PidState& state : pids_) {
        if (!line || !soundLeads(state, *line)) {
            continue;
        }
        if (auto sound = heldSound(state, *line)) {
            Leading& held = leading.emplace_back(Leading{&state, std::move(*sound)});
            const auto& frames = held.sound.frames;
            while (held.keep < frames.size() && frames[held.keep].start + frames[held.keep].ticks <= *line) {
                ++held.keep;
            }
        }
    }
    const auto firstKept = [&](const PidState& state) {
        const auto found = std::find_if(leading.begin(), leading.end(),
                                        [&](const Leading& sound) { return sound.state == &state; });
        return found != leading.end() ? found->first() : *state.learnt.firstPts;
    };
    const auto firstSound = [&] {
        std::optional<std::int64_t> first;
        for (const PidState& state : pids_) {
            if (state.learnt.firstPts && state.learnt.kind == Kind::audio) {
                first = std::min(first.value_or(firstKept(state)), firstKept(state));
            }
        }
        return first;
    };
    std::optional<std::int64_t> firstOfSound = firstSound();

    // A source starts its clock near 0, so a first timestamp not yet seen is taken as 0.
    const std::int64_t start = previous.end ? *previous.end : lastOutputPCR_ ? *lastOutputPCR_ + 1 : 0;
    const std::int64_t first = firstPts ? *firstPts : firstPCR_.value_or(0);
    const bool followsVideo = previous.video.end && firstPicture;
    const bool followsAudio = previous.audio.end && firstOfSound;
    std::int64_t offset = atSlot(start - first, firstPicture.value_or(first));
    const std::int64_t videoOffset =
        followsVideo ? atSlot(*previous.video.end - *firstPicture, *firstPicture) : 0;
    std::int64_t audioOffset = followsAudio ? *previous.audio.end - *firstOfSound : 0;
    // The most the sound may overlap the sound before: the new first frame's time stays a sample
    // past the last one's.
    const Side& sound = previous.audio;
    const std::int64_t mostOverlap = sound.frame > 0 ? sound.frame - sound.sample : 0;
    if (followsVideo && followsAudio && sound.frame > 0 && audioOffset - videoOffset > mostOverlap) {
        // Pictures that follow without a hole would leave the sound overlapping the last by a
        // whole frame: the frame that starts at or before the line, heard over the sound before,
        // gives way as well.
        for (Leading& held : leading) {
            if (held.keep < held.sound.frames.size() && held.sound.frames[held.keep].start <= *line) {
                ++held.keep;
            }
        }
        firstOfSound = firstSound();
        audioOffset = *previous.audio.end - *firstOfSound;
    }
    if (followsVideo && followsAudio) {
        // The pictures follow without a hole where the sound allows it, and with the least one
        // that keeps the sound from overlapping the last by a whole frame where it does not;
        // frames of unknown length may not overlap at all.
        offset = std::max(videoOffset, audioOffset - mostOverlap);
    } else if (followsVideo) {
        offset = videoOffset;
    } else if (followsAudio) {
        offset = atSlot(audioOffset, firstPicture.value_or(first));
    }
    std::vector<std::size_t> gone;
    for (const Leading& sound : leading) {
        leaveOut(sound.sound, sound.keep, gone);
        sound.state->learnt.firstPts = sound.first();
        sound.state->learnt.firstDts = sound.first();
    }
    dropHeldPackets(gone);

    // Decode times rise on every PID: a PES with a DTS field may have its DTS lifted up to its
    // PTS (liftDecodeTimes()), others must decode after the last.
    for (const PidState& state : pids_) {
        if (state.learnt.firstPts && state.lastDts) {
            offset = std::max(offset, *state.lastDts + 1 - firstKept(state));
        }
    }
    // The earliest decode time the source's first packets carry once rewritten.
    std::optional<std::int64_t> firstDecode;
    for (const PidState& state : pids_) {
        if (state.learnt.firstDts) {
            std::int64_t decode = *state.learnt.firstDts + offset;
            if (state.learnt.hasDTS && state.lastDts) {
                decode = std::max(decode, std::min(*state.lastDts + 1, *state.learnt.firstPts + offset));
            }
            firstDecode = std::min(firstDecode.value_or(decode), decode);
        }
    }
    decidePCR(offset, firstDecode);
    for (PidState& state : pids_) {
        liftDecodeTimes(state, offset);
    }
    sourceIsClockless_ = !firstPCR_;
    awaitingSourcePCR_ = firstPCR_.has_value();

    offset_ = offset;
    holding_ = false;
    rewriteAll(held_, heldFinalBytes_);
    heldFinalBytes_ = held_.size();
}

void ClockStitcher::liftDecodeTimes(PidState& state, std::int64_t offset) {
    state.liftedDts.clear();
    state.liftedAt = 0;
    const auto& held = state.learnt.heldTimes;
    if (!state.lastDts || !state.learnt.hasDTS || held.empty() ||
        held.front().dts + offset > *state.lastDts) {
        return;
    }
    // The first `count` decode times are spaced `step` apart from the last one, the widest that
    // keeps each at or before its own PTS, below the first one left as it is, and no wider than a
    // frame of theirs: they take the difference in small shares, not in 1-tick steps.
    const std::int64_t last = *state.lastDts;
    const auto stepFor = [&](std::size_t count) {
        std::int64_t step = held.size() > 1 ? std::max<std::int64_t>(held[1].dts - held[0].dts, 1)
                                            : std::max<std::int64_t>(state.dtsStep, 1);
        for (std::size_t k = 0; k < count; ++k) {
            step = std::min(step, (held[k].pts + offset - last) / static_cast<std::int64_t>(k + 1));
        }
        if (count < held.size()) {
            step = std::min(step, (held[count].dts + offset - last) / static_cast<std::int64_t>(count + 1));
        }
        return step;
    };
    // Every one that would not rise past the last decode time is lifted; more may be, for wider
    // steps, up to the first without a DTS field of its own, which decodes at its PTS.
    std::size_t count = 0;
    while (count < held.size() && held[count].dts + offset <= last) {
        ++count;
    }
    std::size_t most = 0;
    while (most < held.size() && held[most].hasDTS) {
        ++most;
    }
    if (count > most) {
        return; // one that cannot be lifted lies among them: rewrite() lifts what it can
    }
    std::int64_t step = stepFor(count);
    for (std::size_t more = count + 1; more <= most && more < held.size(); ++more) {
        if (const std::int64_t wider = stepFor(more); wider > step) {
            count = more;
            step = wider;
        }
    }
    if (step < 1) {
        return; // no room: rewrite() lifts what it can, a tick at a time
    }
    for (std::size_t k = 0; k < count; ++k) {
        state.liftedDts.push_back(
            std::max(held[k].dts + offset, last + static_cast<std::int64_t>(k + 1) * step));
    }
}

void ClockStitcher::decidePCR(std::int64_t& offset, std::optional<std::int64_t> firstDecode) {
    // Held PES that would arrive at or after their times on the source's own clock take the PCR
    // back as far as they need.
    const std::int64_t margin = leastMargin_ ? *leastMargin_ - PES_MARGIN : 0;
    std::int64_t pcrOffset = offset + std::min<std::int64_t>(margin, 0);
    if (lastOutputPCR_ && firstPCR_) {
        const std::int64_t placed = *firstPCR_ + pcrOffset;
        if (placed > *lastOutputPCR_ + MAX_PCR_STEP) {
            // A source whose PCR runs closer to its decode times than the last one's did: its
            // PCR keeps more of a lead than its muxer gave it, rather than leave a receiver waiting.
            pcrOffset = *lastOutputPCR_ + MAX_PCR_STEP - *firstPCR_;
        } else if (placed <= *lastOutputPCR_) {
            const std::int64_t needed = *lastOutputPCR_ + 1 - *firstPCR_;
            // The PCR may move up to the source's first decode time (where ffmpeg, muxing with no
            // delay, keeps it) before the timestamps have to move and leave a gap, and no further
            // than leaves every held PES all there before its own decode time.
            const std::int64_t room = std::min(
                firstDecode ? std::max<std::int64_t>(*firstDecode - (*firstPCR_ + offset), 0) : 0, margin);
            pcrOffset = std::min(needed, offset + room);
            offset += needed - pcrOffset;
            pcrOffset = needed;
        }
    }
    pcrOffset_ = pcrOffset;
}

void ClockStitcher::rewriteAll(Chunk& bytes, std::size_t from) {
    for (std::size_t at = from; at + TS_PACKET_SIZE <= bytes.size();) {
        at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + rewrite(bytes, at)) + TS_PACKET_SIZE;
    }
}

std::ptrdiff_t ClockStitcher::rewrite(Chunk& buffer, std::size_t at) {
    if (slotEnd_ && pastSlotEnd(std::span(buffer).subspan(at, TS_PACKET_SIZE))) {
        // Its clock goes with it: what comes next starts where the slot ends.
        buffer.erase(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                     buffer.begin() + static_cast<std::ptrdiff_t>(at + TS_PACKET_SIZE));
        return -static_cast<std::ptrdiff_t>(TS_PACKET_SIZE);
    }
    return static_cast<std::ptrdiff_t>(rewritePacket(buffer, at));
}

bool ClockStitcher::pastSlotEnd(std::span<const std::uint8_t> packet) {
    const PacketLayout layout = layoutOf(packet);
    if (!layout.intact || layout.payloadAt == 0) {
        return false;
    }
    PidState& state = pidState(layout.pid);
    if (layout.unitStart) {
        const PESTimestamps pes = pesTimestampsOf(packet, layout.payloadAt);
        if (pes.kind != PESKind::timed) {
            return state.pastSlot && pes.kind == PESKind::untimed;
        }
        const std::int64_t pts = rewriteClock_.peek(readTimestamp(&packet[pes.ptsAt])) + offset_;
        switch (kindOf(pes.streamID, firstAudioFrame(packet, pes).has_value())) {
        case Kind::video:
            // Pictures come in decode order: those from the first well past the end on are shown
            // after every one sent, which decode without them.
            state.pastSlot = state.pastSlot || pts >= *slotEnd_ + SLOT_OVERRUN;
            break;
        case Kind::audio: {
            // The sound that starts past the last picture that may go out goes too; what runs on
            // a little, the next source's sound gives way to.
            std::int64_t picture = 0;
            for (const PidState& other : pids_) {
                picture = other.kind == Kind::video ? std::max(picture, other.dtsStep) : picture;
            }
            state.pastSlot = state.pastSlot || pts >= *slotEnd_ + SLOT_OVERRUN + picture;
            break;
        }
        case Kind::none:
            break;
        }
    }
    return state.pastSlot;
}

bool ClockStitcher::sourceOver() const {
    bool any = false;
    for (const PidState& state : pids_) {
        if (state.timedInSource && state.kind != Kind::none) {
            if (!state.pastSlot) {
                return false;
            }
            any = true;
        }
    }
    return any;
}

std::size_t ClockStitcher::rewritePacket(Chunk& buffer, std::size_t at) {
    const std::size_t position = outputBytes_;
    outputBytes_ += TS_PACKET_SIZE;
    std::span<std::uint8_t> packet(buffer.data() + at, TS_PACKET_SIZE);
    const PacketLayout layout = layoutOf(packet);
    PidState& state = pidState(layout.pid);
    // Every timestamp is read before anything is written, in the order learn() read them.
    std::optional<std::int64_t> pcr;
    if (layout.intact && layout.pcrAt != 0) {
        sourcePCR_ = rewriteClock_(readPCRBase(&packet[layout.pcrAt]));
        pcr = *sourcePCR_ + pcrOffset_;
    }
    const bool startsUnit = layout.intact && layout.unitStart && layout.payloadAt != 0;
    const bool table = startsUnit && (layout.pid == PID_PAT || std::find(pmtPIDs_.begin(), pmtPIDs_.end(),
                                                                         layout.pid) != pmtPIDs_.end());
    PESTimestamps pes;
    std::int64_t pts = 0;
    std::int64_t dts = 0;
    std::optional<FirstAudioFrame> audioFrame;
    if (startsUnit && !table) {
        pes = pesTimestampsOf(packet, layout.payloadAt);
    }
    const bool timed = layout.intact && pes.kind == PESKind::timed;
    std::optional<std::int64_t> lifted;
    if (timed) {
        pts = rewriteClock_(readTimestamp(&packet[pes.ptsAt])) + offset_;
        dts = pes.dtsAt != 0 ? rewriteClock_(readTimestamp(&packet[pes.dtsAt])) + offset_ : pts;
        state.sourceDecode = dts - offset_;
        audioFrame = firstAudioFrame(packet, pes);
        lifted = state.liftedAt < state.liftedDts.size() ? std::optional(state.liftedDts[state.liftedAt++])
                                                         : std::nullopt;
    }
    if (timed && pes.dtsAt != 0) {
        // The first ones as liftDecodeTimes() spaced them; any other that would not rise is
        // lifted to one past the last, as far as its own PTS allows.
        if (lifted && (!state.lastDts || *lifted > *state.lastDts) && *lifted <= pts) {
            dts = std::max(dts, *lifted);
        }
        if (!firstSource_ && state.lastDts && dts <= *state.lastDts && pts > *state.lastDts) {
            dts = *state.lastDts + 1;
        }
    }

    // The decode time of the PES this packet carries more of: its last byte, not only its first,
    // must arrive before that time.
    const bool continues =
        layout.intact && !layout.unitStart && layout.payloadAt != 0 && state.openDecode.has_value();
    const std::optional<std::int64_t> decode = timed       ? std::optional(dts)
                                               : continues ? state.openDecode
                                                           : std::nullopt;
    if (timed) {
        state.openDecode = dts;
    } else if (startsUnit) {
        state.openDecode.reset();
    }

    // Where the PCR goes on the clock a receiver reads, and the PCRs that go in front of it.
    std::size_t inserted = 0;
    if (pcr) {
        pcr = placePCR(*pcr, decode, position, pcrScratch_, true);
        if (!timed && !awaitingSourcePCR_ && clockPIDEnd_ && layout.pid == sourcePCRPID_) {
            // A PCR alone (its muxer carries the clock on with the sound, the pictures over): the
            // clock comes on as far as it does, however far the PES run past the last picture.
            *clockPIDEnd_ += std::max<std::int64_t>(*pcr - lastSourcePCR_, 0);
        }
        lastPCRFromSource_ = true;
        awaitingSourcePCR_ = false;
        keptPID_.reset();
        keepingClock_ = false;
        clockStopping_ = false;
        ++sourcePCRs_;
        sourcePCRPID_ = layout.pid;
        lastSourcePCR_ = *pcr;
        if (!pcrScratch_.empty()) {
            std::uint8_t counter = packet[3] & TS_CONTINUITY_MASK;
            if (state.counterKnown) {
                counter = state.counter;
            } else if (layout.carriesPayload) {
                counter = (counter - 1) & TS_CONTINUITY_MASK;
            }
            inserted = insertPCRPackets(buffer, at, layout.pid, counter, pcrScratch_);
            packet = std::span(buffer.data() + at + inserted, TS_PACKET_SIZE);
        }
    } else if (decode) {
        inserted = keepClock(buffer, at, position, *decode, state, timed);
        packet = std::span(buffer.data() + at + inserted, TS_PACKET_SIZE);
    }
    if (decode) {
        // The PES's bytes in this packet run to its end: the byte after it arrives before its time.
        notePES(*decode, position + inserted + TS_PACKET_SIZE);
    }

    const bool firstOfPID = !state.counterKnown;
    if (!state.counterKnown) {
        state.counter = packet[3] & TS_CONTINUITY_MASK;
        state.counterKnown = true;
    } else if (layout.carriesPayload) {
        state.counter = (state.counter + 1) & TS_CONTINUITY_MASK;
    }
    packet[3] = static_cast<std::uint8_t>((packet[3] & ~TS_CONTINUITY_MASK) | state.counter);
    if (!layout.intact) {
        return inserted;
    }

    // The discontinuity indicator marks where the tune starts, each PID's first packet: a source
    // that sets it further on (one whose clock starts again) is stitched on to one clock.
    if (layout.flagsAt != 0 && (!firstSource_ || !firstOfPID)) {
        packet[layout.flagsAt] &= static_cast<std::uint8_t>(~AF_DISCONTINUITY);
    }
    if (pcr) {
        writePCRBase(&packet[layout.pcrAt], wrapped(*pcr));
    }
    if (table) {
        normalizeTable(packet, layout.payloadAt, layout.pid == PID_PAT ? TABLE_ID_PAT : TABLE_ID_PMT);
        return inserted;
    }
    if (!timed) {
        if (!layout.unitStart && layout.payloadAt != 0 && state.kind == Kind::audio) {
            state.frames.add(packet.subspan(layout.payloadAt));
            if (const auto ticks = state.frames.ticks()) {
                outputEnd_ = std::max(outputEnd_, state.lastPts + *ticks);
            }
        }
        return inserted;
    }

    writeTimestamp(&packet[pes.ptsAt], wrapped(pts));
    if (pes.dtsAt != 0) {
        writeTimestamp(&packet[pes.dtsAt], wrapped(dts));
    }

    state.kind = kindOf(pes.streamID, audioFrame.has_value());
    state.timedInSource = true;
    state.highestPts = std::max(state.highestPts.value_or(pts), pts);
    state.lastPts = pts;
    if (state.lastDts && dts > *state.lastDts) {
        state.dtsStep = std::min(dts - *state.lastDts, MAX_DTS_STEP);
        state.stepPESLength = state.lastPESLength;
    }
    state.lastDts = dts;
    state.lastPESLength = pes.dataLength;
    state.frames.start();
    if (state.kind == Kind::audio) {
        state.frames.add(packet.subspan(pes.dataAt));
    }
    firstOutputPts_ = std::min(firstOutputPts_.value_or(pts), pts);
    outputEnd_ = std::max(outputEnd_, *state.highestPts + state.lastDuration());
    if (layout.pid == sourcePCRPID_) {
        // Where the PES that carry the clock end; the others that ran past that before this one
        // came ran ahead of them, not on without them.
        clockPIDEnd_ = *state.highestPts + state.lastDuration();
        keepingClock_ = false;
        clockStopping_ = false;
        if (othersPast_) {
            othersAhead_ = std::max(othersAhead_.value_or(0), *othersPast_);
            othersPast_.reset();
        }
    } else if (clockPIDEnd_) {
        othersPast_ = std::max(othersPast_.value_or(dts - *clockPIDEnd_), dts - *clockPIDEnd_);
    }
    return inserted;
}

std::size_t ClockStitcher::insertPCRPackets(Chunk& buffer, std::size_t at, std::uint16_t pid,
                                            std::uint8_t counter, std::span<const std::int64_t> values) {
    const std::size_t inserted = values.size() * TS_PACKET_SIZE;
    buffer.insert(buffer.begin() + static_cast<std::ptrdiff_t>(at), inserted, AF_STUFFING);
    for (std::size_t i = 0; i < values.size(); ++i) {
        writePCRPacket(std::span(buffer).subspan(at + i * TS_PACKET_SIZE, TS_PACKET_SIZE), pid, counter,
                       values[i]);
    }
    outputBytes_ += inserted;
    return inserted;
}

std::optional<std::int64_t> ClockStitcher::keptClockAt(std::int64_t decode, PidState& state) {
    if (sourceIsClockless_) {
        // A source without a PCR of its own: the clock runs as far behind its PES as ours does.
        return decode - static_cast<std::int64_t>(PCR_LEAD_TICKS);
    }
    if (!lastOutputPCR_ || awaitingSourcePCR_ || state.pid == sourcePCRPID_) {
        return std::nullopt; // the source's own PCR is on its way, or this PES brings it
    }
    // The source's PCR has stopped (its pictures ended before its sound) once this PID's PES
    // run further past the end of the PES that carried it than they ever did while it came:
    // the clock follows them from there, as far behind. Without such PES, where this PID stood
    // at the last PCR stands in for them, and a second for how far ahead it may run.
    std::int64_t reference = 0;
    std::int64_t ahead = UNKNOWN_LEAD;
    std::int64_t step = 0; // how far the PCR would have moved on with the next of those PES
    if (clockPIDEnd_) {
        reference = *clockPIDEnd_;
        ahead = othersAhead_.value_or(UNKNOWN_LEAD);
        step = pidState(*sourcePCRPID_).dtsStep;
    } else {
        if (state.seenSincePCR != sourcePCRs_) {
            state.seenSincePCR = sourcePCRs_;
            state.decodeAtPCR = decode;
        }
        reference = state.decodeAtPCR;
    }
    const std::int64_t since = decode - reference - std::max<std::int64_t>(ahead, 0) - STOPPED_CLOCK_MARGIN;
    if (since <= 0) {
        return std::nullopt;
    }
    return lastSourcePCR_ + step + since;
}

std::size_t ClockStitcher::keepClock(Chunk& buffer, std::size_t at, std::uint64_t position,
                                     std::int64_t decode, PidState& state, bool startsPES) {
    if (!pcrPID_) {
        return 0;
    }
    std::optional<std::int64_t> due;
    if (startsPES) {
        due = keptClockAt(decode, state);
        if (!sourceIsClockless_) {
            // A PES of several frames may run past the pictures by more than the last ones did
            // while they go on: the clock has stopped once two in a row have.
            keepingClock_ = due && clockStopping_;
            clockStopping_ = due.has_value();
            if (!keepingClock_) {
                due.reset();
            }
        }
        keptPID_ = due ? std::optional(state.pid) : std::nullopt;
        keptDue_ = due.value_or(0);
    } else if (keptPID_ == state.pid && state.kind == Kind::audio) {
        // Through a PES of several frames of sound the clock moves on with its frames, so that
        // it never has to make up their length in front of the next.
        if (const auto ticks = state.frames.ticks()) {
            due = keptDue_ + *ticks;
        }
    }
    if (!due) {
        return 0;
    }
    if (lastOutputPCR_) {
        if ((sourceIsClockless_ || !lastPCRFromSource_) && *due - *lastOutputPCR_ < FILLED_PCR_STEP) {
            return 0;
        }
        // One PCR in front of a packet, a step within 100 ms: bytes go on coming at the clock's
        // pace, and a clock that fell behind catches up over the packets that follow.
        due = std::min(*due, *lastOutputPCR_ + MAX_PCR_STEP);
    }
    // Nothing of the source carries the clock on (pictures that ended before the sound, a track
    // of none): PCRs of the stage's own keep it going as its PES go out, on the program's PCR
    // PID.
    const std::int64_t placed = placePCR(*due, decode, position, pcrScratch_, false);
    lastPCRFromSource_ = false;
    pcrScratch_.push_back(placed);
    PidState& clock = pidState(*pcrPID_);
    if (!clock.counterKnown) {
        // A packet of adaptation field alone repeats its PID's counter: the first one with
        // payload then counts on from it.
        clock.counter = TS_CONTINUITY_MASK;
        clock.counterKnown = true;
    }
    return insertPCRPackets(buffer, at, *pcrPID_, clock.counter, pcrScratch_);
}

void ClockStitcher::notePES(std::int64_t decode, std::uint64_t end) {
    if (!lastOutputPCR_) {
        leastUnclockedDecode_ = std::min(leastUnclockedDecode_.value_or(decode), decode);
        return;
    }
    const std::int64_t lead = decode - PES_MARGIN - *lastOutputPCR_;
    if (lead < 0) {
        // It arrives after its time whatever the next PCR: the PCRs from the next on make up for it.
        pcrDeficit_ = std::max(pcrDeficit_, -lead);
        return;
    }
    const double slope = static_cast<double>(lead) / static_cast<double>(end - outputBytesAtPCR_);
    leastPESSlope_ = std::min(leastPESSlope_.value_or(slope), slope);
}

std::int64_t ClockStitcher::placePCR(std::int64_t pcr, std::optional<std::int64_t> ownDecode,
                                     std::uint64_t position, std::vector<std::int64_t>& before,
                                     bool fromSource) {
    before.clear();
    // The most it may be: a PES that starts in its own packet arrives at it, and the rest of that
    // packet after it, before the next PCR comes a tick or more later.
    std::int64_t most = pcr - pcrDeficit_;
    if (ownDecode) {
        most = std::min(most, *ownDecode - PES_MARGIN - 1);
    }
    std::int64_t placed = most;
    if (!lastOutputPCR_) {
        // What went before the first PCR arrived before it.
        if (leastUnclockedDecode_) {
            placed = std::min(placed, *leastUnclockedDecode_ - PES_MARGIN);
        }
    } else {
        const std::int64_t last = *lastOutputPCR_;
        // Each PES since the last PCR arrives where the bytes put it between the two: this one may
        // not be so far on that one of them arrives after its time.
        std::int64_t bound = most;
        // Over a step that jumps, bytes do not arrive at one rate between the two.
        if (leastPESSlope_ && most - last <= LONGEST_FILLED_STEP) {
            const double reach = *leastPESSlope_ * static_cast<double>(position - outputBytesAtPCR_);
            bound = last +
                    static_cast<std::int64_t>(std::min(std::floor(reach), static_cast<double>(most - last)));
        }
        placed = std::max(std::min(most, bound), last + 1);
        if (placed - last > MAX_PCR_STEP && placed - last <= LONGEST_FILLED_STEP) {
            // Over 100 ms since the last: PCRs in steps within it go in front of this one, so that
            // what came since arrives within the first of them.
            const std::int64_t steps = (placed - last + MAX_PCR_STEP - 1) / MAX_PCR_STEP;
            for (std::int64_t k = 1; k < steps; ++k) {
                before.push_back(last + (placed - last) * k / steps);
            }
        }
    }
    // A PCR moved back for a PES keeps the rest of its source as far back, so that the same lead
    // holds for what follows.
    if (placed < pcr && fromSource) {
        pcrOffset_ -= pcr - placed;
    }
    lastOutputPCR_ = placed;
    outputBytesAtPCR_ = position + before.size() * TS_PACKET_SIZE;
    leastPESSlope_.reset();
    leastUnclockedDecode_.reset();
    pcrDeficit_ = 0;
    return placed;
}

std::optional<double> ClockStitcher::outputSeconds() const {
    if (!firstOutputPts_) {
        return std::nullopt;
    }
    return static_cast<double>(outputEnd_ - *firstOutputPts_) / static_cast<double>(CLOCK_HZ);
}

void ClockStitcher::normalizeTable(std::span<std::uint8_t> packet, std::size_t payloadAt,
                                   std::uint8_t tableID) {
    const auto payload = packet.subspan(payloadAt);
    ByteReader reader(payload);
    const auto pointer = reader.u8();
    if (!pointer || !reader.bytes(*pointer)) {
        return;
    }
    const std::size_t sectionAt = reader.position();
    const auto table = reader.u8();
    const auto lengthField = reader.u16be();
    if (!table || !lengthField || *table != tableID) {
        return;
    }
    const std::size_t sectionSize = PSI_LENGTH_PREFIX + (*lengthField & PSI_LENGTH_MASK);
    if (sectionAt + sectionSize > payload.size() ||
        sectionSize < PSI_LENGTH_PREFIX + PSI_TABLE_HEADER_SIZE + PSI_CRC_SIZE) {
        return; // a section longer than its packet is left as it is
    }
    const std::span<std::uint8_t> section = payload.subspan(sectionAt, sectionSize);
    const auto body = sectionBody(payload, tableID);
    if (!body) {
        return;
    }

    // What a receiver acts on, with reserved bits cleared.
    std::vector<std::uint8_t>& content = contentScratch_;
    content.clear();
    const auto putPID = [&](std::uint16_t pid) {
        content.push_back(static_cast<std::uint8_t>((pid >> 8) & 0x1F));
        content.push_back(static_cast<std::uint8_t>(pid));
    };
    ByteReader fields(body->subspan(PSI_TABLE_HEADER_SIZE));
    std::vector<std::uint16_t> listedPMTs;
    if (tableID == TABLE_ID_PAT) {
        while (const auto program = fields.u16be()) {
            const auto pid = fields.u16be();
            if (!pid) {
                return;
            }
            content.push_back(static_cast<std::uint8_t>(*program >> 8));
            content.push_back(static_cast<std::uint8_t>(*program));
            putPID(*pid);
            if (*program != PROGRAM_NUMBER_NETWORK) {
                listedPMTs.push_back(*pid & PID_MASK);
            }
        }
    } else {
        const auto pcrPID = fields.u16be();
        const auto infoLength = fields.u16be();
        if (!pcrPID || !infoLength || !fields.bytes(*infoLength & PSI_LENGTH_MASK)) {
            return;
        }
        putPID(*pcrPID);
        if ((*pcrPID & PID_MASK) != PID_NULL) {
            pcrPID_ = static_cast<std::uint16_t>(*pcrPID & PID_MASK);
        }
        while (const auto streamType = fields.u8()) {
            const auto pid = fields.u16be();
            const auto esInfoLength = fields.u16be();
            if (!pid || !esInfoLength || !fields.bytes(*esInfoLength & PSI_LENGTH_MASK)) {
                return;
            }
            content.push_back(*streamType);
            putPID(*pid);
        }
    }
    if (tableID == TABLE_ID_PAT) {
        pmtPIDs_ = std::move(listedPMTs);
    }

    const std::uint16_t pid = static_cast<std::uint16_t>(((packet[1] << 8) | packet[2]) & PID_MASK);
    auto stored = std::find_if(tables_.begin(), tables_.end(), [&](const Table& t) { return t.pid == pid; });
    if (stored == tables_.end()) {
        tables_.push_back({pid, content, std::vector<std::uint8_t>(section.begin(), section.end())});
        return;
    }
    constexpr std::size_t VERSION_AT = PSI_LENGTH_PREFIX + 2; // after table_id_extension
    constexpr std::uint8_t VERSION_BITS = 0x3E;
    if (stored->content == content) {
        // The very section that went out before, where it fits; else at least its version.
        if (std::equal(section.begin(), section.end(), stored->section.begin(), stored->section.end())) {
            return;
        }
        if (stored->section.size() <= payload.size() - sectionAt) {
            std::copy(stored->section.begin(), stored->section.end(), section.begin());
            std::fill(payload.begin() + static_cast<std::ptrdiff_t>(sectionAt + stored->section.size()),
                      payload.end(), AF_STUFFING);
            return;
        }
        section[VERSION_AT] = static_cast<std::uint8_t>((section[VERSION_AT] & ~VERSION_BITS) |
                                                        (stored->section[VERSION_AT] & VERSION_BITS));
    } else {
        const std::uint8_t version = static_cast<std::uint8_t>(
            (((stored->section[VERSION_AT] & VERSION_BITS) >> 1) + 1) & PSI_VERSION_MAX);
        section[VERSION_AT] =
            static_cast<std::uint8_t>((section[VERSION_AT] & ~VERSION_BITS) | (version << 1));
    }
    const std::size_t crcAt = section.size() - PSI_CRC_SIZE;
    const std::uint32_t crc = TSMuxer::crc32(section.first(crcAt));
    for (std::size_t i = 0; i < PSI_CRC_SIZE; ++i) {
        section[crcAt + i] = static_cast<std::uint8_t>(crc >> (8 * (PSI_CRC_SIZE - 1 - i)));
    }
    stored->content = content;
    stored->section.assign(section.begin(), section.end());
}

void ClockStitcher::releaseHeld(Chunk& out) {
    if (heldFinalBytes_ == 0) {
        return;
    }
    out.insert(out.end(), held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(heldFinalBytes_));
    // Held bytes come once per source: their room is given back rather than kept for the tune.
    held_ = Chunk{};
    heldFinalBytes_ = 0;
}

} // namespace ondaro
