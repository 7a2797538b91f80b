#pragma once

#include "core/media/MPEGTS.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace ondaro::testing {

// A packet of PID 0x100 (ffmpeg's video PID) that carries a PCR of `base` (90 kHz) and nothing
// else.
inline std::array<std::uint8_t, mpegts::TS_PACKET_SIZE> pcrPacket(std::uint64_t base) {
    std::array<std::uint8_t, mpegts::TS_PACKET_SIZE> packet{};
    packet.fill(0xFF);
    const std::array<std::uint8_t, 6> head{0x47, 0x01, 0x00, 0x20, 183, 0x10};
    std::copy(head.begin(), head.end(), packet.begin());
    mpegts::writePCRField(&packet[6],
                          (base & ((std::uint64_t{1} << 33) - 1)) * mpegts::PCR_EXTENSION_DIVISOR);
    return packet;
}

// The first four bytes of a null packet.
inline constexpr std::array<std::uint8_t, 4> nullPacketHead{0x47, 0x1F, 0xFF, 0x10};

// `count` null packets.
inline std::string nullPackets(std::size_t count) {
    std::string packets(count * mpegts::TS_PACKET_SIZE, '\xFF');
    for (std::size_t at = 0; at < packets.size(); at += mpegts::TS_PACKET_SIZE) {
        std::copy(nullPacketHead.begin(), nullPacketHead.end(),
                  packets.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return packets;
}

// A file of `size` bytes that is mostly holes (read as zeros), as a preallocated or sparse
// recording is: the recording `head` at its start, a PCR with seven null packets every `spacing`
// bytes after it, the clock `firstSeconds` at the first of them and `stepSeconds` more at each,
// then `fillBytes` of null packets and the recording `tail` at its end. False where it could not
// be written.
inline bool writeSparseTransportStream(const std::filesystem::path& path, std::string_view head,
                                       std::string_view tail, std::uint64_t size, std::uint64_t spacing,
                                       std::uint64_t firstSeconds, std::uint64_t stepSeconds,
                                       std::uint64_t fillBytes) {
    constexpr std::uint64_t packetSize = mpegts::TS_PACKET_SIZE;
    std::ofstream out(path, std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    const std::uint64_t tailBytes = tail.size() / packetSize * packetSize;
    for (std::uint64_t at = spacing; at + spacing < size - tail.size(); at += spacing) {
        out.seekp(static_cast<std::streamoff>(at));
        const auto pcr = pcrPacket((firstSeconds + (at / spacing - 1) * stepSeconds) * mpegts::CLOCK_HZ);
        out.write(reinterpret_cast<const char*>(pcr.data()), static_cast<std::streamsize>(pcr.size()));
        const std::string nulls = nullPackets(7);
        out.write(nulls.data(), static_cast<std::streamsize>(nulls.size()));
    }
    const std::uint64_t tailAt = size - tailBytes;
    const std::string fill = nullPackets(static_cast<std::size_t>(fillBytes / packetSize));
    out.seekp(static_cast<std::streamoff>(tailAt - fill.size()));
    out.write(fill.data(), static_cast<std::streamsize>(fill.size()));
    out.write(tail.data(), static_cast<std::streamsize>(tailBytes));
    return out.good();
}

} // namespace ondaro::testing
