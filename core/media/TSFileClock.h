#pragma once

// Where the packets of a transport stream file lie, and how its clock runs from its first byte to
// its last (constants and layout in MPEGTS.h).
//
// Files store 188-byte packets, or 192-byte slots whose first four bytes are an arrival timestamp
// (M2TS, AVCHD); they may open with bytes that are no packet, and any stretch may be damaged, so
// slots are found by four sync bytes a stride apart. A PCR rides in an adaptation field: a 33-bit
// base on the 90 kHz clock and a 9-bit extension, read here as one 27 MHz count.
//
// A file's PCR need not rise from its start to its end: recordings joined end to end, or one made
// across an encoder restart, start their clock again where they join, and some leap ahead. The
// survey finds those breaks (a PCR more than 0.1 s behind the one before, or more than 5 s ahead of
// it; the 33-bit wrap is no break) and lays the file's PCRs on one line, each stretch following the
// one before, so that the file's length and the position of a moment of it can be told.
//
// It reads the file's first and last bytes whole, and between them a PCR at each of a few places
// spaced unevenly, so that a file that repeats itself (a clip written over and over) cannot hide
// its breaks behind a spacing that matches its own. A file whose samples all follow one clock
// costs no more. Where one steps back or leaps ahead, the file's clock breaks somewhere: the
// intervals whose PCRs step further or less far than their bytes make likely are then sampled in
// their middles and read whole once small, until the breaks lie between neighbouring PCRs or the
// survey's bytes are spent; what is left unclear plays, by the file's usual rate, what its bytes
// hold. Every read is bounded in bytes, no byte is read twice, and a file's PCRs may lie as far
// apart as they like.

#include "core/media/ClockBreak.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace ondaro {

class TSFileClock {
public:
    // Where the sync bytes of a buffer are: the slot's start (in front of a 192-byte file's
    // prefix), the slot length, and where in the slot the sync byte lies.
    struct Sync {
        std::size_t offset = 0;
        std::size_t stride = 0;
        std::size_t syncOffset = 0;
        bool operator==(const Sync&) const = default;
    };
    static constexpr std::size_t minimumSyncBytes = 752;
    // The most bytes in front of the first slot that sync detection passes over.
    static constexpr std::size_t lastSyncSearchStart = 384;

    // The file's sync pattern: four sync bytes a stride apart, from an offset of at most 384.
    static std::optional<Sync> detectSync(std::span<const std::uint8_t> bytes,
                                          std::span<const std::size_t> strides);
    // The first slot of `stride` anywhere in `bytes` from which four sync bytes stand a stride
    // apart (its start, in front of a 192-byte slot's prefix); none where there is none. Skips a
    // long stretch of bytes that are no packet (damage, a hole in a sparse file) in one pass.
    static std::optional<std::size_t> nextSync(std::span<const std::uint8_t> bytes, std::size_t stride);
    // The PCR (27 MHz) of the packet whose sync byte is at `at`; none without one.
    static std::optional<std::uint64_t> packetPCR(std::span<const std::uint8_t> bytes, std::size_t at);
    // The first PCR at any byte offset of a buffer whose packet is followed by a sync byte a
    // stride on (where the buffer reaches that far); of `pid` alone when one is given.
    static std::optional<std::uint64_t> firstPCR(std::span<const std::uint8_t> bytes, std::size_t stride,
                                                 std::optional<std::uint16_t> pid = std::nullopt);
    // The last PCR among the packets of a buffer, aligned by sync detection at `stride`.
    static std::optional<std::uint64_t> lastPCR(std::span<const std::uint8_t> bytes, std::size_t stride,
                                                std::optional<std::uint16_t> pid = std::nullopt);

    // A step from one PCR base to the next (90 kHz ticks, across the wrap) that starts a new
    // stretch of the file's clock.
    static bool breaksClock(std::int64_t step) { return clockbreak::pcrBreaks(step); }
    static constexpr std::int64_t longestStepBack = clockbreak::longestStepBack;
    static constexpr std::int64_t longestStepAhead = clockbreak::longestStepAhead;

    // Reads up to `into.size()` bytes at `position`; fewer only at the end. May throw.
    using ReadAt = std::function<std::size_t(std::uint64_t position, std::span<std::uint8_t> into)>;
    struct File {
        std::uint64_t size = 0;
        Sync sync;
        // The programme's PCR PID; the first PID seen with a PCR where none is given.
        std::optional<std::uint16_t> pcrPID;
        // The file's first bytes and its last (up to its end), where the caller has read them
        // already: they stand for the edges and are not read again.
        std::span<const std::uint8_t> head;
        std::span<const std::uint8_t> tail;
    };
    struct SurveyOptions {
        // The file's first and last bytes, read whole where File gives none; a file up to twice
        // this long is read whole.
        std::uint64_t edgeBytes = 256u << 10;
        // Places between the edges sampled for a PCR.
        std::size_t samples = 32;
        // The most bytes read past the edges: the samples take half at the most, the intervals
        // whose clock breaks the rest.
        std::uint64_t mostBytes = 32u << 20;
    };

    // The file's PCRs found, in file order, on one line of seconds: the first at 0, each next one
    // as far on as its PCR (a PCR after a break as far on as the step before the break).
    struct Point {
        std::uint64_t at = 0; // of the packet
        double seconds = 0;
        bool startsStretch = false;
    };
    struct Survey {
        std::vector<Point> points;
        std::size_t breaks = 0;
        // The seconds the file plays from its first PCR to its last; 0 without two PCRs.
        double seconds() const { return points.empty() ? 0 : points.back().seconds; }
        // The file position of `seconds` on the line, between the points around it (by bytes);
        // none past the last point or without two.
        std::optional<std::uint64_t> positionAt(double seconds) const;
        // The line's seconds at file position `at`, between the points around it.
        std::optional<double> secondsAt(std::uint64_t at) const;
    };
    static Survey survey(const ReadAt& read, const File& file, const SurveyOptions& options);
    static Survey survey(const ReadAt& read, const File& file) { return survey(read, file, SurveyOptions{}); }

    // The file at `path` (a regular file; anything else gives none without blocking), surveyed
    // with the default options: how long it plays by its PCRs where its clock breaks, none where
    // it does not or it cannot be read. Throws ItemFileError where the file does not answer.
    static std::optional<double> brokenClockSeconds(const std::filesystem::path& path);
};

} // namespace ondaro
