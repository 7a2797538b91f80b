/*
 * Plays a still picture with silence for a set time by running ffmpeg over two inputs. The picture
 * is encoded once into a short transport stream held in memory, which ffmpeg loops and copies
 * without encoding it again, while the silence is generated and encoded by ffmpeg to suit the
 * given audio format. The constructor normalises duration and format first, then hands the
 * argument list and the picture file to the source that runs ffmpeg. The argument helpers rely on
 * a shared order: picture first, silence second.
 */
#include "core/stream/SlateStreamer.h"

#include "core/common/DescriptorRoom.h"
#include "core/media/AACEncoder.h"
#include "core/media/H264StillPicture.h"
#include "core/media/MPEGTS.h"
#include "core/media/TSMuxer.h"
#include "core/stream/NativeSlateStreamer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>

namespace ondaro {

namespace {

// As the engine's initial burst: a slate never runs further ahead than the tune may.
constexpr double maximumBurst = 3;
constexpr std::int32_t videoTimescale = 90000;

// An unnamed file in memory holding `bytes`, sealed against change.
FileDescriptor memoryFile(std::span<const std::uint8_t> bytes) {
    int retries = 0;
    FileDescriptor file;
    // Sealing has to be allowed at creation, or the seals added after the last write would be
    // refused.
    while (
        !(file = FileDescriptor(::memfd_create("ondaro-slate", MFD_CLOEXEC | MFD_ALLOW_SEALING))).valid()) {
        if (!DescriptorRoom::madeRoomAfter(errno, retries)) {
            throw StreamError(std::string("slate pictures: ") + std::strerror(errno));
        }
    }
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns zero sets no errno, so EIO stands in for it; treating it as
        // progress would loop forever.
        if (count <= 0) {
            throw StreamError(std::string("slate pictures: ") + std::strerror(count < 0 ? errno : EIO));
        }
        written += static_cast<std::size_t>(count);
    }
    ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    // The offset is left at the end of the data. Opening the file by name, as the ffmpeg arguments
    // do, starts at zero, but a plain read of this descriptor would find nothing.
    return file;
}

} // namespace

double SlateStreamer::clampedDuration(double seconds) {
    // NaN is tested first because std::max would return it: every comparison with NaN is false.
    return std::isnan(seconds) ? minimumDuration : std::max(seconds, minimumDuration);
}

// Gives one frame's length as a fraction, value over timescale. An infinite or NaN rate counts as
// 25, and others are held to 1 to 120, so the timescale is never zero.
MediaTime SlateStreamer::frameDuration(double frameRate) {
    const double rate = std::isfinite(frameRate) ? std::clamp(frameRate, 1.0, 120.0) : 25.0;
    // Whole rates go first, since a low one also passes the next test: 2 times 1.001 is 2.002,
    // within 0.005 of 2.
    if (std::abs(rate - std::round(rate)) < 0.005) {
        return {1, static_cast<std::int32_t>(std::lround(rate))};
    }
    // 29.97 times 1.001 is 29.99997, close enough to 30, which gives 1001/30000; a rate such as
    // 12.5 fails both tests and becomes 1000/12500.
    if (const double ntsc = rate * 1.001; std::abs(ntsc - std::round(ntsc)) < 0.005) {
        return {1001, static_cast<std::int32_t>(std::lround(ntsc) * 1000)};
    }
    return {1000, static_cast<std::int32_t>(std::lround(rate * 1000))};
}

