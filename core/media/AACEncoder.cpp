/*
 * Turns PCM into compressed packets in a chain: `encode` copies and boosts the input, resamples it
 * block by block to planar float, queues that in a FIFO and hands the codec frames of the exact
 * size it takes. `make` opens the codec first, then builds the resampler and the FIFO to match it.
 * Resampler history, queued samples and the next timestamp stay in `Converter` between calls, so
 * calls on one encoder must follow the order of the audio and must not overlap. `PacketClock`
 * shares none of this state; it derives times from a packet count alone.
 */
#include "core/media/AACEncoder.h"

#include "core/media/ADTS.h"
#include "core/media/FFmpegHandles.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <limits>

namespace ondaro {

namespace {

constexpr std::int32_t unityGain = 4096; // Q12
// Input is converted in blocks of this many frames, so that one large call needs no large buffer.
constexpr int inputBlockFrames = 8192;

} // namespace

struct AACEncoder::Converter {
    CodecContextHandle codec;
    SwrContextHandle resampler;
    AudioFifoHandle fifo;
    FrameHandle frame;
    PacketHandle packet;
    // Counted in output samples, the unit of the codec's time base: 0, 1024, 2048 and so on for
    // AAC.
    std::int64_t nextPts = 0;
    // Planar float scratch for one converted block.
    std::vector<std::vector<float>> planes;
};

int AACEncoder::outputSampleRateFor(double requestedRate) {
    // Checked before the cast below, because converting a double that does not fit an int is
    // undefined.
    if (!std::isfinite(requestedRate) || requestedRate < 0 ||
        requestedRate > std::numeric_limits<int>::max()) {
        return 48000;
    }
    // 44100.9 becomes 44100 and is allowed; 47999.9 becomes 47999, which is not in the list, and
    // ends as 48000.
    const int truncated = static_cast<int>(requestedRate);
    const bool allowed = std::find(allowedSampleRates.begin(), allowedSampleRates.end(), truncated) !=
                         allowedSampleRates.end();
    return allowed ? truncated : 48000;
}

int AACEncoder::outputSampleRateFor(double requestedRate, Codec codec) {
    // MP3 passes through the AAC list first and then the shorter one below: 96000 survives the
    // first and falls to 48000 in the second.
    const int rate = outputSampleRateFor(requestedRate);
    if (codec == Codec::aac) {
        return rate;
    }
    constexpr std::array<int, 6> mp3Rates = {48000, 44100, 32000, 24000, 22050, 16000};
    return std::find(mp3Rates.begin(), mp3Rates.end(), rate) != mp3Rates.end() ? rate : 48000;
}

std::optional<Bytes> AACEncoder::framed(std::span<const std::uint8_t> packet) const {
    if (codec_ == Codec::mp3) {
        return Bytes(packet.begin(), packet.end());
    }
    // Absent when the packet is too long for ADTS; the MP3 branch above always gives a value.
    return adtsFramed(packet, outputSampleRate_, outputChannels_);
}

int AACEncoder::outputChannelsFor(std::uint32_t requestedChannels) {
    return requestedChannels < 2 ? 1 : 2;
}

std::unique_ptr<AACEncoder> AACEncoder::make(double sampleRate, std::uint32_t channels) {
    return make(sampleRate, channels, std::nullopt);
}

std::unique_ptr<AACEncoder> AACEncoder::make(double sampleRate, std::uint32_t channels,
                                             std::optional<Output> output) {
    if (!std::isfinite(sampleRate) || sampleRate < minInputSampleRate || sampleRate > maxInputSampleRate ||
        channels < 1 || channels > maxInputChannels) {
        return nullptr;
    }
    const int inputRate = static_cast<int>(sampleRate);
    const int inputChannels = static_cast<int>(channels);
    const Codec outputCodec = output ? output->codec : Codec::aac;
    // Without an `Output` the input's own rate is the request: 96000 stays 96000, while 192000
    // becomes 48000.
    const int outputRate = outputSampleRateFor(output ? output->sampleRate : sampleRate, outputCodec);
    // The floor of 1 is applied before the cast: −1 turned unsigned would be a huge count and
    // select stereo instead of mono.
    const int outputChannels =
        outputChannelsFor(output ? static_cast<std::uint32_t>(std::max(output->channels, 1)) : channels);

    auto converter = std::make_unique<Converter>();
    const AVCodec* codec = avcodec_find_encoder_by_name(outputCodec == Codec::mp3 ? "libmp3lame" : "aac");
    if (codec == nullptr) {
        return nullptr;
    }
    converter->codec.reset(avcodec_alloc_context3(codec));
    converter->frame = makeFrame();
    converter->packet = makePacket();
    if (!converter->codec || !converter->frame || !converter->packet) {
        return nullptr;
    }
    AVCodecContext* context = converter->codec.get();
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = outputRate;
    av_channel_layout_default(&context->ch_layout, outputChannels);
    context->bit_rate = bitRate;
    if (outputCodec == Codec::aac) {
        context->profile = FF_PROFILE_AAC_LOW;
    }
    // One tick is one output sample, so a frame's pts is simply the number of samples sent before
    // it.
    context->time_base = AVRational{1, outputRate};
    // For MP3, 24000 Hz gives 576 and 44100 Hz gives 1152.
    const int expectedFrame = outputCodec == Codec::aac ? samplesPerPacket : outputRate < 32000 ? 576 : 1152;
    // The codec sets `frame_size` only when it is opened. A different size is refused, since
    // `encode` cuts the FIFO into frames of `expectedFrame` samples.
    if (avcodec_open2(context, codec, nullptr) < 0 || context->frame_size != expectedFrame) {
        return nullptr;
    }

    AVChannelLayout inputLayout;
    av_channel_layout_default(&inputLayout, inputChannels);
    SwrContext* resampler = nullptr;
    // This only allocates and configures. `swr_init` has to come after the mix limit is set below,
    // because the mixing matrix is built during initialisation.
    const int allocated = swr_alloc_set_opts2(&resampler, &context->ch_layout, AV_SAMPLE_FMT_FLTP, outputRate,
                                              &inputLayout, AV_SAMPLE_FMT_S16, inputRate, 0, nullptr);
    // The resampler holds its own copy of the layout, so this one is released whether or not the
    // allocation worked.
    av_channel_layout_uninit(&inputLayout);
    converter->resampler.reset(resampler);
    if (allocated < 0 || !converter->resampler) {
        return nullptr;
    }
    // A downmix of loud surround channels must not add up past full scale: scale the mix so that
    // no output sample can exceed it.
    if (av_opt_set_double(resampler, "rematrix_maxval", 1.0, 0) < 0 || swr_init(resampler) < 0) {
        return nullptr;
    }
    // Only a starting size: writing to the FIFO enlarges it when needed, as when a block of 8192
    // frames at an unchanged rate arrives at once.
    converter->fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, outputChannels, expectedFrame * 2));
    if (!converter->fifo) {
        return nullptr;
    }
    converter->planes.resize(static_cast<std::size_t>(outputChannels));
    return std::make_unique<AACEncoder>(Token{}, std::move(converter), inputRate, inputChannels, outputRate,
                                        outputChannels, outputCodec, expectedFrame);
}

