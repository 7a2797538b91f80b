/*
 * Encodes a short stretch of digital silence with libavcodec, keeps one of the packets, and hands
 * that packet out repeatedly with computed times. make does the encoding and gives null when a
 * step fails, so an object it returns holds a non-empty frame, a positive frame size and a rate
 * within its limits. A Run refers to that object instead of copying it, so the object must outlive
 * the Run. The Run changes nothing but its frame count, from which each time is worked out afresh.
 */
#include "core/media/AudioSilence.h"

#include "core/media/ADTS.h"
#include "core/media/FFmpegHandles.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>

namespace ondaro {

namespace {

constexpr int maxChannels = 6;
constexpr std::int64_t bitRate = 128000;
// Frames encoded before one is kept: past the encoder's priming and its first look-ahead.
constexpr int warmUpFrames = 4;

// A null name is how make learns that a kind cannot be encoded.
const char* encoderName(TSMuxer::AudioKind kind) {
    switch (kind) {
    case TSMuxer::AudioKind::aacADTS:
        return "aac";
    case TSMuxer::AudioKind::mp3:
        return "libmp3lame";
    case TSMuxer::AudioKind::ac3:
        return "ac3";
    case TSMuxer::AudioKind::eac3:
        return "eac3";
    case TSMuxer::AudioKind::dts:
    case TSMuxer::AudioKind::none:
        break;
    }
    return nullptr;
}

} // namespace

std::unique_ptr<AudioSilence> AudioSilence::make(TSMuxer::AudioKind kind, int sampleRate, int channels) {
    const char* name = encoderName(kind);
    if (name == nullptr || sampleRate < 8000 || sampleRate > 96000 || channels < 1 ||
        channels > maxChannels) {
        return nullptr;
    }
    // A known name can still find nothing: libmp3lame, for one, is an external library that an
    // FFmpeg build may leave out.
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) {
        return nullptr;
    }
    CodecContextHandle context(avcodec_alloc_context3(codec));
    FrameHandle frame = makeFrame();
    PacketHandle packet = makePacket();
    if (!context || !frame || !packet) {
        return nullptr;
    }
    // The context, the frame and the silence fill must agree on this format, since it decides the
    // size and number of the sample planes.
    const AVSampleFormat format = kind == TSMuxer::AudioKind::mp3 ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_FLTP;
    context->sample_fmt = format;
    context->sample_rate = sampleRate;
    av_channel_layout_default(&context->ch_layout, channels);
    context->bit_rate = bitRate;
    // With a tick of one sample, a frame's pts is simply the number of samples sent before it.
    context->time_base = AVRational{1, sampleRate};
    if (kind == TSMuxer::AudioKind::aacADTS) {
        context->profile = FF_PROFILE_AAC_LOW;
    }
    if (kind == TSMuxer::AudioKind::mp3) {
        // Each frame stands alone, so that one can be sent any number of times.
        av_opt_set_int(context->priv_data, "reservoir", 0, 0);
    }
    // The frame size is known only once the encoder is open. Zero would mean no fixed size, and
    // the timing of a Run needs one.
    if (avcodec_open2(context.get(), codec, nullptr) < 0 || context->frame_size <= 0) {
        return nullptr;
    }
    const int samples = context->frame_size;
    frame->format = format;
    frame->sample_rate = sampleRate;
    frame->nb_samples = samples;
    // The format, sample count and layout must be set before the buffer is allocated, because its
    // size follows from them.
    if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 ||
        av_frame_get_buffer(frame.get(), 0) < 0) {
        return nullptr;
    }
    Bytes kept;
    // Four frames are sent in any case, and up to four more only while no packet has come out. An
    // encoder that holds back one frame yields three packets from four sends, and the third is
    // kept.
    for (int i = 0; i < warmUpFrames * 2 && (i < warmUpFrames || kept.empty()); ++i) {
        // The encoder may still hold a reference to the buffer from the last send, so it must be
        // made writable before it is filled again.
        if (av_frame_make_writable(frame.get()) < 0 ||
            av_samples_set_silence(frame->data, 0, samples, channels, format) < 0) {
            return nullptr;
        }
        frame->pts = static_cast<std::int64_t>(i) * samples;
        if (avcodec_send_frame(context.get(), frame.get()) < 0) {
            return nullptr;
        }
        // One send may yield no packet or several. Each new packet replaces the kept one, so the
        // last one received wins.
        while (avcodec_receive_packet(context.get(), packet.get()) == 0) {
            if (packet->size > 0) {
                kept.assign(packet->data, packet->data + packet->size);
            }
            av_packet_unref(packet.get());
        }
    }
    if (kept.empty()) {
        return nullptr;
    }
    if (kind == TSMuxer::AudioKind::aacADTS) {
        auto framed = adtsFramed(kept, sampleRate, channels);
        if (!framed) {
            return nullptr;
        }
        kept = std::move(*framed);
    }
    return std::make_unique<AudioSilence>(Token{}, std::move(kept), samples, sampleRate);
}

AudioSilence::AudioSilence(Token, Bytes frame, int samplesPerFrame, int sampleRate)
    : frame_(std::move(frame))
    , samplesPerFrame_(samplesPerFrame)
    , sampleRate_(sampleRate) {}

AudioSilence::Run::Run(const AudioSilence& silence, std::uint64_t start90k)
    : silence_(silence)
    , start_(start90k) {}

// At 44.1 kHz with 1024 samples a frame, the first two frames end 2089 and 4179 ticks after the
// start: the steps differ by one, but the rounding never adds up.
std::uint64_t AudioSilence::Run::time() const {
    const auto rate = static_cast<std::uint64_t>(silence_.sampleRate_);
    const std::uint64_t samples = frames_ * static_cast<std::uint64_t>(silence_.samplesPerFrame_);
    // Split so that samples × 90000 cannot overflow however long the run.
    return start_ + samples / rate * 90000 + samples % rate * 90000 / rate;
}

bool AudioSilence::Run::fill(std::uint64_t until90k, std::size_t maxFrames,
                             const std::function<void(std::span<const std::uint8_t>, std::uint64_t)>& mux) {
    // The sound ends on the last frame boundary at or before `until90k`: never past the pictures,
    // whose successor follows at once (a frame beyond would push the next item's pictures late).
    const std::uint64_t frame = static_cast<std::uint64_t>(silence_.samplesPerFrame_) * 90000 /
                                static_cast<std::uint64_t>(silence_.sampleRate_);
    // The end is tested before the limit, so a run that finishes on exactly `maxFrames` returns
    // false. At 48 kHz with 1024 samples, a frame is 1920 ticks: from 0 to 5000, frames go out at
    // 0 and 1920, and the sound ends at 3840.
    for (std::size_t count = 0; time() + frame <= until90k; ++count) {
        if (count >= maxFrames) {
            return true;
        }
        mux(silence_.frame(), time());
        // The count outlives the call, so the next fill carries on from here.
        ++frames_;
    }
    return false;
}

} // namespace ondaro
