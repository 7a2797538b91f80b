#pragma once

// Conversions at the seam between container sample data and the transport stream.
//
// Containers keep H.264 and HEVC as length-prefixed NAL units (each unit preceded by its length,
// big-endian, in 1, 2 or 4 bytes) with the parameter sets apart in a configuration record:
//   avcC: version, profile, compatibility, level, 0xFC | lengthSizeMinusOne, 0xE0 | SPS count,
//         then per SPS a 16-bit length and the unit, a PPS count byte, per PPS length and unit.
//   hvcC: 21 bytes of profile and format fields, 0xFC | lengthSizeMinusOne, the array count,
//         then per array: completeness and NAL type, a 16-bit unit count, per unit a 16-bit
//         length and the unit.
// A transport stream carries Annex B instead: every NAL unit behind the start code 00 00 00 01,
// parameter sets in band in front of key frames.
//
// Every reader here is bounds-checked and gives an absent result for malformed input; none
// throws, logs or keeps state.

#include "core/media/CompressedSample.h"
#include "core/media/MediaFormat.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ondaro {

inline constexpr std::array<std::uint8_t, 4> annexBStartCode = {0x00, 0x00, 0x00, 0x01};
// H.264 access unit delimiter: NAL type 9, primary_pic_type 7 (any slice type).
inline constexpr std::array<std::uint8_t, 2> h264AccessUnitDelimiter = {0x09, 0xF0};

// HEVC NAL unit types of the parameter sets.
inline constexpr std::uint8_t HEVC_NAL_VPS = 32;
inline constexpr std::uint8_t HEVC_NAL_SPS = 33;
inline constexpr std::uint8_t HEVC_NAL_PPS = 34;

// A four-character code, first character in the high byte: "hvc1" is 0x68766331.
constexpr std::uint32_t fourCC(std::string_view text) {
    std::uint32_t code = 0;
    for (char c : text) {
        code = (code << 8) | static_cast<std::uint8_t>(c);
    }
    return code;
}

// Codec types that mark an HEVC source, Dolby Vision HEVC included.
inline constexpr std::array<std::uint32_t, 4> hevcCodecTags = {fourCC("hvc1"), fourCC("hev1"), fourCC("dvh1"),
                                                               fourCC("dvhe")};
bool isHEVCCodecTag(std::uint32_t codecType);

// Parameter sets in Annex B form (start code + unit each, in record order) with the NAL length
// size of the stream's samples: what a streamer keeps to put in front of key frames.
struct ParameterSetBundle {
    Bytes annexB;
    int nalLengthSize = 0;
    bool operator==(const ParameterSetBundle&) const = default;
};

// Length-prefixed access unit to Annex B: the delimiter when asked, the parameter-set bundle when
// given (callers give it only for key frames), then every NAL unit behind a start code. Never
// fails: the walk stops, keeping what came before, at a zero length, at a unit that would run
// past the end, or at once when nalLengthSize is not 1 to 4.
Bytes annexB(std::span<const std::uint8_t> lengthPrefixed, int nalLengthSize,
             std::optional<std::span<const std::uint8_t>> parameterSets, bool accessUnitDelimiter);

// The VPS, SPS and PPS units carried inside a length-prefixed HEVC access unit, in Annex B form;
// absent when there are none.
std::optional<Bytes> inBandHEVCParameterSets(std::span<const std::uint8_t> accessUnit, int nalLengthSize);

// The parameter sets of an avcC or hvcC record; absent when the record is truncated, a unit is
// empty or runs past the end, or it holds no unit at all.
std::optional<ParameterSetBundle> annexBParameterSetsFromAVCC(std::span<const std::uint8_t> avcC);
std::optional<ParameterSetBundle> annexBParameterSetsFromHVCC(std::span<const std::uint8_t> hvcC);

