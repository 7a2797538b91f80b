/*
 * Chooses the ffmpeg output options for each stream of an item separately: a stream is copied when
 * its source codec allows it and re-encoded otherwise. The overload with one force flag hands that
 * flag on for both streams, and the overload with two makes the actual choices.
 */
#include "core/stream/TranscodeDecider.h"

#include "core/stream/AudioBoost.h"

namespace ondaro {

namespace {

constexpr std::string_view itemVideoBitRate = "6000k";

} // namespace

const EnginePicker::NameSet& TranscodeDecider::ffmpegCopyableAudio() {
    static const EnginePicker::NameSet names{"aac", "ac3", "mp3", "mp2"};
    return names;
}

std::vector<std::string> TranscodeDecider::h264EncoderArgs(std::string_view bitRate) {
    return {"-c:v", "libx264", "-preset", "veryfast",           "-tune",    "zerolatency",
            "-bf",  "0",       "-b:v",    std::string(bitRate), "-pix_fmt", "yuv420p"};
}

TranscodeDecider::Args TranscodeDecider::args(const std::optional<std::string>& videoCodec,
                                              const std::optional<std::string>& audioCodec,
                                              bool forceTranscode, std::int64_t boost) {
    return args(videoCodec, audioCodec, forceTranscode, forceTranscode, boost);
}

TranscodeDecider::Args TranscodeDecider::args(const std::optional<std::string>& videoCodec,
                                              const std::optional<std::string>& audioCodec, bool forceVideo,
                                              bool forceAudio, std::int64_t boost) {
    Args result;
    // An unknown codec (no value) never equals "h264", so it is re-encoded. The bitstream filter
    // goes with the copy because H.264 from MP4-like containers has length-prefixed units, which
    // Annex B output replaces with start codes.
    if (!forceVideo && videoCodec == "h264") {
        result.video = {"-c:v", "copy", "-bsf:v", "h264_mp4toannexb"};
    } else {
        result.video = h264EncoderArgs(itemVideoBitRate);
    }

    if (!forceAudio && audioCodec && ffmpegCopyableAudio().contains(*audioCodec)) {
        result.audio = {"-c:a", "copy"};
    } else {
        result.audio = {"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2"};
        // A gain beyond the settings' range would only clip; it never reaches the filter.
        const auto decibels = AudioBoost::range.clamp(boost);
        // A gain of 0 dB or less adds no filter at all; a clamped gain of 3 adds "-af" and
        // "volume=3dB".
        if (decibels >= 1) {
            result.audio.push_back("-af");
            result.audio.push_back("volume=" + std::to_string(decibels) + "dB");
        }
    }
    return result;
}

} // namespace ondaro
