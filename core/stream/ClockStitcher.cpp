#include "core/stream/ClockStitcher.h"

#include "core/common/ByteReader.h"
#include "core/media/TSMuxer.h"

#include <algorithm>
#include <cstring>
#include <limits>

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
// Far enough for any gap between neighbouring timestamps of one source, near enough that one stray
// value cannot drag the unwrapping reference into another 2^33 period.
constexpr std::int64_t REFERENCE_FOLLOW_TICKS = 60 * static_cast<std::int64_t>(CLOCK_HZ);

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
    if (ptsDts == PES_PTS_ONLY && *headerLength >= PES_TIMESTAMP_SIZE) {
        return {PESKind::timed, fieldsAt, 0};
    }
    if (ptsDts == PES_PTS_AND_DTS && *headerLength >= 2 * PES_TIMESTAMP_SIZE) {
        return {PESKind::timed, fieldsAt, fieldsAt + PES_TIMESTAMP_SIZE};
    }
    return {};
}

// A PTS/DTS field: 4-bit prefix, then the 33 bits in groups of 3, 15 and 15, each followed by a
// marker bit.
std::uint64_t readTimestamp(const std::uint8_t* p) {
    return (std::uint64_t{(p[0] >> 1) & 0x07u} << 30) | (std::uint64_t{p[1]} << 22) |
           ((std::uint64_t{p[2]} >> 1) << 15) | (std::uint64_t{p[3]} << 7) | (p[4] >> 1u);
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

std::int64_t ClockStitcher::PidState::lastDuration() const {
    if (lastPESLength == 0 || stepPESLength == 0 || lastPESLength >= stepPESLength) {
        return dtsStep;
    }
    return dtsStep * lastPESLength / stepPESLength;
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
        pids_.emplace_back();
    }
    return pids_[slot];
}

