/*
 * Turns the audio frames of a Matroska track into AAC packets stamped on a 90 kHz clock. A factory
 * checks the track's claims and opens the codecs; after that, PCM is converted directly and
 * compressed audio goes through libavcodec and a resampler, and both paths meet in one encoding
 * step that counts samples and stamps packets. The clock starts with the first frame handed in,
 * and silence can be added only after that. A frame that fails to decode is replaced by silence
 * where a frame length is known, until too many failures in a row end the transcoder for good.
 */
#include "core/media/MKVAudioTranscoder.h"

#include "core/common/ByteReader.h"
#include "core/media/DecodedAudioResampler.h"
#include "core/media/FFmpegHandles.h"
#include "core/media/MPEGTS.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ondaro {

namespace {

// The FLAC metadata block that CodecPrivate must open with.
constexpr std::array<std::uint8_t, 4> flacMarker = {'f', 'L', 'a', 'C'};
// The top bit of a metadata block header marks the last block, so 0x80 and 0x00 both have to read
// as STREAMINFO.
constexpr std::uint8_t flacBlockTypeMask = 0x7F;
constexpr std::uint8_t flacStreamInfoType = 0;
constexpr std::size_t flacStreamInfoSize = 34;

constexpr std::array<std::uint8_t, 8> opusHeadMagic = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
// A version whose upper four bits are set is incompatible with version 1 (RFC 7845, 5.1).
constexpr std::uint8_t opusIncompatibleVersionMask = 0xF0;

// The four-character codes the debug lines name the compressed formats by.
constexpr std::uint32_t flacFormatID = 0x666C6163; // 'flac'
constexpr std::uint32_t opusFormatID = 0x6F707573; // 'opus'
constexpr std::uint32_t aacFormatID = 0x61616320;  // 'aac '
constexpr std::uint32_t ac3FormatID = 0x61632D33;  // 'ac-3'
constexpr std::uint32_t eac3FormatID = 0x65632D33; // 'ec-3'
constexpr std::uint32_t mp3FormatID = 0x2E6D7033;  // '.mp3'
constexpr std::uint32_t dtsFormatID = 0x64747363;  // 'dtsc'

// The AudioSpecificConfig of a plain AAC-LC track, for "A_AAC" tracks stored without one.
constexpr std::uint8_t aacObjectTypeLC = 2;
// A rate's position here is its sampling frequency index in the AudioSpecificConfig, so the order
// must stay: 48000 is index 3, 44100 is index 4.
constexpr std::array<int, 13> aacSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                22050, 16000, 12000, 11025, 8000,  7350};
// Beyond any AudioSpecificConfig (a few bytes, a few dozen with program config elements).
constexpr std::size_t maxAudioSpecificConfigSize = 64;

struct DecoderCodec {
    AVCodecID id;
    std::uint32_t formatID;
};

// An empty result means PCM, which needs no decoder; make relies on this to choose between its two
// paths.
std::optional<DecoderCodec> decoderCodec(MKVAudioTranscoder::SourceCodec codec) {
    using SourceCodec = MKVAudioTranscoder::SourceCodec;
    switch (codec) {
    case SourceCodec::flac:
        return DecoderCodec{AV_CODEC_ID_FLAC, flacFormatID};
    case SourceCodec::opus:
        return DecoderCodec{AV_CODEC_ID_OPUS, opusFormatID};
    case SourceCodec::aac:
        return DecoderCodec{AV_CODEC_ID_AAC, aacFormatID};
    case SourceCodec::ac3:
        return DecoderCodec{AV_CODEC_ID_AC3, ac3FormatID};
    case SourceCodec::eac3:
        return DecoderCodec{AV_CODEC_ID_EAC3, eac3FormatID};
    case SourceCodec::mp3:
        return DecoderCodec{AV_CODEC_ID_MP3, mp3FormatID};
    case SourceCodec::dts:
        return DecoderCodec{AV_CODEC_ID_DTS, dtsFormatID};
    case SourceCodec::pcmIntLittleEndian:
    case SourceCodec::pcmIntBigEndian:
    case SourceCodec::pcmFloat:
        break;
    }
    return std::nullopt;
}

