#pragma once

#include "core/common/ItemFile.h"
#include "core/media/MPEGTS.h"
#include "core/media/TSAudioConverter.h"
#include "core/media/TSFileClock.h"
#include "core/media/TSMuxer.h"
#include "core/media/TSProgramMap.h"
#include "core/stream/FileStreamerFrame.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ondaro {

// Plays an item that already is an MPEG transport stream (.ts, .m2ts, .mts) without ffmpeg: the
// file's own packets go out, 188 bytes each (the 4-byte prefix of 192-byte files stripped), from
// a byte position estimated from the start offset and the file's PCR span, paced by the PCRs
// they carry after the burst the engine allows, and by the sound where the PCR stops while the
// sound runs on (ffmpeg writes it with the pictures alone). Timestamps are left as they are (the
// engine's clock stitching joins items); what changes is the programme: the first programme's
// first video and first audio stream go out on this system's PIDs under a PAT and PMT of our own,
// so that every item looks alike to a client, and every other PID is dropped. Sound of another sample rate
// or channel layout than the tune's (matchFormat) is converted in-process (TSAudioConverter)
// rather than passed. A file without sound carries silence in the tune's audio format on the
// audio PID, timed by its pictures, so that the tune keeps its program table. Opened part-way and
// told what is left of its slot (Options::slotLeft), it ends there: its pictures before the first
// that starts past it, and its sound with the frames that end by their end, the PES that the end
// falls in sent again with those alone (on the PES boundary nearest it, where the sound's frames
// cannot be told apart). Where the file's clock starts again (recordings joined end to end), the
// new stretch starts as an item does: what is left of a PES cut off before it goes no more, its
// pictures start at a random-access point and its sound with the first of them. The file is
// opened, and its start read, by open() or the first nextChunk().
class TSStreamer final : public FileStreamerFrame {
public:
    // Shown by its case name, e.g. "unreadable(film.ts)".
    class StreamerError : public StreamError {
    public:
        // noKeyFrame: opened part-way, no picture to start with lies near the offset.
        enum class Kind { unreadable, notTransportStream, noKeyFrame };
        StreamerError(Kind kind, std::string detail = {});
        Kind kind() const { return kind_; }
        const std::string& detail() const { return detail_; }

    private:
        Kind kind_;
        std::string detail_;
    };

    struct Options : FileStreamerFrame::Options {
        // Reads one nextChunk() makes at most; past them it returns what it has, possibly an empty
        // chunk ("nothing yet"), so that a long stretch of dropped packets never holds the caller.
        std::size_t maxReadsPerCall = 16;
        // Mid-file, video starts at a random-access point found within this many file bytes past
        // where it is looked for, else at the next payload-unit start; an opening that meets no
        // packet in them (a hole) fails.
        std::uint64_t randomAccessSearchBytes = 8u << 20;
        // How far back from a mid-file start the last random-access point is looked for.
        std::uint64_t randomAccessLookBackBytes = 8u << 20;
    };

    using Sync = TSFileClock::Sync;

