#pragma once

// Keeps one tune on one clock. A tuned station plays a run of MPEG-TS sources (an item, a stretch of
// slate), and each one starts a clock of its own: PCR, PTS and DTS from about 0, its own
// continuity counters, the discontinuity indicator on its first packets. Players stumble at each
// such restart, so this stage, on the engine's output path, rewrites packet headers until the
// whole tune reads as one stream, on a clock that a receiver can keep from the first byte. Sources
// still pace themselves on their own clock; the stage rewrites headers in place, puts in packets
// of a PCR alone where the clock needs them, and allocates nothing per packet once its buffers
// have grown.
//
// What it reads of each 188-byte packet (ISO/IEC 13818-1):
//   header      sync 0x47, payload_unit_start, 13-bit PID, adaptation_field_control, 4-bit
//               continuity_counter
//   adaptation  length, flags (discontinuity, PCR), then a 33-bit PCR base on the 90 kHz clock
//               and a 9-bit extension
//   PES header  at the start of a payload unit: 00 00 01, stream_id, length, '10' marker bits,
//               PTS_DTS_flags, header_data_length, then PTS (and DTS), 33 bits in five bytes each
//   PAT, PMT    one section each, starting in a payload-unit-start packet; a section longer than
//               its packet is not read, so its source is held until the limit or its end
//
// Every source is held (at most `Limits::maxHeldBytes`) while the stage learns its PMT PIDs and
// elementary PIDs from PAT and PMT, its first PCR, each elementary PID's first PTS and DTS (DTS =
// PTS when a PES has none), and how far ahead of its time each PES arrives (its margin, below).
// The offset is decided as soon as every PID the PMT lists has shown a PTS (a PID whose payload
// units are sections never will and is not waited for) and sound that starts with or before the
// first picture (in frames whose headers it reads, on a PID without the PCR) has shown a PES that
// starts after it, and pictures that decode further ahead of their times than the last ones did
// have shown eight PES (below), or the held bytes reach the limit, or the source ends. Then the
// held packets go out rewritten and later ones pass straight through. The tune's first source (the
// first `beginSource()`, or bytes before any) keeps its timestamps (offset 0); its PCR goes back as
// far as the least margin needs to leave every PES held a tick before its time, and where that
// would start the clock below 0, its timestamps move up instead.
//
// A PES's margin is its decode time (its PTS where it has none) less the PCR before each of its
// packets, and a tick for the end of the packet, which arrives by the next PCR (the first PCR for
// a PES before any): how far the PCR may move on before no later PCR can bring that PES in whole
// before its time. Where a byte arrives between two PCRs is then the clock's business as its PCRs
// go out (below).
//
// Offset rule. All values are 90 kHz ticks on the output timeline, signed 64-bit and unwrapped;
// each is written modulo 2^33. Within a source, a timestamp is unwrapped against a reference
// (ref + the sign-extended 33-bit difference); the reference is the source's first timestamp and
// follows each later one within a minute of it.
//
// A PID is video or audio by the stream_id of its PES (video 0xE0-0xEF; audio 0xC0-0xDF, or
// private stream 1 where it carries AC-3), else of no kind. How long a PES lasts: for audio, its
// frames as their headers tell (ADTS, MPEG audio Layer III, AC-3, E-AC-3), read as its packets
// pass; otherwise, and for audio whose frames cannot be read, the PID's last positive DTS step
// clamped to [0, 90000], scaled by the last PES's payload length over the one before it where both
// PES_packet_lengths give one and the last is the shorter (a muxer that packs several audio frames
// into each PES, ffmpeg's MPEG-TS, ends an item with a short one).
//   end(k)   = for kind k, the latest (highest output PTS + how long its last PES lasts) among the
//              PIDs of that kind the source before put out; frame(k) = that PID's last frame (its
//              DTS step, or for audio its last frame)
//   first(k) = the smallest first PTS among the new source's PIDs of kind k. Sound of the new
//              source that ends before a line is cut out of its held PES frame by frame, so
//              first(audio) is that of the first frame kept. The line is its first picture (encoder
//              priming, or sound a file starts with, goes), or where the sound before ends once the
//              pictures go where they go (below), where that is later, up to half a second past the
//              picture (sound run on further leaves the pictures a hole); and where the pictures go
//              to their slot after a hole (below), the sound before them fills it: the line lies
//              where the sound before ends. A PES that keeps some of its frames is written again with the
//              first kept one's PTS and its shorter PES_packet_length, its bytes packed into as few of its
//              packets as they fill (the last one padded with adaptation stuffing); a PES left
//              without frames goes with all its packets.
//   d(k)     = end(k) - first(k): the offset that continues kind k without a hole or an overlap
// Both kinds seldom agree: an item's sound and pictures end apart, and start apart. A picture
// that goes missing shows, a few milliseconds of sound heard twice do not, so the pictures follow
// without a hole and the sound gives way. The sound may overlap the last by at most
//   most = frame(audio) - sample(audio), sample(audio) = 90000 / its sample rate + 1,
// so that its first frame still lies a sample past the last one's, on any player's clock. With
// both: where d(audio) - d(video) > most, the frame that starts at or before the line is cut out
// too, and first(audio) and d(audio) move on by it. Then
//   off = d(video), but at least d(audio) - most,
// so a picture never overlaps the one before, and only sound that cannot be cut (frames no header
// tells of, or sound that ran on far past its pictures) leaves the pictures a hole. Where
// frame(audio) is not known (frames no header tells of), most = 0: nothing overlaps. With one
// kind, off = d(k). With neither (a source without a PES of either kind before, or PIDs of no
// kind), off = prevEnd - (the smallest first PTS among the new source's PIDs), prevEnd being the
// latest end over every PID output so far.
// Slots: a source may be told where it belongs on the tune's clock (`Slot`, in seconds from the
// tune's first picture, its first timestamp where it has none): its first picture at `start`, and
// nothing of it at or past `end`. Where d(video) (d(k), off) would put its first picture more than
// 50 ms before `start` (the source before ended that much short of its slot: a file the guide
// lists longer than it plays), it goes at `start`, after a hole, so that such ends never add up
// over a tune. A source that runs on past `end` (a file the guide lists shorter than it plays) is
// cut 20 ms past it: its pictures from the first there in decode order on (those after it are
// shown after every one sent, which decode without them), and its sound that starts past the last
// picture that may go out; packets left out count for nothing, the clock included, and once all
// it sends lies past its slot, `sourceOver()` says so. So every source's first picture lies within
// a frame and a few hundredths of a second of its slot. A source that ends itself at its slot's
// end (one opened part-way cuts on a picture, a few before the end where its pictures are
// reordered) sets the tune's clock: what follows it takes its place where it ended, within half a
// second, and every later slot with it. A source that ends itself at its slot's
// end (one opened part-way cuts on a picture, a few before the end where its pictures are
// reordered) sets the tune's clock: what follows it takes its place where it ended, within half a
// second, and every later slot with it.
// Then off is raised as far as needed so that every PID output before decodes on:
//   (b) first PTS + off > last output DTS (the first PTS of the first frame kept; a PES without a
//       DTS decodes at its PTS).
// In a later source whose pictures decode further ahead of their times than the last ones did
// (B-frames after pictures without), following them without a hole puts its first decode times at
// or below the last one's: they are lifted, spaced as widely as each one's own PTS and the first
// one left as it is allow (half a frame for x264's B-pyramid after pictures without B-frames), over
// up to eight of its first pictures, which the source is held for; a 1-tick step reads as a
// discontinuity, and a whole frame's would leave a hole of the difference in pictures and sound.
// Any other rewritten DTS that would not rise past the PID's last is lifted to one past it, never
// past its own PTS. A PID that showed a single picture (a tune opened in an item's last frame)
// takes the next source's step as that picture's length.
//
// The PCR takes pcrOff = off, less what the least margin of the held PES needs to leave each of
// them whole a tick before its time, unless that would leave (a) first PCR + pcrOff >= last output
// PCR + 1
// or (c) first PCR + pcrOff <= last output PCR + 8999 (under the 100 ms a receiver may wait for
// the next PCR, whatever the extensions) untrue. Where (c) fails
// (a source whose PCR runs closer to its decode times than the last one's: ours 0.1 s behind after a file's
// 0.7 s, ffmpeg's none after ours), the PCR alone goes back to the last + 8999: it keeps more of a lead than
// its muxer gave it, and comes down to its own over the next boundaries. Where (a) fails (a PCR further
// behind than the last one's), the PCR alone moves forward as far as (a) needs, but not past the
// source's earliest first DTS (ffmpeg muxing with no delay puts it there), nor so far that a held
// PES would be left less than a tick's margin, so that sound a source sends closer to its time than
// its pictures keeps a lead over the PCR; only what is left raises off as well (and pcrOff with it).
// Where nothing went out with a PTS yet, prevEnd is the last output PCR + 1 (or 0 with no PCR
// either). Where the new source showed no PTS before the decision, its first PCR stands in for its
// first PTS, or 0 without one: sources start their clocks near 0.
//
// Tables: the output announces one program, whatever each source numbered its own, and no
// service description: ffmpeg's sources alone carry an SDT (naming ffmpeg), which is left out, so
// that a client sees the same tables whichever source plays. Every PAT and
// PMT section that fits in its packet is compared with the last one that went out on its PID by
// what a receiver acts on (the PAT's programs and PMT PIDs; the PMT's PCR PID and its streams'
// types and PIDs). The same content goes out as the very section that went out before, version
// and all; new content takes the next version_number (mod 32) with its CRC recomputed, so that a
// version is never reused for other content until 31 changes later.
//
// The clock a receiver reads, from the first byte, whoever muxed the source (ffmpeg takes its PCR
// from its pictures' decode times, leaves it out with pictures it drops, and sends sound several
// frames to a PES when its last frame comes): as each PCR goes out, it is placed no later than
// leaves every PES since the last PCR (and one in its own packet, with a tick to spare for the rest
// of that packet) whole, the byte after its last packet as well as its first, a tick before its
// time, never at or before the last, and where that moves it back,
// the rest of its source's PCRs go back as far (so does a PES that came after its time whatever the
// next PCR: the PCRs from the next on take its lateness). Where it would still come more than 8999
// ticks after the last, packets of a PCR alone (on its PID, the counter unchanged) go in front of it
// in equal steps of at most 8999, so that what came since arrives within the first of them; a step
// of more than 10 s is a clock that jumps, and is left as it is (a source's own clock that jumps
// starts a new stretch, below).
//
// A source whose clock stops coming keeps one: where the PES of the PID that carried its PCR stop
// (an item whose pictures end before its sound: ffmpeg writes the PCR with the pictures) and two
// PES of the others in a row run on further past their end than they ran while it came, plus 0.1 s
// (a PES of several frames of sound may run that far past the pictures once while they go on), or
// where a source has no PCR at all, packets of a PCR alone go in on the program's PCR PID, as far
// behind the PES as the clock was, until the source's own comes again: in front of a PES, and
// through a PES of several frames of sound in front of its packets as its frames pass, one in front
// of a packet, at least 50 ms and at most 100 ms on from the last, so that the programme's bytes go
// on coming at the clock's pace. A PCR the source sends alone after its pictures (our muxer carries
// its clock on with the sound) moves the end of those PES on as far: its clock still comes.
//
// A source whose own clock starts again part-way (recordings joined end to end, overlapping or
// not, one made across an encoder restart): where a PCR steps back more than 0.1 s or ahead more
// than 5 s from the last of its stretch, or a PES of sound or pictures decodes no later than its
// PID's last one, or more than a second before the stretch's clock or 5 s after it (its last PCR,
// moved on as far as the stage's own PCRs went where they keep it; before any PCR of the stretch,
// its PID's last decode time stands in), what follows is held and stitched on as a new source's
// first bytes are, its program as its tables said before (the limits: core/media/ClockBreak.h).
// The 33-bit wrap is no break: values are unwrapped against the stretch's own.
//
// Rewriting: the PCR base takes pcrOff and keeps its extension; a PES PTS/DTS takes it and
// keeps each field's prefix and marker bits (a PES header that does not fit in its packet is left
// alone). Every packet gets the stage's own continuity counter: each PID continues from the
// first counter it showed, one up for each packet with payload, unchanged for adaptation-only
// ones; packets left out count for nothing. The discontinuity indicator stays only on each PID's
// first packet of the tune's first source. Bytes
// are resynchronised on the sync byte; a packet whose adaptation field overruns it passes with only
// its counter changed.
//
// Threading: none. One caller at a time, like the engine's reading thread.