// Two bytes: object type (5 bits), sampling frequency index (4), channel configuration (4), then
// three zero bits. Absent for a rate without an index or more than seven channels.
std::optional<Bytes> lcAudioSpecificConfig(double sampleRate, std::uint64_t channels) {
    // The cast drops any fraction, so 44100.5 matches 44100, while a rate between two entries,
    // such as 44000, finds none.
    const auto rate = std::find(aacSampleRates.begin(), aacSampleRates.end(), static_cast<int>(sampleRate));
    if (rate == aacSampleRates.end() || channels < 1 || channels > 7) {
        return std::nullopt;
    }
    const auto index = static_cast<unsigned>(rate - aacSampleRates.begin());
    const auto config = static_cast<unsigned>(channels);
    // The four index bits straddle the two bytes. For 48000 Hz stereo, index 3 and configuration 2
    // give (2 << 3) | 1 = 0x11 and (1 << 7) | (2 << 3) = 0x90.
    return Bytes{static_cast<std::uint8_t>((aacObjectTypeLC << 3) | (index >> 1)),
                 static_cast<std::uint8_t>(((index & 1) << 7) | (config << 3))};
}

// Samples are converted and encoded in blocks of at most this many frames, so that the scratch
// space stays small whatever the frame's size or the resampling ratio.
constexpr std::int64_t blockFrames = 8192;
// Larger than any decoder's frame (FLAC: 65535 samples; Opus: 5760).
constexpr int maxDecodedFrameSamples = 65536;

bool debugEnabled() {
    // The environment is read once, at the first call; a later change has no effect.
    static const bool enabled = [] {
        const char* value = std::getenv("OD_DEBUG_AUDIO");
        return value && std::string_view(value) == "1";
    }();
    return enabled;
}

void debugLine(const std::string& message) {
    if (!debugEnabled()) {
        return;
    }
    const std::string line = "AUDIO-TRANSCODER: " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::string errorDescription(int status) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return text;
}

// What the transcoder takes from a FLAC CodecPrivate.
struct FLACStreamInfo {
    Bytes streamInfo; // the 34-byte STREAMINFO, which is what libavcodec's decoder takes
    int sampleRate = 0;
    // The block size when every block has it, else 0.
    int fixedBlockSize = 0;
};

// Accepts "fLaC" with the metadata blocks (STREAMINFO first), or a bare STREAMINFO.
std::optional<FLACStreamInfo> parseFLACCodecPrivate(std::span<const std::uint8_t> codecPrivate) {
    ByteReader reader(codecPrivate);
    std::span<const std::uint8_t> streamInfo;
    if (codecPrivate.size() >= flacMarker.size() &&
        std::equal(flacMarker.begin(), flacMarker.end(), codecPrivate.begin())) {
        reader.bytes(flacMarker.size());
        const auto type = reader.u8();
        const auto length = reader.bytes(3);
        if (!type || !length || (*type & flacBlockTypeMask) != flacStreamInfoType) {
            return std::nullopt;
        }
        // The length is 24 bits, most significant byte first: 00 00 22 is 34, the one length
        // accepted below.
        const std::size_t blockLength =
            (std::size_t{(*length)[0]} << 16) | (std::size_t{(*length)[1]} << 8) | std::size_t{(*length)[2]};
        const auto block = blockLength == flacStreamInfoSize ? reader.bytes(blockLength) : std::nullopt;
        if (!block) {
            return std::nullopt;
        }
        streamInfo = *block;
    } else if (codecPrivate.size() == flacStreamInfoSize) {
        streamInfo = codecPrivate;
    } else {
        return std::nullopt;
    }
    // STREAMINFO: min and max block size (16 bits each), min and max frame size (24 each), then
    // sample rate (20 bits), channels - 1 (3), bits per sample - 1 (5), total samples (36), MD5.
    ByteReader info(streamInfo);
    const auto minBlock = info.u16be();
    const auto maxBlock = info.u16be();
    const auto frameSizes = info.bytes(6);
    const auto rateAndFormat = info.u32be();
    // The reads above are tested together here: one that ran past the end leaves its value empty.
    if (!minBlock || !maxBlock || !frameSizes || !rateAndFormat) {
        return std::nullopt;
    }
    FLACStreamInfo out;
    // The top 20 of these 32 bits are the rate. For 44.1 kHz, 16-bit stereo the word can be
    // 0x0AC442F0, and shifting out 12 bits leaves 0xAC44, which is 44100.
    out.sampleRate = static_cast<int>(*rateAndFormat >> 12);
    if (out.sampleRate < MKVAudioTranscoder::minSampleRate ||
        out.sampleRate > MKVAudioTranscoder::maxSampleRate || *maxBlock < *minBlock) {
        return std::nullopt;
    }
    out.fixedBlockSize = *minBlock == *maxBlock ? *minBlock : 0;
    out.streamInfo.assign(streamInfo.begin(), streamInfo.end());
    return out;
}

// Just the channel count is kept, for the decoder's layout; the decoder itself gets the whole
// header as stored.
struct OpusHead {
    int channels = 0;
};

