/*
 * Decodes compressed audio packets to interleaved stereo floats through libavcodec, with
 * libswresample mixing the channels. The constructor checks its arguments, opens one codec context
 * and keeps it in codec_ for the life of the object. For each packet, decode calls decodePacket,
 * which sends it to the codec and receives the resulting frames, and convertFrame appends each
 * frame's samples to the same output vector. A packet either contributes all its frames or fails
 * as a whole, and decode counts the failures in a row to decide when to give up.
 */
#include "core/media/CompressedAudioDecoder.h"

#include "core/media/DecodedAudioResampler.h"
#include "core/media/FFmpegHandles.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace ondaro {

namespace {

// The AudioSpecificConfig of a plain AAC-LC stream, so that raw access units decode too; ADTS
// packets carry their own and override it.
constexpr std::uint8_t aacObjectTypeLC = 2;
// The position in this table is what lcAudioSpecificConfig writes as the sampling frequency index,
// so the order must not change.
constexpr std::array<int, 13> aacSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                22050, 16000, 12000, 11025, 8000,  7350};
constexpr std::uint32_t maxAACChannelConfiguration = 7;

// Packs five bits of object type, four of rate index and four of channel configuration, and leaves
// the last three bits zero. For 48000 Hz and two channels the index is 3, so the bytes are (2 <<
// 3) | 1 = 0x11 and 0x80 | (2 << 3) = 0x90.
std::optional<std::array<std::uint8_t, 2>> lcAudioSpecificConfig(int sampleRate, std::uint32_t channels) {
    const auto rate = std::find(aacSampleRates.begin(), aacSampleRates.end(), sampleRate);
    if (rate == aacSampleRates.end() || channels < 1 || channels > maxAACChannelConfiguration) {
        return std::nullopt;
    }
    const auto index = static_cast<unsigned>(rate - aacSampleRates.begin());
    return std::array<std::uint8_t, 2>{static_cast<std::uint8_t>((aacObjectTypeLC << 3) | (index >> 1)),
                                       static_cast<std::uint8_t>(((index & 1) << 7) | (channels << 3))};
}

std::optional<AVCodecID> codecFor(std::uint32_t formatID) {
    switch (formatID) {
    case CompressedAudioDecoder::formatAC3:
        return AV_CODEC_ID_AC3;
    case CompressedAudioDecoder::formatEAC3:
        return AV_CODEC_ID_EAC3;
    case CompressedAudioDecoder::formatAAC:
        return AV_CODEC_ID_AAC;
    // libavcodec's MPEG audio decoders read the layer from each frame's header, so one stands in
    // for the three; a transport stream names every MPEG audio stream '.mp2'.
    case CompressedAudioDecoder::formatMPEGLayer1:
    case CompressedAudioDecoder::formatMPEGLayer2:
    case CompressedAudioDecoder::formatMPEGLayer3:
        return AV_CODEC_ID_MP3;
    default:
        return std::nullopt;
    }
}

// What `status` means depends on the kind: an FFmpeg error code for converterUnavailable, a number
// of packets for undecodableStream.
std::string errorText(CompressedAudioDecoder::DecodeError::Kind kind, std::int32_t status) {
    switch (kind) {
    case CompressedAudioDecoder::DecodeError::Kind::converterUnavailable:
        return "no system decoder for this audio format (" + std::to_string(status) + ")";
    case CompressedAudioDecoder::DecodeError::Kind::undecodableStream:
        break;
    }
    return "audio stream cannot be decoded (" + std::to_string(status) + " packets in a row failed)";
}

} // namespace

// Defined here so that the header needs no FFmpeg types. The packet and the frame are reused from
// call to call, and decodePacket unreferences them after each use.
struct CompressedAudioDecoder::Codec {
    CodecContextHandle context;
    PacketHandle packet;
    FrameHandle frame;
    DecodedAudioResampler resampler;

    // AV_SAMPLE_FMT_FLT is the interleaved float format; convertFrame relies on that when it
    // passes a single destination pointer.
    explicit Codec(int outputRate)
        : resampler(AV_SAMPLE_FMT_FLT, outputRate,
                    static_cast<int>(CompressedAudioDecoder::outputChannelCount)) {}
};