#include "core/media/MPEGTS.h"
#include "core/stream/StreamChunkSource.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace ondaro {

class ClockStitcher {
public:
    struct Limits {
        std::size_t maxHeldBytes = 2 * 1024 * 1024;
    };

    // Where a source belongs on the tune's clock, in seconds from the tune's first picture: its
    // first picture at `start`, and nothing of it at or past `end`.
    struct Slot {
        double start = 0;
        double end = 0;
        // It ends itself at its slot's end (opened part-way, it cuts on a picture): what follows
        // takes its place where it ended, and the tune's clock with it.
        bool endsItself = false;
    };

    ClockStitcher();
    explicit ClockStitcher(Limits limits);

    // The next bytes come from a new source: it gets a new offset, decided from its first timestamps
    // (and its slot, where one is given). Packets still held from the source before go out with the
    // next `process()` or `endSource()`.
    void beginSource(std::optional<Slot> slot = std::nullopt);
    // Appends the whole, re-timed packets of `input` to `out`; a packet split across calls is
    // completed by the next call.
    void process(std::span<const std::uint8_t> input, Chunk& out);
    // The same as `process(chunk, out)` into an empty `out` that then takes the chunk's place, but
    // a chunk of whole packets that passes straight through is rewritten where it lies (growing
    // where PCRs are put in).
    void process(Chunk& chunk);
    // The source ended: what was held is released to `out`; a trailing partial packet is dropped.
    void endSource(Chunk& out);