std::optional<OpusHead> parseOpusHead(std::span<const std::uint8_t> codecPrivate) {
    ByteReader reader(codecPrivate);
    const auto magic = reader.bytes(opusHeadMagic.size());
    if (!magic || !std::equal(opusHeadMagic.begin(), opusHeadMagic.end(), magic->begin())) {
        return std::nullopt;
    }
    const auto version = reader.u8();
    const auto channels = reader.u8();
    const auto preSkip = reader.bytes(2);
    const auto inputRate = reader.u32le();
    const auto gain = reader.bytes(2);
    const auto mappingFamily = reader.u8();
    // The version test looks at the upper four bits alone, so 1 and 15 pass and 16 is refused.
    if (!version || !channels || !preSkip || !inputRate || !gain || !mappingFamily ||
        (*version & opusIncompatibleVersionMask) != 0 || *channels < MKVAudioTranscoder::minChannels ||
        *channels > MKVAudioTranscoder::maxChannels) {
        return std::nullopt;
    }
    // Mapping family 0 carries no mapping table, and so is limited to mono and stereo.
    if (*mappingFamily == 0) {
        if (*channels > 2) {
            return std::nullopt;
        }
    } else {
        // Stream count, coupled stream count, then one mapping byte per channel.
        const auto streams = reader.u8();
        const auto coupled = reader.u8();
        // Coupled streams are a subset of all streams, so their count cannot be larger. The
        // mapping bytes are checked for presence here, not for their values.
        if (!streams || !coupled || *streams == 0 || *coupled > *streams || !reader.bytes(*channels)) {
            return std::nullopt;
        }
    }
    return OpusHead{*channels};
}

// The codec context frees its extradata with libav's own allocator, so the copy must come from
// av_mallocz. The zeroed padding is there because libavcodec's bit readers may read past the end.
// Returns null when memory runs out.
std::uint8_t* copyToExtradata(std::span<const std::uint8_t> bytes) {
    auto* data = static_cast<std::uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (data) {
        std::copy(bytes.begin(), bytes.end(), data);
    }
    return data;
}

} // namespace

// Exists for compressed codecs alone; a null decoder_ is what sends transcode down the PCM path.
// The handles own the libav objects, so an early return from make releases whatever was set up.
struct MKVAudioTranscoder::Decoder {
    std::uint32_t formatID = 0;
    CodecContextHandle codec;
    PacketHandle packet;
    FrameHandle frame;
    // Converts decoded frames to the encoder's input; made with the first decoded frame, once the
    // encoder is known.
    std::optional<DecodedAudioResampler> resampler;
    // The last decoded frame's length, for the silence that stands in for an undecodable frame.
    std::int64_t lastFrameSamples = 0;
    // The rate lastFrameSamples is counted at, which can differ from the encoder's input rate;
    // transcode rescales between the two.
    int lastFrameRate = 0;
};

MKVAudioTranscoder::TranscodeError::TranscodeError()
    : std::runtime_error("audio frames could not be decoded: " + std::to_string(maxConsecutiveFailures) +
                         " in a row") {}

std::string_view MKVAudioTranscoder::refusalText(Refusal refusal) {
    switch (refusal) {
    case Refusal::unsupportedCodec:
        return "audio codec not transcodable";
    case Refusal::unsupportedBitDepth:
        return "PCM bit depth not supported";
    case Refusal::badChannelCount:
        return "channel count out of range";
    case Refusal::badSampleRate:
        return "sample rate out of range";
    case Refusal::badCodecPrivate:
        return "codec private data malformed";
    case Refusal::codecUnavailable:
        return "audio codec could not be opened";
    }
    return "audio codec not transcodable";
}

// Matching is exact and case-sensitive, except that AAC goes by prefix, because older files append
// the profile, as in "A_AAC/MPEG4/LC".
std::optional<MKVAudioTranscoder::SourceCodec> MKVAudioTranscoder::sourceCodecFor(std::string_view codecID) {
    if (codecID == "A_FLAC") {
        return SourceCodec::flac;
    }
    if (codecID == "A_OPUS") {
        return SourceCodec::opus;
    }
    if (codecID == "A_PCM/INT/LIT") {
        return SourceCodec::pcmIntLittleEndian;
    }
    if (codecID == "A_PCM/INT/BIG") {
        return SourceCodec::pcmIntBigEndian;
    }
    if (codecID == "A_PCM/FLOAT/IEEE") {
        return SourceCodec::pcmFloat;
    }
    if (codecID.starts_with("A_AAC")) {
        return SourceCodec::aac;
    }
    if (codecID == "A_AC3") {
        return SourceCodec::ac3;
    }
    if (codecID == "A_EAC3") {
        return SourceCodec::eac3;
    }
    if (codecID == "A_MPEG/L3") {
        return SourceCodec::mp3;
    }
    if (codecID == "A_DTS") {
        return SourceCodec::dts;
    }
    return std::nullopt;
}

