#pragma once

// How a transport stream keeps its clock, as a receiver reads it (ISO/IEC 13818-1, 2.4.2): a byte
// arrives at the time the bytes put it at between the PCRs around it (only the 33-bit bases are
// read), and a PES must arrive whole, its last byte, before its decode time (its PTS where it has
// none). A receiver may be left waiting at most 100 ms for the next PCR. It runs that clock at real
// time: the programme's bytes keep coming on it, and packets of a PCR alone that follow each other
// move it no further than their bytes take at the stream's rate.

#include "core/media/MPEGTS.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro::testing {

struct ClockReading {
    struct PCR {
        std::size_t at = 0; // byte of the packet
        std::int64_t value = 0;
        bool alone = false; // its packet carries no payload
    };
    struct PES {
        std::size_t at = 0;  // byte of the packet it starts in
        std::size_t end = 0; // the byte after its last packet
        std::uint16_t pid = 0;
        std::int64_t decode = 0;
    };
    std::vector<PCR> pcrs;
    std::vector<PES> pes;
    std::vector<std::size_t> payloads; // the bytes of the packets that carry payload
};

// Every PCR base and every PES start of the stream's whole packets, each value read as the one
// nearest the value read before it, so that a 33-bit wrap reads as one line.
inline ClockReading readClock(std::span<const std::uint8_t> stream) {
    constexpr std::int64_t wrap = std::int64_t{1} << 33;
    const auto near = [&](std::optional<std::int64_t> previous, std::uint64_t raw) {
        auto value = static_cast<std::int64_t>(raw);
        if (previous) {
            std::int64_t difference = (value - *previous) % wrap;
            difference += difference < -wrap / 2 ? wrap : difference >= wrap / 2 ? -wrap : 0;
            value = *previous + difference;
        }
        return value;
    };
    const auto stamp = [](const std::uint8_t* b) {
        return (std::uint64_t{(b[0] >> 1) & 7u} << 30) | (std::uint64_t{b[1]} << 22) |
               (std::uint64_t{b[2]} >> 1 << 15) | (std::uint64_t{b[3]} << 7) | (b[4] >> 1u);
    };
    ClockReading reading;
    std::optional<std::int64_t> last;
    // The PES each PID is carrying, by its index in reading.pes.
    std::map<std::uint16_t, std::size_t> open;
    for (std::size_t at = 0; at + mpegts::TS_PACKET_SIZE <= stream.size(); at += mpegts::TS_PACKET_SIZE) {
        const std::uint8_t* p = &stream[at];
        const auto pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        if (const auto carrying = open.find(pid); carrying != open.end() && (p[3] & 0x10)) {
            if (p[1] & mpegts::TS_PAYLOAD_UNIT_START) {
                open.erase(carrying);
            } else {
                reading.pes[carrying->second].end = at + mpegts::TS_PACKET_SIZE;
            }
        }
        if (p[3] & 0x10) {
            reading.payloads.push_back(at);
        }
        std::size_t payload = mpegts::TS_HEADER_SIZE;
        if (p[3] & 0x20) {
            if (p[4] >= 7 && (p[5] & mpegts::AF_PCR)) {
                const std::uint64_t base = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) |
                                           (std::uint64_t{p[8]} << 9) | (std::uint64_t{p[9]} << 1) |
                                           (p[10] >> 7);
                last = near(last, base);
                reading.pcrs.push_back({at, *last, (p[3] & 0x10) == 0});
            }
            payload = mpegts::TS_HEADER_SIZE + 1 + p[4];
        }
        if (!(p[1] & mpegts::TS_PAYLOAD_UNIT_START) || !(p[3] & 0x10) ||
            payload + 19 > mpegts::TS_PACKET_SIZE) {
            continue;
        }
        const std::uint8_t* pes = p + payload;
        if (pes[0] == 0 && pes[1] == 0 && pes[2] == 1 && (pes[7] & 0x80)) {
            last = near(last, stamp((pes[7] & 0x40) ? pes + 14 : pes + 9));
            open[pid] = reading.pes.size();
            reading.pes.push_back({at, at + mpegts::TS_PACKET_SIZE, pid, *last});
        }
    }
    return reading;
}