    // Whether everything of the current source that goes out now lies past its slot's end: what
    // it has left is left out.
    bool sourceOver() const;

    // The stream's own clock: the seconds of programme the output covers so far, from its first
    // timestamp to the end of the last frame on any PID; none before the first timestamp.
    std::optional<double> outputSeconds() const;

private:
    // Unwraps 33-bit timestamps of one source onto a signed 64-bit line.
    class Unwrapper {
    public:
        std::int64_t operator()(std::uint64_t raw);
        // The value `raw` would take, the reference left as it is.
        std::int64_t peek(std::uint64_t raw) const;
        void reset() { reference_.reset(); }

    private:
        std::optional<std::int64_t> reference_;
    };

    enum class Kind : std::uint8_t { none, video, audio };
    // By a PES's stream_id, and whether an audio frame header opens its data.
    static Kind kindOf(std::uint8_t streamID, bool opensWithAudioFrame);

    // Counts the frames of one audio PES as its bytes pass, by their headers.
    class AudioFrameCount {
    public:
        void start() { *this = {}; }
        void add(std::span<const std::uint8_t> bytes);
        // Ticks of the frames counted; none unless every byte so far was a whole frame's.
        std::optional<std::int64_t> ticks() const;
        std::int64_t frameTicks() const { return frameTicks_; }
        int sampleRate() const { return sampleRate_; }

