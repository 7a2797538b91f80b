#pragma once

// Turns the audio frames of a Matroska track that a transport stream cannot carry as they are
// into raw AAC-LC packets with their output times. The sources, by the track's CodecID:
//   "A_FLAC"            FLAC frames; CodecPrivate is "fLaC" followed by the metadata blocks,
//                       STREAMINFO first (4-byte block header: last flag and type 0, 24-bit
//                       length 34), as in a native FLAC file.
//   "A_OPUS"            Opus packets; CodecPrivate is the OpusHead record of RFC 7845 ("OpusHead",
//                       version, channels, pre-skip u16le, input rate u32le, gain, mapping family,
//                       and for a family other than 0 the stream counts and the mapping table).
//   "A_PCM/INT/LIT"     interleaved signed integers, little-endian, 16, 24 or 32 bits.
//   "A_PCM/INT/BIG"     the same, big-endian.
//   "A_PCM/FLOAT/IEEE"  interleaved IEEE floats, little-endian, 32 or 64 bits.
// And, for a stream that must carry AAC only, the codecs a transport stream could carry as they are:
//   "A_AAC" (any profile suffix)  raw AAC access units; CodecPrivate, when present, is the
//                       AudioSpecificConfig.
//   "A_AC3", "A_EAC3", "A_MPEG/L3", "A_DTS"  one or more sync frames per Matroska frame.
// Every codec but PCM goes through libavcodec's decoders and libswresample, which mixes the decoded
// channels down to the output's one or two; PCM is reinterpreted directly and is limited to one or
// two channels. Then an AACEncoder applies the caller's boost and encodes.
//
// Output times are on the 90 kHz clock: the first call's time starts the clock and each packet
// after it is later by its 1024 samples at the output rate, counted from the running sample count.
// Later frame times do not move the clock; a frame that cannot be decoded is replaced by silence
// as long as the frame before it, so that the audio keeps its place against the video.
//
// The encoder's delay (primingSamples) puts a packet's sound that much after its time: a caller
// that wants the sound where the source had it starts the clock that much early.
//
// One transcoder per track and item, used from one task at a time; it has no lock of its own.
// Nothing is buffered beyond one frame's worth: the packets of a call are returned by that call,
// apart from the samples of an incomplete frame and the encoder's delay, which the encoder keeps
// for the next call, and padWithSilence() sends at the end.

#include "core/media/AACEncoder.h"
#include "core/media/MediaFormat.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <variant>
#include <vector>

namespace ondaro {

class MKVAudioTranscoder {
public:
    enum class SourceCodec {
        pcmIntLittleEndian,
        pcmIntBigEndian,
        pcmFloat,
        flac,
        opus,
        aac,
        ac3,
        eac3,
        mp3,
        dts
    };

    // What the Matroska track says of itself. `bitDepth` is 0 where the track gives none: integer
    // PCM then has 16 bits, floating-point PCM 32.
    struct SourceTrack {
        std::string_view codecID;
        std::span<const std::uint8_t> codecPrivate;
        double sampleRate = 0;
        std::uint64_t channels = 0;
        std::uint64_t bitDepth = 0;
        // The encoder's rate and channels, where the stream asks for its own.
        std::optional<AACEncoder::Output> output = std::nullopt;
    };

    // Why no transcoder was made for a track; each has a fixed text (refusalText).
    enum class Refusal {
        unsupportedCodec,
        unsupportedBitDepth,
        badChannelCount,
        badSampleRate,
        badCodecPrivate,
        codecUnavailable,
    };
    static std::string_view refusalText(Refusal refusal);

    // Thrown by transcode once maxConsecutiveFailures frames in a row could not be decoded, and on
    // every call after that: the track is not worth decoding any further.
    class TranscodeError : public std::runtime_error {
    public:
        TranscodeError();
    };

    struct Packet {
        Bytes data; // one raw AAC access unit, unframed
        std::uint64_t pts90k = 0;
    };

    static constexpr std::uint64_t minChannels = 1;
    static constexpr std::uint64_t maxChannels = AACEncoder::maxInputChannels;
    static constexpr std::uint64_t maxPCMChannels = 2;
    static constexpr double minSampleRate = AACEncoder::minInputSampleRate;
    static constexpr double maxSampleRate = AACEncoder::maxInputSampleRate;
    // Far above any real frame (the largest FLAC frame, 65535 samples of 8 channels of 32 bits,
    // is about 2 MiB); a larger one is treated as undecodable.
    static constexpr std::size_t maxFrameBytes = std::size_t{8} << 20;
    static constexpr int maxConsecutiveFailures = 32;

