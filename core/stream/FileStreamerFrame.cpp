#include "core/stream/FileStreamerFrame.h"

#include <cmath>

namespace ondaro {

FileStreamerFrame::FileStreamerFrame(std::filesystem::path url, double startOffset, const Options& options)
    : url_(std::move(url))
    , startOffset_(std::isfinite(startOffset) ? startOffset : 0.0)
    , paced_(options.paced)
    , now_(options.now)
    , pacer_(std::isfinite(options.burst) ? std::clamp(options.burst, 0.0, startupBurst) : startupBurst) {}

void FileStreamerFrame::cancel() {
    {
        std::lock_guard guard(lock_);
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
    if (audio != TSMuxer::AudioKind::none) {
        format.sampleRate = sampleRate;
        format.channels = channels;
    } else if (tuneFormat_) {
        format.sampleRate = tuneFormat_->sampleRate;
        format.channels = tuneFormat_->channels;
    }
    return format;
}

} // namespace ondaro
