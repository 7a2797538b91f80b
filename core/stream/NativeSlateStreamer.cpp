#include "core/stream/NativeSlateStreamer.h"

#include "core/media/ADTS.h"
#include "core/media/Bitstream.h"
#include "core/stream/AudioBoost.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace ondaro {

namespace {

struct RGB {
    double red;
    double green;
    double blue;
};

constexpr std::array<RGB, 7> barColours{{
    {0.75, 0.75, 0.75}, // grey
    {0.75, 0.75, 0},    // yellow
    {0, 0.75, 0.75},    // cyan
    {0, 0.75, 0},       // green
    {0.75, 0, 0.75},    // magenta
    {0.75, 0, 0},       // red
    {0, 0, 0.75},       // blue
}};

struct YCbCr {
    double y;
    double cb;
    double cr;
};

// BT.709, video range: what players assume for HD pictures.
YCbCr toYCbCr(const RGB& c) {
    const double luma = 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue;
    return {16 + 219 * luma, 128 + 224 * (c.blue - luma) / 1.8556, 128 + 224 * (c.red - luma) / 1.5748};
}

std::uint8_t toByte(double value) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// Bar i spans [i·w, (i+1)·w) with w = width / 7; a pixel belongs to the bar that holds its centre.
std::size_t barAt(std::int32_t x, std::int32_t width) {
    const auto index = static_cast<std::size_t>((2 * x + 1) * 7 / (2 * width));
    return std::min(index, barColours.size() - 1);
}

constexpr std::int32_t videoTimescale = 90000;
// Between 1 and 120 frames a second, whatever a format says.
constexpr double minimumFrameRate = 1;
constexpr double maximumFrameRate = 120;

std::int64_t frameTicksFor(const std::optional<StreamFormat>& format) {
    double rate = NativeSlateStreamer::fps;
    if (format && std::isfinite(format->frameRate)) {
        rate = std::clamp(format->frameRate, minimumFrameRate, maximumFrameRate);
    }
    return std::llround(videoTimescale / rate);
}

} // namespace

double NativeSlateStreamer::clampedDuration(double seconds) {
    if (std::isnan(seconds)) {
        return minimumDuration;
    }
    return std::clamp(seconds, minimumDuration, maximumDuration);
}

NativeSlateStreamer::NativeSlateStreamer(double duration, bool paced, std::optional<StreamFormat> format,
                                         double burst)
    : duration_(clampedDuration(duration))
    , paced_(paced)
    , format_(format)
    , size_(format.value_or(StreamFormat{}).slateSize())
    , frameTicks_(frameTicksFor(format))
    // Truncated, so that a frame count that is whole in frames per second stays whole.
    , totalFrames_(
          static_cast<std::int64_t>(duration_ * videoTimescale / static_cast<double>(frameTicks_) + 1e-9))
    , pacer_(burst) {}

std::optional<StreamFormat> NativeSlateStreamer::streamFormat() const {
    if (!prepared_) {
        return std::nullopt;
    }
    StreamFormat format;
    format.frameRate = static_cast<double>(videoTimescale) / static_cast<double>(frameTicks_);
    format.width = size_.width;
    format.height = size_.height;
    if (audioEncoder_) {
        format.sampleRate = audioEncoder_->outputSampleRate();
        format.channels = audioEncoder_->outputChannels();
    } else if (silence_ && format_) {
        format.sampleRate = format_->sampleRate;
        format.channels = format_->channels;
        format.audio = format_->audio;
    }
    return format;
}

NativeSlateStreamer::~NativeSlateStreamer() = default;

VideoFrame NativeSlateStreamer::barsPicture(StreamFormat::Size size) {
    const std::int32_t width = size.width;
    const std::int32_t height = size.height;
    VideoFrame frame = VideoFrame::make(width, height);
    std::array<YCbCr, barColours.size()> colours{};
    std::transform(barColours.begin(), barColours.end(), colours.begin(), toYCbCr);

    for (std::int32_t x = 0; x < width; ++x) {
        frame.lumaRow(0)[x] = toByte(colours[barAt(x, width)].y);
    }
    for (std::int32_t y = 1; y < height; ++y) {
        std::copy_n(frame.lumaRow(0), width, frame.lumaRow(y));
    }
    // Each chroma sample covers two columns; where a bar edge splits them it takes their mean.
    for (std::int32_t c = 0; c < frame.chromaWidth(); ++c) {
        const YCbCr& left = colours[barAt(2 * c, width)];
        const YCbCr& right = colours[barAt(std::min(2 * c + 1, width - 1), width)];
        frame.chromaRow(0)[2 * c] = toByte((left.cb + right.cb) / 2);
        frame.chromaRow(0)[2 * c + 1] = toByte((left.cr + right.cr) / 2);
    }
    for (std::int32_t y = 1; y < frame.chromaHeight(); ++y) {
        std::copy_n(frame.chromaRow(0), 2 * frame.chromaWidth(), frame.chromaRow(y));
    }
    return frame;
}

