#include "core/stream/SlateStreamer.h"

#include "core/media/AACEncoder.h"
#include "core/media/MPEGTS.h"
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
        fmt::format("smptehdbars=size={}x{}:rate={}", format.slateSize().width, format.slateSize().height,
                    frameRateText(format.frameRate))};
    const auto silence = silenceInput(format);
    arguments.insert(arguments.end(), silence.begin(), silence.end());
    arguments.emplace_back("-t");
    arguments.push_back(fmt::format("{:.1f}", clampedDuration(duration)));
    const auto video = TranscodeDecider::h264EncoderArgs(slateVideoBitRate);
    arguments.insert(arguments.end(), video.begin(), video.end());
    const auto audio = silenceEncoding(format);
    arguments.insert(arguments.end(), audio.begin(), audio.end());
    const auto pinned = pinnedStreamIDs();
    arguments.insert(arguments.end(), pinned.begin(), pinned.end());
    for (const char* argument : {"-f", "mpegts", "-mpegts_flags", "+initial_discontinuity", "-muxdelay",
                                 "0.1", "-flush_packets", "1", "pipe:1"}) {
        arguments.emplace_back(argument);
    }
    return arguments;
}

StreamFormat SlateStreamer::silenceFormat(const StreamFormat& format) {
    StreamFormat silence = format;
    silence.channels = format.channels < 2 ? 1 : 2;
    switch (format.audio) {
    case TSMuxer::AudioKind::mp3:
        // What MPEG-1 and MPEG-2 Layer III carry; anything else as the slate always was.
        if (format.sampleRate < 8000 || format.sampleRate > 48000) {
            silence.sampleRate = 48000;
        }
        break;
    case TSMuxer::AudioKind::ac3:
    case TSMuxer::AudioKind::eac3:
        if (format.sampleRate != 32000 && format.sampleRate != 44100 && format.sampleRate != 48000) {
            silence.sampleRate = 48000;
        }
        break;
    case TSMuxer::AudioKind::aacADTS:
    case TSMuxer::AudioKind::dts:
    case TSMuxer::AudioKind::none:
        silence.audio = TSMuxer::AudioKind::aacADTS;
        silence.sampleRate = AACEncoder::outputSampleRateFor(format.sampleRate);
        break;
    }
    return silence;
}

std::vector<std::string> SlateStreamer::silenceInput(const StreamFormat& format) {
    const StreamFormat silence = silenceFormat(format);
    return {"-f", "lavfi", "-i",
            fmt::format("anullsrc=r={}:cl={}", silence.sampleRate, silence.channels < 2 ? "mono" : "stereo")};
}

std::vector<std::string> SlateStreamer::silenceEncoding(const StreamFormat& format) {
    const StreamFormat silence = silenceFormat(format);
    const char* encoder = "aac";
    if (silence.audio == TSMuxer::AudioKind::mp3) {
        encoder = "libmp3lame";
    } else if (silence.audio == TSMuxer::AudioKind::ac3) {
        encoder = "ac3";
    } else if (silence.audio == TSMuxer::AudioKind::eac3) {
        encoder = "eac3";
    }
    return {"-c:a", encoder, "-b:a", "96k"};
}

std::vector<std::string> SlateStreamer::pinnedStreamIDs() {
    return {"-streamid", fmt::format("0:{}", mpegts::PID_VIDEO), "-streamid",
            fmt::format("1:{}", mpegts::PID_AUDIO)};
}

SlateStreamer::SlateStreamer(const std::filesystem::path& ffmpeg, double duration, StreamFormat format,
                             double burst)
    : duration_(clampedDuration(duration))
    , format_(silenceFormat(format))
    , source_(ffmpeg, ffmpegArguments(duration_, format_, burst)) {}

} // namespace ondaro