    private:
        static constexpr std::size_t headerBytes = 7; // the most any of the headers needs

        std::int64_t samples_ = 0;
        int sampleRate_ = 0;
        std::int64_t frameTicks_ = 0; // of the last frame
        std::size_t skip_ = 0;        // bytes left of the frame whose header was read
        std::array<std::uint8_t, headerBytes> header_{};
        std::size_t headerSize_ = 0;
        bool lost_ = false;
    };

    struct PidState {
        // What went out on the PID, over the whole tune.
        bool counterKnown = false;
        std::uint8_t counter = 0;
        Kind kind = Kind::none;
        std::optional<std::int64_t> highestPts;
        std::optional<std::int64_t> lastDts;
        std::int64_t lastPts = 0;
        std::int64_t dtsStep = 0;
        std::uint16_t lastPESLength = 0; // payload bytes of the last timed PES; 0: unbounded
        std::uint16_t stepPESLength = 0; // of the PES that dtsStep measured
        AudioFrameCount frames;          // of the last timed PES, on an audio PID
        bool timedInSource = false;      // a timed PES of the current source went out
        bool timedInPrevious = false;    // one of the source before did
        bool pastSlot = false;           // its PES of the current source lie past its slot's end
        // The decode times the current source's first PES take, from liftDecodeTimes().
        std::vector<std::int64_t> liftedDts;
        std::size_t liftedAt = 0;
        std::uint16_t pid = 0;
        // The last decode time of the stretch being read, on its own clock.
        std::optional<std::int64_t> sourceDecode;
        // The decode time of the PES whose packets are going out, on the output clock.
        std::optional<std::int64_t> openDecode;
        // The decode time of its first PES after the source's last PCR (of sourcePCRs_ counted).
        std::int64_t decodeAtPCR = 0;
        std::uint64_t seenSincePCR = 0;
        // How long the PID's last PES lasts, as far as the stream tells.
        std::int64_t lastDuration() const;
        // One frame of the PID: its DTS step, or for audio its last frame by its header (0 when
        // the frames cannot be read).
        std::int64_t frameTicks() const;
        // Ticks that are sure to hold one sample of the PID's sound, whatever a player rounds its
        // timestamps to: two frames' times closer than that may read as one (1 when not known).
        std::int64_t sampleTicks() const;