// The time byte `at` arrives at: where the bytes put it between the PCRs around it, at the first
// PCR before it, at the last after it.
inline double arrivalOf(const ClockReading& reading, std::size_t at) {
    const auto next =
        std::upper_bound(reading.pcrs.begin(), reading.pcrs.end(), at,
                         [](std::size_t byte, const ClockReading::PCR& pcr) { return byte < pcr.at; });
    if (next == reading.pcrs.begin()) {
        return static_cast<double>(reading.pcrs.front().value);
    }
    if (next == reading.pcrs.end()) {
        return static_cast<double>(reading.pcrs.back().value);
    }
    const auto& before = *(next - 1);
    const auto& after = *next;
    return static_cast<double>(before.value) + static_cast<double>(after.value - before.value) *
                                                   static_cast<double>(at - before.at) /
                                                   static_cast<double>(after.at - before.at);
}

// What is wrong with the stream's clock, a line for each fault: a PCR more than 100 ms (9000
// ticks) after the one before or not after it; a PES whose last byte arrives at or after its
// decode time; a stretch of more than a second without a byte of payload; and a run of packets of
// a PCR alone that moves the clock further than one wait for a PCR (9000 ticks) and what their
// bytes take at the stream's rate. Empty for a stream whose clock holds from its first byte.
inline std::string clockFaults(std::span<const std::uint8_t> stream) {
    const ClockReading reading = readClock(stream);
    std::ostringstream faults;
    if (reading.pcrs.empty()) {
        return "no PCR\n";
    }
    for (std::size_t i = 1; i < reading.pcrs.size(); ++i) {
        const std::int64_t step = reading.pcrs[i].value - reading.pcrs[i - 1].value;
        if (step <= 0 || step > 9000) {
            faults << "a PCR step of " << step << " ticks at byte " << reading.pcrs[i].at << "\n";
        }
    }
    for (const auto& pes : reading.pes) {
        const double arrival = arrivalOf(reading, pes.end);
        if (static_cast<double>(pes.decode) <= arrival) {
            faults << "a PES of PID " << pes.pid << " decoding at " << pes.decode << " arrives whole at "
                   << arrival << " (bytes " << pes.at << " to " << pes.end << ")\n";
        }
    }
    for (std::size_t i = 1; i < reading.payloads.size(); ++i) {
        const double gap =
            arrivalOf(reading, reading.payloads[i]) - arrivalOf(reading, reading.payloads[i - 1]);
        if (gap > 90000) {
            faults << "no payload for " << gap << " ticks before byte " << reading.payloads[i] << "\n";
        }
    }
    const auto& first = reading.pcrs.front();
    const auto& final = reading.pcrs.back();
    const double ticksPerByte = final.at > first.at ? static_cast<double>(final.value - first.value) /
                                                          static_cast<double>(final.at - first.at)
                                                    : 0;
    for (std::size_t from = 0; from < reading.pcrs.size();) {
        std::size_t to = from;
        while (reading.pcrs[from].alone && to + 1 < reading.pcrs.size() && reading.pcrs[to + 1].alone &&
               reading.pcrs[to + 1].at == reading.pcrs[to].at + mpegts::TS_PACKET_SIZE) {
            ++to;
        }
        const auto& runFirst = reading.pcrs[from];
        const auto& runLast = reading.pcrs[to];
        const double moves = static_cast<double>(runLast.value - runFirst.value);
        if (to > from && moves > 9000 + ticksPerByte * static_cast<double>(runLast.at - runFirst.at)) {
            faults << "a run of " << to - from + 1 << " packets of a PCR alone moves the clock " << moves
                   << " ticks at byte " << runFirst.at << "\n";
        }
        from = to + 1;
    }
    return faults.str();
}

// The most any PID's decode times move on among its PES that start between two PCRs (or after the
// last), of those that start in bytes [from, to): how much of the programme a receiver reading the
// stream at its pace is given without a PCR, in ticks.
inline std::int64_t longestRunWithoutPCR(std::span<const std::uint8_t> stream, std::size_t from = 0,
                                         std::size_t to = std::numeric_limits<std::size_t>::max()) {
    const ClockReading reading = readClock(stream);
    std::int64_t longest = 0;
    std::map<std::uint16_t, std::pair<std::int64_t, std::int64_t>> run; // per PID: least and most
    std::size_t next = 0;
    for (const auto& pes : reading.pes) {
        if (pes.at < from || pes.at >= to) {
            continue;
        }
        bool passed = false;
        while (next < reading.pcrs.size() && reading.pcrs[next].at <= pes.at) {
            ++next;
            passed = true;
        }
        if (passed) {
            run.clear();
        }
        if (next == 0) {
            continue; // before the first PCR
        }
        auto [known, added] = run.try_emplace(pes.pid, pes.decode, pes.decode);
        known->second.first = std::min(known->second.first, pes.decode);
        known->second.second = std::max(known->second.second, pes.decode);
        longest = std::max(longest, known->second.second - known->second.first);
    }
    return longest;
}

} // namespace ondaro::testing
