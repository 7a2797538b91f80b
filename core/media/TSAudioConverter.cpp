#include "core/media/TSAudioConverter.h"

#include "core/media/AC3Frame.h"
#include "core/media/ADTS.h"
#include "core/media/FFmpegHandles.h"
#include "core/media/MPEGTS.h"

#include <algorithm>
#include <utility>

namespace ondaro {

using namespace mpegts;

namespace {

// bsid, the top five bits of byte 5 of both headers: above 10 the frame is E-AC-3.
constexpr std::size_t ac3BSIDAt = 5;
constexpr int eac3FirstBSID = 11;
// How far into a private PES's data the first frame is looked for.
constexpr std::size_t codecSearchBytes = 4096;
// ADTS channel_configuration 7 is 7.1; 0 leaves the layout to the stream, taken for stereo.
constexpr int adtsEightChannels = 7;

struct ParserDeleter {
    void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};

std::span<const std::uint8_t> payloadOf(std::span<const std::uint8_t> packet) {
    if (packet.size() < TS_PACKET_SIZE || !(packet[3] & TS_HAS_PAYLOAD)) {
        return {};
    }
    std::size_t at = TS_HEADER_SIZE;
    if (packet[3] & TS_ADAPTATION_ONLY) {
        at += 1 + std::size_t{packet[TS_HEADER_SIZE]};
    }
    return at < TS_PACKET_SIZE ? packet.subspan(at, TS_PACKET_SIZE - at) : std::span<const std::uint8_t>();
}

// The frame's own sample rate, channels and samples.
struct FrameInfo {
    int sampleRate = 0;
    int channels = 0;
    std::int64_t samples = 0;
};

// The header of an MPEG audio frame of any layer: sync (11 bits), version (2: 3 MPEG-1, 2 MPEG-2,
// 0 MPEG-2.5), layer (2: 3 is Layer I, 2 Layer II, 1 Layer III), protection, bit rate (4), sample
// rate (2), padding, private, then the channel mode (2: 3 is mono). The parser found the frame;
// only what it holds is read here.
std::optional<FrameInfo> mpegAudioHeader(std::span<const std::uint8_t> frame) {
    constexpr int rates[] = {44100, 48000, 32000};
    if (frame.size() < 4 || frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) {
        return std::nullopt;
    }
    const int version = (frame[1] >> 3) & 3;
    const int layer = (frame[1] >> 1) & 3;
    const int rateIndex = (frame[2] >> 2) & 3;
    if (version == 1 || layer == 0 || rateIndex == 3) {
        return std::nullopt;
    }
    const bool mpeg1 = version == 3;
    const int samples = layer == 3 ? 384 : layer == 2 || mpeg1 ? 1152 : 576;
    return FrameInfo{rates[rateIndex] / (mpeg1          ? 1
                                         : version == 2 ? 2
                                                        : 4),
                     (frame[3] >> 6) == 3 ? 1 : 2, samples};
}

std::uint64_t ticksOf(std::uint64_t samples, int rate) {
    const auto r = static_cast<std::uint64_t>(rate);
    return samples / r * CLOCK_HZ + samples % r * CLOCK_HZ / r;
}

const char* codecID(TSAudioConverter::Codec codec) {
    switch (codec) {
    case TSAudioConverter::Codec::aac:
        return "A_AAC";
    case TSAudioConverter::Codec::mpegAudio:
        // libavcodec's MPEG audio decoder reads every layer, whatever it is named for.
        return "A_MPEG/L3";
    case TSAudioConverter::Codec::ac3:
        return "A_AC3";
    case TSAudioConverter::Codec::eac3:
        return "A_EAC3";
    }
    return "";
}

} // namespace

// libavcodec's parser for the codec, with the codec context it takes. Its input is copied into
// `padded`, which has the zeroed room the parser may read past the data.
struct TSAudioConverter::Parser {
    Codec codec = Codec::aac;
    std::unique_ptr<AVCodecParserContext, ParserDeleter> parser;
    CodecContextHandle context;
    std::vector<std::uint8_t> padded;

    static std::unique_ptr<Parser> make(Codec codec) {
        auto made = std::make_unique<Parser>();
        made->codec = codec;
        AVCodecID id = AV_CODEC_ID_AAC;
        switch (codec) {
        case Codec::aac:
            break;
        case Codec::mpegAudio:
            id = AV_CODEC_ID_MP3;
            break;
        case Codec::ac3:
            id = AV_CODEC_ID_AC3;
            break;
        case Codec::eac3:
            id = AV_CODEC_ID_EAC3;
            break;
        }
        made->parser.reset(av_parser_init(id));
        // No codec named: the MPEG audio parser takes whichever layer it finds.
        made->context.reset(avcodec_alloc_context3(nullptr));
        if (!made->parser || !made->context) {
            return nullptr;
        }
        return made;
    }