        // Learnt from the source being held; cleared with each new source.
        struct Learnt {
            std::optional<std::int64_t> firstPts;
            std::optional<std::int64_t> firstDts;
            Kind kind = Kind::none;
            std::optional<std::int64_t> lastPts;    // of its latest PES
            std::optional<std::int64_t> openDecode; // of the PES whose packets are coming
            bool hasDTS = false;                    // its first PES carries a DTS field
            // The times of its first PES, as many as may have their decode times lifted.
            struct Times {
                std::int64_t pts = 0;
                std::int64_t dts = 0; // its PTS where it has none
                bool hasDTS = false;  // a DTS field, which can be lifted
            };
            std::vector<Times> heldTimes;
            bool opensWithFrame = false;  // its first PES's data opens with a frame of sound
            bool listed = false;          // an elementary PID of a PMT
            bool carriesSections = false; // its payload units are not timed PES: no PTS to wait for
            bool carriesPCR = false;
            bool isPMT = false;
            bool pmtRead = false;
            bool shown() const { return firstPts || carriesSections; }
        } learnt;
    };

    PidState& pidState(std::uint16_t pid);
    // Starts holding what comes as a new stretch of the tune's clock: a new source, or one whose
    // own clock started again (`sameProgram`: its PAT and PMT went out before).
    void beginStretch(bool sameProgram);
    // Whether `packet` lies off the clock of the stretch being read (sourcePCR_, the PIDs'
    // sourceDecode): its source's clock started again or leapt there.
    bool breaksStretch(std::span<const std::uint8_t> packet) const;
    // The stretch's clock on its own time: its last PCR, moved on as far as the stage's own PCRs
    // went since where they keep it (its PCR stopped coming); none before its first PCR.
    std::optional<std::int64_t> stretchClock() const;
    static std::uint16_t pidOf(std::span<const std::uint8_t> packet);
    // Takes one whole packet: held, or rewritten into `out`; an SDT packet is left out.
    void accept(std::span<const std::uint8_t> packet, Chunk& out);
    void learn(std::span<const std::uint8_t> packet);
    void readPAT(std::span<const std::uint8_t> payload);
    void readPMT(std::span<const std::uint8_t> payload, PidState& pmt);
    void markShown(PidState& state);
    // A packet of a held PES decoding at `decode` arrives after the last PCR learnt.
    void noteLearntMargin(std::int64_t decode);
    bool everyPIDShown() const { return patRead_ && pmtsUnread_ == 0 && pidsUnshown_ == 0; }
    // Whether the held source can be placed: every PID has shown, and sound that starts with or
    // before the first picture is held up to a PES that starts after it.
    bool readyToDecide() const;
    // Whether `state`'s sound, in frames this stage reads, starts with or before `picture`.
    static bool soundLeads(const PidState& state, std::int64_t picture);