    // The source kind a CodecID names; absent for every other codec (Vorbis, TrueHD, …).
    static std::optional<SourceCodec> sourceCodecFor(std::string_view codecID);

    // Checks the track's description (codec, bit depth, channels 1 … maxChannels, a sample rate
    // that is a number within minSampleRate … maxSampleRate, a well-formed CodecPrivate) before
    // anything is allocated, then opens the decoder and the encoder. The encoder runs at the
    // track's rate (resampled to 48 kHz when that is not an AAC rate) with one channel for a
    // mono track and two otherwise.
    static std::variant<std::unique_ptr<MKVAudioTranscoder>, Refusal> make(const SourceTrack& track);

    ~MKVAudioTranscoder();
    MKVAudioTranscoder(const MKVAudioTranscoder&) = delete;
    MKVAudioTranscoder& operator=(const MKVAudioTranscoder&) = delete;

    // Takes one frame (one compressed packet, or a run of interleaved PCM sample frames, of which
    // trailing bytes short of a whole sample frame are ignored) and returns the packets that became
    // ready, possibly none. `pts90k` is the frame's time; only the first call's is used. A frame
    // that cannot be decoded gives silence in its place, with a debug line when "OD_DEBUG_AUDIO"
    // is "1"; the next frame is tried normally. Throws TranscodeError (above).
    std::vector<Packet> transcode(std::span<const std::uint8_t> frame, std::uint64_t pts90k,
                                  std::int64_t boostDecibels);

    // Encodes silence after what was transcoded, a second at most: the sound the encoder still
    // holds (its delay and an incomplete last frame) goes out padded, in every packet that starts
    // before `untilPts90k`; then silence, until the packets end within a packet before it. An item
    // whose sound ends before its pictures is followed by the next item's sound without a gap, and
    // one whose sound ends with them keeps all of it. Times compare on the 33-bit clock of the
    // stream. Nothing before the first transcode().
    std::vector<Packet> padWithSilence(std::uint64_t untilPts90k, std::int64_t boostDecibels);
    // Encodes `frames` sample frames of silence at the encoder's input rate after what was
    // transcoded, so that a gap in the source keeps its length. Nothing before the first
    // transcode().
    std::vector<Packet> insertSilence(std::int64_t frames, std::int64_t boostDecibels);

    SourceCodec sourceCodec() const { return codec_; }
    // The ADTS header of each packet takes these.
    const AACEncoder& encoder() const { return *encoder_; }
    int outputSampleRate() const { return encoder_->outputSampleRate(); }
    int outputChannels() const { return encoder_->outputChannels(); }

private:
    struct Decoder;
    struct Token {};

public:
    MKVAudioTranscoder(Token, SourceCodec codec, int pcmBitDepth, std::unique_ptr<AACEncoder> encoder,
                       std::unique_ptr<Decoder> decoder);

private:
    void transcodePCM(std::span<const std::uint8_t> frame, std::int64_t boostDecibels,
                      std::vector<Packet>& out);
    // False when the frame could not be decoded.
    bool decodeFrame(std::span<const std::uint8_t> frame, std::int64_t boostDecibels,
                     std::vector<Packet>& out);
    bool convertDecoded(std::int64_t boostDecibels, std::vector<Packet>& out);
    void encodeSilence(std::int64_t frames, std::int64_t boostDecibels, std::vector<Packet>& out);
    void encode(std::span<const std::int16_t> interleaved, std::int64_t boostDecibels,
                std::vector<Packet>& out);

    SourceCodec codec_;
    int pcmBitDepth_;
    std::unique_ptr<AACEncoder> encoder_;
    std::unique_ptr<Decoder> decoder_; // none for PCM
    std::optional<AACEncoder::PacketClock> clock_;
    // Sample frames given to the encoder at its input rate: all of them, and those of the sound
    // (what padWithSilence() added left out).
    std::int64_t samplesEncoded_ = 0;
    std::int64_t soundSamples_ = 0;
    // Interleaved 16-bit samples at the encoder's input, one block at a time.
    std::vector<std::int16_t> scratch_;
    int consecutiveFailures_ = 0;
    bool gaveUp_ = false;
};

} // namespace ondaro