    // Hands `data` to the parser, or with none the end of the stream; calls `onFrame(frame, pts)`
    // for each whole frame.
    template <typename OnFrame>
    void parse(std::span<const std::uint8_t> data, std::optional<std::uint64_t> pts, OnFrame onFrame) {
        padded.assign(data.begin(), data.end());
        padded.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::size_t at = 0;
        std::int64_t stamp = pts ? static_cast<std::int64_t>(*pts) : AV_NOPTS_VALUE;
        // Each call takes some data or gives a frame; the bound only guards against one that
        // does neither.
        for (std::size_t calls = 0; calls <= data.size() + 1; ++calls) {
            std::uint8_t* frame = nullptr;
            int size = 0;
            const int used = av_parser_parse2(parser.get(), context.get(), &frame, &size, padded.data() + at,
                                              static_cast<int>(data.size() - at), stamp, AV_NOPTS_VALUE, 0);
            // Only the data's first byte carries the PES's time.
            stamp = AV_NOPTS_VALUE;
            if (used < 0) {
                return;
            }
            at += static_cast<std::size_t>(
                std::min<std::size_t>(static_cast<std::size_t>(used), data.size() - at));
            if (size > 0) {
                const std::int64_t framePTS = parser->pts;
                onFrame(std::span<const std::uint8_t>(frame, static_cast<std::size_t>(size)),
                        framePTS == AV_NOPTS_VALUE ? std::nullopt
                                                   : std::optional(static_cast<std::uint64_t>(framePTS)));
            }
            if (at >= data.size() || (used == 0 && size == 0)) {
                return;
            }
        }
    }

