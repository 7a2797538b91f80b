/*
 * Carries the bookkeeping that streamers of media files share, while a derived class such as
 * MKVStreamer reads the item and muxes it. Muxing raises the highest output clock, and pacing
 * turns that clock into seconds and waits on it. The silence for an item without sound goes
 * through the same clock, so it is paced like real audio. Cancelling reaches across threads
 * through atomic flags, one mutex and one condition variable; the rest belongs to the reading
 * thread.
 */
#include "core/stream/FileStreamerFrame.h"

#include <cmath>

namespace ondaro {

FileStreamerFrame::FileStreamerFrame(std::filesystem::path url, double startOffset, const Options& options)
    : url_(std::move(url))
    , startOffset_(std::isfinite(startOffset) ? startOffset : 0.0)
    , slotLeft_(options.slotLeft && std::isfinite(*options.slotLeft)
                    ? std::optional(std::clamp(*options.slotLeft, 0.0, maximumSlotLeft))
                    : std::nullopt)
    , paced_(options.paced)
    , now_(options.now)
    , pacer_(std::isfinite(options.burst) ? std::clamp(options.burst, 0.0, startupBurst) : startupBurst) {}

void FileStreamerFrame::allowBurst(double seconds) {
    // The finite test comes first because std::clamp hands a NaN straight back: comparisons with
    // it are false.
    pacer_.allowBurst(std::isfinite(seconds) ? std::clamp(seconds, 0.0, startupBurst) : startupBurst);
}

void FileStreamerFrame::cancel() {
    {
        std::lock_guard guard(lock_);
        // The flags change under the lock that the pacing wait is given, so a waiter cannot test
        // them, miss the notification and then sleep on.
        cancelled_ = true;
        finished_ = true;
        cancelReads();
    }
    wake_.notify_all();
}

void FileStreamerFrame::paceTo(double streamSeconds, bool itemEnded, bool untilDue) {
    if (!paced_ || !pacer_.anchored()) {
        return;
    }
    waiting_ = true;
    pacingWaits_ += static_cast<std::uint64_t>(pacer_.waitUntilDue(
        streamSeconds, itemEnded ? endMargin : 0.0, untilDue, [this] { return now(); }, lock_, wake_,
        [this] { return cancelled_.load(); }));
    waiting_ = false;
}

std::optional<StreamFormat> FileStreamerFrame::outputFormat(double frameRate, TSMuxer::AudioKind audio,
                                                            int sampleRate, int channels) const {
    if (!prepared_) {
        return std::nullopt;
    }
    StreamFormat format;
    if (frameRate > 0) {
        format.frameRate = frameRate;
    }
    if (pictureSize_) {
        format.width = pictureSize_->width;
        format.height = pictureSize_->height;
    }
    if (audio != TSMuxer::AudioKind::none) {
        format.sampleRate = sampleRate;
        format.channels = channels;
        format.audio = audio;
    } else if (tuneFormat_) {
        // These values are the tune's, not the item's, so an item without sound does not announce
        // a change of audio format.
        format.sampleRate = tuneFormat_->sampleRate;
        format.channels = tuneFormat_->channels;
        format.audio = tuneFormat_->audio;
    }
    return format;
}

void FileStreamerFrame::notePictureSize(double width, double height) {
    // The range is tested before the cast, since converting a double that int cannot hold is
    // undefined. Fractions are cut: 719.5 becomes 719.
    const auto side = [](double value) {
        return std::isfinite(value) && value >= 1 && value <= VideoFrame::maxDimension;
    };
    if (side(width) && side(height)) {
        pictureSize_ = StreamFormat::Size{static_cast<int>(width), static_cast<int>(height)};
    }
}

std::optional<StreamFormat> FileStreamerFrame::makeSoundless() {
    const StreamFormat format = tuneFormat_.value_or(StreamFormat{});
    // The run was built from *soundless_, so it goes before that object is replaced.
    soundlessRun_.reset();
    soundless_ = AudioSilence::make(format.audio, format.sampleRate, format.channels);
    if (!soundless_) {
        return std::nullopt;
    }
    return format;
}

bool FileStreamerFrame::fillSoundless(std::uint64_t from, std::uint64_t until, std::size_t maxFrames,
                                      TSMuxer& muxer, Chunk& out, bool withTables) {
    if (!soundless_) {
        return false;
    }
    if (!soundlessRun_) {
        // Only the call that creates the run uses `from`; later calls carry on where the last one
        // stopped.
        soundlessRun_.emplace(*soundless_, from);
    }
    return soundlessRun_->fill(until, maxFrames,
                               [&](std::span<const std::uint8_t> frame, std::uint64_t time) {
                                   if (withTables) {
                                       muxer.muxAudio(frame, time, out);
                                   } else {
                                       muxer.muxAudioPES(frame, time, out);
                                   }
                                   // Silence counts as output: a frame at 99000 brings
                                   // outputSeconds() to at least (99000 - 9000) / 90000 = 1
                                   // second.
                                   raiseMaxClock(time);
                               });
}

} // namespace ondaro