    // A chunk holds at most one read's slots, and at most FileStreamerFrame::chunkDuration of the
    // file's clock: at a low bit rate a read holds seconds, which would go out at once.
    static constexpr std::size_t slotsPerRead = 512;
    static constexpr std::size_t pcrProbeBytes = 2'000'000;
    static constexpr std::size_t syncProbeBytes = 1536;
    static constexpr std::size_t minimumSyncBytes = TSFileClock::minimumSyncBytes;
    static constexpr std::size_t realignStrides = 8;
    // Where sync is lost and not found again in what was read, the slots read again with what
    // follows: a stretch without packets is read once.
    static constexpr std::size_t resyncOverlapStrides = 4;
    // A stretch of this many bytes without a packet is a hole: its time passes by the file's rate,
    // our tables and a packet of a PCR alone at least every holeClockStep seconds of it.
    static constexpr std::uint64_t holeBytes = 1u << 20;
    static constexpr double holeClockStep = 0.09;
    // The share of a hole's time by the file's usual rate that its clock is carried on: a file's
    // rate varies, and a clock carried past where the next PCR lies would leave what follows late,
    // whereas one short of it steps up to it.
    static constexpr double holeClockShare = 0.8;
    // Our PAT and PMT go out again after this much media time, or this many packets without a PCR.
    static constexpr double tablesInterval = 0.1;
    static constexpr std::size_t tablesPacketInterval = 2048;
    // How far the converted sound runs ahead of the rest of the file's programme, and how much of
    // the rest may wait behind it at the most.
    static constexpr double convertedSoundLead = 0.3;
    static constexpr std::size_t maxDelayedBytes = 8u << 20;
    // Sound that passes as it is runs ahead of the rest by as much less of a lead over the PCR as
    // the file gives it than its pictures (soundLeadOf), this much at the most.
    static constexpr double maxSoundLead = 0.5;
    // How a mid-file start surveys the file's clock: a tune waits for it, and every tune that
    // opens a file part-way makes it, so past the file's first and last pcrProbeBytes, which it
    // reads anyway, it reads two megabytes at most, at fewer places than the library's probe.
    static constexpr TSFileClock::SurveyOptions clockSurvey{
        .edgeBytes = pcrProbeBytes, .samples = 16, .mostBytes = 2u << 20};
    // Frames of silence written with one picture at the most, where the file has no sound.
    static constexpr std::size_t silenceFramesPerPicture = 256;
    // How far past the slot's last picture the file is read for the sound that goes with it.
    static constexpr std::uint64_t slotEndSearchBytes = 8u << 20;
    // Sound that starts this close to the slot's end (seconds) waits until the pictures' end is
    // known, and is cut there on its frames: a file's PES of sound holds several.
    static constexpr double soundCutWindow = 1.0;

    TSStreamer(std::filesystem::path url, double startOffset, Options options);
    TSStreamer(std::filesystem::path url, double startOffset)
        : TSStreamer(std::move(url), startOffset, Options{}) {}
    ~TSStreamer() override;

    // Opens the file and reads its start (its sync and programme): throws StreamerError, and
    // ItemFileError where the file does not answer.
    void open() override;
    // Throws StreamerError, and StreamError for a read that fails.
    std::optional<Chunk> nextChunk() override;
    // programVersion(): our PMT's version once prepared; foreign, since its stream types are the
    // file's.

    // The file's sync pattern, its PCRs: as TSFileClock reads them.
    static std::optional<Sync> detectSync(std::span<const std::uint8_t> bytes,
                                          std::span<const std::size_t> strides) {
        return TSFileClock::detectSync(bytes, strides);
    }
    static std::optional<std::uint64_t> packetPCR(std::span<const std::uint8_t> bytes, std::size_t at) {
        return TSFileClock::packetPCR(bytes, at);
    }
    static std::optional<std::uint64_t> firstPCR(std::span<const std::uint8_t> bytes, std::size_t stride,
                                                 std::optional<std::uint16_t> pid = std::nullopt) {
        return TSFileClock::firstPCR(bytes, stride, pid);
    }
    static std::optional<std::uint64_t> lastPCR(std::span<const std::uint8_t> bytes, std::size_t stride,
                                                std::optional<std::uint16_t> pid = std::nullopt) {
        return TSFileClock::lastPCR(bytes, stride, pid);
    }
    // How much closer to their times than its pictures a file's sound arrives, in seconds of its
    // clock, at most maxSoundLead: the least of each PES's decode time (its PTS where it has none)
    // less the PCR before it, for the pictures less that for the sound, over the packets of `bytes`
    // (slots of `sync`). 0 where the sound arrives as far ahead, carries the PCR, or either is
    // missing.
    static double soundLeadOf(std::span<const std::uint8_t> bytes, const Sync& sync, const TSProgramMap& map);
    // How far the sound runs ahead of the rest of the programme; for tests.
    double soundLead() const { return soundLead_; }