void ClockStitcher::beginSource() {
    if (holding_) {
        decide();
    }
    firstSource_ = !started_;
    started_ = true;
    holding_ = !firstSource_;
    offset_ = 0;
    pcrOffset_ = 0;
    partialSize_ = 0;
    learnClock_.reset();
    rewriteClock_.reset();
    firstPCR_.reset();
    patRead_ = false;
    pmtsUnread_ = 0;
    pidsUnshown_ = 0;
    for (PidState& state : pids_) {
        state.learnt = {};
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
        wholePackets = chunk[at] == TS_SYNC_BYTE;
    }
    if (!wholePackets) {
        Chunk out;
        process(chunk, out);
        chunk = std::move(out);
        return;
    }
    for (std::size_t at = 0; at < chunk.size(); at += TS_PACKET_SIZE) {
        rewrite(std::span(chunk).subspan(at, TS_PACKET_SIZE));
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

void ClockStitcher::accept(std::span<const std::uint8_t> packet, Chunk& out) {
    if (holding_) {
        learn(packet);
        held_.insert(held_.end(), packet.begin(), packet.end());
        if (everyPIDShown() || held_.size() >= limits_.maxHeldBytes) {
            decide();
            releaseHeld(out);
        }
        return;
    }
    const std::size_t at = out.size();
    out.insert(out.end(), packet.begin(), packet.end());
    rewrite(std::span(out).subspan(at, TS_PACKET_SIZE));
}

void ClockStitcher::learn(std::span<const std::uint8_t> packet) {
    const PacketLayout layout = layoutOf(packet);
    if (!layout.intact) {
        return;
    }
    // Every timestamp goes through learnClock_ in the order rewrite() will later feed rewriteClock_,
    // so both unwrap each value the same way.
    if (layout.pcrAt != 0) {
        const std::int64_t pcr = learnClock_(readPCRBase(&packet[layout.pcrAt]));
        if (!firstPCR_) {
            firstPCR_ = pcr;
        }
    }
    if (!layout.unitStart || layout.payloadAt == 0) {
        return;
    }
    const auto payload = packet.subspan(layout.payloadAt);
    PidState& state = pidState(layout.pid);
    if (layout.pid == PID_PAT && !patRead_) {
        readPAT(payload);
    } else if (state.learnt.isPMT && !state.learnt.pmtRead) {
        readPMT(payload, state);
    }

    const PESTimestamps pes = pesTimestampsOf(packet, layout.payloadAt);
    if (pes.kind == PESKind::timed) {
        const std::int64_t pts = learnClock_(readTimestamp(&packet[pes.ptsAt]));
        const std::int64_t dts = pes.dtsAt != 0 ? learnClock_(readTimestamp(&packet[pes.dtsAt])) : pts;
        if (!state.learnt.firstPts) {
            markShown(state);
            state.learnt.firstPts = pts;
            state.learnt.firstDts = dts;
        }
    } else if (pes.kind == PESKind::notPES && !state.learnt.shown()) {
        markShown(state);
        state.learnt.carriesSections = true;
    }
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

void ClockStitcher::decide() {
    std::optional<std::int64_t> previousEnd;
    std::optional<std::int64_t> firstPts;
    for (const PidState& state : pids_) {
        if (state.highestPts) {
            previousEnd =
                std::max(previousEnd.value_or(*state.highestPts), *state.highestPts + state.lastDuration());
        }
        if (state.learnt.firstPts) {
            firstPts = std::min(firstPts.value_or(*state.learnt.firstPts), *state.learnt.firstPts);
        }
    }
    // A source starts its clock near 0, so a first timestamp not yet seen is taken as 0.
    const std::int64_t start = previousEnd ? *previousEnd : lastOutputPCR_ ? *lastOutputPCR_ + 1 : 0;
    const std::int64_t first = firstPts ? *firstPts : firstPCR_.value_or(0);
    std::int64_t offset = start - first;
    std::optional<std::int64_t> firstDecode;
    for (const PidState& state : pids_) {
        if (state.learnt.firstDts && state.lastDts) {
            offset = std::max(offset, *state.lastDts + 1 - *state.learnt.firstDts);
        }
        if (state.learnt.firstDts) {
            firstDecode = std::min(firstDecode.value_or(*state.learnt.firstDts), *state.learnt.firstDts);
        }
    }
    std::int64_t pcrOffset = offset;
    if (lastOutputPCR_ && firstPCR_) {
        const std::int64_t needed = *lastOutputPCR_ + 1 - *firstPCR_;
        if (needed > offset) {
            // The PCR may move up to the source's first decode time (where ffmpeg, muxing with no
            // delay, keeps it) before the timestamps have to move and leave a gap.
            const std::int64_t room = firstDecode ? std::max<std::int64_t>(0, *firstDecode - *firstPCR_) : 0;
            pcrOffset = std::min(needed, offset + room);
            offset += needed - pcrOffset;
            pcrOffset = needed;
        }
    }

    offset_ = offset;
    pcrOffset_ = pcrOffset;
    holding_ = false;
    for (std::size_t at = heldFinalBytes_; at + TS_PACKET_SIZE <= held_.size(); at += TS_PACKET_SIZE) {
        rewrite(std::span(held_).subspan(at, TS_PACKET_SIZE));
    }
    heldFinalBytes_ = held_.size();
}

void ClockStitcher::rewrite(std::span<std::uint8_t> packet) {
    const PacketLayout layout = layoutOf(packet);
    PidState& state = pidState(layout.pid);
    if (!state.counterKnown) {
        state.counter = packet[3] & TS_CONTINUITY_MASK;
        state.counterKnown = true;
    } else if (layout.carriesPayload) {
        state.counter = (state.counter + 1) & TS_CONTINUITY_MASK;
    }
    packet[3] = static_cast<std::uint8_t>((packet[3] & ~TS_CONTINUITY_MASK) | state.counter);
    if (!layout.intact) {
        return;
    }

    if (layout.flagsAt != 0 && !firstSource_) {
        packet[layout.flagsAt] &= static_cast<std::uint8_t>(~AF_DISCONTINUITY);
    }
    if (layout.pcrAt != 0) {
        const std::int64_t pcr = rewriteClock_(readPCRBase(&packet[layout.pcrAt])) + pcrOffset_;
        writePCRBase(&packet[layout.pcrAt], wrapped(pcr));
        lastOutputPCR_ = pcr;
    }
    if (!layout.unitStart || layout.payloadAt == 0) {
        return;
    }
    if (layout.pid == PID_PAT) {
        normalizeTable(packet, layout.payloadAt, TABLE_ID_PAT);
        return;
    }
    if (std::find(pmtPIDs_.begin(), pmtPIDs_.end(), layout.pid) != pmtPIDs_.end()) {
        normalizeTable(packet, layout.payloadAt, TABLE_ID_PMT);
        return;
    }
    const PESTimestamps pes = pesTimestampsOf(packet, layout.payloadAt);
    if (pes.kind != PESKind::timed) {
        return;
    }
    const std::int64_t pts = rewriteClock_(readTimestamp(&packet[pes.ptsAt])) + offset_;
    writeTimestamp(&packet[pes.ptsAt], wrapped(pts));
    std::int64_t dts = pts;
    if (pes.dtsAt != 0) {
        dts = rewriteClock_(readTimestamp(&packet[pes.dtsAt])) + offset_;
        writeTimestamp(&packet[pes.dtsAt], wrapped(dts));
    }

    state.highestPts = std::max(state.highestPts.value_or(pts), pts);
    // The payload's length: PES_packet_length counts the flags and header data too.
    const int declared = (packet[layout.payloadAt + 4] << 8) | packet[layout.payloadAt + 5];
    const int headerBytes = 3 + packet[layout.payloadAt + 8];
    const auto pesLength = static_cast<std::uint16_t>(declared > headerBytes ? declared - headerBytes : 0);
    if (state.lastDts && dts > *state.lastDts) {
        state.dtsStep = std::min(dts - *state.lastDts, MAX_DTS_STEP);
        state.stepPESLength = state.lastPESLength;
    }
    state.lastDts = dts;
    state.lastPESLength = pesLength;
    firstOutputPts_ = std::min(firstOutputPts_.value_or(pts), pts);
    outputEnd_ = std::max(outputEnd_, *state.highestPts + state.lastDuration());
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
