#pragma once

// The libswresample context that turns libavcodec's decoded audio frames into one fixed output
// (sample format, rate, channel count), shared by the decoders of the media pipeline. It is made
// for the first frame and made again whenever a frame's sample format, rate or channel layout
// differs from the one before, as a stream may change between packets. A layout without named
// channels is mixed as if it had the usual ones, and a downmix of loud channels never adds up past
// full scale.

#include "core/media/FFmpegHandles.h"

namespace ondaro {

class DecodedAudioResampler {
public:
    DecodedAudioResampler(AVSampleFormat outputFormat, int outputRate, int outputChannels);
    ~DecodedAudioResampler();
    DecodedAudioResampler(const DecodedAudioResampler&) = delete;
    DecodedAudioResampler& operator=(const DecodedAudioResampler&) = delete;

    // The context for frames like `frame`; null when none can be made for it. The caller checks
    // the frame's channel count and rate against its own limits first.
    SwrContext* forFrame(const AVFrame& frame);

private:
    AVSampleFormat outputFormat_;
    int outputRate_;
    int outputChannels_;
    SwrContextHandle context_;
    // What context_ was made for.
    AVSampleFormat format_ = AV_SAMPLE_FMT_NONE;
    int rate_ = 0;
    AVChannelLayout layout_{};
};

} // namespace ondaro