std::vector<std::string> SlateStreamer::ffmpegArguments(double duration, const StreamFormat& format,
                                                        double burst) {
    std::vector<std::string> arguments{
        "-hide_banner", "-loglevel", "error", "-nostdin", "-readrate", "1.0", "-readrate_initial_burst",
        fmt::format("{:.1f}", std::isfinite(burst) ? std::clamp(burst, 0.0, maximumBurst) : 0.0),
        // The pictures (pictureInput), looped: ffmpeg opens the file again by this name to seek.
        "-stream_loop", "-1", "-f", "mpegts", "-i", "/dev/stdin"};
    const auto silence = silenceInput(format);
    arguments.insert(arguments.end(), silence.begin(), silence.end());
    // Input 0 is the pictures and input 1 the silence, as added above. The loop ends on -t, so the
    // duration must be the next argument.
    for (const char* argument : {"-map", "0:v", "-map", "1:a", "-t"}) {
        arguments.emplace_back(argument);
    }
    arguments.push_back(fmt::format("{:.1f}", clampedDuration(duration)));
    arguments.emplace_back("-c:v");
    arguments.emplace_back("copy");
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

FileDescriptor SlateStreamer::pictureInput(const StreamFormat& format, BarsStills* stills) {
    const MediaTime frame = frameDuration(format.frameRate);
    std::shared_ptr<const H264StillPicture> picture;
    try {
        // Without a caller's stills a temporary one serves this call; the shared pointer keeps the
        // picture alive after it is gone.
        BarsStills own;
        picture = (stills != nullptr ? *stills : own).still(format.slateSize(), frame);
    } catch (const H264Encoder::EncoderError& error) {
        throw StreamError(std::string("slate video encoder: ") + error.what());
    }
    if (!picture) {
        throw StreamError("slate picture: cannot be drawn");
    }
    // One key frame and the frames up to the next, on exact times: ffmpeg loops the file by its
    // length, so that the frame rate holds across the seams.
    TSMuxer muxer(TSMuxer::VideoKind::h264, TSMuxer::AudioKind::none);
    Bytes file;
    // One frame on the 90 kHz clock, times the frame duration's timescale: whole for any rate.
    const std::int64_t scaledFrame = std::int64_t{videoTimescale} * frame.value;
    // Rounds up, so that the loop covers at least the whole key frame interval.
    const std::int64_t frames =
        (NativeSlateStreamer::keyframeInterval90k * frame.timescale + scaledFrame - 1) / scaledFrame;
    for (std::int64_t n = 0; n < frames; ++n) {
        // Each time is rounded to the nearest tick from n itself, so errors don't add up. At
        // 1001/24000 a frame is 3753.75 ticks: frames 1 to 4 fall at 3754, 7508, 11261 and 15015
        // past the start.
        const auto time =
            static_cast<std::uint64_t>((2 * n * scaledFrame + frame.timescale) / (2 * frame.timescale)) +
            NativeSlateStreamer::startTime90k;
        if (n == 0) {
            muxer.muxVideo(picture->keyframe(), time, time, true, file);
        } else {
            muxer.muxVideo(picture->repeatedFrame(static_cast<std::uint64_t>(n)), time, time, false, file);
        }
    }
    return memoryFile(file);
}

StreamFormat SlateStreamer::silenceFormat(const StreamFormat& format) {
    StreamFormat silence = format;
    // Silence is mono or stereo only: six channels become two, and zero becomes one.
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
        // DTS and missing audio both become AAC, so there is always a silent track for the second
        // -map to pick.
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
    // AAC needs no test: silenceFormat leaves only MP3, AC-3, E-AC-3 or AAC.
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

// The numbers before the colons are output stream indexes, set by the order of the -map options:
// video 0, audio 1.
std::vector<std::string> SlateStreamer::pinnedStreamIDs() {
    return {"-streamid", fmt::format("0:{}", mpegts::PID_VIDEO), "-streamid",
            fmt::format("1:{}", mpegts::PID_AUDIO)};
}

// Members are initialised in the order the class declares them, so duration_ and format_ must stay
// ahead of source_, whose arguments read them. Throws StreamError when the picture cannot be made.
SlateStreamer::SlateStreamer(const std::filesystem::path& ffmpeg, double duration, StreamFormat format,
                             double burst, BarsStills* stills)
    : duration_(clampedDuration(duration))
    , format_(silenceFormat(format))
    , source_(ffmpeg, ffmpegArguments(duration_, format_, burst), pictureInput(format_, stills)) {}

} // namespace ondaro