CompressedAudioDecoder::DecodeError::DecodeError(Kind kind, std::int32_t status)
    : std::runtime_error(errorText(kind, status))
    , kind_(kind)
    , status_(status) {}

CompressedAudioDecoder::CompressedAudioDecoder(std::uint32_t formatID, std::uint32_t channelsPerFrame,
                                               std::uint32_t framesPerPacket, double sampleRate)
    : sampleRate_(sampleRate)
    , framesPerPacket_(framesPerPacket) {
    using Kind = DecodeError::Kind;
    const auto id = codecFor(formatID);
    if (!id) {
        throw DecodeError(Kind::converterUnavailable, AVERROR_DECODER_NOT_FOUND);
    }
    // NaN fails both comparisons and so is refused with the rest.
    if (channelsPerFrame < 1 || channelsPerFrame > maxChannels || !(sampleRate >= minSampleRate) ||
        !(sampleRate <= maxSampleRate) || sampleRate != std::floor(sampleRate) ||
        framesPerPacket > maxFramesPerPacket) {
        throw DecodeError(Kind::converterUnavailable, AVERROR(EINVAL));
    }
    const AVCodec* avCodec = avcodec_find_decoder(*id);
    if (!avCodec) {
        throw DecodeError(Kind::converterUnavailable, AVERROR_DECODER_NOT_FOUND);
    }
    // The cast is exact, since the checks above let through only whole rates from 8000 to 96000.
    // If a later step throws, codec_ is already a constructed member and is destroyed with what it
    // holds, although the destructor does not run.
    codec_ = std::make_unique<Codec>(static_cast<int>(sampleRate));
    codec_->context.reset(avcodec_alloc_context3(avCodec));
    codec_->packet = makePacket();
    codec_->frame = makeFrame();
    if (!codec_->context || !codec_->packet || !codec_->frame) {
        throw DecodeError(Kind::converterUnavailable, AVERROR(ENOMEM));
    }
    AVCodecContext* context = codec_->context.get();
    // Starting values for the codec only: convertFrame goes by the rate and layout that each
    // decoded frame carries.
    context->sample_rate = static_cast<int>(sampleRate);
    av_channel_layout_default(&context->ch_layout, static_cast<int>(channelsPerFrame));
    // One packet in, its frames out, and an error reported for the packet that caused it.
    context->thread_count = 1;
    if (*id == AV_CODEC_ID_AAC) {
        // With a rate outside the table or eight channels there is no config, and the decoder is
        // opened without extradata.
        if (const auto config = lcAudioSpecificConfig(context->sample_rate, channelsPerFrame)) {
            // The buffer must come from FFmpeg's allocator because the codec context frees it.
            // Zeroed padding has to follow the data, as FFmpeg's bit readers may read past its
            // end; extradata_size leaves the padding out.
            context->extradata =
                static_cast<std::uint8_t*>(av_mallocz(config->size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!context->extradata) {
                throw DecodeError(Kind::converterUnavailable, AVERROR(ENOMEM));
            }
            std::memcpy(context->extradata, config->data(), config->size());
            context->extradata_size = static_cast<int>(config->size());
        }
    }
    if (const int status = avcodec_open2(context, avCodec, nullptr); status < 0) {
        throw DecodeError(Kind::converterUnavailable, status);
    }
}

// Defaulted here, where Codec is a complete type, as the unique_ptr needs to delete it.
CompressedAudioDecoder::~CompressedAudioDecoder() = default;

std::optional<CompressedAudioDecoder::Output>
CompressedAudioDecoder::decode(std::span<const std::uint8_t> packet) {
    if (gaveUp_) {
        throw DecodeError(DecodeError::Kind::undecodableStream, maxConsecutiveFailures);
    }
    Output output;
    output.sampleRate = sampleRate_;
    // Only an estimate: 1536 frames per packet reserve 3072 floats, and convertFrame grows the
    // vector if a packet gives more.
    output.samples.reserve(static_cast<std::size_t>(framesPerPacket_) * outputChannelCount);
    if (!decodePacket(packet, output.samples)) {
        // Incremented before the comparison, so the 32nd failure in a row is the one that throws;
        // the 31 before it return nothing.
        if (++consecutiveFailures_ >= maxConsecutiveFailures) {
            gaveUp_ = true;
            throw DecodeError(DecodeError::Kind::undecodableStream, maxConsecutiveFailures);
        }
        return std::nullopt;
    }
    // A packet that was accepted but gave no samples still ends a run of failures.
    consecutiveFailures_ = 0;
    if (output.samples.empty()) {
        return std::nullopt;
    }
    return output;
}

bool CompressedAudioDecoder::decodePacket(std::span<const std::uint8_t> packet, std::vector<float>& out) {
    // The upper limit also keeps the cast to int below exact. A packet refused here counts as a
    // failure like one the codec rejects.
    if (packet.empty() || packet.size() > maxPacketBytes) {
        return false;
    }
    Codec& c = *codec_;
    AVPacket* avPacket = c.packet.get();
    // The copy gives the codec the padded buffer it requires; the caller's span promises no bytes
    // past its end.
    if (av_new_packet(avPacket, static_cast<int>(packet.size())) < 0) {
        return false;
    }
    std::copy(packet.begin(), packet.end(), avPacket->data);
    // Every frame is received right after its packet is sent, so the decoder never holds more
    // than the one packet and send never answers EAGAIN.
    int status = avcodec_send_packet(c.context.get(), avPacket);
    // The codec keeps its own reference to whatever it still needs, so the packet can be emptied
    // at once, whether or not the send succeeded.
    av_packet_unref(avPacket);
    // One packet may give no frame, one or several. A failed send skips the loop and is judged by
    // the check after it.
    while (status >= 0) {
        status = avcodec_receive_frame(c.context.get(), c.frame.get());
        if (status < 0) {
            break;
        }
        const bool converted = convertFrame(out);
        av_frame_unref(c.frame.get());
        if (!converted) {
            status = AVERROR_INVALIDDATA;
            break;
        }
    }
    // EAGAIN is the normal end: the codec wants the next packet. With any other error the samples
    // of this packet's earlier frames are dropped too, so the caller never gets part of a packet.
    if (status < 0 && status != AVERROR(EAGAIN)) {
        out.clear();
        return false;
    }
    return true;
}

// Appends the current frame to `out`, after the samples of earlier frames from the same packet. On
// failure `out` keeps its former length.
bool CompressedAudioDecoder::convertFrame(std::vector<float>& out) {
    Codec& c = *codec_;
    const AVFrame* frame = c.frame.get();
    const int channels = frame->ch_layout.nb_channels;
    const int rate = frame->sample_rate;
    const auto format = static_cast<AVSampleFormat>(frame->format);
    // The frame's own description is checked before anything is sized from it.
    if (channels < 1 || channels > static_cast<int>(maxChannels) || rate < minSampleRate ||
        rate > maxSampleRate || frame->nb_samples < 1 || frame->nb_samples > maxDecodedFrameSamples ||
        av_get_bytes_per_sample(format) <= 0) {
        return false;
    }
    SwrContext* resampler = c.resampler.forFrame(*frame);
    if (!resampler) {
        return false;
    }
    // An upper bound, which also counts samples the resampler still holds from earlier frames.
    const int capacity = swr_get_out_samples(resampler, frame->nb_samples);
    if (capacity < 0) {
        return false;
    }
    const std::size_t start = out.size();
    // Resized before the pointer is taken, because growing the vector may move its storage. With
    // 2048 floats present and a capacity of 1024, it becomes 4096 floats long.
    out.resize(start + static_cast<std::size_t>(capacity) * outputChannelCount);
    auto* destination = reinterpret_cast<std::uint8_t*>(out.data() + start);
    const int converted =
        swr_convert(resampler, &destination, capacity, const_cast<const std::uint8_t**>(frame->extended_data),
                    frame->nb_samples);
    if (converted < 0) {
        out.resize(start);
        return false;
    }
    // Trims the unused room: swr_convert returns samples per channel, so 1000 converted leave
    // start + 2000 floats. What a rate conversion holds back comes out with a later frame.
    out.resize(start + static_cast<std::size_t>(converted) * outputChannelCount);
    return true;
}

} // namespace ondaro