    // The held PES of one PID's sound up to the first that starts after the first picture, frame
    // by frame.
    struct HeldSound {
        struct Frame {
            std::int64_t start = 0; // on the source's clock
            std::int64_t ticks = 0;
            std::size_t bytes = 0;
        };
        struct PES {
            std::vector<std::size_t> packets; // where its packets lie in held_
            std::vector<std::uint8_t> header; // from the start code to the data
            std::vector<std::uint8_t> data;   // all of it
            std::int64_t pts = 0;             // on the source's clock
            std::uint16_t length = 0;         // of its data, by PES_packet_length; 0: unbounded
            std::size_t frames = 0;           // how many of `frames` are its
        };
        std::uint16_t pid = 0;
        std::vector<PES> pes;
        std::vector<Frame> frames;
        std::optional<std::int64_t> next; // the PTS of the PES past the picture
    };
    // None where its frames cannot be read, or no PES past the picture is held.
    std::optional<HeldSound> heldSound(const PidState& state, std::int64_t picture) const;
    // Cuts the first `frames` frames out of the held sound: a PES that keeps some of its frames is
    // written again with the first kept one's PTS and its shorter length, in as few of its packets
    // as they fill; the packets left over are added to `gone`.
    void leaveOut(const HeldSound& sound, std::size_t frames, std::vector<std::size_t>& gone);
    // Takes the held packets at the offsets `gone` out of held_.
    void dropHeldPackets(std::vector<std::size_t>& gone);
    // Where each kind of what went out before the held source ended: the latest end over every
    // PID, and over the PIDs of each kind that the source before put out, with their frames.
    struct Side {
        std::optional<std::int64_t> end;
        std::int64_t frame = 0;
        std::int64_t sample = 1;
    };
    struct Previous {
        std::optional<std::int64_t> end;
        Side video;
        Side audio;
    };
    Previous previousSides() const;
    // The offset of the held source, `continuing` what went before, or where that puts `first`
    // (its first picture) before its slot's start (`withTolerance`: more than SLOT_TOLERANCE
    // before it), the one that puts it there.
    std::int64_t atSlot(std::int64_t continuing, std::int64_t first, bool withTolerance = true) const;
    // Up to where, on its own clock, the held source's sound is left out: its first picture,
    // `picture`, or where the sound before ends once that picture goes where it goes, if later; or
    // before the picture, where that is after a hole (its slot starts later), as far as the hole.
    std::int64_t soundLine(std::int64_t picture) const;
    void decide();
    // Whether the held source's pictures on `state`'s PID, following the last ones without a hole,
    // would decode no later than the last did (they decode further ahead of their times).
    static bool decodesFurtherAhead(const PidState& state);
    // How long the PID's last PES lasts; for a single picture, as long as the held source's.
    static std::int64_t lastPESTicks(const PidState& state);
    // Spaces the first decode times of such pictures as widely as their PTS allow.
    void liftDecodeTimes(PidState& state, std::int64_t offset);
    // Where the PCR of the held source goes, once its timestamps' offset is known; `firstDecode`
    // is the earliest DTS its first packets will carry.
    void decidePCR(std::int64_t& offset, std::optional<std::int64_t> firstDecode);
    // Rewrites the packet at `at` of `buffer` where it lies, and puts in front of it the PCRs that
    // must come before it; returns the bytes put in front, or less a packet where it was left out
    // (it lies past the source's slot, below).
    std::ptrdiff_t rewrite(Chunk& buffer, std::size_t at);
    std::size_t rewritePacket(Chunk& buffer, std::size_t at);
    // Whether `packet` lies past the end of the source's slot: from the first picture well past
    // it on, the pictures of its PID; the sound that starts past the last picture that may go out.
    bool pastSlotEnd(std::span<const std::uint8_t> packet);
    // Where the source's slot ends on the output clock, once the tune's origin is known.
    void noteSlotEnd();
    // Rewrites the whole packets of `bytes` from `from` on.
    void rewriteAll(Chunk& bytes, std::size_t from);
    // Bytes of a PES that decodes at `decode` went out since the last PCR, up to output byte
    // `end` (the byte after them), which must arrive before that time.
    void notePES(std::int64_t decode, std::uint64_t end);
    // Where a PCR of `pcr` on the output clock goes, its packet starting at output byte `position`:
    // early enough that every PES since the last one arrives before its time (and one that starts
    // in its own packet, decoding at `ownDecode`), later than the last. `before` takes the PCRs
    // that go in front of it where it lies more than 100 ms after the last.
    // A PCR of the source (`fromSource`) moved back moves the rest of its source's PCRs back too.
    std::int64_t placePCR(std::int64_t pcr, std::optional<std::int64_t> ownDecode, std::uint64_t position,
                          std::vector<std::int64_t>& before, bool fromSource);
    // Puts packets of a PCR alone (of `values`) on `pid` in front of the packet at `at`; returns the
    // bytes put in.
    std::size_t insertPCRPackets(Chunk& buffer, std::size_t at, std::uint16_t pid, std::uint8_t counter,
                                 std::span<const std::int64_t> values);
    // Where the source's PCR has stopped (PES run further ahead of its PID's than they did while
    // it came) or it has none at all, the clock of the stage's own at the start of the PES decoding
    // at `decode`, keeping the lead over the clock it had then; none while the source's comes.
    std::optional<std::int64_t> keptClockAt(std::int64_t decode, PidState& state);
    // Puts a PCR of the stage's own in front of the packet at `at` (output byte `position`) of a
    // PES decoding at `decode` (`startsPES`: its first), where the source's clock is kept (above)
    // and has moved on far enough; returns the bytes put in.
    std::size_t keepClock(Chunk& buffer, std::size_t at, std::uint64_t position, std::int64_t decode,
                          PidState& state, bool startsPES);