// Checks run from cheap to costly: codec name, sample rate, channels, then bit depth or codec
// data, and the codecs are opened last. The first failed check decides the refusal. Nothing is
// thrown for a bad track, and no transcoder exists until both its encoder and any decoder it needs
// are open.
std::variant<std::unique_ptr<MKVAudioTranscoder>, MKVAudioTranscoder::Refusal>
MKVAudioTranscoder::make(const SourceTrack& track) {
    const auto codec = sourceCodecFor(track.codecID);
    if (!codec) {
        return Refusal::unsupportedCodec;
    }
    // NaN compares false with both bounds and would slip through them, so finiteness is tested
    // first.
    if (!std::isfinite(track.sampleRate) || track.sampleRate < minSampleRate ||
        track.sampleRate > maxSampleRate) {
        return Refusal::badSampleRate;
    }
    const auto compressed = decoderCodec(*codec);
    const bool pcm = !compressed;
    if (track.channels < minChannels || track.channels > (pcm ? maxPCMChannels : maxChannels)) {
        return Refusal::badChannelCount;
    }
    const auto channels = static_cast<std::uint32_t>(track.channels);
    // The encoder gets one or two channels; the decoder's converter mixes more down.
    const std::uint32_t encoderChannels = static_cast<std::uint32_t>(AACEncoder::outputChannelsFor(channels));

    if (pcm) {
        const bool isFloat = *codec == SourceCodec::pcmFloat;
        // A depth of 0 means the track states none; it is then taken as 32 bits for float and 16
        // for integers.
        const std::uint64_t bitDepth = track.bitDepth != 0 ? track.bitDepth : (isFloat ? 32 : 16);
        const bool supported = isFloat ? (bitDepth == 32 || bitDepth == 64)
                                       : (bitDepth == 16 || bitDepth == 24 || bitDepth == 32);
        if (!supported) {
            return Refusal::unsupportedBitDepth;
        }
        auto encoder = AACEncoder::make(track.sampleRate, encoderChannels, track.output);
        if (!encoder) {
            return Refusal::codecUnavailable;
        }
        return std::make_unique<MKVAudioTranscoder>(Token{}, *codec, static_cast<int>(bitDepth),
                                                    std::move(encoder), nullptr);
    }

    // Everything the file says is checked before a codec is opened.
    std::optional<FLACStreamInfo> flacInfo;
    std::optional<OpusHead> opusHead;
    // A FLAC track without codec data is let through to the decoder; with no STREAMINFO there is
    // no silence length until a frame has decoded.
    if (*codec == SourceCodec::flac && !track.codecPrivate.empty()) {
        flacInfo = parseFLACCodecPrivate(track.codecPrivate);
        if (!flacInfo) {
            return Refusal::badCodecPrivate;
        }
    }
    // The condition also stores the parsed header, so past this point an Opus track has opusHead
    // exactly when it has codec data.
    if (*codec == SourceCodec::opus) {
        // Without its OpusHead a track can only be plain mono or stereo.
        if (track.codecPrivate.empty() ? channels > 2 : !(opusHead = parseOpusHead(track.codecPrivate))) {
            return Refusal::badCodecPrivate;
        }
    }

    // AAC needs its AudioSpecificConfig; a track without one is taken for plain AAC-LC.
    std::optional<Bytes> aacConfig;
    if (*codec == SourceCodec::aac) {
        if (track.codecPrivate.size() > maxAudioSpecificConfigSize) {
            return Refusal::badCodecPrivate;
        }
        aacConfig = track.codecPrivate.empty() ? lcAudioSpecificConfig(track.sampleRate, track.channels)
                                               : Bytes(track.codecPrivate.begin(), track.codecPrivate.end());
        // Two bytes are the shortest configuration accepted. A track with none also ends here when
        // its rate has no index or its channel count does not fit.
        if (!aacConfig || aacConfig->size() < 2) {
            return Refusal::badCodecPrivate;
        }
    }

    auto decoder = std::make_unique<Decoder>();
    decoder->formatID = compressed->formatID;
    const AVCodec* avCodec = avcodec_find_decoder(compressed->id);
    if (avCodec) {
        decoder->codec.reset(avcodec_alloc_context3(avCodec));
    }
    decoder->packet = makePacket();
    decoder->frame = makeFrame();
    if (!decoder->codec || !decoder->packet || !decoder->frame) {
        debugLine("decoder allocation failed for " + std::to_string(decoder->formatID));
        return Refusal::codecUnavailable;
    }
    AVCodecContext* context = decoder->codec.get();
    // Starting values for codecs that carry no setup data; convertDecoded goes by what the decoded
    // frames report, not by these.
    context->sample_rate = static_cast<int>(track.sampleRate);
    // For Opus the header's channel count wins over the one the container states.
    av_channel_layout_default(&context->ch_layout,
                              opusHead ? opusHead->channels : static_cast<int>(channels));
    // One frame in, one frame out, and an error reported for the frame that caused it.
    context->thread_count = 1;
    std::span<const std::uint8_t> extradata;
    if (flacInfo) {
        extradata = flacInfo->streamInfo;
        // A damaged FLAC frame fails its CRC and is refused instead of decoding to noise.
        context->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
        decoder->lastFrameSamples = flacInfo->fixedBlockSize;
        decoder->lastFrameRate = flacInfo->sampleRate;
    } else if (opusHead) {
        // libavcodec drops the pre-skip it names itself.
        extradata = track.codecPrivate;
    } else if (aacConfig) {
        extradata = *aacConfig;
    }
    if (!extradata.empty()) {
        // The context owns this copy from here on. The size is set only once the copy exists, so
        // the two agree when the codec opens.
        context->extradata = copyToExtradata(extradata);
        if (!context->extradata) {
            return Refusal::codecUnavailable;
        }
        context->extradata_size = static_cast<int>(extradata.size());
    }
    if (avcodec_open2(context, avCodec, nullptr) < 0) {
        debugLine("decoder could not be opened for " + std::to_string(decoder->formatID));
        return Refusal::codecUnavailable;
    }
    // Made last, so that no encoder is set up for a track whose decoder does not open.
    auto encoder = AACEncoder::make(track.sampleRate, encoderChannels, track.output);
    if (!encoder) {
        return Refusal::codecUnavailable;
    }
    // The 16 is a filler: the bit depth is read in transcodePCM alone, which a transcoder with a
    // decoder does not reach.
    return std::make_unique<MKVAudioTranscoder>(Token{}, *codec, 16, std::move(encoder), std::move(decoder));
}

