#pragma once

// Keeps one tune on one clock. A tuned station plays a run of MPEG-TS sources (an item, a stretch of
// slate), and each one starts a clock of its own: PCR, PTS and DTS from about 0, its own
// continuity counters, the discontinuity indicator on its first packets. Players stumble at each
// such restart, so this stage, on the engine's output path, rewrites packet headers until the
// whole tune reads as one stream. Sources still pace themselves on their own clock; the stage only
// rewrites headers in place and allocates nothing per packet once its buffers have grown.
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
// The first source of a tune (the first `beginSource()`, or bytes before any) passes at once with
// offset 0; only its continuity counters may change. Every later source is held (at most
// `Limits::maxHeldBytes`) while the stage learns its PMT PIDs and elementary PIDs from PAT and PMT,
// its first PCR, and each elementary PID's first PTS and DTS (DTS = PTS when a PES has none).
// The offset is decided as soon as every PID the PMT lists has shown a PTS (a PID whose payload
// units are sections never will and is not waited for), the held bytes reach the limit, or the
// source ends; then the held packets go out rewritten and later ones pass straight through.
//
// Offset rule. All values are 90 kHz ticks on the output timeline, signed 64-bit and unwrapped;
// each is written modulo 2^33. Within a source, a timestamp is unwrapped against a reference
// (ref + the sign-extended 33-bit difference); the reference is the source's first timestamp and
// follows each later one within a minute of it.
//   prevEnd = max over PIDs output so far of
//             (highest output PTS + the PID's last positive DTS step, that step clamped to [0, 90000]),
//             the step scaled by the last PES's payload length over the one before it where both
//             PES_packet_lengths give one and the last is the shorter: a muxer that packs several audio
//             frames into each PES (ffmpeg's MPEG-TS) ends an item with a short one, and a whole step past it
//             left a gap before the next source
//   off     = prevEnd - (smallest first PTS among the new source's PIDs)
//   then off is raised as far as needed so that
//     (b) first DTS + off >  last output DTS, for every PID that was output before.
//   The PCR takes pcrOff = off, or where that would not make (a) first PCR + pcrOff >= last output
//   PCR + 1, the PCR alone moves forward as far as (a) needs, but not past the source's earliest
//   first DTS (ffmpeg muxing with no delay puts it there); only what is left raises off as well
//   (and pcrOff with it). So a source whose PCR runs further behind its timestamps than the last
//   one's did (ours by 0.1 s after ffmpeg's by none, a file muxed with 0.7 s after ours) follows it
//   without a gap in its timestamps.
// Where nothing went out with a PTS yet, prevEnd is the last output PCR + 1 (or 0 with no PCR
// either). Where the new source showed no PTS before the decision, its first PCR stands in for its
// first PTS, or 0 without one: sources start their clocks near 0.
//
// Tables: the output announces one program, whatever each source numbered its own. Every PAT and
// PMT section that fits in its packet is compared with the last one that went out on its PID by
// what a receiver acts on (the PAT's programs and PMT PIDs; the PMT's PCR PID and its streams'
// types and PIDs). The same content goes out as the very section that went out before, version
// and all; new content takes the next version_number (mod 32) with its CRC recomputed, so that a
// version is never reused for other content until 31 changes later.
//
// Rewriting: the PCR base takes pcrOff and keeps its extension; a PES PTS/DTS takes it and
// keeps each field's prefix and marker bits (a PES header that does not fit in its packet is left
// alone). Every packet gets the stage's own continuity counter: each PID continues from the
// first counter it showed, one up for each packet with payload, unchanged for adaptation-only
// ones. Later sources lose the discontinuity indicator. Bytes are resynchronised on the sync
// byte; a packet whose adaptation field overruns it passes with only its counter changed.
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

    ClockStitcher();
    explicit ClockStitcher(Limits limits);

    // The next bytes come from a new source: it gets a new offset, decided from its first timestamps.
    // Packets still held from the source before go out with the next `process()` or `endSource()`.
    void beginSource();
    // Appends the whole, re-timed packets of `input` to `out`; a packet split across calls is
    // completed by the next call.
    void process(std::span<const std::uint8_t> input, Chunk& out);
    // The same as `process(chunk, out)` into an empty `out` that then takes the chunk's place, but
    // a chunk of whole packets that passes straight through is rewritten where it lies.
    void process(Chunk& chunk);
    // The source ended: what was held is released to `out`; a trailing partial packet is dropped.
    void endSource(Chunk& out);

    // The stream's own clock: the seconds of programme the output covers so far, from its first
    // timestamp to the end of the last frame on any PID; none before the first timestamp.
    std::optional<double> outputSeconds() const;

private:
    // Unwraps 33-bit timestamps of one source onto a signed 64-bit line.
    class Unwrapper {
    public:
        std::int64_t operator()(std::uint64_t raw);
        void reset() { reference_.reset(); }

    private:
        std::optional<std::int64_t> reference_;
    };

    struct PidState {
        // What went out on the PID, over the whole tune.
        bool counterKnown = false;
        std::uint8_t counter = 0;
        std::optional<std::int64_t> highestPts;
        std::optional<std::int64_t> lastDts;
        std::int64_t dtsStep = 0;
        std::uint16_t lastPESLength = 0; // payload bytes of the last timed PES; 0: unbounded
        std::uint16_t stepPESLength = 0; // of the PES that dtsStep measured
        // How long the PID's last PES lasts, as far as the stream tells.
        std::int64_t lastDuration() const;

        // Learnt from the source being held; cleared with each new source.
        struct Learnt {
            std::optional<std::int64_t> firstPts;
            std::optional<std::int64_t> firstDts;
            bool listed = false;          // an elementary PID of a PMT
            bool carriesSections = false; // its payload units are not timed PES: no PTS to wait for
            bool isPMT = false;
            bool pmtRead = false;
            bool shown() const { return firstPts || carriesSections; }
        } learnt;
    };

    PidState& pidState(std::uint16_t pid);
    void accept(std::span<const std::uint8_t> packet, Chunk& out);
    void learn(std::span<const std::uint8_t> packet);
    void readPAT(std::span<const std::uint8_t> payload);
    void readPMT(std::span<const std::uint8_t> payload, PidState& pmt);
    void markShown(PidState& state);
    bool everyPIDShown() const { return patRead_ && pmtsUnread_ == 0 && pidsUnshown_ == 0; }
    void decide();
    void rewrite(std::span<std::uint8_t> packet);
    // Keeps the PAT or PMT section starting in `packet` on one version for one content.
    void normalizeTable(std::span<std::uint8_t> packet, std::size_t payloadAt, std::uint8_t tableID);
    void releaseHeld(Chunk& out);

    Limits limits_;
    bool started_ = false;
    bool firstSource_ = true;
    bool holding_ = false;
    // The first bytes of `held_` that already carry their offset and wait for the next call with
    // an output (the source was left by `beginSource()`).
    std::size_t heldFinalBytes_ = 0;
    std::int64_t offset_ = 0;    // of PTS and DTS
    std::int64_t pcrOffset_ = 0; // of the PCR: at least offset_
    std::optional<std::int64_t> lastOutputPCR_;
    std::optional<std::int64_t> firstOutputPts_;
    std::int64_t outputEnd_ = 0; // highest PTS plus its PID's frame step, over every PID

    // Learning state of the held source.
    Unwrapper learnClock_;
    Unwrapper rewriteClock_;
    std::optional<std::int64_t> firstPCR_;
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