void NativeSlateStreamer::prepare() {
    VideoFrame picture = barsPicture(size_);
    if (picture.hasValidPlanes()) {
        picture_ = std::move(picture);
    }
    try {
        encoder_ = std::make_unique<H264Encoder>(size_.width, size_.height, videoBitRate);
    } catch (const H264Encoder::EncoderError& error) {
        throw StreamError(std::string("slate video encoder: ") + error.what());
    }
    TSMuxer::AudioKind audioKind = TSMuxer::AudioKind::none;
    if (format_ && format_->audio != TSMuxer::AudioKind::aacADTS &&
        format_->audio != TSMuxer::AudioKind::none) {
        silence_ = AudioSilence::make(format_->audio, format_->sampleRate, format_->channels);
        if (silence_) {
            silenceRun_.emplace(*silence_, startTime90k);
            audioKind = format_->audio;
        }
    } else {
        audioEncoder_ = format_ ? AACEncoder::make(format_->sampleRate,
                                                   static_cast<std::uint32_t>(std::max(format_->channels, 1)))
                                : AACEncoder::make(audioSampleRate, audioChannels);
        if (audioEncoder_) {
            audioInputClock_.emplace(startTime90k, audioEncoder_->inputSampleRate());
            audioOutputClock_.emplace(startTime90k, audioEncoder_->outputSampleRate());
            audioKind = TSMuxer::AudioKind::aacADTS;
        }
    }
    muxer_.emplace(TSMuxer::VideoKind::h264, audioKind, previousProgram_);
    program_ = muxer_->programVersion();
    pacer_.anchor(Clock::now());
    prepared_ = true;
}

std::optional<Chunk> NativeSlateStreamer::nextChunk() {
    if (finished_) {
        finish();
        return std::nullopt;
    }
    if (!prepared_) {
        prepare();
    }
    if (!encoder_ || !muxer_ || !picture_) {
        finish();
        return std::nullopt;
    }

    Chunk out;
    while (true) {
        if (!out.empty()) {
            pace();
            return out;
        }
        if (frameIndex_ >= totalFrames_ || finished_) {
            break;
        }
        // Sound follows each picture up to that picture's end: the PCR rides on the pictures, and
        // sound muxed after a whole block of them would come after its own time had passed.
        for (int i = 0; i < framesPerBlock && frameIndex_ < totalFrames_; ++i) {
            try {
                encoder_->encode(*picture_, MediaTime{frameIndex_ * frameTicks_, videoTimescale},
                                 MediaTime{frameTicks_, videoTimescale});
            } catch (const H264Encoder::EncoderError&) {
                // A refused frame is left out; the slate goes on with the next.
            }
            ++frameIndex_;
            if (frameIndex_ >= totalFrames_) {
                encoder_->flush();
            }
            appendVideo(out);
            if (!out.empty()) {
                appendAudio(out);
            }
        }
    }
    finish();
    return std::nullopt;
}

void NativeSlateStreamer::appendVideo(Chunk& out) {
    for (const H264Encoder::EncodedFrame& frame : encoder_->drain()) {
        // ticks90k gives 0 for a time that is missing or not after 0.
        const std::uint64_t presentation = ticks90k(frame.pts) + startTime90k;
        muxer_->muxVideo(frame.annexB, presentation, presentation, frame.isKeyframe, out);
    }
}

void NativeSlateStreamer::appendAudio(Chunk& out) {
    // Audio runs up to the end of the last submitted frame.
    const std::uint64_t target = static_cast<std::uint64_t>(frameIndex_ * frameTicks_) + startTime90k;
    if (silenceRun_) {
        // On frame boundaries up to the target, as the encoded silence runs.
        silenceRun_->fill(target +
                              static_cast<std::uint64_t>(silence_->samplesPerFrame()) * 90000 /
                                  static_cast<std::uint64_t>(silence_->sampleRate()) -
                              1,
                          std::numeric_limits<std::size_t>::max(),
                          [&](std::span<const std::uint8_t> frame, std::uint64_t time) {
                              muxer_->muxAudio(frame, time, out);
                          });
        return;
    }
    if (!audioEncoder_) {
        return;
    }
    const std::vector<std::int16_t> silence(
        static_cast<std::size_t>(AACEncoder::samplesPerPacket) * audioEncoder_->inputChannels(), 0);
    while (audioInputClock_->time() < target) {
        for (const Bytes& packet : audioEncoder_->encode(silence, AudioBoost::level())) {
            const auto framed =
                adtsFramed(packet, audioEncoder_->outputSampleRate(), audioEncoder_->outputChannels());
            if (framed) {
                muxer_->muxAudio(*framed, audioOutputClock_->time(), out);
            }
            audioOutputClock_->advance();
        }
        audioInputClock_->advance();
    }
}

void NativeSlateStreamer::pace() {
    if (!paced_) {
        return;
    }
    const double ahead = pacer_.secondsAhead(
        static_cast<double>(frameIndex_ * frameTicks_) / static_cast<double>(videoTimescale), Clock::now());
    if (ahead <= 0.01) {
        return;
    }
    const double wait = std::min(ahead, 1.0);
    std::unique_lock guard(lock_);
    wake_.wait_for(guard, std::chrono::duration<double>(wait), [this] { return finished_.load(); });
}

void NativeSlateStreamer::cancel() {
    {
        std::lock_guard guard(lock_);
        finished_ = true;
    }
    wake_.notify_all();
}

void NativeSlateStreamer::finish() {
    finished_ = true;
    // Only the reading thread touches the encoders, so only it lets them go.
    encoder_.reset();
    audioEncoder_.reset();
    silenceRun_.reset();
    silence_.reset();
    muxer_.reset();
    picture_.reset();
}

} // namespace ondaro
