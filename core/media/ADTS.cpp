/*
 * Puts an ADTS header in front of a raw AAC payload, and reads such headers back into their
 * fields. Both directions keep no state and use the same rate table, so an index written by
 * `adtsFramed` gives the same rate in `ADTSHeader::parse`. The reader accepts more than the writer
 * produces: headers with a CRC, other profiles and several data blocks.
 */
#include "core/media/ADTS.h"

#include "core/common/ByteReader.h"

#include <algorithm>
#include <iterator>

namespace ondaro {

namespace {

constexpr std::uint8_t ADTS_SYNC_HIGH = 0xFF;
constexpr std::uint8_t ADTS_SYNC_LOW_MASK = 0xF0;
constexpr std::uint8_t ADTS_MPEG4_NO_CRC = 0xF1;    // sync low bits, ID 0, layer 00, protection_absent 1
constexpr std::uint8_t ADTS_PROFILE_LC = 0x40;      // profile 01 in the top bits of byte 2
constexpr std::uint8_t ADTS_DEFAULT_RATE_INDEX = 4; // 44100 Hz
constexpr std::uint8_t ADTS_LAST_WRITTEN_RATE_INDEX = 11;
// The 11-bit fullness field is all ones, split as five bits here and six in the next byte, whose
// two low bits stay 0 for one block.
constexpr std::uint8_t ADTS_FULLNESS_VBR_HIGH = 0x1F;
constexpr std::uint8_t ADTS_FULLNESS_VBR_LOW_ONE_BLOCK = 0xFC;

std::uint8_t rateIndex(int sampleRate) {
    for (std::uint8_t i = 0; i <= ADTS_LAST_WRITTEN_RATE_INDEX; ++i) {
        if (static_cast<int>(AAC_SAMPLE_RATES[i]) == sampleRate) {
            return i;
        }
    }
    // An unlisted rate is not an error; the header then says 44100 Hz.
    return ADTS_DEFAULT_RATE_INDEX;
}

} // namespace

std::optional<std::vector<std::uint8_t>> adtsFramed(std::span<const std::uint8_t> payload, int sampleRate,
                                                    int channels) {
    // The length field has 13 bits and counts the header as well as the payload.
    if (payload.size() > ADTS_MAX_PAYLOAD) {
        return std::nullopt;
    }
    const std::size_t frameLength = payload.size() + ADTS_HEADER_SIZE;
    const std::uint8_t index = rateIndex(sampleRate);
    const auto channelConfig = static_cast<std::uint8_t>(std::clamp(channels, 1, 7));

    std::vector<std::uint8_t> out;
    out.reserve(frameLength);
    out.push_back(ADTS_SYNC_HIGH);
    out.push_back(ADTS_MPEG4_NO_CRC);
    // With rate index 3, two channels and a 300-byte payload, the length is 307 and the header
    // reads FF F1 4C 80 26 7F FC.
    out.push_back(static_cast<std::uint8_t>(ADTS_PROFILE_LC | (index << 2) | (channelConfig >> 2)));
    out.push_back(static_cast<std::uint8_t>(((channelConfig & 3) << 6) | ((frameLength >> 11) & 3)));
    out.push_back(static_cast<std::uint8_t>((frameLength >> 3) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(((frameLength & 7) << 5) | ADTS_FULLNESS_VBR_HIGH));
    out.push_back(ADTS_FULLNESS_VBR_LOW_ONE_BLOCK);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<ADTSHeader> ADTSHeader::parse(std::span<const std::uint8_t> bytes) {
    ByteReader reader(bytes);
    auto fixed = reader.bytes(ADTS_HEADER_SIZE);
    if (!fixed) {
        return std::nullopt;
    }
    const auto& b = *fixed;
    // The two layer bits must be 0; the MPEG version bit may be either value.
    if (b[0] != ADTS_SYNC_HIGH || (b[1] & ADTS_SYNC_LOW_MASK) != ADTS_SYNC_LOW_MASK || (b[1] & 0x06) != 0) {
        return std::nullopt;
    }
    ADTSHeader header;
    header.headerLength = (b[1] & 0x01) ? ADTS_HEADER_SIZE : ADTS_HEADER_WITH_CRC_SIZE;
    header.profile = b[2] >> 6;
    header.samplingFrequencyIndex = (b[2] >> 2) & 0x0F;
    // Checked before the table is read, since the four-bit index can exceed it.
    if (header.samplingFrequencyIndex >= std::size(AAC_SAMPLE_RATES)) {
        return std::nullopt;
    }
    header.sampleRate = AAC_SAMPLE_RATES[header.samplingFrequencyIndex];
    header.channelConfiguration = static_cast<std::uint8_t>(((b[2] & 0x01) << 2) | (b[3] >> 6));
    header.frameLength = (std::size_t{b[3] & 0x03u} << 11) | (std::size_t{b[4]} << 3) | (b[5] >> 5);
    header.rawDataBlocks = static_cast<std::uint8_t>((b[6] & 0x03) + 1);
    // The length includes the header, so this keeps a caller's subtraction of the two from going
    // below zero. Whether the whole frame is present in `bytes` is not checked.
    if (header.frameLength < header.headerLength) {
        return std::nullopt;
    }
    return header;
}

} // namespace ondaro
