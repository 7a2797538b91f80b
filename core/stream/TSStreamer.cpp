// Transport stream files as they lie on disk: 188-byte packets (sync byte 0x47, 13-bit PID,
// adaptation_field_control, continuity counter; then an optional adaptation field whose flags
// may announce a discontinuity, a random-access point and a 48-bit PCR), or 192-byte slots whose
// first four bytes are an arrival timestamp (M2TS, AVCHD), found as TSFileClock finds them.

#include "core/stream/TSStreamer.h"

#include "core/common/Log.h"
#include "core/media/AudioFrameHeader.h"
#include "core/media/ClockBreak.h"
#include "core/media/MPEGTS.h"
#include "core/stream/AudioBoost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ondaro {

using namespace mpegts;

namespace {

constexpr std::size_t pcrFieldAt = 6; // in the packet: after header, length and flags
constexpr std::uint8_t h264NALTypeMask = 0x1F;
constexpr std::uint8_t h264IDR = 5;
constexpr std::uint8_t h264SPS = 7;
constexpr std::uint8_t hevcFirstIRAP = 16;
constexpr std::uint8_t hevcLastIRAP = 21;
constexpr std::uint8_t hevcVPS = 32;
constexpr std::uint8_t hevcSPS = 33;
constexpr std::uint8_t mpeg2SequenceHeader = 0xB3;

const char* kindName(TSStreamer::StreamerError::Kind kind) {
    switch (kind) {
    case TSStreamer::StreamerError::Kind::unreadable:
        return "unreadable";
    case TSStreamer::StreamerError::Kind::notTransportStream:
        return "notTransportStream";
    case TSStreamer::StreamerError::Kind::noKeyFrame:
        return "noKeyFrame";
    }
    return "unreadable";
}

std::uint16_t pidOf(std::span<const std::uint8_t> packet) {
    return static_cast<std::uint16_t>(((packet[1] & TS_PID_HIGH_MASK) << 8) | packet[2]);
}

bool unitStart(std::span<const std::uint8_t> packet) {
    return (packet[1] & TS_PAYLOAD_UNIT_START) != 0;
}

// The adaptation field's flags byte; none when the packet has no field or an empty one.
std::optional<std::uint8_t> adaptationFlags(std::span<const std::uint8_t> packet) {
    if (!(packet[3] & TS_ADAPTATION_ONLY) || packet[TS_HEADER_SIZE] == 0) {
        return std::nullopt;
    }
    return packet[TS_HEADER_SIZE + 1];
}

std::span<const std::uint8_t> payloadOf(std::span<const std::uint8_t> packet) {
    if (!(packet[3] & TS_HAS_PAYLOAD)) {
        return {};
    }
    std::size_t at = TS_HEADER_SIZE;
    if (packet[3] & TS_ADAPTATION_ONLY) {
        at += 1 + std::size_t{packet[TS_HEADER_SIZE]};
    }
    return at < TS_PACKET_SIZE ? packet.subspan(at) : std::span<const std::uint8_t>();
}

// Whether a unit-start packet's own payload shows a picture a decoder can start with: an H.264
// IDR or SPS, an HEVC IRAP or parameter set, an MPEG-2 sequence header. For muxers that do not set
// the random_access_indicator.
bool payloadStartsRandomAccess(std::span<const std::uint8_t> packet, std::uint8_t streamType) {
    const auto payload = payloadOf(packet);
    if (payload.size() < PES_FIXED_HEADER_SIZE) {
        return false;
    }
    const std::size_t esAt = PES_FIXED_HEADER_SIZE + payload[PES_FIXED_HEADER_SIZE - 1];
    for (std::size_t i = esAt; i + 3 < payload.size(); ++i) {
        if (payload[i] != 0 || payload[i + 1] != 0 || payload[i + 2] != 1) {
            continue;
        }
        const std::uint8_t code = payload[i + 3];
        switch (streamType) {
        case STREAM_TYPE_H264:
            if ((code & h264NALTypeMask) == h264IDR || (code & h264NALTypeMask) == h264SPS) {
                return true;
            }
            break;
        case STREAM_TYPE_HEVC: {
            const std::uint8_t type = (code >> 1) & 0x3F;
            if ((type >= hevcFirstIRAP && type <= hevcLastIRAP) || type == hevcVPS || type == hevcSPS) {
                return true;
            }
            break;
        }
        default:
            if (code == mpeg2SequenceHeader) {
                return true;
            }
            break;
        }
    }
    return false;
}

} // namespace

TSStreamer::StreamerError::StreamerError(Kind kind, std::string detail)
    : StreamError(std::string(kindName(kind)) + (detail.empty() ? "" : "(" + detail + ")"))
    , kind_(kind)
    , detail_(std::move(detail)) {}

TSStreamer::TSStreamer(std::filesystem::path url, double startOffset, Options options)
    : FileStreamerFrame(std::move(url), startOffset, options)
    , options_(std::move(options)) {}

TSStreamer::~TSStreamer() {
    cancel();
}

// ---- Reading the file's structure

double TSStreamer::soundLeadOf(std::span<const std::uint8_t> bytes, const Sync& sync,
                               const TSProgramMap& map) {
    if (!map.video || !map.audio || map.pcrPID == map.audio->pid) {
        return 0;
    }
    std::optional<std::uint64_t> pcr; // its 33-bit base
    std::optional<std::int64_t> pictures;
    std::optional<std::int64_t> sound;
    for (std::size_t at = sync.offset + sync.syncOffset;
         bytes.size() - std::min(at, bytes.size()) >= TS_PACKET_SIZE; at += sync.stride) {
        const auto packet = bytes.subspan(at, TS_PACKET_SIZE);
        if (packet[0] != TS_SYNC_BYTE) {
            continue;
        }
        const std::uint16_t pid = pidOf(packet);
        if (pid == map.pcrPID) {
            if (const auto value = packetPCR(packet, 0)) {
                pcr = *value / PCR_EXTENSION_DIVISOR;
            }
        }
        if (!pcr || !unitStart(packet) || (pid != map.video->pid && pid != map.audio->pid)) {
            continue;
        }
        const auto start = pesStart(payloadOf(packet));
        if (!start || !start->pts) {
            continue;
        }
        const std::int64_t margin = timestampStep(start->dts.value_or(*start->pts), *pcr);
        auto& least = pid == map.video->pid ? pictures : sound;
        least = std::min(least.value_or(margin), margin);
    }
    if (!pictures || !sound || *sound >= *pictures) {
        return 0;
    }
    return std::min(static_cast<double>(*pictures - *sound) / static_cast<double>(CLOCK_HZ), maxSoundLead);
}

std::size_t TSStreamer::readAt(std::uint64_t position, std::span<std::uint8_t> into) const {
    if (cancelled_) {
        return 0; // a search under way (the survey, a key frame, a hole) ends as at the file's end
    }
    try {
        return file_.readAt(into, position);
    } catch (const ItemFileError& error) {
        if (error.noAnswer()) {
            throw; // it names the file, and says it did not answer
        }
        throw StreamerError(StreamerError::Kind::unreadable, url_.filename().string());
    }
}

void TSStreamer::open() {
    if (opened_) {
        return;
    }
    try {
        file_ = ItemFile::open(url_);
    } catch (const ItemFileError& error) {
        if (error.noAnswer()) {
            throw;
        }
        throw StreamerError(StreamerError::Kind::unreadable, url_.filename().string());
    }
    size_ = file_.size();

    head_.resize(std::min<std::uint64_t>(size_, pcrProbeBytes));
    head_.resize(readAt(0, head_));
    const std::array<std::size_t, 2> candidates{TS_PACKET_SIZE, M2TS_PACKET_SIZE};
    const auto sync = detectSync(std::span(head_).first(std::min(head_.size(), syncProbeBytes)), candidates);
    if (!sync) {
        throw StreamerError(StreamerError::Kind::notTransportStream);
    }
    sync_ = *sync;
    opened_ = true;
}

