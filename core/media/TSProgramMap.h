#pragma once

// The programme a transport stream file carries, read from its own tables (constants and layout in
// MPEGTS.h), and the tables that announce it again on this system's PIDs.
//
// A PAT or PMT is one PSI section: pointer_field in the payload of a payload-unit-start packet,
// then table_id, a 12-bit section_length, the body and a CRC-32 over all of it; a section may run
// on into the next packets of its PID. The PAT lists (program_number, PID) pairs, the PMT of a
// programme its PCR_PID, its program descriptors and one entry per stream: stream_type, PID and
// the stream's descriptors. Sections with a bad CRC, a wrong table_id or a length past the cap are
// not read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ondaro {

struct TSProgramMap {
    using Bytes = std::vector<std::uint8_t>;

    struct Stream {
        std::uint8_t streamType = 0;
        std::uint16_t pid = 0;
        Bytes descriptors; // the ES_info loop as the file has it
        bool operator==(const Stream&) const = default;
    };

    std::uint16_t pmtPID = 0;
    std::uint16_t pcrPID = 0;
    // The first video and the first audio stream of the programme, by stream_type (a private-PES
    // stream counts as audio when its descriptors say AC-3, E-AC-3 or DTS).
    std::optional<Stream> video;
    std::optional<Stream> audio;

    // The first programme of the first whole PAT among the packets of `bytes` (slots of `stride`
    // bytes whose sync byte is at `syncAt`, `syncAt + stride`, …) and its PMT; none when either
    // is missing or broken, or the PMT names neither a video nor an audio stream.
    static std::optional<TSProgramMap> find(std::span<const std::uint8_t> bytes, std::size_t syncAt,
                                            std::size_t stride);

    static bool isVideoType(std::uint8_t streamType);
    static bool isAudio(std::uint8_t streamType, std::span<const std::uint8_t> descriptors);

    // Complete sections (table_id to CRC) for the output: a PAT of program 1 pointing at PID_PMT,
    // and a PMT with this map's streams on PID_VIDEO and PID_AUDIO, their stream types and as many
    // of their descriptors as keep the section within one packet.
    static Bytes patSection();
    Bytes pmtSection(std::uint8_t version, std::uint16_t outputPCRPID) const;
};

} // namespace ondaro