// `converter_` is declared first and so initialised first; the priming count must be read through
// it, as the parameter is empty after the move. The codec has to be open by then, because opening
// it sets `initial_padding`.
AACEncoder::AACEncoder(Token, std::unique_ptr<Converter> converter, int inputSampleRate, int inputChannels,
                       int outputSampleRate, int outputChannels, Codec codec, int samplesPerFrame)
    : converter_(std::move(converter))
    , inputSampleRate_(inputSampleRate)
    , inputChannels_(inputChannels)
    , outputSampleRate_(outputSampleRate)
    , outputChannels_(outputChannels)
    , codec_(codec)
    , samplesPerFrame_(samplesPerFrame)
    , primingSamples_(std::max(converter_->codec->initial_padding, 0)) {}

// Defined here because the header only declares `Converter`, and destroying the unique_ptr needs
// the complete type.
AACEncoder::~AACEncoder() = default;

std::int32_t AACEncoder::boostGain(std::int64_t level) {
    // Zero and negative levels leave the sound as it is; there is no attenuation. A level of 6
    // gives 1.99526 × 4096, rounded to 8173.
    if (level < 1) {
        return unityGain;
    }
    return static_cast<std::int32_t>(
        std::lround(std::pow(10.0, static_cast<double>(level) / 20.0) * unityGain));
}

void AACEncoder::applyAudioBoost(std::span<std::int16_t> samples, std::int64_t level) {
    const std::int32_t gain = boostGain(level);
    if (gain == unityGain) {
        return;
    }
    for (std::int16_t& sample : samples) {
        // At most 32768 × 16306 (12 dB): the product fits in 32 bits. >> rounds towards −∞.
        const std::int32_t scaled = (static_cast<std::int32_t>(sample) * gain) >> 12;
        // With a gain of 8173, a sample of 20000 scales to 39907 and is clamped to 32767; without
        // the clamp the cast would wrap it to a negative value.
        sample = static_cast<std::int16_t>(std::clamp<std::int32_t>(scaled, -32768, 32767));
    }
}