void TSStreamer::prepare() {
    open();
    const std::vector<std::uint8_t> head = std::exchange(head_, {});
    // A file without a usable PAT and PMT at its start passes through unmapped, its own PIDs and
    // tables included: better a programme a client must find for itself than slate.
    map_ = TSProgramMap::find(head, sync_.offset + sync_.syncOffset, sync_.stride);
    if (map_ && map_->pcrPID != PID_NULL) {
        pacingPID_ = map_->pcrPID;
    }
    if (map_ && map_->audio && tuneFormat_) {
        openAudioConverter(head);
    }
    if (map_) {
        soundLead_ = (audioConverter_ ? convertedSoundLead : 0) + soundLeadOf(head, sync_, *map_);
    }
    if (map_ && map_->video && !map_->audio) {
        if (const auto silence = makeSoundless()) {
            // It writes the silence's PES alone, beside our tables: its video kind plays no part.
            silenceMuxer_.emplace(TSMuxer::VideoKind::h264, silence->audio);
        }
    }

    const std::uint64_t tailAt = size_ > pcrProbeBytes ? size_ - pcrProbeBytes : 0;
    std::vector<std::uint8_t> tail;
    if (tailAt > 0) {
        tail.resize(pcrProbeBytes);
        tail.resize(readAt(tailAt, tail));
    }
    const auto first = firstPCR(head, sync_.stride, pacingPID_);
    const auto last = lastPCR(tailAt > 0 ? tail : head, sync_.stride, pacingPID_);
    clockless_ = !first;
    if (first && last && *last > *first) {
        // A file's usual rate, by which a stretch without packets plays (refined below where the
        // file's clock is surveyed).
        holeByteRate_ =
            static_cast<double>(size_) / std::max(static_cast<double>(*last - *first) / PCR_HZ, 1.0);
    }

    startPosition_ = sync_.offset; // bytes in front of the first packet are no packet
    if (first && last && *first != *last && startOffset_ > startTolerance) {
        // Where the file's clock starts again part-way (recordings joined end to end), its first
        // and last PCRs say nothing of its length: its stretches, laid on one line, say where the
        // offset lies.
        const TSFileClock::ReadAt read = [this](std::uint64_t at, std::span<std::uint8_t> into) {
            return readAt(at, into);
        };
        auto clock = TSFileClock::survey(read, {size_, sync_, pacingPID_, head, tail}, clockSurvey);
        const std::optional<TSFileClock::Survey> line =
            clock.breaks > 0 ? std::optional(std::move(clock)) : std::nullopt;
        // A span that runs backwards crossed the 33-bit wrap of the PCR base. Sound that runs on
        // past the last PCR (ffmpeg writes it with the pictures alone) lengthens the file as far:
        // an offset counted by the PCRs alone landed past where it plays.
        const std::uint64_t span = *last > *first ? *last - *first : *last + PCR_MODULUS - *first;
        double seconds = static_cast<double>(span) / static_cast<double>(PCR_HZ);
        if (map_ && map_->audio) {
            seconds += static_cast<double>(soundPastClock(tailAt > 0 ? tail : head, map_->audio->pid)) /
                       static_cast<double>(CLOCK_HZ);
        }
        const double duration = std::max(line ? line->seconds() : seconds, 1.0);
        estimatedByteRate_ = static_cast<double>(size_) / duration;
        holeByteRate_ = estimatedByteRate_;
        double estimate = std::floor(estimatedByteRate_ * startOffset_);
        if (line) {
            const auto at = line->positionAt(startOffset_);
            estimate = at ? static_cast<double>(*at - std::min<std::uint64_t>(*at, sync_.offset))
                          : static_cast<double>(size_);
        }
        auto bytes = static_cast<std::uint64_t>(std::min(estimate, static_cast<double>(size_)));
        bytes -= bytes % sync_.stride;
        std::uint64_t position = bytes + sync_.offset;
        if (estimate >= static_cast<double>(size_) || position >= size_) {
            // The offset lies past the item's end: nothing of it is left to play, and the item
            // ends as one that played to its end does (not over again from its start).
            nothingLeft_ = true;
            finished_ = true;
            prepared_ = true;
            return;
        }
        std::vector<std::uint8_t> window(realignStrides * sync_.stride);
        window.resize(readAt(position, window));
        const std::array<std::size_t, 1> known{sync_.stride};
        if (const auto found = detectSync(window, known)) {
            position += found->offset;
        }
        // The picture starts at the key frame before the offset, and the sound with it: a start
        // at the next one left the sound of a whole GOP without pictures, or the item without
        // any when the offset lay past its last key frame.
        if (map_ && map_->video) {
            if (const auto keyFrame = lastRandomAccessBefore(position)) {
                // Where that picture lies in the item, by its clock (by the bytes before it where
                // it shows none): a lead-in up to the offset longer than what is left of the slot
                // leaves nothing of the item to play.
                double at = static_cast<double>(*keyFrame - sync_.offset) / estimatedByteRate_;
                std::vector<std::uint8_t> slot(sync_.stride);
                slot.resize(readAt(*keyFrame, slot));
                const auto first = firstPicturePTS(head);
                if (line) {
                    // Its clock is not the first picture's: the line says where it lies.
                    at = line->secondsAt(*keyFrame + sync_.syncOffset).value_or(at);
                } else if (slot.size() == sync_.stride && first) {
                    if (const auto start = pesStart(payloadOf(std::span(slot).subspan(sync_.syncOffset)));
                        start && start->pts) {
                        at = static_cast<double>(timestampStep(*start->pts, *first)) / CLOCK_HZ;
                    }
                }
                if (leadInPassesSlot(at)) {
                    nothingLeft_ = true;
                    finished_ = true;
                    prepared_ = true;
                    return;
                }
                position = *keyFrame;
            }
        }
        startPosition_ = position;
        if (position > sync_.offset && map_) {
            videoStarted_ = !map_->video.has_value();
            openingSearch_ = !videoStarted_;
            audioStarted_ = !map_->audio.has_value();
            videoSearchStart_ = position;
        }
    }
    position_ = startPosition_;

    if (map_) {
        const std::uint8_t version =
            previousProgram_ ? static_cast<std::uint8_t>((previousProgram_->pmtVersion + 1) & PSI_VERSION_MAX)
                             : 0;
        program_ = TSMuxer::ProgramVersion{.pmtVersion = version, .foreign = true};
        if (map_->pcrPID == PID_NULL) {
            outputPCRPID_ = PID_NULL;
        } else if (map_->video && map_->pcrPID == map_->video->pid) {
            outputPCRPID_ = PID_VIDEO;
        } else if (map_->audio && map_->pcrPID == map_->audio->pid && !audioConverter_) {
            outputPCRPID_ = PID_AUDIO;
        } else {
            // Converted sound is written anew: a clock it carried goes out on a PID of its own.
            outputPCRPID_ = PID_PCR;
        }
        patSection_ = TSProgramMap::patSection();
        TSProgramMap announced = *map_;
        if (audioConverter_) {
            announced.audio->streamType = audioConverter_->outputStreamType();
            announced.audio->descriptors = languageDescriptors(map_->audio->descriptors);
        }
        if (silenceMuxer_) {
            const auto kind = silenceMuxer_->audioKind();
            announced.audio = TSProgramMap::Stream{.streamType = TSMuxer::audioStreamType(kind),
                                                   .pid = PID_AUDIO,
                                                   .descriptors = TSMuxer::audioDescriptors(kind)};
        }
        pmtSection_ = announced.pmtSection(version, outputPCRPID_);
    }
    buffer_.resize(slotsPerRead * sync_.stride);
    prepared_ = true;
    anchorPacing();
}

// ---- Chunks