    // Keeps the PAT or PMT section starting in `packet` on one version for one content.
    void normalizeTable(std::span<std::uint8_t> packet, std::size_t payloadAt, std::uint8_t tableID);
    void releaseHeld(Chunk& out);

    Limits limits_;
    bool started_ = false;
    // The current source's slot; the output time of the tune's first picture, and of the slot's end.
    std::optional<Slot> slot_;
    bool lastEndedItself_ = false; // the source before ended itself at its slot's end
    std::optional<std::int64_t> origin_;
    std::optional<std::int64_t> slotEnd_;
    bool firstSource_ = true;
    bool holding_ = false;
    // The first bytes of `held_` that already carry their offset and wait for the next call with
    // an output (the source was left by `beginSource()`).
    std::size_t heldFinalBytes_ = 0;
    std::int64_t offset_ = 0;    // of PTS and DTS
    std::int64_t pcrOffset_ = 0; // of the PCR
    std::optional<std::int64_t> lastOutputPCR_;
    std::optional<std::int64_t> firstOutputPts_;
    std::int64_t outputEnd_ = 0; // highest PTS plus its PID's frame step, over every PID

    // Learning state of the held source.
    Unwrapper learnClock_;
    Unwrapper rewriteClock_;
    std::optional<std::int64_t> firstPCR_;
    std::optional<std::int64_t> sourcePCR_; // the stretch's last PCR, on its own clock
    bool sourceIsClockless_ = false;        // the stretch held showed no PCR
    bool awaitingSourcePCR_ = false;        // it did, and its first has not gone out yet
    bool lastPCRFromSource_ = false;        // the last output PCR was a source's, not the stage's
    std::uint64_t sourcePCRs_ = 0;          // sources' PCRs that went out
    std::optional<std::uint16_t> sourcePCRPID_;
    std::int64_t lastSourcePCR_ = 0; // on the output clock
    // Where the PES on the PID of the source's PCR end, how far past that the others ran since
    // the last of them, and how far at the most they ran past it before the next came, in the
    // stretch being read.
    std::optional<std::int64_t> clockPIDEnd_;
    std::optional<std::int64_t> othersPast_;
    std::optional<std::int64_t> othersAhead_;
    std::optional<std::uint16_t> pcrPID_; // of the last PMT that went out
    // The PID of the PES of sound whose packets carry the kept clock on, and the clock at its start.
    std::optional<std::uint16_t> keptPID_;
    std::int64_t keptDue_ = 0;
    // The last PES of another PID showed the source's clock stopped; the one before did too.
    bool clockStopping_ = false;
    bool keepingClock_ = false;
    // How far ahead of its time each held PES arrives: the least of its decode time (its PTS where
    // it has no DTS) less the PCR at which its packets arrive (the last one before each, and a
    // tick for the end of the packet; the first PCR for a PES that came before any), and the least
    // decode time that came before any PCR.
    std::optional<std::int64_t> lastLearntPCR_;
    std::optional<std::int64_t> leastMargin_;
    std::optional<std::int64_t> unclockedDecode_;