// The parameter sets a format holds. H.264 uses only the parsed sets; HEVC falls back to the
// format's "hvcC" atom when it holds none (as Dolby Vision formats may).
std::optional<ParameterSetBundle> h264AnnexBParameterSets(const MediaFormat& format);
std::optional<ParameterSetBundle> hevcAnnexBParameterSets(const MediaFormat& format);
// The same HEVC sets as separate units without start codes.
std::optional<std::vector<Bytes>> hevcParameterSets(const MediaFormat& format);

// MPEG-4 Visual (ISO/IEC 14496-2): the headers an in-band key frame carries in front of its first VOP
// (start code 00 00 01 B6), usable as the decoder configuration; absent without a VOP start code
// or when the frame begins with one.
std::optional<Bytes> mpeg4VisualConfig(std::span<const std::uint8_t> keyframe);

// The expandable size field of ISO/IEC 14496-1 descriptors: 7 bits per byte, the top bit set on
// every byte but the last, in as few bytes as the size needs (one below 128, two below 16384);
// absent above the field's limit of 2^28 - 1.
std::optional<Bytes> descriptorSizeBytes(std::size_t size);

// A 'mp4v' video format whose "esds" atom carries `config` as the DecoderSpecificInfo; absent
// when width or height is outside 0 … 2^31 - 1 or the configuration is too large to describe.
std::optional<MediaFormat> mpeg4VisualFormatDescription(std::span<const std::uint8_t> config,
                                                        std::int64_t width, std::int64_t height);

// The fields of an esds payload (version and flags, then an ES_Descriptor holding a
// DecoderConfigDescriptor, optionally holding a DecoderSpecificInfo) that a decoder needs.
struct ESDSConfig {
    std::uint8_t objectTypeIndication = 0;
    std::uint8_t streamType = 0;
    Bytes decoderSpecificInfo;
    bool operator==(const ESDSConfig&) const = default;
};
// Absent when a descriptor is missing, truncated or larger than what holds it.
std::optional<ESDSConfig> readESDS(std::span<const std::uint8_t> esds);

// The four fixed bytes of an AV1 codec configuration record (marker and version 1, profile and
// level, tier and colour format, presentation delay), followed by configuration OBUs.
struct AV1CodecConfiguration {
    std::uint8_t seqProfile = 0;
    std::uint8_t seqLevelIdx0 = 0;
    bool seqTier0 = false;
    bool highBitdepth = false;
    bool twelveBit = false;
    bool monochrome = false;
    bool chromaSubsamplingX = false;
    bool chromaSubsamplingY = false;
    std::uint8_t chromaSamplePosition = 0;
    std::optional<std::uint8_t> initialPresentationDelayMinusOne;
    std::span<const std::uint8_t> configOBUs; // a view into the record
};
// Absent when shorter than four bytes or not marker 1, version 1.
std::optional<AV1CodecConfiguration> readAV1C(std::span<const std::uint8_t> av1C);

// An 'av01' video format carrying the record unchanged as its "av1C" atom; absent when the
// record does not read or width or height is outside 0 … 2^31 - 1.
std::optional<MediaFormat> av1FormatDescription(std::span<const std::uint8_t> av1C, std::int64_t width,
                                                std::int64_t height);

// One sample with its presentation time on the 90 kHz clock and no decode time or duration;
// absent when the time does not fit a signed 64-bit value.
std::optional<CompressedSample> makeSampleBuffer(std::span<const std::uint8_t> data,
                                                 std::shared_ptr<const MediaFormat> format,
                                                 std::uint64_t pts90k);

// The sample's bytes.
std::span<const std::uint8_t> sampleData(const CompressedSample& sample);

// A time on the 90 kHz clock, truncated toward zero; 0 for a time that is not numeric or not
// after 0, and the largest value for one too far out to count.
std::uint64_t ticks90k(MediaTime time);

// A time on the 90 kHz clock, rounded down, negative times included (decode times of B-frame
// streams start below zero); none when the time is not numeric or does not fit.
std::optional<std::int64_t> signedTicks90k(MediaTime time);

} // namespace ondaro