    // What preparation found; for tests and the slot's detail.
    std::size_t stride() const { return sync_.stride; }
    std::size_t syncOffsetInPacket() const { return sync_.syncOffset; }
    std::uint64_t startPosition() const { return startPosition_; }
    double estimatedByteRate() const { return estimatedByteRate_; }
    // The file's programme as read at its start; none when the file passes through unmapped.
    const std::optional<TSProgramMap>& programMap() const { return map_; }
    // Media seconds served, by the PCRs passed on (on one PID, across timeline restarts), and the
    // sound that carries the clock on where they stop.
    double mediaSeconds() const { return std::max(servedSeconds_, soundSeconds_); }
    std::uint64_t bytesServed() const { return bytesServed_; }

private:
    void prepare();
    std::size_t readAt(std::uint64_t position, std::span<std::uint8_t> into) const;
    // The slot of the last video packet at or before `position` that starts a random-access
    // point, within the look-back; none where there is none.
    std::optional<std::uint64_t> lastRandomAccessBefore(std::uint64_t position) const;
    // The PTS of the file's first picture, among the packets of its start.
    std::optional<std::uint64_t> firstPicturePTS(std::span<const std::uint8_t> head) const;
    // How far (90 kHz) the sound on `pid` runs on past the last PCR among the packets of `bytes`
    // (slots aligned to the file's), beyond its lead over it: 0 where the clock came to its end.
    std::int64_t soundPastClock(std::span<const std::uint8_t> bytes, std::uint16_t pid) const;
    // Passes the slots of `slots` on to `out`; returns how many file bytes it used up.
    std::size_t passSlots(std::span<const std::uint8_t> slots, Chunk& out);
    void passPacket(std::span<const std::uint8_t> packet, std::uint64_t filePosition, Chunk& out);
    // Read on into a stretch without packets: the clock carried on by the file's rate, the slot's
    // end and the search for a first picture kept within their bounds.
    void passHole(Chunk& out);
    // How much more of the clock the chunk being made may take, a step of a hole's at least.
    double chunkRoom() const;
    // The clock moves on by `seconds` in packets of a PCR alone, our tables before each.
    void carryClock(double seconds, Chunk& out);
    // The first PCR after a hole whose clock was carried: the clock steps up to it, a chunk's
    // share at a time; true while it has not reached it.
    bool catchUpHole(std::uint64_t pcr, Chunk& out);
    // A packet of the file's programme: converted sound to `sound`, everything else to `out`.
    void passMapped(std::span<const std::uint8_t> packet, std::uint16_t pid, std::uint64_t filePosition,
                    Chunk& out, Chunk& sound);
    // Moves what waited behind the sound long enough, or all of it, to `out`.
    void releaseDelayed(Chunk& out, bool all);
    // Whether the rest of the programme waits behind the sound now.
    bool soundLeads() const;
    void notePCR(std::span<const std::uint8_t> packet, std::uint16_t pid);
    void writeTables(Chunk& out);
    void writeTablesIfDue(Chunk& out);
    void writePCROnly(std::span<const std::uint8_t> packet, Chunk& out);
    // Appends a packet of an output PID, marked as that PID's first where it is.
    void emit(std::span<const std::uint8_t> packet, std::uint16_t outputPID, Chunk& out);
    bool startsVideo(std::span<const std::uint8_t> packet, std::uint64_t filePosition);
    // Whether a picture's packet goes out no more: from the first picture that starts at or past
    // the end of the slot (counted from the first picture) on.
    bool endsPictures(std::span<const std::uint8_t> packet, std::uint64_t filePosition);
    // After the pictures ended: a PES of sound that lies mostly past their end, where the item
    // ends (sound whose frames cannot be cut on).
    bool soundPassesPictures(std::span<const std::uint8_t> packet);
    // A packet of the file's sound goes out (converted where it is).
    void passSound(std::span<const std::uint8_t> packet, Chunk& out, Chunk& sound);
    // The sound ends on a frame at the pictures' end: where the slot ends the item, and the sound
    // carries no clock that holding it would hold.
    bool cutsSoundOnFrames() const;
    // A PES of sound starts within soundCutWindow of the slot's end.
    bool startsSoundNearSlotEnd(std::span<const std::uint8_t> packet);
    // The whole PES of heldSound_ go out, each cut to its frames that end by the pictures' end,
    // once that is known (`itemEnded`: the item ends here, its last PES whole as it is).
    void settleHeldSound(bool itemEnded, Chunk& out, Chunk& sound);
    // One PES of sound (its packets), cut to its frames that end by `cut` (ticks after the first
    // picture); where it is cut, or starts past `cut`, the slot ends.
    void cutSoundPES(std::span<const std::uint8_t> packets, std::int64_t cut, Chunk& out, Chunk& sound);
    std::optional<double> pacingSeconds() const;
    // A file timestamp on the item's line: ticks after the first picture, over what played. Where
    // the file's clock restarts or leaps (recordings joined end to end, an encoder restarted), a
    // timestamp lies far off the line, and the line goes on a picture after where it reached.
    // `sound`: the time is of the sound, which only rises, else of a picture, in decode order.
    std::int64_t onLine(std::uint64_t pts, bool sound);
    // The time on the line of a PES placed on it before (held sound weighed again).
    std::int64_t lineTime(std::uint64_t pts) const;
    // Whether a packet's PCR or PES lies off the file's clock as it ran up to now: a restart or a
    // leap of the clock, before which what waits behind the sound goes out.
    bool leavesClock(std::span<const std::uint8_t> packet) const;
    // Sound of another rate or layout than the tune's is converted (matchFormat): `head` is the
    // file's start, where its format is read.
    void openAudioConverter(std::span<const std::uint8_t> head);
    // One packet of the sound, or with `end` what the converter still holds, converted into `out`.
    void convertAudio(std::span<const std::uint8_t> packet, bool end, Chunk& out);
    // The language descriptors of an ES_info loop: what still holds of converted sound.
    static std::vector<std::uint8_t> languageDescriptors(std::span<const std::uint8_t> descriptors);
    // Silence up to the time of a picture whose PES starts in `packet` (where the file has no sound).
    void accompanyPicture(std::span<const std::uint8_t> packet, Chunk& out);
    // Silence up to the end of the last picture, at the file's end: called until audioFinished_.
    void endSilence(Chunk& out);
    // Paces by the PCRs passed on, and by the sound where they stop while it runs on.
    void pace(bool itemEnded);
    // A PES of sound passed on: where the PCR stopped, it carries the clock on.
    void noteSound(std::span<const std::uint8_t> packet);
    // The clock moved on: the chunk being made is full once it holds chunkDuration of it.
    void noteClock();
    // The PCR of the pacing PID and the decode time of a PES of the file's pictures or sound, as
    // read.
    void noteDecode(std::span<const std::uint8_t> packet, std::uint16_t pid);
    // Whether a packet of the pictures or sound continues a PES whose packets before it were lost
    // or cut off (its continuity counter does not follow on): left out up to the next PES.
    bool continuesBrokenPES(std::span<const std::uint8_t> packet, std::uint16_t pid);
    // The file's clock started again (a recording joined on): the stretch starts as an item does,
    // its pictures at a random-access point, its sound with the first picture.
    void startStretch(std::uint64_t filePosition);
    // The sound held since the stretch started goes out from the PES that `picture` (the first
    // PES of its pictures; none: the sound goes whole) starts in on.
    void releaseStretchSound(std::span<const std::uint8_t> picture, Chunk& out, Chunk& sound);