    std::optional<FrameInfo> info(std::span<const std::uint8_t> frame) const {
        FrameInfo result;
        switch (codec) {
        case Codec::aac: {
            const auto header = ADTSHeader::parse(frame);
            if (!header) {
                return std::nullopt;
            }
            const int config = header->channelConfiguration;
            result = {static_cast<int>(header->sampleRate),
                      config == 0                   ? 2
                      : config == adtsEightChannels ? 8
                                                    : config,
                      std::int64_t{AACEncoder::samplesPerPacket} * header->rawDataBlocks};
            break;
        }
        case Codec::ac3:
        case Codec::eac3: {
            const auto header = AC3Frame::parseHeader(frame, 0);
            if (!header) {
                return std::nullopt;
            }
            result = {static_cast<int>(header->sampleRate), static_cast<int>(header->channelCount),
                      parser->duration > 0 ? parser->duration : std::int64_t{header->framesPerPacket}};
            break;
        }
        case Codec::mpegAudio: {
            const auto header = mpegAudioHeader(frame);
            if (!header) {
                return std::nullopt;
            }
            result = *header;
            break;
        }
        }
        if (result.sampleRate <= 0 || result.channels <= 0 || result.samples <= 0) {
            return std::nullopt;
        }
        return result;
    }
};

std::optional<TSAudioConverter::Codec>
TSAudioConverter::codecOf(std::uint8_t streamType, std::span<const std::uint8_t> elementaryStream) {
    switch (streamType) {
    case STREAM_TYPE_AAC_ADTS:
        return Codec::aac;
    case STREAM_TYPE_MPEG1_AUDIO:
    case STREAM_TYPE_MPEG2_AUDIO:
        return Codec::mpegAudio;
    case STREAM_TYPE_AC3:
        return Codec::ac3;
    case STREAM_TYPE_EAC3:
        return Codec::eac3;
    case STREAM_TYPE_PRIVATE_PES:
        break;
    default:
        return std::nullopt;
    }
    // A private PES says what it carries in its descriptors, or not at all: its first frame that
    // another follows (or that the data ends with) tells.
    const auto bytes = elementaryStream;
    for (std::size_t at = 0; at < std::min(bytes.size(), codecSearchBytes); ++at) {
        const auto rest = bytes.subspan(at);
        if (const auto adts = ADTSHeader::parse(rest);
            adts &&
            (adts->frameLength >= rest.size() || ADTSHeader::parse(rest.subspan(adts->frameLength)))) {
            return Codec::aac;
        }
        if (const auto ac3 = AC3Frame::parseHeader(bytes, at)) {
            const auto size = static_cast<std::size_t>(ac3->frameSize);
            if (size >= rest.size() || AC3Frame::parseHeader(bytes, at + size)) {
                return (rest[ac3BSIDAt] >> 3) >= eac3FirstBSID ? Codec::eac3 : Codec::ac3;
            }
        }
    }
    return std::nullopt;
}

std::optional<TSAudioConverter::Format>
TSAudioConverter::formatOf(Codec codec, std::span<const std::uint8_t> elementaryStream) {
    const auto parser = Parser::make(codec);
    if (!parser) {
        return std::nullopt;
    }
    std::optional<Format> format;
    const auto take = [&](std::span<const std::uint8_t> frame, std::optional<std::uint64_t>) {
        if (!format) {
            if (const auto info = parser->info(frame)) {
                format = Format{codec, info->sampleRate, info->channels};
            }
        }
    };
    const auto data = elementaryStream.first(std::min(elementaryStream.size(), formatSearchBytes));
    if (!data.empty()) {
        parser->parse(data, std::nullopt, take);
    }
    if (!format) {
        parser->parse({}, std::nullopt, take);
    }
    return format;
}

std::vector<std::uint8_t> TSAudioConverter::elementaryStreamOf(std::span<const std::uint8_t> bytes,
                                                               std::size_t stride, std::size_t syncOffset,
                                                               std::uint16_t pid) {
    std::vector<std::uint8_t> data;
    bool started = false;
    for (std::size_t at = syncOffset;
         stride >= TS_PACKET_SIZE && at + TS_PACKET_SIZE <= bytes.size() && data.size() < formatSearchBytes;
         at += stride) {
        const auto packet = bytes.subspan(at, TS_PACKET_SIZE);
        if (packet[0] != TS_SYNC_BYTE ||
            static_cast<std::uint16_t>(((packet[1] & TS_PID_HIGH_MASK) << 8) | packet[2]) != pid) {
            continue;
        }
        auto payload = payloadOf(packet);
        if (packet[1] & TS_PAYLOAD_UNIT_START) {
            const auto start = pesStart(payload);
            started = started || start.has_value();
            payload = start ? payload.subspan(start->dataAt) : std::span<const std::uint8_t>();
        }
        if (started) {
            data.insert(data.end(), payload.begin(), payload.end());
        }
    }
    if (data.size() > formatSearchBytes) {
        data.resize(formatSearchBytes);
    }
    return data;
}

std::unique_ptr<TSAudioConverter> TSAudioConverter::make(const Format& source, int sampleRate, int channels) {
    const bool mp3 = source.codec == Codec::mpegAudio &&
                     AACEncoder::outputSampleRateFor(sampleRate, AACEncoder::Codec::mp3) == sampleRate;
    MKVAudioTranscoder::SourceTrack track{
        codecID(source.codec),
        {},
        static_cast<double>(source.sampleRate),
        static_cast<std::uint64_t>(std::max(source.channels, 0)),
        0,
        AACEncoder::Output{sampleRate, channels, mp3 ? AACEncoder::Codec::mp3 : AACEncoder::Codec::aac},
    };
    auto made = MKVAudioTranscoder::make(track);
    auto* transcoder = std::get_if<std::unique_ptr<MKVAudioTranscoder>>(&made);
    auto parser = Parser::make(source.codec);
    if (!transcoder || !parser) {
        return nullptr;
    }
    return std::make_unique<TSAudioConverter>(Token{}, source, track, std::move(parser),
                                              std::move(*transcoder));
}

TSAudioConverter::TSAudioConverter(Token, const Format& source, MKVAudioTranscoder::SourceTrack track,
                                   std::unique_ptr<Parser> parser,
                                   std::unique_ptr<MKVAudioTranscoder> transcoder)
    : source_(source)
    , track_(track)
    , parser_(std::move(parser))
    , transcoder_(std::move(transcoder))
    , muxer_(TSMuxer::VideoKind::h264, transcoder_->encoder().codec() == AACEncoder::Codec::mp3
                                           ? TSMuxer::AudioKind::mp3
                                           : TSMuxer::AudioKind::aacADTS)
    , outputKind_(muxer_.audioKind())
    , outputSampleRate_(transcoder_->outputSampleRate())
    , outputChannels_(transcoder_->outputChannels()) {}

TSAudioConverter::~TSAudioConverter() = default;

std::uint8_t TSAudioConverter::outputStreamType() const {
    return outputKind_ == TSMuxer::AudioKind::mp3 ? STREAM_TYPE_MPEG1_AUDIO : STREAM_TYPE_AAC_ADTS;
}

void TSAudioConverter::push(std::span<const std::uint8_t> packet, std::int64_t boostDecibels,
                            std::vector<std::uint8_t>& out) {
    const auto payload = payloadOf(packet);
    if (payload.empty()) {
        return;
    }
    if (packet[1] & TS_PAYLOAD_UNIT_START) {
        const auto start = pesStart(payload);
        // A PES that cannot be read is skipped whole; the parser finds the next frame after it.
        inPES_ = start.has_value();
        pendingPTS_ = start ? start->pts : std::nullopt;
        if (start && start->dataAt < payload.size()) {
            parse(payload.subspan(start->dataAt), std::exchange(pendingPTS_, std::nullopt), boostDecibels,
                  out);
        }
    } else if (inPES_) {
        parse(payload, std::exchange(pendingPTS_, std::nullopt), boostDecibels, out);
    }
}

void TSAudioConverter::finish(std::int64_t boostDecibels, std::vector<std::uint8_t>& out) {
    parse({}, std::nullopt, boostDecibels, out);
    drain(boostDecibels, out);
}

void TSAudioConverter::parse(std::span<const std::uint8_t> data, std::optional<std::uint64_t> pts,
                             std::int64_t boostDecibels, std::vector<std::uint8_t>& out) {
    if (gaveUp_) {
        return;
    }
    parser_->parse(data, pts,
                   [&](std::span<const std::uint8_t> frame, std::optional<std::uint64_t> framePTS) {
                       convertFrame(frame, framePTS, boostDecibels, out);
                   });
}

void TSAudioConverter::convertFrame(std::span<const std::uint8_t> frame, std::optional<std::uint64_t> pts,
                                    std::int64_t boostDecibels, std::vector<std::uint8_t>& out) {
    const auto info = parser_->info(frame);
    if (!info || gaveUp_) {
        return;
    }
    const auto expected = [&] {
        return (*clockStart_ + ticksOf(clockSamples_, clockRate_)) & TIMESTAMP_MASK;
    };
    if (pts && clockStart_) {
        const auto frameTicks =
            static_cast<std::int64_t>(ticksOf(static_cast<std::uint64_t>(info->samples), info->sampleRate));
        const std::int64_t distance = timestampStep(*pts, expected());
        if (distance > frameTicks && distance <= static_cast<std::int64_t>(maxGapTicks)) {
            // Frames lost on the way: silence keeps their place.
            const std::int64_t rate = transcoder_->encoder().inputSampleRate();
            write(transcoder_->insertSilence(distance * rate / static_cast<std::int64_t>(CLOCK_HZ),
                                             boostDecibels),
                  out);
            clockStart_ = *pts & TIMESTAMP_MASK;
            clockSamples_ = 0;
        } else if (distance < -frameTicks || distance > frameTicks) {
            // A new timeline: what the transcoder holds goes out on the old clock, and a new one
            // starts at this frame.
            drain(boostDecibels, out);
            auto made = MKVAudioTranscoder::make(track_);
            auto* transcoder = std::get_if<std::unique_ptr<MKVAudioTranscoder>>(&made);
            if (!transcoder) {
                gaveUp_ = true;
                return;
            }
            transcoder_ = std::move(*transcoder);
            clockStart_.reset();
        }
    }
    if (!clockStart_) {
        if (!pts) {
            return; // nothing says when the sound starts yet
        }
        clockStart_ = *pts & TIMESTAMP_MASK;
        clockSamples_ = 0;
        clockRate_ = info->sampleRate;
    } else if (info->sampleRate != clockRate_) {
        // The stream changes its rate: the clock goes on from where it stands, at the new one.
        clockStart_ = expected();
        clockSamples_ = 0;
        clockRate_ = info->sampleRate;
    }
    // The output's clock starts the encoder's delay early, so that its sound lands on the source's
    // times (a start before the timeline's zero wraps, as the source's own would).
    const auto& encoder = transcoder_->encoder();
    const std::uint64_t priming =
        ticksOf(static_cast<std::uint64_t>(encoder.primingSamples()), encoder.outputSampleRate());
    std::vector<MKVAudioTranscoder::Packet> packets;
    try {
        packets = transcoder_->transcode(frame, (expected() + TIMESTAMP_MASK + 1 - priming) & TIMESTAMP_MASK,
                                         boostDecibels);
    } catch (const MKVAudioTranscoder::TranscodeError&) {
        gaveUp_ = true;
        transcoder_.reset();
        return;
    }
    clockSamples_ += static_cast<std::uint64_t>(info->samples);
    write(packets, out);
}

void TSAudioConverter::write(const std::vector<MKVAudioTranscoder::Packet>& packets,
                             std::vector<std::uint8_t>& out) {
    for (const auto& packet : packets) {
        if (const auto framed = transcoder_->encoder().framed(packet.data)) {
            muxer_.muxAudioPES(*framed, packet.pts90k, out);
        }
    }
}

void TSAudioConverter::drain(std::int64_t boostDecibels, std::vector<std::uint8_t>& out) {
    if (!transcoder_ || !clockStart_) {
        return;
    }
    // The encoder's delay and an incomplete last frame go out padded with silence; the source's
    // end is on the 33-bit clock its times are, where the output's first one may lie past a wrap.
    const std::uint64_t end = (*clockStart_ + ticksOf(clockSamples_, clockRate_)) & TIMESTAMP_MASK;
    write(transcoder_->padWithSilence(end, boostDecibels), out);
}

} // namespace ondaro