// Checks nothing itself and relies on make for a non-null encoder, a matching decoder and a
// supported bit depth.
MKVAudioTranscoder::MKVAudioTranscoder(Token, SourceCodec codec, int pcmBitDepth,
                                       std::unique_ptr<AACEncoder> encoder, std::unique_ptr<Decoder> decoder)
    : codec_(codec)
    , pcmBitDepth_(pcmBitDepth)
    , encoder_(std::move(encoder))
    , decoder_(std::move(decoder)) {}

// Defined here because Decoder is complete only in this file, and destroying the unique_ptr to it
// needs the full type.
MKVAudioTranscoder::~MKVAudioTranscoder() = default;

// Returns the packets this frame completed, which may be none while the encoder still gathers
// samples. They can hold sound from earlier frames, so packets and input frames do not match one
// to one.
std::vector<MKVAudioTranscoder::Packet> MKVAudioTranscoder::transcode(std::span<const std::uint8_t> frame,
                                                                      std::uint64_t pts90k,
                                                                      std::int64_t boostDecibels) {
    // Giving up is final: each later call throws at once, without touching the codecs.
    if (gaveUp_) {
        throw TranscodeError();
    }
    std::vector<Packet> out;
    if (!clock_) {
        // Only the first call's timestamp is used. From then on time advances by packets made, so
        // a gap in the source shifts the sound unless the caller fills it with insertSilence.
        clock_.emplace(pts90k, encoder_->outputSampleRate(), encoder_->samplesPerFrame());
    }
    // An empty frame has still started the clock, but counts neither as a success nor as a
    // failure.
    if (frame.empty()) {
        return out;
    }
    if (!decoder_) {
        transcodePCM(frame, boostDecibels, out);
        // Marks everything encoded so far as sound that must get out; padWithSilence compares the
        // packets with this mark.
        soundSamples_ = samplesEncoded_;
        return out;
    }
    if (decodeFrame(frame, boostDecibels, out)) {
        consecutiveFailures_ = 0;
        soundSamples_ = samplesEncoded_;
        return out;
    }
    // The frame's time is kept with silence as long as the last good frame.
    const Decoder& d = *decoder_;
    // Rescales the length to the encoder's input rate: 4096 samples at 96000 Hz become 2048 at
    // 48000. With no known length the frame adds no silence, but still counts as a failure.
    if (d.lastFrameSamples > 0 && d.lastFrameRate > 0) {
        encodeSilence(d.lastFrameSamples * encoder_->inputSampleRate() / d.lastFrameRate, boostDecibels, out);
    }
    soundSamples_ = samplesEncoded_;
    // Any good frame resets the count, so scattered damage does not end the track. On the throw,
    // packets gathered in this call are not returned.
    if (++consecutiveFailures_ >= maxConsecutiveFailures) {
        gaveUp_ = true;
        throw TranscodeError();
    }
    return out;
}