    const Options options_;

    // Touched by the reading thread only (and before it, by open()).
    ItemFile file_;
    Sync sync_{0, 188, 0};
    std::uint64_t size_ = 0;
    // The file's first pcrProbeBytes, read by open() and let go of once the item is prepared.
    std::vector<std::uint8_t> head_;
    std::uint64_t startPosition_ = 0;
    std::uint64_t position_ = 0;
    double estimatedByteRate_ = 0;
    std::uint64_t bytesServed_ = 0;
    // The file's bytes from bufferPosition_ on, read ahead of position_; a chunk takes what its
    // programme time allows and leaves the rest for the next.
    std::vector<std::uint8_t> buffer_;
    std::uint64_t bufferPosition_ = 0;
    std::size_t bufferLength_ = 0;

    std::optional<TSProgramMap> map_;
    std::uint16_t outputPCRPID_ = mpegts::PID_NULL;
    std::vector<std::uint8_t> patSection_;
    std::vector<std::uint8_t> pmtSection_;
    std::array<std::uint8_t, 3> tableCounters_{}; // PAT, PMT, PCR-only
    std::vector<std::uint16_t> firstSeenPIDs_;    // output PIDs whose first packet went out
    bool tablesWritten_ = false;
    double tablesAt_ = 0;
    std::size_t packetsSinceTables_ = 0;

    // Sound of another format than the tune's, converted; none where it passes as it is. A file
    // interleaves its sound a PES late, and the converter holds a frame or two more: the pictures,
    // clock and tables wait soundLead_ of the file's clock behind the sound (each packet with the
    // time it was read at): convertedSoundLead for converted sound, and for any sound as much as
    // the file sends it closer to its time than its pictures (soundLeadOf), so that it keeps a
    // lead over the PCR wherever the stream puts that, and the clock stitched on to the one
    // before may move up as far as the pictures allow without leaving the sound late.
    std::unique_ptr<TSAudioConverter> audioConverter_;
    double soundLead_ = 0;
    bool audioFinished_ = false;
    bool clockless_ = false; // no PCR where the file starts (pcrProbeBytes): nothing waits for one
    Chunk delayed_;
    std::vector<double> delayedAt_;
    std::size_t delayedFrom_ = 0; // packets of delayed_ that went out already