std::optional<Chunk> TSStreamer::nextChunk() {
    if (finished_) {
        file_.close();
        return std::nullopt;
    }
    if (!prepared_) {
        prepare();
        if (finished_) {
            file_.close();
            return std::nullopt;
        }
    }

    Chunk out;
    // One read's packets, and the tables and markers that go with them, fit without regrowing.
    out.reserve(buffer_.size() + 8 * TS_PACKET_SIZE);
    chunkFrom_ = pacingSeconds();
    chunkFull_ = false;
    if (soundLead_ > 0 && !tablesWritten_) {
        // The sound runs ahead of the tables that come with the pictures: the first ones go out
        // before it.
        writeTables(out);
    }
    for (std::size_t reads = 0; reads < std::max<std::size_t>(options_.maxReadsPerCall, 1);) {
        if (cancelled_) {
            return std::nullopt;
        }
        const std::size_t offset = static_cast<std::size_t>(position_ - bufferPosition_);
        if (slotEnded_ || position_ < bufferPosition_ || offset >= bufferLength_ ||
            bufferLength_ - offset < sync_.stride) {
            if (!slotEnded_) {
                ++reads;
                bufferPosition_ = position_;
                bufferLength_ = readAt(position_, buffer_);
            }
            // The slot's end is the item's, as the file's end is.
            if (slotEnded_ || bufferLength_ < sync_.stride) {
                if (!heldSound_.empty()) {
                    settleHeldSound(true, out, out);
                    slotEnded_ = true;
                }
                // What the audio converter still holds goes out, then what waited behind it.
                if (audioConverter_ && !audioFinished_) {
                    convertAudio({}, true, out);
                }
                if (delayedFrom_ < delayedAt_.size()) {
                    releaseDelayed(out, true);
                }
                if (!out.empty()) {
                    return out;
                }
                if (silenceMuxer_ && !audioFinished_) {
                    endSilence(out);
                    if (!out.empty()) {
                        return out;
                    }
                }
                // The end, or a last slot cut short: it is dropped.
                finished_ = true;
                file_.close();
                // The end waits too: an item that ended far ahead of the clock would leave the
                // engine a gap to fill with slate.
                pace(true);
                return std::nullopt;
            }
            continue;
        }
        const std::size_t available = bufferLength_ - offset;
        const std::size_t whole = available - available % sync_.stride;
        const std::size_t used = passSlots(std::span(buffer_).subspan(offset, whole), out);
        position_ += used;
        bytesServed_ += used;
        if (position_ - std::max(packetsEnd_, startPosition_) >= holeBytes) {
            // A long stretch without packets (a hole of a sparse file, a recording's dead air):
            // read on a bounded step at a time, its time passing by the file's rate.
            passHole(out);
        }
        if (delayedFrom_ < delayedAt_.size()) {
            releaseDelayed(out, false);
        }
        if (used < whole && !chunkFull_ && !slotEnded_ &&
            whole - used <= resyncOverlapStrides * sync_.stride) {
            // Sync was lost near the read's end: read again from where it resumes.
            bufferLength_ = 0;
        }
        if (chunkFull_ || (!out.empty() && (used == whole || slotEnded_))) {
            pace(false);
            if (cancelled_) {
                return std::nullopt;
            }
            return out;
        }
    }
    return out;
}

std::size_t TSStreamer::passSlots(std::span<const std::uint8_t> slots, Chunk& out) {
    for (std::size_t at = 0; slots.size() - at >= sync_.stride; at += sync_.stride) {
        const auto packet = slots.subspan(at + sync_.syncOffset, TS_PACKET_SIZE);
        if (packet[0] == TS_SYNC_BYTE) {
            if (carriedFrom_ && map_ && pacingPID_ && pidOf(packet) == *pacingPID_) {
                if (const auto pcr = packetPCR(packet, 0); pcr && catchUpHole(*pcr, out)) {
                    return at; // the packet again once the clock has caught up with it
                }
            }
            packetsEnd_ = position_ + at + sync_.stride;
            passPacket(packet, position_ + at, out);
            if (chunkFull_ || slotEnded_) {
                return at + sync_.stride;
            }
            continue;
        }
        // Lost sync: pick the pattern up again where it resumes, however far on in what was read.
        const auto rest = slots.subspan(at);
        if (const auto found = TSFileClock::nextSync(rest, sync_.stride)) {
            return at + *found;
        }
        // None: only the last few slots are read again, with what follows, unless nothing does.
        const std::size_t undecided = std::min(rest.size(), resyncOverlapStrides * sync_.stride);
        if (rest.size() > undecided) {
            return at + rest.size() - undecided;
        }
        return at > 0 ? at : sync_.stride;
    }
    return slots.size();
}

void TSStreamer::passHole(Chunk& out) {
    if (openingSearch_ && !videoStarted_ &&
        position_ - videoSearchStart_ >= options_.randomAccessSearchBytes) {
        throw StreamerError(StreamerError::Kind::noKeyFrame, url_.filename().string());
    }
    if (picturesEnded_ && position_ - picturesEndedAt_ > slotEndSearchBytes) {
        settleHeldSound(true, out, out);
        slotEnded_ = true; // sound that never comes up to the slot's end is not waited for
        return;
    }
    // Its clock is carried on from the last PCR by a packet of a PCR alone now and then, where
    // that PCR's PID already went out, so that the output paces and keeps its clock throughout.
    if (!map_ || !latestPCR_ || holeByteRate_ <= 0 || position_ <= clockAt_ ||
        std::find(firstSeenPIDs_.begin(), firstSeenPIDs_.end(), outputPCRPID_) == firstSeenPIDs_.end()) {
        return;
    }
    const double seconds = static_cast<double>(position_ - clockAt_) / holeByteRate_ * holeClockShare;
    if (seconds < holeClockStep) {
        return;
    }
    if (delayedFrom_ < delayedAt_.size()) {
        releaseDelayed(out, true);
    }
    if (!carriedFrom_) {
        carriedFrom_ = latestPCR_;
    }
    // No more than the chunk has room for: the rest with the next one, so that each is paced.
    const double carried = std::min(seconds, chunkRoom());
    carryClock(carried, out);
    clockAt_ += static_cast<std::uint64_t>(static_cast<double>(position_ - clockAt_) * carried / seconds);
}

double TSStreamer::chunkRoom() const {
    const double seconds = std::max(servedSeconds_, soundSeconds_);
    return std::max(chunkFrom_.value_or(seconds) + chunkDuration - seconds, holeClockStep);
}

void TSStreamer::carryClock(double seconds, Chunk& out) {
    // In steps a receiver waits for, each behind our tables, so that no run of them moves the
    // clock further than their bytes.
    const auto steps = static_cast<std::uint64_t>(std::ceil(seconds / holeClockStep));
    const auto ticks = static_cast<std::uint64_t>(seconds * PCR_HZ);
    for (std::uint64_t step = 1; step <= steps; ++step) {
        std::array<std::uint8_t, TS_PACKET_SIZE> clock{};
        clock.fill(AF_STUFFING);
        clock[0] = TS_SYNC_BYTE;
        clock[1] = static_cast<std::uint8_t>(outputPCRPID_ >> 8);
        clock[2] = static_cast<std::uint8_t>(outputPCRPID_ & 0xFF);
        // Without payload the counter does not move on.
        clock[3] =
            static_cast<std::uint8_t>(TS_ADAPTATION_ONLY | (outputPCRPID_ == PID_PCR ? 0 : pcrCounter_));
        clock[4] = TS_PACKET_SIZE - TS_HEADER_SIZE - 1;
        clock[5] = AF_PCR;
        writePCRField(&clock[pcrFieldAt], (*latestPCR_ + ticks * step / steps) % PCR_MODULUS);
        writeTables(out);
        out.insert(out.end(), clock.begin(), clock.end());
    }
    latestPCR_ = (*latestPCR_ + ticks) % PCR_MODULUS;
    readPCR_ = latestPCR_;
    servedSeconds_ += seconds;
    pcrSinceSound_ = true;
    noteClock();
}