// Reduces each sample to 16 bits and hands the encoder one block at a time. The source is read
// with the encoder's input channel count, so the two must be equal for the channels to stay in
// step.
void MKVAudioTranscoder::transcodePCM(std::span<const std::uint8_t> frame, std::int64_t boostDecibels,
                                      std::vector<Packet>& out) {
    const std::size_t bytesPerSample = static_cast<std::size_t>(pcmBitDepth_) / 8;
    const std::size_t channels = static_cast<std::size_t>(encoder_->inputChannels());
    // For 24-bit stereo this is 6 bytes, so a 100-byte frame holds 16 sample frames and 4 bytes
    // are left over.
    const std::size_t bytesPerFrame = bytesPerSample * channels;
    // Trailing bytes short of a whole sample frame are never read.
    const std::size_t frames = frame.size() / bytesPerFrame;
    for (std::size_t at = 0; at < frames; at += blockFrames) {
        const std::size_t count = std::min<std::size_t>(blockFrames, frames - at);
        const auto bytes = frame.subspan(at * bytesPerFrame, count * bytesPerFrame);
        scratch_.resize(count * channels);
        // Counts single samples across the channels, so the interleaving carries over unchanged.
        for (std::size_t i = 0; i < scratch_.size(); ++i) {
            const std::uint8_t* s = bytes.data() + i * bytesPerSample;
            std::int16_t value = 0;
            switch (codec_) {
            case SourceCodec::pcmIntLittleEndian:
                // The most significant 16 bits are the sample's last two bytes.
                value = static_cast<std::int16_t>((s[bytesPerSample - 1] << 8) | s[bytesPerSample - 2]);
                break;
            case SourceCodec::pcmIntBigEndian:
                // Big-endian samples begin with their most significant bytes, so the first two
                // serve for every depth: 12 34 56 becomes 0x1234.
                value = static_cast<std::int16_t>((s[0] << 8) | s[1]);
                break;
            case SourceCodec::pcmFloat: {
                double x = 0;
                if (bytesPerSample == 4) {
                    std::uint32_t bits = 0;
                    for (std::size_t b = 0; b < 4; ++b) {
                        // Built byte by byte, so the result does not depend on the host's byte
                        // order or on the data's alignment.
                        bits |= std::uint32_t{s[b]} << (8 * b);
                    }
                    x = std::bit_cast<float>(bits);
                } else {
                    std::uint64_t bits = 0;
                    for (std::size_t b = 0; b < 8; ++b) {
                        bits |= std::uint64_t{s[b]} << (8 * b);
                    }
                    x = std::bit_cast<double>(bits);
                }
                // NaN becomes silence; everything beyond full scale is clipped.
                value =
                    std::isnan(x)
                        ? 0
                        : static_cast<std::int16_t>(std::lrint(std::clamp(x * 32768.0, -32768.0, 32767.0)));
                break;
            }
            // These have a decoder and do not reach this function; naming them keeps the switch
            // complete without a default.
            case SourceCodec::flac:
            case SourceCodec::opus:
            case SourceCodec::aac:
            case SourceCodec::ac3:
            case SourceCodec::eac3:
            case SourceCodec::mp3:
            case SourceCodec::dts:
                break;
            }
            scratch_[i] = value;
        }
        encode(scratch_, boostDecibels, out);
    }
}

