#pragma once

// Plain descriptions of compressed media as the native streamers pass them around: a rational
// time, a track's format and (in CompressedSample.h) one sample. They stand where a platform
// media framework would keep its own time, format-description and sample-buffer objects, and
// hold just what the bitstream conversions and the streamers read.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ondaro {

using Bytes = std::vector<std::uint8_t>;

// A time of `value / timescale` seconds. A timescale of 0 or less marks a time that is not
// numeric (unknown, invalid), as the readers give for a missing decode time or duration.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;

    static constexpr MediaTime invalid() { return {}; }
    constexpr bool isNumeric() const { return timescale > 0; }
    double seconds() const { return isNumeric() ? static_cast<double>(value) / timescale : 0.0; }
    bool operator==(const MediaTime&) const = default;
};

// The format of one track.
struct MediaFormat {
    enum class MediaType { video, audio };

    MediaType mediaType = MediaType::video;
    // Four-character code with the first character in the high byte (fourCC in Bitstream.h):
    // 'avc1', 'hvc1', 'hev1', 'dvh1', 'dvhe', 'mp4v', 'av01', 'mp4a', …
    std::uint32_t codecType = 0;

    // Video.
    std::int32_t width = 0;
    std::int32_t height = 0;
    // H.264 and HEVC: the parameter sets (SPS, PPS, or VPS, SPS, PPS) without start codes, in the
    // configuration record's order, and the size in bytes of the length prefix in front of each
    // NAL unit of the samples. A length of 0 means the format holds no parsed parameter sets.
    std::vector<Bytes> parameterSets;
    int nalUnitHeaderLength = 0;

    // Audio.
    double sampleRate = 0;
    std::uint32_t channelCount = 0;

    // Sample-description extension atoms by name ("avcC", "hvcC", "esds", "av1C"), each the
    // atom's payload without its size and name.
    std::map<std::string, Bytes> extensionAtoms;

    bool operator==(const MediaFormat&) const = default;
};

} // namespace ondaro
