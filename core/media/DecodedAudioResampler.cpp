/*
 * Keeps one resampler context and compares each frame with the format, rate and layout it was
 * built for, rebuilding it on a difference.
 */
#include "core/media/DecodedAudioResampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace ondaro {

DecodedAudioResampler::DecodedAudioResampler(AVSampleFormat outputFormat, int outputRate, int outputChannels)
    : outputFormat_(outputFormat)
    , outputRate_(outputRate)
    , outputChannels_(outputChannels) {}

DecodedAudioResampler::~DecodedAudioResampler() {
    av_channel_layout_uninit(&layout_);
}

SwrContext* DecodedAudioResampler::forFrame(const AVFrame& frame) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    if (context_ && format_ == format && rate_ == frame.sample_rate &&
        av_channel_layout_compare(&layout_, &frame.ch_layout) == 0) {
        return context_.get();
    }
    // Samples the old context still held back are lost with it.
    context_.reset();
    av_channel_layout_uninit(&layout_);
    if (av_channel_layout_copy(&layout_, &frame.ch_layout) < 0) {
        return nullptr;
    }
    AVChannelLayout input{};
    // Only the input gets the default layout. layout_ keeps the unspecified one, because comparing
    // that with a substitute would report a difference and rebuild the context for every frame.
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(&input, frame.ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&input, &frame.ch_layout) < 0) {
        return nullptr;
    }
    AVChannelLayout output{};
    av_channel_layout_default(&output, outputChannels_);
    SwrContext* context = nullptr;
    const int allocated = swr_alloc_set_opts2(&context, &output, outputFormat_, outputRate_, &input, format,
                                              frame.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&input);
    av_channel_layout_uninit(&output);
    context_.reset(context);
    // Limits the mixing coefficients to a sum of 1.0, and must be set before swr_init, which
    // computes the matrix.
    if (allocated < 0 || !context_ || av_opt_set_double(context, "rematrix_maxval", 1.0, 0) < 0 ||
        swr_init(context) < 0) {
        context_.reset();
        return nullptr;
    }
    // Recorded only on success; after a failure context_ is null, so the next frame tries again.
    format_ = format;
    rate_ = frame.sample_rate;
    return context_.get();
}

} // namespace ondaro