// Returns true when the packet gave at least one frame and nothing failed. On false, out may
// already hold packets from frames that converted before the error, and the caller adds its
// silence after them.
bool MKVAudioTranscoder::decodeFrame(std::span<const std::uint8_t> frame, std::int64_t boostDecibels,
                                     std::vector<Packet>& out) {
    Decoder& d = *decoder_;
    // Comes before the narrowing to int that av_new_packet needs.
    if (frame.size() > maxFrameBytes) {
        debugLine("convert error status=" + std::to_string(AVERROR_INVALIDDATA) + " error=frame of " +
                  std::to_string(frame.size()) + " bytes");
        return false;
    }
    AVPacket* packet = d.packet.get();
    // Allocates the packet with the zeroed padding that libavcodec requires behind the data, which
    // the caller's span does not promise.
    if (av_new_packet(packet, static_cast<int>(frame.size())) < 0) {
        return false;
    }
    std::copy(frame.begin(), frame.end(), packet->data);
    int status = avcodec_send_packet(d.codec.get(), packet);
    // The decoder keeps its own reference to the data, so ours is dropped whether or not the send
    // worked, and the packet can be used again.
    av_packet_unref(packet);
    bool decoded = false;
    // One packet can hold several frames, so frames are taken until the decoder asks for more
    // input (EAGAIN), which is the normal end.
    while (status >= 0) {
        status = avcodec_receive_frame(d.codec.get(), d.frame.get());
        if (status < 0) {
            break;
        }
        const bool converted = convertDecoded(boostDecibels, out);
        av_frame_unref(d.frame.get());
        if (!converted) {
            // Gives the failed conversion an error status, so that the check after the loop logs
            // it and reports the frame as lost.
            status = AVERROR_INVALIDDATA;
            break;
        }
        decoded = true;
    }
    if (status < 0 && status != AVERROR(EAGAIN)) {
        debugLine("convert error status=" + std::to_string(status) + " error=" + errorDescription(status));
        return false;
    }
    // Each FLAC, Opus or AAC packet decodes to one frame, and every Matroska frame of the sync-frame
    // codecs holds at least one; a packet that gives none is as good as lost. The first AAC packet
    // may give none while the decoder primes; the silence that then stands in is one frame at most.
    return decoded;
}

// Resamples the frame in d.frame to the encoder's rate and channels, as 16-bit interleaved
// samples, and encodes it in blocks. The caller releases the frame.
bool MKVAudioTranscoder::convertDecoded(std::int64_t boostDecibels, std::vector<Packet>& out) {
    Decoder& d = *decoder_;
    const AVFrame* frame = d.frame.get();
    const int channels = frame->ch_layout.nb_channels;
    const int rate = frame->sample_rate;
    const auto format = static_cast<AVSampleFormat>(frame->format);
    // The decoded frame is checked afresh, since a stream can differ from what its container says.
    // The channel limit also keeps the plane index within the inputs array below.
    if (channels < static_cast<int>(minChannels) || channels > static_cast<int>(maxChannels) ||
        rate < minSampleRate || rate > maxSampleRate || frame->nb_samples < 1 ||
        frame->nb_samples > maxDecodedFrameSamples || av_get_bytes_per_sample(format) <= 0) {
        return false;
    }
    const int outputRate = encoder_->inputSampleRate();
    const int outputChannels = encoder_->inputChannels();
    if (!d.resampler) {
        d.resampler.emplace(AV_SAMPLE_FMT_S16, outputRate, outputChannels);
    }
    SwrContext* resampler = d.resampler->forFrame(*frame);
    if (!resampler) {
        return false;
    }

    // Recorded only after the frame passed the checks and has a converter, so a rejected frame
    // cannot set the length of later silence.
    d.lastFrameSamples = frame->nb_samples;
    d.lastFrameRate = rate;

    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const std::size_t bytesPerSample = static_cast<std::size_t>(av_get_bytes_per_sample(format));
    // Input per block such that its output stays near blockFrames, whatever the rate ratio.
    const std::int64_t inputBlock = std::max<std::int64_t>(1, blockFrames * rate / outputRate);
    for (std::int64_t at = 0; at < frame->nb_samples; at += inputBlock) {
        const int count = static_cast<int>(std::min<std::int64_t>(inputBlock, frame->nb_samples - at));
        std::array<const std::uint8_t*, maxChannels> inputs{};
        // Planar audio has one plane per channel; packed audio has all channels in plane 0, so its
        // offset is multiplied by the channel count instead.
        for (int c = 0; c < (planar ? channels : 1); ++c) {
            inputs[static_cast<std::size_t>(c)] =
                frame->extended_data[c] + static_cast<std::size_t>(at) * bytesPerSample *
                                              (planar ? 1 : static_cast<std::size_t>(channels));
        }
        // An upper bound that includes samples the resampler still holds from earlier blocks;
        // swr_convert then returns how many it really wrote.
        const int capacity = swr_get_out_samples(resampler, count);
        if (capacity < 0) {
            return false;
        }
        // Room for at least one sample frame keeps the output pointer valid when the bound is 0.
        scratch_.resize(static_cast<std::size_t>(std::max(capacity, 1)) *
                        static_cast<std::size_t>(outputChannels));
        auto* output = reinterpret_cast<std::uint8_t*>(scratch_.data());
        const int converted = swr_convert(resampler, &output, capacity, inputs.data(), count);
        if (converted < 0) {
            return false;
        }
        encode(std::span(scratch_).first(static_cast<std::size_t>(converted) *
                                         static_cast<std::size_t>(outputChannels)),
               boostDecibels, out);
    }
    return true;
}

