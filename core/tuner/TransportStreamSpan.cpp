/*
 * Walks a buffer of transport stream packets once and adds up the steps between successive PCRs of
 * a single PID, in ticks of the PCR clock. Packet sync is found at the start and looked for again
 * wherever a packet does not begin with the sync byte. What the PCRs do not measure is estimated
 * from the average step.
 */
#include "core/tuner/TransportStreamSpan.h"

#include "core/media/MPEGTS.h"
#include "core/stream/TSStreamer.h"

#include <array>

namespace ondaro {

namespace {

// Packets carry a PCR at least every 0.1 s; a longer step is a new clock, not elapsed time.
constexpr std::uint64_t longestPCRStep = mpegts::PCR_HZ;

std::uint16_t pidOf(std::span<const std::uint8_t> packet) {
    // The PID is 13 bits: the masked bits of byte 1, then byte 2, so 0x41 0x00 gives 0x100.
    return static_cast<std::uint16_t>(((packet[1] & mpegts::TS_PID_HIGH_MASK) << 8) | packet[2]);
}

} // namespace

std::optional<double> transportStreamSeconds(std::span<const std::uint8_t> bytes) {
    static constexpr std::array<std::size_t, 1> strides{mpegts::TS_PACKET_SIZE};
    std::optional<std::uint16_t> clockPID;
    std::optional<std::uint64_t> last;
    std::uint64_t ticks = 0;
    std::uint64_t steps = 0;
    std::uint64_t breaks = 0;
    const auto first = TSStreamer::detectSync(bytes, strides);
    if (!first) {
        return std::nullopt;
    }
    std::size_t at = first->offset;
    while (bytes.size() - at >= mpegts::TS_PACKET_SIZE) {
        if (bytes[at] != mpegts::TS_SYNC_BYTE) {
            const auto found = TSStreamer::detectSync(bytes.subspan(at), strides);
            if (!found) {
                break;
            }
            at += found->offset;
            continue;
        }
        const auto packet = bytes.subspan(at, mpegts::TS_PACKET_SIZE);
        at += mpegts::TS_PACKET_SIZE;
        const auto pcr = TSStreamer::packetPCR(packet, 0);
        // Until a clock PID is chosen the packet is compared with its own PID, so the first one
        // with a PCR is taken.
        if (!pcr || pidOf(packet) != clockPID.value_or(pidOf(packet))) {
            continue;
        }
        clockPID = pidOf(packet);
        if (last) {
            // The modulus is added first so that a wrapped PCR gives a small step: from modulus -
            // 10 to 5 is 15 ticks. A step back comes out near the modulus and counts as a break.
            const std::uint64_t step = (*pcr + mpegts::PCR_MODULUS - *last) % mpegts::PCR_MODULUS;
            if (step > 0 && step <= longestPCRStep) {
                ticks += step;
                ++steps;
            } else if (step > 0) {
                ++breaks;
            }
        }
        last = pcr;
    }
    if (steps == 0) {
        return std::nullopt;
    }
    // The stretch across each break and the one after the last PCR are taken as average steps.
    const double seconds = static_cast<double>(ticks) / static_cast<double>(mpegts::PCR_HZ);
    // Ten steps totalling 0.4 s with one break give 0.4 + 0.4 * 2 / 10 = 0.48 s.
    return seconds + seconds * static_cast<double>(breaks + 1) / static_cast<double>(steps);
}

} // namespace ondaro