bool TSStreamer::catchUpHole(std::uint64_t pcr, Chunk& out) {
    // The hole's clock was carried a share of its length by the file's rate: where its next PCR
    // lies further on, as far as the rest of the hole may, the clock steps up to it a chunk at a
    // time, each paced as the hole's were, so that the output never waits out the difference.
    const std::int64_t ahead =
        timestampStep(pcr / PCR_EXTENSION_DIVISOR, *latestPCR_ / PCR_EXTENSION_DIVISOR);
    const std::int64_t carried =
        timestampStep(*latestPCR_ / PCR_EXTENSION_DIVISOR, *carriedFrom_ / PCR_EXTENSION_DIVISOR);
    const double step = holeClockStep * CLOCK_HZ;
    if (static_cast<double>(ahead) <= step ||
        static_cast<double>(ahead) >
            static_cast<double>(carried) / holeClockShare + clockbreak::longestStepAhead) {
        carriedFrom_.reset();
        return false;
    }
    if (delayedFrom_ < delayedAt_.size()) {
        releaseDelayed(out, true);
    }
    carryClock(std::min((static_cast<double>(ahead) - step) / CLOCK_HZ, chunkRoom()), out);
    return true;
}

void TSStreamer::passPacket(std::span<const std::uint8_t> packet, std::uint64_t filePosition, Chunk& out) {
    const std::uint16_t pid = pidOf(packet);
    if (!map_) {
        out.insert(out.end(), packet.begin(), packet.end());
        notePCR(packet, pid);
        return;
    }
    if (continuesBrokenPES(packet, pid)) {
        return;
    }
    if (leavesClock(packet)) {
        // The file's clock starts again here: what waits behind the sound belongs to the stretch
        // before, and goes out before anything of this one.
        if (delayedFrom_ < delayedAt_.size()) {
            releaseDelayed(out, true);
        }
        startStretch(filePosition);
    }
    noteDecode(packet, pid);
    if (!soundLeads()) {
        passMapped(packet, pid, filePosition, out, out);
        return;
    }
    // The sound goes out at once, and everything else waits behind it.
    passMapped(packet, pid, filePosition, delayed_, out);
    delayedAt_.resize(delayed_.size() / TS_PACKET_SIZE, pacingSeconds().value_or(0));
}

bool TSStreamer::continuesBrokenPES(std::span<const std::uint8_t> packet, std::uint16_t pid) {
    const bool sound = map_->audio && pid == map_->audio->pid;
    if ((!sound && (!map_->video || pid != map_->video->pid)) || !(packet[3] & TS_HAS_PAYLOAD)) {
        return false;
    }
    const std::uint8_t counter = packet[3] & TS_COUNTER_MASK;
    const auto flags = adaptationFlags(packet);
    auto& last = sound ? soundCounter_ : pictureCounter_;
    bool& broken = sound ? soundBroken_ : picturesBroken_;
    if (last && counter != ((*last + 1) & TS_COUNTER_MASK) && counter != *last &&
        !(flags && (*flags & AF_DISCONTINUITY))) {
        // Packets lost, or a file cut part-way through a PES joined on: what follows up to the
        // next PES belongs to none that went out.
        broken = true;
    }
    last = counter;
    broken = broken && !unitStart(packet);
    return broken;
}

void TSStreamer::startStretch(std::uint64_t filePosition) {
    // Its decode times rise from its first PES on, whatever the stretch before reached.
    readPictureDecode_.reset();
    readSoundDecode_.reset();
    if (map_->video && videoStarted_) {
        // Its pictures start with one a decoder can start with, as an item's do.
        videoStarted_ = false;
        videoSearchStart_ = filePosition;
    }
    holdsStretchSound_ = map_->video && map_->audio && !videoStarted_;
}

void TSStreamer::releaseStretchSound(std::span<const std::uint8_t> picture, Chunk& out, Chunk& sound) {
    // The PES of sound that the first picture starts in, or the last before it, and those after.
    std::optional<std::uint64_t> pictureTime;
    if (!picture.empty()) {
        if (const auto start = pesStart(payloadOf(picture)); start && start->pts) {
            pictureTime = start->pts;
        }
    }
    const auto packetAt = [&](std::size_t at) {
        return std::span<const std::uint8_t>(stretchSound_).subspan(at, TS_PACKET_SIZE);
    };
    std::size_t from = 0;
    for (std::size_t at = 0; pictureTime && at < stretchSound_.size(); at += TS_PACKET_SIZE) {
        const auto packet = packetAt(at);
        if (!unitStart(packet)) {
            continue;
        }
        const auto start = pesStart(payloadOf(packet));
        if (start && start->pts && timestampStep(*start->pts, *pictureTime) <= 0) {
            from = at;
        }
    }
    holdsStretchSound_ = false;
    for (std::size_t at = from; at < stretchSound_.size(); at += TS_PACKET_SIZE) {
        passSound(packetAt(at), out, sound);
    }
    stretchSound_.clear();
}

bool TSStreamer::soundLeads() const {
    // A file that starts without a PCR gives nothing a clock to wait by, until one comes: its
    // packets go out as they come, the converted sound among them.
    return soundLead_ > 0 && !(clockless_ && !pacingSeconds());
}

void TSStreamer::passMapped(std::span<const std::uint8_t> packet, std::uint16_t pid,
                            std::uint64_t filePosition, Chunk& out, Chunk& sound) {
    if (pid == PID_PAT) {
        // Ours stand where the file's stood.
        if (unitStart(packet)) {
            writeTables(out);
        }
        return;
    }
    if (picturesEnded_ && filePosition - picturesEndedAt_ > slotEndSearchBytes) {
        settleHeldSound(true, out, sound);
        slotEnded_ = true; // sound that never comes up to the slot's end is not waited for
        return;
    }
    if (map_->video && pid == map_->video->pid) {
        const bool started = videoStarted_;
        if (startsVideo(packet, filePosition) && !endsPictures(packet, filePosition)) {
            if (!started && !stretchSound_.empty()) {
                releaseStretchSound(packet, out, sound);
            }
            emit(packet, PID_VIDEO, out);
            notePCR(packet, pid);
            if (silenceMuxer_ && unitStart(packet)) {
                accompanyPicture(packet, out);
            }
        }
        return;
    }
    if (map_->audio && pid == map_->audio->pid) {
        if (holdsStretchSound_ && !videoStarted_) {
            // A stretch that starts with sound alone: what plays before its first picture is
            // left out, as at an item's start, held until that picture says where it starts.
            stretchSound_.insert(stretchSound_.end(), packet.begin(), packet.end());
            if (stretchSound_.size() > maxDelayedBytes) {
                holdsStretchSound_ = false; // no picture comes: the sound goes as it is
                releaseStretchSound({}, out, sound);
            }
            return;
        }
        if (cutsSoundOnFrames() && (!heldSound_.empty() || startsSoundNearSlotEnd(packet))) {
            heldSound_.insert(heldSound_.end(), packet.begin(), packet.end());
            // Sound that runs on where no picture comes to end the pictures is not held for ever:
            // the item ends with the pictures that came.
            settleHeldSound(heldSound_.size() > slotEndSearchBytes, out, sound);
            if (heldSound_.size() > slotEndSearchBytes) {
                slotEnded_ = true;
            }
            return;
        }
        if (soundPassesPictures(packet)) {
            slotEnded_ = true;
            return;
        }
        passSound(packet, out, sound);
        return;
    }
    if (pid == map_->pcrPID && outputPCRPID_ == PID_PCR && packetPCR(packet, 0)) {
        writePCROnly(packet, out);
        notePCR(packet, pid);
    }
    // Everything else, the file's PMT among it, stays behind.
}