// Pushes out sound the encoder still holds back, then fills with whole silent packets as far as
// the given time allows. It leaves soundSamples_ alone, so padding is not itself taken for sound
// to be flushed.
std::vector<MKVAudioTranscoder::Packet> MKVAudioTranscoder::padWithSilence(std::uint64_t untilPts90k,
                                                                           std::int64_t boostDecibels) {
    std::vector<Packet> out;
    if (!clock_ || gaveUp_) {
        return out;
    }
    // Limits one call to about a second of silence, however far off the target time is; a block
    // that completes no packet still counts.
    const int maxBlocks = encoder_->inputSampleRate() / AACEncoder::samplesPerPacket + 1;
    // Whether the packets so far hold all of the sound: each packet's samples, less the delay,
    // at the input's rate.
    const auto soundHeld = [&] {
        // The encoder's delay fills the start of the output, so it is subtracted. The result is
        // true while some sound is still missing from the packets, which is what keeps the loop
        // going.
        const auto out = static_cast<std::int64_t>(clock_->packets()) * encoder_->samplesPerFrame() -
                         encoder_->primingSamples();
        return out * encoder_->inputSampleRate() / encoder_->outputSampleRate() < soundSamples_;
    };
    // A packet that starts before `untilPts90k` goes out when it holds sound, padded; silence
    // ends on the last frame boundary at or before it, never past it.
    const auto frame = static_cast<std::uint64_t>(encoder_->samplesPerFrame()) * 90000 /
                       static_cast<std::uint64_t>(encoder_->outputSampleRate());
    const auto startsBefore = [&] { return mpegts::timestampStep(untilPts90k, clock_->time()) > 0; };
    // Asks whether one more packet would still end by the target. At 1024 samples and 48000 Hz a
    // packet lasts 1920 ticks.
    const auto endsBefore = [&] { return mpegts::timestampStep(untilPts90k, clock_->time() + frame) >= 0; };
    // The clock moves as packets come out, so the conditions are evaluated anew before each block.
    for (int block = 0; block < maxBlocks && startsBefore() && (soundHeld() || endsBefore()); ++block) {
        encodeSilence(AACEncoder::samplesPerPacket, boostDecibels, out);
    }
    return out;
}

// The length is counted in sample frames at the encoder's input rate. Unlike padding, this silence
// counts as sound, so a later padWithSilence makes sure it comes out. Before the first frame, or
// after giving up, it does nothing.
std::vector<MKVAudioTranscoder::Packet> MKVAudioTranscoder::insertSilence(std::int64_t frames,
                                                                          std::int64_t boostDecibels) {
    std::vector<Packet> out;
    if (clock_ && !gaveUp_ && frames > 0) {
        encodeSilence(frames, boostDecibels, out);
        soundSamples_ = samplesEncoded_;
    }
    return out;
}

void MKVAudioTranscoder::encodeSilence(std::int64_t frames, std::int64_t boostDecibels,
                                       std::vector<Packet>& out) {
    const auto channels = static_cast<std::size_t>(encoder_->inputChannels());
    // Goes block by block: 20000 frames become 8192, 8192 and 3616.
    for (std::int64_t left = frames; left > 0; left -= blockFrames) {
        // assign zeroes the whole buffer, where resize would leave old samples from the last block
        // in it.
        scratch_.assign(static_cast<std::size_t>(std::min(left, blockFrames)) * channels, 0);
        encode(scratch_, boostDecibels, out);
    }
}

// The one place where samples reach the encoder, so the count and the clock stay in step with it.
// The clock must exist by now; transcode creates it, and the silence functions check for it.
void MKVAudioTranscoder::encode(std::span<const std::int16_t> interleaved, std::int64_t boostDecibels,
                                std::vector<Packet>& out) {
    // Counted when handed in, not when packets appear, because the encoder may hold samples back;
    // padWithSilence works from that difference.
    samplesEncoded_ += static_cast<std::int64_t>(interleaved.size()) / encoder_->inputChannels();
    for (Bytes& data : encoder_->encode(interleaved, boostDecibels)) {
        // Stamped before the clock advances, so the first packet carries the first frame's
        // timestamp.
        out.push_back(Packet{std::move(data), clock_->time()});
        clock_->advance();
    }
}

} // namespace ondaro