    // Silence for a file without sound, on the pictures' clock: their PTS unwrapped from where the
    // silence started (a step back or a leap starts it again), the latest of them, and the last
    // step of their decode times, by which the last picture lasts.
    std::optional<TSMuxer> silenceMuxer_;
    std::optional<std::int64_t> silenceFrom_;
    std::uint64_t lastPicturePTS_ = 0; // as the file has them
    std::uint64_t lastPictureDTS_ = 0;
    std::int64_t lastPictureAt_ = 0; // unwrapped, like silenceFrom_
    std::int64_t picturesUntil_ = 0;
    std::int64_t pictureStep_ = 0;

    // The file's timestamps on one line (onLine()), in ticks after the first picture passed, from
    // which the slot's end is counted: the file time where the current stretch of its clock
    // started, the line's time there, and the latest time placed on it.
    std::optional<std::uint64_t> lineBase_;
    std::int64_t lineOrigin_ = 0;
    std::int64_t lineLatest_ = 0;
    std::int64_t lineLatestPicture_ = 0;
    std::int64_t lineLatestSound_ = 0;
    // The latest picture passed, the step of their decode times and the last one; where the
    // pictures reached the slot's end (the file position, and where those passed end), and where
    // the sound did too: nothing more is passed then. A file interleaves its sound a PES or more
    // after the pictures it goes with.
    std::int64_t latestPicture_ = 0;
    std::int64_t pictureTicks_ = 3600;
    std::optional<std::int64_t> lastPictureDecode_;
    bool picturesEnded_ = false;
    std::uint64_t picturesEndedAt_ = 0;
    std::int64_t picturesEnd_ = 0;
    // The start of the last PES of sound, and the step from the one before.
    std::optional<std::int64_t> lastSoundAt_;
    std::int64_t soundTicks_ = 0;
    bool slotEnded_ = false;
    // The file's packets of sound from soundCutWindow before the slot's end on, not yet out.
    Chunk heldSound_;

    // Where the last packet read ends, where the latest PCR (or one carried over a hole) lay, and
    // the file's usual rate.
    std::uint64_t packetsEnd_ = 0;
    std::uint64_t clockAt_ = 0;
    double holeByteRate_ = 0;
    std::uint8_t pcrCounter_ = 0;              // of the last packet out on outputPCRPID_
    std::optional<std::uint64_t> carriedFrom_; // the file's last PCR before a hole's carried clock

    // Mid-file start: video waits for a random-access point, audio for a unit start; an opening's
    // search for its first picture.
    bool openingSearch_ = false;
    bool videoStarted_ = true;
    bool audioStarted_ = true;
    std::uint64_t videoSearchStart_ = 0;

    // Pacing: PCRs of one PID, summed step by step so that a wrap or a restart keeps the count.
    std::optional<std::uint16_t> pacingPID_;
    std::optional<std::uint64_t> latestPCR_;
    double servedSeconds_ = 0;
    // Where the PCR stops while the sound runs on, the sound carries the clock on from the last
    // PCR before it: its latest decode time, the clock it carried, and whether a PCR came since.
    std::optional<std::uint64_t> soundDecode_;
    double soundSeconds_ = 0;
    bool pcrSinceSound_ = false;
    // The continuity counters of the file's pictures and sound as read, and whether a PES of
    // either lost packets; the sound of a new stretch held until its first picture.
    std::optional<std::uint8_t> pictureCounter_;
    std::optional<std::uint8_t> soundCounter_;
    bool picturesBroken_ = false;
    bool soundBroken_ = false;
    bool holdsStretchSound_ = false;
    Chunk stretchSound_;
    // The latest PCR and decode times of the file's pictures and sound as read, which rise on one
    // clock.
    std::optional<std::uint64_t> readPCR_;
    std::optional<std::uint64_t> readPictureDecode_;
    std::optional<std::uint64_t> readSoundDecode_;
    // Where the chunk being made began on that clock, and whether it holds chunkDuration of it.
    std::optional<double> chunkFrom_;
    bool chunkFull_ = false;
};

} // namespace ondaro
