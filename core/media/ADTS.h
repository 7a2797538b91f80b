#pragma once

// ADTS (ISO/IEC 13818-7 and 14496-3), the self-delimiting framing of raw AAC that a transport
// stream carries. Each frame opens with a 7-byte header (9 with a CRC):
//   syncword 0xFFF (12 bits), ID, layer 00, protection_absent,
//   profile (2: object type - 1), sampling_frequency_index (4), private bit,
//   channel_configuration (3), four one-bit flags, aac_frame_length (13: header included),
//   adts_buffer_fullness (11), number_of_raw_data_blocks_in_frame (2: blocks - 1),
//   then a 16-bit CRC when protection_absent is 0.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ondaro {

inline constexpr std::size_t ADTS_HEADER_SIZE = 7;
inline constexpr std::size_t ADTS_HEADER_WITH_CRC_SIZE = 9;
// aac_frame_length is 13 bits.
inline constexpr std::size_t ADTS_MAX_FRAME_LENGTH = (1 << 13) - 1;
inline constexpr std::size_t ADTS_MAX_PAYLOAD = ADTS_MAX_FRAME_LENGTH - ADTS_HEADER_SIZE;

// The MPEG-4 audio sampling frequencies by index (ISO/IEC 14496-3); 12 (7350 Hz) is never written.
inline constexpr std::uint32_t AAC_SAMPLE_RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                     22050, 16000, 12000, 11025, 8000,  7350};

// Frames one raw AAC-LC access unit with a 7-byte header and no CRC. A sample rate missing from
// the table is written as 44100 Hz and the channel count clamped to 1 … 7. Absent when the
// payload is longer than the 13-bit frame length can describe.
std::optional<std::vector<std::uint8_t>> adtsFramed(std::span<const std::uint8_t> payload, int sampleRate,
                                                    int channels);

struct ADTSHeader {
    std::uint8_t profile = 0; // audio object type - 1: 1 is AAC LC
    std::uint8_t samplingFrequencyIndex = 0;
    std::uint32_t sampleRate = 0;
    std::uint8_t channelConfiguration = 0;
    std::size_t headerLength = 0; // 7, or 9 with a CRC
    std::size_t frameLength = 0;  // header included
    std::uint8_t rawDataBlocks = 1;

    // The header at the start of `bytes`; absent when it is truncated, has no syncword, a layer
    // other than 0, a reserved sampling frequency index, or a frame length shorter than itself.
    // The frame itself may run past the end of `bytes`: compare frameLength with what is there.
    static std::optional<ADTSHeader> parse(std::span<const std::uint8_t> bytes);
};

} // namespace ondaro
