#include "core/stream/SlateStreamer.h"

#include "core/media/AACEncoder.h"
#include "core/stream/TranscodeDecider.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ondaro {

namespace {

constexpr std::string_view slateVideoBitRate = "2000k";
// As the engine's initial burst: a slate never runs further ahead than the tune may.
constexpr double maximumBurst = 3;

} // namespace

double SlateStreamer::clampedDuration(double seconds) {
    return std::isnan(seconds) ? minimumDuration : std::max(seconds, minimumDuration);
}

std::string SlateStreamer::frameRateText(double frameRate) {
    const double rate = std::isfinite(frameRate) ? std::clamp(frameRate, 1.0, 120.0) : 25.0;
    if (std::abs(rate - std::round(rate)) < 0.005) {
        return std::to_string(std::lround(rate));
    }
    if (const double ntsc = rate * 1.001; std::abs(ntsc - std::round(ntsc)) < 0.005) {
        return std::to_string(std::lround(ntsc) * 1000) + "/1001";
    }
    return fmt::format("{:.3f}", rate);
}

std::vector<std::string> SlateStreamer::ffmpegArguments(double duration, const StreamFormat& format,
                                                        double burst) {
    std::vector<std::string> arguments{
        "-hide_banner",
        "-loglevel",
        "error",
        "-nostdin",
        "-readrate",
        "1.0",
        "-readrate_initial_burst",
        fmt::format("{:.1f}", std::isfinite(burst) ? std::clamp(burst, 0.0, maximumBurst) : 0.0),
        "-f",
        "lavfi",
        "-i",
        "smptehdbars=size=1280x720:rate=" + frameRateText(format.frameRate),
        "-f",
        "lavfi",
        "-i",
        fmt::format("anullsrc=r={}:cl={}", AACEncoder::outputSampleRateFor(format.sampleRate),
                    format.channels < 2 ? "mono" : "stereo"),
        "-t",
        fmt::format("{:.1f}", clampedDuration(duration))};
    const auto video = TranscodeDecider::h264EncoderArgs(slateVideoBitRate);
    arguments.insert(arguments.end(), video.begin(), video.end());
    for (const char* argument :
         {"-c:a", "aac", "-b:a", "96k", "-f", "mpegts", "-mpegts_flags", "+initial_discontinuity",
          "-muxdelay", "0.1", "-flush_packets", "1", "pipe:1"}) {
        arguments.emplace_back(argument);
    }
    return arguments;
}

SlateStreamer::SlateStreamer(const std::filesystem::path& ffmpeg, double duration, StreamFormat format,
                             double burst)
    : duration_(clampedDuration(duration))
    , format_{format.frameRate, AACEncoder::outputSampleRateFor(format.sampleRate),
              format.channels < 2 ? 1 : 2}
    , source_(ffmpeg, ffmpegArguments(duration_, format_, burst)) {}

} // namespace ondaro
