#pragma once

#include "core/stream/EnginePicker.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// The ffmpeg output options for the video and the audio stream of an item that ffmpeg plays.
class TranscodeDecider {
public:
    struct Args {
        std::vector<std::string> video;
        std::vector<std::string> audio;

        bool operator==(const Args&) const = default;
    };

    // `boost` is the audio gain in dB; it is held to `AudioBoost::range` and applies only to
    // re-encoded audio.
    static Args args(const std::optional<std::string>& videoCodec,
                     const std::optional<std::string>& audioCodec, bool forceTranscode, std::int64_t boost);
    // As above with the video and the audio forced apart: a station that mixes codecs re-encodes
    // only the stream that differs.
    static Args args(const std::optional<std::string>& videoCodec,
                     const std::optional<std::string>& audioCodec, bool forceVideo, bool forceAudio,
                     std::int64_t boost);

    // The H.264 encoder options at the given bit rate ("6000k"). The encoder is x264 in software,
    // tuned for live output: no B-frames, no look-ahead latency.
    static std::vector<std::string> h264EncoderArgs(std::string_view bitRate);

    static const EnginePicker::NameSet& ffmpegCopyableAudio();
};

} // namespace ondaro