void TSStreamer::passSound(std::span<const std::uint8_t> packet, Chunk& out, Chunk& sound) {
    const std::uint16_t pid = map_->audio->pid;
    audioStarted_ = audioStarted_ || unitStart(packet);
    if (audioConverter_) {
        if (outputPCRPID_ == PID_PCR && pid == map_->pcrPID && packetPCR(packet, 0)) {
            writePCROnly(packet, out);
            notePCR(packet, pid);
        }
        if (audioStarted_) {
            convertAudio(packet, false, sound);
            noteSound(packet);
        }
        return;
    }
    if (audioStarted_) {
        emit(packet, PID_AUDIO, sound);
        notePCR(packet, pid);
        noteSound(packet);
    }
}

bool TSStreamer::cutsSoundOnFrames() const {
    // Sound that carries the clock goes as it comes: holding it would hold the clock.
    return slotEndClock() && map_->audio && map_->pcrPID != map_->audio->pid && !slotEnded_;
}

bool TSStreamer::startsSoundNearSlotEnd(std::span<const std::uint8_t> packet) {
    if (!lineBase_ || !unitStart(packet)) {
        return false;
    }
    const auto start = pesStart(payloadOf(packet));
    if (!start || !start->pts) {
        return false;
    }
    const std::int64_t at = onLine(*start->pts, true);
    const auto slotEnd = static_cast<std::int64_t>(*slotEndClock() - outputOrigin);
    return at >= slotEnd - static_cast<std::int64_t>(soundCutWindow * CLOCK_HZ);
}

void TSStreamer::settleHeldSound(bool itemEnded, Chunk& out, Chunk& sound) {
    // Where the sound ends: with the pictures, once they are known to end at the slot's end; where
    // the item ended before they reached it, with the slot (sound that outlasts its pictures plays
    // on to it).
    std::optional<std::int64_t> cut;
    if (picturesEnded_) {
        cut = picturesEnd_;
    } else if (itemEnded && lineBase_) {
        cut = std::max(latestPicture_ + pictureTicks_,
                       static_cast<std::int64_t>(*slotEndClock() - outputOrigin));
    }
    if (!cut) {
        return;
    }
    const auto packetAt = [&](std::size_t at) {
        return std::span<const std::uint8_t>(heldSound_).subspan(at, TS_PACKET_SIZE);
    };
    std::size_t settled = 0;
    while (settled < heldSound_.size() && !slotEnded_) {
        // One PES: its packets up to the next unit start; whole once that came or the item ended.
        std::size_t end = settled + TS_PACKET_SIZE;
        while (end < heldSound_.size() && !unitStart(packetAt(end))) {
            end += TS_PACKET_SIZE;
        }
        if (end == heldSound_.size() && !itemEnded) {
            break;
        }
        cutSoundPES(std::span<const std::uint8_t>(heldSound_).subspan(settled, end - settled), *cut, out,
                    sound);
        settled = end;
    }
    if (slotEnded_) {
        heldSound_.clear();
        return;
    }
    heldSound_.erase(heldSound_.begin(), heldSound_.begin() + static_cast<std::ptrdiff_t>(settled));
}

void TSStreamer::cutSoundPES(std::span<const std::uint8_t> packets, std::int64_t cut, Chunk& out,
                             Chunk& sound) {
    const auto passAll = [&] {
        for (std::size_t at = 0; at < packets.size(); at += TS_PACKET_SIZE) {
            passSound(packets.subspan(at, TS_PACKET_SIZE), out, sound);
        }
    };
    const auto first = packets.first(TS_PACKET_SIZE);
    const auto start = unitStart(first) ? pesStart(payloadOf(first)) : std::nullopt;
    if (!start || !start->pts || !lineBase_) {
        passAll(); // no PES to place: the rest of one that went out
        return;
    }
    const std::int64_t at = lineTime(*start->pts);
    if (at >= cut) {
        slotEnded_ = true;
        return;
    }
    // Its header and its data, up to the length it gives.
    const auto firstPayload = payloadOf(first);
    const std::span<const std::uint8_t> header = firstPayload.first(start->dataAt);
    std::vector<std::uint8_t> data(firstPayload.begin() + static_cast<std::ptrdiff_t>(start->dataAt),
                                   firstPayload.end());
    for (std::size_t offset = TS_PACKET_SIZE; offset < packets.size(); offset += TS_PACKET_SIZE) {
        const auto payload = payloadOf(packets.subspan(offset, TS_PACKET_SIZE));
        data.insert(data.end(), payload.begin(), payload.end());
    }
    // PES_packet_length counts what follows it: the rest of the header, then the data.
    constexpr std::size_t lengthAt = 4;
    const std::size_t declared = (std::size_t{header[lengthAt]} << 8) | header[lengthAt + 1];
    const std::size_t afterLength = header.size() - (lengthAt + 2);
    if (declared != 0 && declared >= afterLength) {
        data.resize(std::min(data.size(), declared - afterLength));
    }
    // Its frames that end by the cut.
    std::size_t kept = 0;
    std::int64_t samples = 0;
    while (kept < data.size()) {
        const auto frame = AudioFrameHeader::at(std::span(data).subspan(kept));
        if (!frame || frame->length > data.size() - kept) {
            // Frames that cannot be told apart: the PES goes whole, or not at all, whichever
            // ends nearer the cut.
            if (kept == 0) {
                if (at + (soundTicks_ > 0 ? soundTicks_ / 2 : 0) < cut) {
                    passAll();
                } else {
                    slotEnded_ = true;
                }
                return;
            }
            break;
        }
        if (at + (samples + frame->samples) * static_cast<std::int64_t>(CLOCK_HZ) / frame->sampleRate > cut) {
            break;
        }
        samples += frame->samples;
        kept += frame->length;
    }
    if (kept == data.size()) {
        passAll();
        return;
    }
    slotEnded_ = true; // what follows lies past the cut
    if (kept == 0) {
        return;
    }
    // The PES again with the frames kept, in as many of its packets as they fill.
    std::vector<std::uint8_t> unit(header.begin(), header.end());
    if (declared != 0) {
        const std::size_t length = afterLength + kept;
        unit[lengthAt] = static_cast<std::uint8_t>(length >> 8);
        unit[lengthAt + 1] = static_cast<std::uint8_t>(length);
    }
    unit.insert(unit.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept));
    std::array<std::uint8_t, TS_PACKET_SIZE> packet{};
    for (std::size_t offset = 0, index = 0; offset < unit.size(); offset += TS_PAYLOAD_ROOM, ++index) {
        const std::size_t take = std::min(TS_PAYLOAD_ROOM, unit.size() - offset);
        writePayloadPacket(packet, map_->audio->pid, index == 0, std::span(unit).subspan(offset, take));
        const std::uint8_t counter = packets[index * TS_PACKET_SIZE + 3] & TS_COUNTER_MASK;
        packet[3] = static_cast<std::uint8_t>(packet[3] | counter);
        passSound(packet, out, sound);
    }
}

void TSStreamer::releaseDelayed(Chunk& out, bool all) {
    const double due = pacingSeconds().value_or(0) - soundLead_;
    std::size_t end = delayedFrom_;
    while (end < delayedAt_.size() &&
           (all || delayedAt_[end] <= due || (delayedAt_.size() - end) * TS_PACKET_SIZE > maxDelayedBytes)) {
        ++end;
    }
    const auto at = [&](std::size_t packet) {
        return delayed_.begin() + static_cast<std::ptrdiff_t>(packet * TS_PACKET_SIZE);
    };
    out.insert(out.end(), at(delayedFrom_), at(end));
    delayedFrom_ = end;
    // What went out is dropped once it is the larger part, so that the rest moves seldom.
    if (delayedFrom_ * 2 >= delayedAt_.size()) {
        delayed_.erase(delayed_.begin(), at(delayedFrom_));
        delayedAt_.erase(delayedAt_.begin(), delayedAt_.begin() + static_cast<std::ptrdiff_t>(delayedFrom_));
        delayedFrom_ = 0;
    }
}

