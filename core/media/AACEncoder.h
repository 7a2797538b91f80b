#pragma once

// AAC-LC encoding for the native streamers and the slate: interleaved 16-bit PCM in, raw AAC
// access units of 1024 samples per channel out (callers frame each with `framed` before muxing).
// Built on libavcodec's "aac" encoder at 160 kb/s, fed through libswresample, which resamples to
// an AAC sampling frequency and mixes more than two channels down to stereo. The caller's audio
// boost is applied to the PCM before it is encoded. For a stream that carries MP3 it encodes MP3
// frames instead (Output::codec).

#include "core/media/MediaFormat.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ondaro {

class AACEncoder {
public:
    static constexpr std::int64_t bitRate = 160000;
    static constexpr int samplesPerPacket = 1024;
    // The MPEG-4 AAC sampling frequencies the output may use.
    static constexpr std::array<int, 12> allowedSampleRates = {96000, 88200, 64000, 48000, 44100, 32000,
                                                               24000, 22050, 16000, 12000, 11025, 8000};
    // Input rates outside this range are refused rather than resampled.
    static constexpr double minInputSampleRate = 1000;
    static constexpr double maxInputSampleRate = 768000;
    static constexpr std::uint32_t maxInputChannels = 8;

    // No encoder when the rate is not a number within the input range, the channel count is not
    // 1 … maxInputChannels, or the codec or the converter cannot be set up.
    static std::unique_ptr<AACEncoder> make(double sampleRate, std::uint32_t channels);
    // What a stream asks the output to be, whatever the input: a rate AAC cannot carry becomes
    // 48000, more than two channels two. A stream that carries MP3 keeps it: its sound is encoded
    // to MP3 (libmp3lame) instead, each packet a whole frame of 1152 samples (576 below 32 kHz),
    // and a rate MP3 cannot carry becomes 48000.
    enum class Codec { aac, mp3 };
    struct Output {
        int sampleRate = 48000;
        int channels = 2;
        Codec codec = Codec::aac;
    };
    static std::unique_ptr<AACEncoder> make(double sampleRate, std::uint32_t channels,
                                            std::optional<Output> output);

    ~AACEncoder();
    AACEncoder(const AACEncoder&) = delete;
    AACEncoder& operator=(const AACEncoder&) = delete;

    // The requested rate truncated, when it is one of the allowed rates; 48000 otherwise.
    static int outputSampleRateFor(double requestedRate);
    // 1 for fewer than two channels, else 2.
    static int outputChannelsFor(std::uint32_t requestedChannels);

    static int outputSampleRateFor(double requestedRate, Codec codec);
    Codec codec() const { return codec_; }
    // Samples per channel in each packet: 1024 for AAC.
    int samplesPerFrame() const { return samplesPerFrame_; }
    // How many samples of the output a decoder gives before the first one put in (the codec's
    // delay): the sound comes out that much later than the packets' times say.
    int primingSamples() const { return primingSamples_; }
    // A packet as the muxer takes it: AAC with its ADTS header, MP3 as it is.
    std::optional<Bytes> framed(std::span<const std::uint8_t> packet) const;
    int outputSampleRate() const { return outputSampleRate_; }
    int outputChannels() const { return outputChannels_; }
    int inputSampleRate() const { return inputSampleRate_; }
    int inputChannels() const { return inputChannels_; }

    // Encodes interleaved samples in the input format (a trailing partial frame of fewer samples
    // than channels is ignored) and returns the packets finished by this call, possibly none: an
    // incomplete 1024-sample frame waits for the next call. Never fails; a codec error returns
    // the packets gathered so far. `boostDecibels` is the gain applied first (0 for none); it is
    // taken on every call, so a change of the user's boost reaches a running stream.
    std::vector<Bytes> encode(std::span<const std::int16_t> interleaved, std::int64_t boostDecibels);

    // The boost's gain in Q12 (4096 = 1.0): round(10^(level/20) × 4096), 4096 below 1 dB.
    static std::int32_t boostGain(std::int64_t level);
    // Each sample becomes (s × gain) >> 12, clamped to 16 bits.
    static void applyAudioBoost(std::span<std::int16_t> samples, std::int64_t level);

    // Output times of consecutive packets on the 90 kHz clock, computed from the running sample
    // count (start + samples × 90000 / rate, 64-bit) rather than by adding a per-packet step: at
    // 44.1 kHz a packet lasts 2089.8 ticks, and a step truncated to 2089 falls behind the audio
    // by more than a second an hour.
    class PacketClock {
    public:
        PacketClock(std::uint64_t start90k, int sampleRate, int samplesPerFrame = samplesPerPacket);
        // The time of the next packet.
        std::uint64_t time() const;
        // Moves past one packet; returns the time of the next.
        std::uint64_t advance();
        std::uint64_t packets() const { return packets_; }

    private:
        std::uint64_t start_;
        std::uint64_t sampleRate_;
        std::uint64_t samplesPerFrame_;
        std::uint64_t packets_ = 0;
    };

private:
    struct Converter;
    struct Token {};

public:
    AACEncoder(Token, std::unique_ptr<Converter> converter, int inputSampleRate, int inputChannels,
               int outputSampleRate, int outputChannels, Codec codec, int samplesPerFrame);

private:
    std::unique_ptr<Converter> converter_;
    int inputSampleRate_;
    int inputChannels_;
    int outputSampleRate_;
    int outputChannels_;
    Codec codec_;
    int samplesPerFrame_;
    int primingSamples_ = 0;
    std::vector<std::int16_t> boosted_;
};

} // namespace ondaro
