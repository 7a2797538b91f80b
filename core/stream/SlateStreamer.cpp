#include "core/stream/SlateStreamer.h"

#include "core/stream/TranscodeDecider.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ondaro {

namespace {

constexpr std::string_view slateVideoBitRate = "2000k";

} // namespace

double SlateStreamer::clampedDuration(double seconds) {
    return std::isnan(seconds) ? minimumDuration : std::max(seconds, minimumDuration);
}

std::vector<std::string> SlateStreamer::ffmpegArguments(double duration) {
    std::vector<std::string> arguments{"-hide_banner",
                                       "-loglevel",
                                       "error",
                                       "-nostdin",
                                       "-re",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "smptehdbars=size=1280x720:rate=30",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "anullsrc=r=48000:cl=stereo",
                                       "-t",
                                       fmt::format("{:.1f}", clampedDuration(duration))};
    const auto video = TranscodeDecider::h264EncoderArgs(slateVideoBitRate);
    arguments.insert(arguments.end(), video.begin(), video.end());
    for (const char* argument :
         {"-c:a", "aac", "-b:a", "96k", "-f", "mpegts", "-mpegts_flags", "+initial_discontinuity",
          "-muxdelay", "0", "-flush_packets", "1", "pipe:1"}) {
        arguments.emplace_back(argument);
    }
    return arguments;
}

SlateStreamer::SlateStreamer(const std::filesystem::path& ffmpeg, double duration)
    : duration_(clampedDuration(duration))
    , source_(ffmpeg, ffmpegArguments(duration_)) {}

} // namespace ondaro