std::int64_t TSStreamer::soundPastClock(std::span<const std::uint8_t> bytes, std::uint16_t pid) const {
    // The sound's first PES after the last PCR leads it as far as the muxer sends it ahead; the
    // sound after that one ran on without a clock.
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
    for (std::size_t at = sync_.offset + sync_.syncOffset; at + TS_PACKET_SIZE <= bytes.size();
         at += sync_.stride) {
        const auto packet = bytes.subspan(at, TS_PACKET_SIZE);
        if (packet[0] != TS_SYNC_BYTE) {
            continue;
        }
        if (pacingPID_ && pidOf(packet) == *pacingPID_ && packetPCR(packet, 0)) {
            first.reset();
            last.reset();
        }
        if (pidOf(packet) != pid || !unitStart(packet)) {
            continue;
        }
        if (const auto start = pesStart(payloadOf(packet)); start && start->pts) {
            first = first.value_or(*start->pts);
            last = start->pts;
        }
    }
    const std::int64_t past = first && last ? timestampStep(*last, *first) : 0;
    return std::max<std::int64_t>(past, 0);
}

std::optional<std::uint64_t> TSStreamer::firstPicturePTS(std::span<const std::uint8_t> head) const {
    for (std::size_t at = sync_.offset + sync_.syncOffset; at + TS_PACKET_SIZE <= head.size();
         at += sync_.stride) {
        const auto packet = head.subspan(at, TS_PACKET_SIZE);
        if (packet[0] != TS_SYNC_BYTE || pidOf(packet) != map_->video->pid || !unitStart(packet)) {
            continue;
        }
        if (const auto start = pesStart(payloadOf(packet)); start && start->pts) {
            return start->pts;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> TSStreamer::lastRandomAccessBefore(std::uint64_t position) const {
    constexpr std::uint64_t windowStrides = 4096;
    const std::uint64_t windowBytes = windowStrides * sync_.stride;
    std::vector<std::uint8_t> window;
    // Slots stand at sync_.offset + k·stride; `end` is one past the last slot looked at.
    std::uint64_t end = position + sync_.stride;
    const std::uint64_t floor =
        position > options_.randomAccessLookBackBytes ? position - options_.randomAccessLookBackBytes : 0;
    while (end > sync_.offset && end > floor) {
        const std::uint64_t start =
            std::max<std::uint64_t>(end > windowBytes ? end - windowBytes : 0, sync_.offset);
        const std::uint64_t aligned =
            start + (sync_.stride - (start - sync_.offset) % sync_.stride) % sync_.stride;
        if (aligned >= end) {
            break;
        }
        window.resize(end - aligned);
        window.resize(readAt(aligned, window));
        std::optional<std::uint64_t> found;
        for (std::size_t at = 0; at + sync_.stride <= window.size(); at += sync_.stride) {
            const auto packet =
                std::span<const std::uint8_t>(window).subspan(at + sync_.syncOffset, TS_PACKET_SIZE);
            if (packet[0] != TS_SYNC_BYTE || pidOf(packet) != map_->video->pid || !unitStart(packet)) {
                continue;
            }
            const auto flags = adaptationFlags(packet);
            if ((flags && (*flags & AF_RANDOM_ACCESS)) ||
                payloadStartsRandomAccess(packet, map_->video->streamType)) {
                found = aligned + at;
            }
        }
        if (found) {
            return found;
        }
        end = aligned;
    }
    return std::nullopt;
}

bool TSStreamer::endsPictures(std::span<const std::uint8_t> packet, std::uint64_t filePosition) {
    if (picturesEnded_) {
        return true;
    }
    const auto slotEnd = slotEndClock();
    if (!slotEnd || !unitStart(packet)) {
        return false;
    }
    const auto start = pesStart(payloadOf(packet));
    if (!start || !start->pts) {
        return false;
    }
    if (!lineBase_) {
        lineBase_ = *start->pts;
    }
    // Pictures come in decode order: the first one at or past the slot's end is one that every
    // picture sent is shown before, and those decode without it. A clock that ran backwards is
    // no end.
    const std::int64_t at = onLine(*start->pts, false);
    const std::int64_t decode = onLine(start->dts.value_or(*start->pts), false);
    if (at < static_cast<std::int64_t>(*slotEnd - outputOrigin)) {
        if (lastPictureDecode_ && decode > *lastPictureDecode_ &&
            decode - *lastPictureDecode_ < static_cast<std::int64_t>(CLOCK_HZ)) {
            pictureTicks_ = decode - *lastPictureDecode_;
        }
        lastPictureDecode_ = decode;
        latestPicture_ = std::max(latestPicture_, at);
        return false;
    }
    picturesEnded_ = true;
    picturesEndedAt_ = filePosition;
    picturesEnd_ = latestPicture_ + pictureTicks_;
    // The sound the file carries after these pictures still goes out, up to where they end.
    slotEnded_ = !map_->audio.has_value();
    return true;
}

bool TSStreamer::soundPassesPictures(std::span<const std::uint8_t> packet) {
    if (!lineBase_ || !unitStart(packet)) {
        return false;
    }
    const auto start = pesStart(payloadOf(packet));
    if (!start || !start->pts) {
        return false;
    }
    // The file's sound is passed a PES at a time, a PES of several frames with some muxers: it
    // ends on the PES boundary nearest the pictures' end, as long a PES as the one before.
    const std::int64_t at = onLine(*start->pts, true);
    if (lastSoundAt_ && at > *lastSoundAt_ && at - *lastSoundAt_ < static_cast<std::int64_t>(CLOCK_HZ)) {
        soundTicks_ = at - *lastSoundAt_;
    }
    lastSoundAt_ = at;
    return picturesEnded_ && at + soundTicks_ / 2 >= picturesEnd_;
}

bool TSStreamer::startsVideo(std::span<const std::uint8_t> packet, std::uint64_t filePosition) {
    if (videoStarted_) {
        return true;
    }
    if (!unitStart(packet)) {
        return false;
    }
    const auto flags = adaptationFlags(packet);
    videoStarted_ =
        (flags && (*flags & AF_RANDOM_ACCESS)) || payloadStartsRandomAccess(packet, map_->video->streamType);
    if (!videoStarted_ && filePosition - videoSearchStart_ >= options_.randomAccessSearchBytes) {
        // A file that marks no random-access point near the offset (a long GOP at a high rate)
        // starts at the next PES: its decoder finds the next key frame. Only where no pictures lie
        // near it at all (a hole) does the opening fail.
        videoStarted_ = true;
    }
    openingSearch_ = openingSearch_ && !videoStarted_;
    return videoStarted_;
}

void TSStreamer::writeTablesIfDue(Chunk& out) {
    const auto pacing = pacingSeconds().value_or(0);
    if (!tablesWritten_ || packetsSinceTables_ >= tablesPacketInterval ||
        pacing - tablesAt_ >= tablesInterval || pacing < tablesAt_) {
        writeTables(out);
    }
}

void TSStreamer::emit(std::span<const std::uint8_t> packet, std::uint16_t outputPID, Chunk& out) {
    writeTablesIfDue(out);
    ++packetsSinceTables_;
    const bool first =
        std::find(firstSeenPIDs_.begin(), firstSeenPIDs_.end(), outputPID) == firstSeenPIDs_.end();
    if (first) {
        firstSeenPIDs_.push_back(outputPID);
        if (!adaptationFlags(packet)) {
            // Room for the indicator in the packet would shift its payload: a packet of adaptation
            // field alone carries it instead, one count behind so that the counter runs on.
            std::array<std::uint8_t, TS_PACKET_SIZE> marker{};
            marker.fill(AF_STUFFING);
            marker[0] = TS_SYNC_BYTE;
            marker[1] = static_cast<std::uint8_t>(outputPID >> 8);
            marker[2] = static_cast<std::uint8_t>(outputPID & 0xFF);
            marker[3] = static_cast<std::uint8_t>(TS_ADAPTATION_ONLY | ((packet[3] - 1) & TS_COUNTER_MASK));
            marker[4] = TS_PACKET_SIZE - TS_HEADER_SIZE - 1;
            marker[5] = AF_DISCONTINUITY;
            out.insert(out.end(), marker.begin(), marker.end());
        }
    }
    if (outputPID == outputPCRPID_) {
        pcrCounter_ = packet[3] & TS_COUNTER_MASK;
    }
    const std::size_t at = out.size();
    out.insert(out.end(), packet.begin(), packet.end());
    out[at + 1] = static_cast<std::uint8_t>((out[at + 1] & ~TS_PID_HIGH_MASK) | (outputPID >> 8));
    out[at + 2] = static_cast<std::uint8_t>(outputPID & 0xFF);
    if (first && adaptationFlags(packet)) {
        out[at + TS_HEADER_SIZE + 1] |= AF_DISCONTINUITY;
    }
}

void TSStreamer::writeTables(Chunk& out) {
    const std::array<std::pair<std::uint16_t, const std::vector<std::uint8_t>*>, 2> tables{
        std::pair{PID_PAT, &patSection_}, std::pair{PID_PMT, &pmtSection_}};
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const auto [pid, section] = tables[i];
        std::array<std::uint8_t, TS_PACKET_SIZE> packet{};
        packet.fill(AF_STUFFING);
        packet[0] = TS_SYNC_BYTE;
        packet[1] = static_cast<std::uint8_t>(TS_PAYLOAD_UNIT_START | (pid >> 8));
        packet[2] = static_cast<std::uint8_t>(pid & 0xFF);
        std::size_t at = TS_HEADER_SIZE;
        std::uint8_t control = TS_PAYLOAD_ONLY;
        if (!tablesWritten_) {
            control = TS_ADAPTATION_AND_PAYLOAD;
            packet[at++] = 1; // adaptation_field_length: the flags alone
            packet[at++] = AF_DISCONTINUITY;
        }
        packet[3] = static_cast<std::uint8_t>(control | (tableCounters_[i] & TS_COUNTER_MASK));
        tableCounters_[i] = static_cast<std::uint8_t>((tableCounters_[i] + 1) & TS_COUNTER_MASK);
        packet[at++] = PSI_POINTER_FIELD;
        std::copy(section->begin(), section->end(), packet.begin() + static_cast<std::ptrdiff_t>(at));
        out.insert(out.end(), packet.begin(), packet.end());
    }
    tablesWritten_ = true;
    tablesAt_ = pacingSeconds().value_or(0);
    packetsSinceTables_ = 0;
}

void TSStreamer::writePCROnly(std::span<const std::uint8_t> packet, Chunk& out) {
    const bool first =
        std::find(firstSeenPIDs_.begin(), firstSeenPIDs_.end(), PID_PCR) == firstSeenPIDs_.end();
    if (first) {
        firstSeenPIDs_.push_back(PID_PCR);
    }
    std::array<std::uint8_t, TS_PACKET_SIZE> clock{};
    clock.fill(AF_STUFFING);
    clock[0] = TS_SYNC_BYTE;
    clock[1] = static_cast<std::uint8_t>(PID_PCR >> 8);
    clock[2] = static_cast<std::uint8_t>(PID_PCR & 0xFF);
    // Without payload the counter does not move: it stays at 0.
    clock[3] = TS_ADAPTATION_ONLY;
    clock[4] = TS_PACKET_SIZE - TS_HEADER_SIZE - 1;
    clock[5] =
        static_cast<std::uint8_t>(AF_PCR | ((packet[5] & AF_DISCONTINUITY) || first ? AF_DISCONTINUITY : 0));
    std::copy_n(packet.begin() + pcrFieldAt, PCR_FIELD_SIZE, clock.begin() + pcrFieldAt);
    if (!pmtSection_.empty()) {
        const auto pacing = pacingSeconds().value_or(0);
        if (!tablesWritten_ || pacing - tablesAt_ >= tablesInterval || pacing < tablesAt_) {
            writeTables(out);
        }
    }
    out.insert(out.end(), clock.begin(), clock.end());
}

// ---- Converted sound

std::vector<std::uint8_t> TSStreamer::languageDescriptors(std::span<const std::uint8_t> descriptors) {
    constexpr std::uint8_t languageTag = 0x0A; // ISO_639_language_descriptor
    std::vector<std::uint8_t> kept;
    for (std::size_t at = 0; at + 2 <= descriptors.size();) {
        const std::size_t length = 2 + std::size_t{descriptors[at + 1]};
        if (at + length > descriptors.size()) {
            break;
        }
        if (descriptors[at] == languageTag) {
            kept.insert(kept.end(), descriptors.begin() + static_cast<std::ptrdiff_t>(at),
                        descriptors.begin() + static_cast<std::ptrdiff_t>(at + length));
        }
        at += length;
    }
    return kept;
}

void TSStreamer::openAudioConverter(std::span<const std::uint8_t> head) {
    const auto data = TSAudioConverter::elementaryStreamOf(head, sync_.stride,
                                                           sync_.offset + sync_.syncOffset, map_->audio->pid);
    const auto codec = TSAudioConverter::codecOf(map_->audio->streamType, data);
    const auto source = codec ? TSAudioConverter::formatOf(*codec, data) : std::nullopt;
    if (!source || !StreamFormat::convertsAudio(source->sampleRate, source->channels, tuneFormat_)) {
        return;
    }
    audioConverter_ = TSAudioConverter::make(*source, tuneFormat_->sampleRate, tuneFormat_->channels);
    if (!audioConverter_) {
        logger(logCategory::http)
            ->info("{}: its sound of {} Hz in {} channels cannot be converted; it plays as it is",
                   url_.filename().string(), source->sampleRate, source->channels);
        return;
    }
    convertsAudioFormat_ = true;
    logger(logCategory::http)
        ->debug("{}: its sound of {} Hz in {} channels is converted to {} Hz in {}", url_.filename().string(),
                source->sampleRate, source->channels, audioConverter_->outputSampleRate(),
                audioConverter_->outputChannels());
}

void TSStreamer::convertAudio(std::span<const std::uint8_t> packet, bool end, Chunk& out) {
    const std::size_t before = out.size();
    if (end) {
        audioFinished_ = true;
        audioConverter_->finish(AudioBoost::level(), out);
    } else {
        audioConverter_->push(packet, AudioBoost::level(), out);
    }
    // The tables come with the pictures they wait with; their first ones went out first of all.
    packetsSinceTables_ += (out.size() - before) / TS_PACKET_SIZE;
}

// ---- Silence

void TSStreamer::accompanyPicture(std::span<const std::uint8_t> packet, Chunk& out) {
    const auto start = pesStart(payloadOf(packet));
    if (!start || !start->pts) {
        return;
    }
    const std::uint64_t pts = *start->pts;
    const std::uint64_t dts = start->dts.value_or(pts);
    const std::int64_t step = timestampStep(pts, lastPicturePTS_);
    const std::int64_t decodeStep = timestampStep(dts, lastPictureDTS_);
    if (silenceFrom_ && (decodeStep <= 0 || decodeStep > clockbreak::longestStepAhead)) {
        // The file's clock restarted: so does the silence, with the pictures.
        silenceFrom_.reset();
        restartSoundless();
    }
    if (!silenceFrom_) {
        silenceFrom_ = static_cast<std::int64_t>(pts);
        lastPictureAt_ = *silenceFrom_;
        picturesUntil_ = *silenceFrom_;
        pictureStep_ = 0;
    } else {
        if (decodeStep > 0) {
            pictureStep_ = decodeStep;
        }
        lastPictureAt_ += step;
        picturesUntil_ = std::max(picturesUntil_, lastPictureAt_);
    }
    lastPicturePTS_ = pts;
    lastPictureDTS_ = dts;
    const std::size_t before = out.size();
    fillSoundless(static_cast<std::uint64_t>(*silenceFrom_), static_cast<std::uint64_t>(picturesUntil_),
                  silenceFramesPerPicture, *silenceMuxer_, out, false);
    packetsSinceTables_ += (out.size() - before) / TS_PACKET_SIZE;
}

void TSStreamer::endSilence(Chunk& out) {
    // The last picture lasts a frame: the silence ends with it, not with its start. What it still
    // owes goes out a picture's share per chunk, however far it lags.
    if (!silenceFrom_ || !fillSoundless(static_cast<std::uint64_t>(*silenceFrom_),
                                        static_cast<std::uint64_t>(picturesUntil_ + pictureStep_),
                                        silenceFramesPerPicture, *silenceMuxer_, out, false)) {
        audioFinished_ = true;
    }
}

// ---- Pacing

// Steps between PCRs of the pacing PID add up; a step that runs backwards, leaps ahead or follows
// a discontinuity indicator (a wrap of the 33-bit base reads as a small step modulo its range) is
// a new timeline, which continues from the seconds counted so far, or from where the sound
// carried the clock while the PCR did not come.
void TSStreamer::notePCR(std::span<const std::uint8_t> packet, std::uint16_t pid) {
    const auto pcr = packetPCR(packet, 0);
    if (!pcr) {
        return;
    }
    if (!pacingPID_) {
        pacingPID_ = pid;
    }
    if (pid != *pacingPID_) {
        return;
    }
    if (!latestPCR_) {
        // Until now the byte estimate stood in for the clock; go on from where it reached.
        servedSeconds_ = estimatedByteRate_ > 0 ? static_cast<double>(bytesServed_) / estimatedByteRate_ : 0;
    } else {
        const std::int64_t step =
            timestampStep(*pcr / PCR_EXTENSION_DIVISOR, *latestPCR_ / PCR_EXTENSION_DIVISOR);
        const bool flagged = (packet[5] & AF_DISCONTINUITY) != 0;
        if (flagged || clockbreak::pcrBreaks(step)) {
            servedSeconds_ = std::max(servedSeconds_, soundSeconds_);
        } else if (step > 0) {
            servedSeconds_ += static_cast<double>(step) / static_cast<double>(CLOCK_HZ);
        }
    }
    latestPCR_ = pcr;
    clockAt_ = packetsEnd_;
    pcrSinceSound_ = true;
    noteClock();
}

// Where the file's PCR stops while its sound runs on (ffmpeg writes it with the pictures alone),
// the sound carries the clock on from where the last PCR put it, as far behind the sound as that
// PCR was.
void TSStreamer::noteSound(std::span<const std::uint8_t> packet) {
    if (!latestPCR_ || !unitStart(packet)) {
        return;
    }
    const auto start = pesStart(payloadOf(packet));
    if (!start || !start->pts) {
        return;
    }
    const std::uint64_t decode = start->dts.value_or(*start->pts);
    const std::int64_t step = soundDecode_ ? timestampStep(decode, *soundDecode_) : 0;
    if (pcrSinceSound_ || !soundDecode_ || step <= 0 || step > clockbreak::longestStepAhead) {
        soundSeconds_ = std::max(soundSeconds_, servedSeconds_);
    } else {
        soundSeconds_ += static_cast<double>(step) / static_cast<double>(CLOCK_HZ);
    }
    soundDecode_ = decode;
    pcrSinceSound_ = false;
    noteClock();
}

void TSStreamer::noteClock() {
    const double seconds = std::max(servedSeconds_, soundSeconds_);
    if (!chunkFrom_) {
        chunkFrom_ = seconds;
    } else if (seconds - *chunkFrom_ >= chunkDuration) {
        chunkFull_ = true;
    }
}

std::int64_t TSStreamer::lineTime(std::uint64_t pts) const {
    return lineOrigin_ + timestampStep(pts, *lineBase_);
}

std::int64_t TSStreamer::onLine(std::uint64_t pts, bool sound) {
    std::int64_t at = lineOrigin_ + timestampStep(pts, *lineBase_);
    // Pictures come in decode order, their times back by a few frames at most, and the sound
    // rises: each against its own kind's latest, which the other's lead does not move.
    std::int64_t& latest = sound ? lineLatestSound_ : lineLatestPicture_;
    if (clockbreak::pesBreaks(at - latest) || at > lineLatest_ + clockbreak::longestStepAhead) {
        lineBase_ = pts;
        lineOrigin_ = lineLatest_ + pictureTicks_;
        at = lineOrigin_;
        lineLatestSound_ = lineOrigin_;
        lineLatestPicture_ = lineOrigin_;
    }
    latest = std::max(latest, at);
    lineLatest_ = std::max(lineLatest_, at);
    return at;
}

bool TSStreamer::leavesClock(std::span<const std::uint8_t> packet) const {
    if (!readPCR_ || !pacingPID_) {
        return false;
    }
    const std::uint64_t clock = *readPCR_ / PCR_EXTENSION_DIVISOR;
    if (const auto pcr = packetPCR(packet, 0); pcr && pidOf(packet) == *pacingPID_) {
        return clockbreak::pcrBreaks(timestampStep(*pcr / PCR_EXTENSION_DIVISOR, clock));
    }
    const bool sound = map_->audio && pidOf(packet) == map_->audio->pid;
    if (!unitStart(packet) || (!sound && (!map_->video || pidOf(packet) != map_->video->pid))) {
        return false; // what the programme plays of the file is what keeps its clock
    }
    const auto start = pesStart(payloadOf(packet));
    if (!start || !start->pts) {
        return false;
    }
    const std::uint64_t decode = start->dts.value_or(*start->pts);
    // Sound that carries the clock on where the PCR stopped stands in for it.
    const double carried = readPCR_ == latestPCR_ ? std::max(soundSeconds_ - servedSeconds_, 0.0) : 0.0;
    const std::int64_t lead = timestampStep(decode, clock) - static_cast<std::int64_t>(carried * CLOCK_HZ);
    const auto& last = sound ? readSoundDecode_ : readPictureDecode_;
    return clockbreak::pesBreaks(lead) || (last && timestampStep(decode, *last) <= 0);
}

void TSStreamer::noteDecode(std::span<const std::uint8_t> packet, std::uint16_t pid) {
    if (pacingPID_ && pid == *pacingPID_) {
        if (const auto pcr = packetPCR(packet, 0)) {
            readPCR_ = pcr;
        }
    }
    const bool sound = map_->audio && pid == map_->audio->pid;
    if ((!sound && (!map_->video || pid != map_->video->pid)) || !unitStart(packet)) {
        return;
    }
    if (const auto start = pesStart(payloadOf(packet)); start && start->pts) {
        (sound ? readSoundDecode_ : readPictureDecode_) = start->dts.value_or(*start->pts);
    }
}

std::optional<double> TSStreamer::pacingSeconds() const {
    if (latestPCR_) {
        return std::max(servedSeconds_, soundSeconds_);
    }
    if (estimatedByteRate_ > 0) {
        return static_cast<double>(bytesServed_) / estimatedByteRate_;
    }
    return std::nullopt;
}

// A chunk of a low-rate file can hold several seconds, so each waits until it is due (a second at a
// time, any of them cut short by cancel()) rather than for a second at most.
void TSStreamer::pace(bool itemEnded) {
    if (const auto seconds = pacingSeconds()) {
        paceTo(*seconds, itemEnded, true);
    }
}

} // namespace ondaro
