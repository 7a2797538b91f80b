#include "core/stream/NativeSlateStreamer.h"

#include "core/media/AACEncoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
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
                                         double burst, std::shared_ptr<BarsStills> stills)
    : duration_(clampedDuration(duration))
    , paced_(paced)
    , format_(format)
    , size_(format.value_or(StreamFormat{}).slateSize())
    , frameTicks_(frameTicksFor(format))
    // Truncated, so that a frame count that is whole in frames per second stays whole.
    , totalFrames_(
          static_cast<std::int64_t>(duration_ * videoTimescale / static_cast<double>(frameTicks_) + 1e-9))
    , stills_(stills ? std::move(stills) : std::make_shared<BarsStills>())
    , pacer_(burst) {}

std::optional<StreamFormat> NativeSlateStreamer::streamFormat() const {
    if (!prepared_) {
        return std::nullopt;
    }
    StreamFormat format;
    format.frameRate = static_cast<double>(videoTimescale) / static_cast<double>(frameTicks_);
    format.width = size_.width;
    format.height = size_.height;
    if (silenceFormat_) {
        format.sampleRate = silenceFormat_->sampleRate;
        format.channels = silenceFormat_->channels;
        format.audio = silenceFormat_->audio;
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

std::shared_ptr<const H264StillPicture> BarsStills::still(StreamFormat::Size size, MediaTime frameDuration) {
    const auto matches = [&](const Kept& entry) {
        return entry.size == size && entry.frameDuration == frameDuration;
    };
    {
        std::lock_guard guard(lock_);
        if (const auto found = std::find_if(kept_.begin(), kept_.end(), matches); found != kept_.end()) {
            Kept entry = std::move(*found);
            kept_.erase(found);
            kept_.push_front(std::move(entry));
            return kept_.front().picture;
        }
    }
    // Made outside the lock: a large picture takes a while, and other sizes need not wait.
    const VideoFrame bars = NativeSlateStreamer::barsPicture(size);
    if (!bars.hasValidPlanes()) {
        return nullptr;
    }
    auto picture = std::make_shared<const H264StillPicture>(bars, frameDuration);
    std::lock_guard guard(lock_);
    if (std::find_if(kept_.begin(), kept_.end(), matches) == kept_.end()) {
        kept_.push_front({size, frameDuration, picture});
        if (kept_.size() > kept) {
            kept_.pop_back();
        }
    }
    return picture;
}

void NativeSlateStreamer::prepare() {
    try {
        picture_ = stills_->still(size_, MediaTime{frameTicks_, videoTimescale});
    } catch (const H264Encoder::EncoderError& error) {
        throw StreamError(std::string("slate video encoder: ") + error.what());
    }
    keyframeFrames_ = (keyframeInterval90k + frameTicks_ - 1) / frameTicks_;
    // AAC as the encoders make it (one or two channels, a rate AAC takes) unless the tune carries
    // another codec; a codec whose silence cannot be made (DTS) leaves the slate without sound.
    StreamFormat silence = format_.value_or(StreamFormat{});
    if (silence.audio == TSMuxer::AudioKind::aacADTS || silence.audio == TSMuxer::AudioKind::none) {
        silence.audio = TSMuxer::AudioKind::aacADTS;
        silence.sampleRate = AACEncoder::outputSampleRateFor(silence.sampleRate);
        silence.channels = silence.channels < 2 ? 1 : 2;
    }
    TSMuxer::AudioKind audioKind = TSMuxer::AudioKind::none;
    silence_ = AudioSilence::make(silence.audio, silence.sampleRate, silence.channels);
    if (silence_) {
        silenceRun_.emplace(*silence_, startTime90k);
        silenceFormat_ = silence;
        audioKind = silence.audio;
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
    if (!picture_ || !muxer_) {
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
            appendVideo(out);
            ++frameIndex_;
            appendAudio(out);
        }
    }
    finish();
    return std::nullopt;
}

void NativeSlateStreamer::appendVideo(Chunk& out) {
    const auto time = static_cast<std::uint64_t>(frameIndex_ * frameTicks_) + startTime90k;
    const auto sinceKeyframe = static_cast<std::uint64_t>(frameIndex_ % keyframeFrames_);
    if (sinceKeyframe == 0) {
        muxer_->muxVideo(picture_->keyframe(), time, time, true, out);
    } else {
        muxer_->muxVideo(picture_->repeatedFrame(sinceKeyframe), time, time, false, out);
    }
}

void NativeSlateStreamer::appendAudio(Chunk& out) {
    if (!silenceRun_) {
        return;
    }
    // Up to the end of the last picture, on frame boundaries, as the encoded silence runs.
    const std::uint64_t target = static_cast<std::uint64_t>(frameIndex_ * frameTicks_) + startTime90k;
    silenceRun_->fill(
        target +
            static_cast<std::uint64_t>(silence_->samplesPerFrame()) * 90000 /
                static_cast<std::uint64_t>(silence_->sampleRate()) -
            1,
        std::numeric_limits<std::size_t>::max(),
        [&](std::span<const std::uint8_t> frame, std::uint64_t time) { muxer_->muxAudio(frame, time, out); });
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
    // Only the reading thread touches these, so only it lets them go.
    picture_.reset();
    silenceRun_.reset();
    silence_.reset();
    muxer_.reset();
}

} // namespace ondaro