std::vector<Bytes> AACEncoder::encode(std::span<const std::int16_t> interleaved, std::int64_t boostDecibels) {
    std::vector<Bytes> packets;
    Converter& converter = *converter_;
    const std::size_t frames = interleaved.size() / static_cast<std::size_t>(inputChannels_);
    if (frames == 0) {
        return packets;
    }
    // The input is read-only, so the boost works on a copy. Keeping it in a member lets later
    // calls reuse its storage.
    boosted_.assign(interleaved.begin(),
                    interleaved.begin() + static_cast<std::ptrdiff_t>(frames * inputChannels_));
    applyAudioBoost(boosted_, boostDecibels);

    for (std::size_t at = 0; at < frames; at += inputBlockFrames) {
        const int blockFrames = static_cast<int>(std::min<std::size_t>(inputBlockFrames, frames - at));
        // An upper bound that also counts samples the resampler still holds from earlier blocks,
        // so the planes have room for whatever this call yields.
        const int capacity = swr_get_out_samples(converter.resampler.get(), blockFrames);
        if (capacity < 0) {
            return packets;
        }
        std::vector<std::uint8_t*> outputs;
        // The pointers are gathered anew for each block because `resize` may move a plane's
        // storage.
        for (auto& plane : converter.planes) {
            plane.resize(static_cast<std::size_t>(std::max(capacity, 1)));
            outputs.push_back(reinterpret_cast<std::uint8_t*>(plane.data()));
        }
        const auto* input = reinterpret_cast<const std::uint8_t*>(boosted_.data() + at * inputChannels_);
        const int converted =
            swr_convert(converter.resampler.get(), outputs.data(), capacity, &input, blockFrames);
        // Zero converted samples is no error: the resampler may hold back a short block until more
        // input comes. A partial write to the FIFO counts as a failure.
        if (converted < 0 || (converted > 0 && av_audio_fifo_write(converter.fifo.get(),
                                                                   reinterpret_cast<void**>(outputs.data()),
                                                                   converted) < converted)) {
            return packets;
        }

        // Whatever is short of a full frame stays queued: of 1500 samples, 1024 are encoded and
        // 476 wait for the next call.
        while (av_audio_fifo_size(converter.fifo.get()) >= samplesPerFrame_) {
            AVFrame* frame = converter.frame.get();
            // Zero samples marks a frame without a buffer, so this setup runs once and later
            // frames reuse it.
            if (frame->nb_samples == 0) {
                frame->format = AV_SAMPLE_FMT_FLTP;
                frame->sample_rate = outputSampleRate_;
                frame->nb_samples = samplesPerFrame_;
                if (av_channel_layout_copy(&frame->ch_layout, &converter.codec->ch_layout) < 0 ||
                    av_frame_get_buffer(frame, 0) < 0) {
                    // Sets `nb_samples` back to zero, so the next attempt allocates again instead
                    // of using a frame that has no buffer.
                    av_frame_unref(frame);
                    return packets;
                }
            }
            // The codec may still hold a reference to the previous frame's buffer.
            if (av_frame_make_writable(frame) < 0 ||
                av_audio_fifo_read(converter.fifo.get(), reinterpret_cast<void**>(frame->data),
                                   samplesPerFrame_) < samplesPerFrame_) {
                return packets;
            }
            // The count moves on before the send: if the codec refuses the frame, its samples have
            // already left the FIFO and its time is not given to the next one.
            frame->pts = converter.nextPts;
            converter.nextPts += samplesPerFrame_;
            if (avcodec_send_frame(converter.codec.get(), frame) < 0) {
                return packets;
            }
            // Ends on any nonzero result, including the usual request for more input. The codec
            // may give no packet for the first frames, and emptying it after each send leaves it
            // ready for the next.
            while (avcodec_receive_packet(converter.codec.get(), converter.packet.get()) == 0) {
                if (converter.packet->size > 0) {
                    packets.emplace_back(converter.packet->data,
                                         converter.packet->data + converter.packet->size);
                }
                av_packet_unref(converter.packet.get());
            }
        }
    }
    return packets;
}

// The floor of 1 on the rate keeps `time` from dividing by zero.
AACEncoder::PacketClock::PacketClock(std::uint64_t start90k, int sampleRate, int samplesPerFrame)
    : start_(start90k)
    , sampleRate_(static_cast<std::uint64_t>(std::max(sampleRate, 1)))
    , samplesPerFrame_(static_cast<std::uint64_t>(std::max(samplesPerFrame, 1))) {}

std::uint64_t AACEncoder::PacketClock::time() const {
    // At 44100 Hz, 44 packets of 1024 make 45056 samples: one whole second gives 90000 ticks and
    // the remaining 956 samples give 1951, so 91951 after the start. Rounding down happens once
    // per reading and never accumulates.
    const std::uint64_t samples = packets_ * samplesPerFrame_;
    // Split so that samples × 90000 cannot overflow however long the clock runs.
    return start_ + samples / sampleRate_ * 90000 + samples % sampleRate_ * 90000 / sampleRate_;
}

std::uint64_t AACEncoder::PacketClock::advance() {
    ++packets_;
    return time();
}

} // namespace ondaro