    // The clock as a receiver reads it: a byte arrives at the PCR time the bytes put it at between
    // the PCRs around it (before the first PCR: at it). Where the last PCR's packet started, what
    // came since (the least of each PES's lead over the last PCR, a tick's margin taken off, over
    // the bytes to it; and the ticks by which one came too late), and the least decode time
    // before the first PCR.
    std::uint64_t outputBytes_ = 0; // rewritten so far, PCR packets put in included
    std::uint64_t outputBytesAtPCR_ = 0;
    std::optional<double> leastPESSlope_;
    std::int64_t pcrDeficit_ = 0;
    std::optional<std::int64_t> leastUnclockedDecode_;
    std::vector<std::int64_t> pcrScratch_;
    bool patRead_ = false;
    std::size_t pmtsUnread_ = 0;
    std::size_t pidsUnshown_ = 0;

    // The last PAT or PMT section that went out on a PID, with what a receiver acts on.
    struct Table {
        std::uint16_t pid = 0;
        std::vector<std::uint8_t> content;
        std::vector<std::uint8_t> section; // from table_id to the CRC
    };
    std::vector<Table> tables_;
    std::vector<std::uint16_t> pmtPIDs_; // by the last PAT that went out
    std::vector<std::uint8_t> contentScratch_;

    // A deque keeps references stable while PSI parsing adds PIDs.
    std::deque<PidState> pids_;
    std::vector<std::uint16_t> slotOfPID_; // index into pids_ by PID
    Chunk held_;
    std::array<std::uint8_t, mpegts::TS_PACKET_SIZE> partial_{};
    std::size_t partialSize_ = 0;
};

} // namespace ondaro
