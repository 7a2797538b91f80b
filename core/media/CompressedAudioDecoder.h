#pragma once

// Decodes the packets of one compressed audio stream into interleaved two-channel 32-bit float PCM
// at the stream's own sample rate. The stream is named by its four-character format id:
//   'ac-3' AC-3, 'ec-3' E-AC-3, 'aac ' AAC (ADTS-framed packets, or raw access units of an
//   AAC-LC stream of up to seven channels), '.mp1', '.mp2' and '.mp3' MPEG audio of any layer.
// Each packet must be one whole compressed packet (one syncframe, one ADTS frame, one MPEG audio
// frame); the framing is the caller's. libavcodec decodes, and libswresample mixes whatever
// channels the stream has onto two and converts to the decoder's rate should a packet carry
// another.
//
// A packet that cannot be decoded gives nothing and is forgotten; the next one is tried normally.
// After maxConsecutiveFailures such packets in a row the stream is given up: that call and every
// one after it throws DecodeError (undecodableStream). Nothing is kept between calls beyond the
// codec's own state: each call returns all the samples its packet gave.
//
// One decoder per stream, used from one thread at a time; it has no lock of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondaro {

class CompressedAudioDecoder final {
public:
    static constexpr std::uint32_t formatAC3 = 0x61632D33;        // 'ac-3'
    static constexpr std::uint32_t formatEAC3 = 0x65632D33;       // 'ec-3'
    static constexpr std::uint32_t formatAAC = 0x61616320;        // 'aac '
    static constexpr std::uint32_t formatMPEGLayer1 = 0x2E6D7031; // '.mp1'
    static constexpr std::uint32_t formatMPEGLayer2 = 0x2E6D7032; // '.mp2'
    static constexpr std::uint32_t formatMPEGLayer3 = 0x2E6D7033; // '.mp3'

    static constexpr std::uint32_t outputChannelCount = 2;
    // What the creation arguments may say before anything is allocated.
    static constexpr std::uint32_t maxChannels = 8;
    static constexpr double minSampleRate = 8000;
    static constexpr double maxSampleRate = 96000;
    static constexpr std::uint32_t maxFramesPerPacket = 8192;
    // Far above any packet of these codecs (an E-AC-3 frame is at most 4 KiB, an ADTS frame 8 KiB).
    static constexpr std::size_t maxPacketBytes = 64 * 1024;
    // Larger than any frame these decoders give for one packet.
    static constexpr int maxDecodedFrameSamples = 8192;
    static constexpr int maxConsecutiveFailures = 32;

    struct Output {
        std::vector<float> samples; // interleaved left, right, left, right …
        double sampleRate = 0;      // the decoder's sampleRate
    };

    class DecodeError : public std::runtime_error {
    public:
        enum class Kind {
            // No decoder for the format, or creation arguments it cannot take; `status` is
            // libavcodec's error code (AVERROR_DECODER_NOT_FOUND, AVERROR(EINVAL), …).
            converterUnavailable,
            // maxConsecutiveFailures packets in a row could not be decoded.
            undecodableStream,
        };
        DecodeError(Kind kind, std::int32_t status);
        Kind kind() const { return kind_; }
        std::int32_t status() const { return status_; }

    private:
        Kind kind_;
        std::int32_t status_;
    };

    // Checks the arguments (channels 1 … maxChannels, a sample rate within minSampleRate …
    // maxSampleRate, frames per packet up to maxFramesPerPacket: the number a packet is expected
    // to give, used to size the output) before anything is allocated, then opens the decoder.
    // Throws DecodeError (converterUnavailable) for an unknown format id or refused arguments.
    CompressedAudioDecoder(std::uint32_t formatID, std::uint32_t channelsPerFrame,
                           std::uint32_t framesPerPacket, double sampleRate);
    ~CompressedAudioDecoder();
    CompressedAudioDecoder(const CompressedAudioDecoder&) = delete;
    CompressedAudioDecoder& operator=(const CompressedAudioDecoder&) = delete;

    // Decodes one packet; absent when it gave no samples (a decoder filling its pipeline, or a
    // packet that could not be decoded). Throws DecodeError (undecodableStream), above.
    std::optional<Output> decode(std::span<const std::uint8_t> packet);

    double sampleRate() const { return sampleRate_; }
    std::uint32_t outputChannels() const { return outputChannelCount; }

private:
    struct Codec;
    // False when the packet could not be decoded; `out` then holds nothing of it.
    bool decodePacket(std::span<const std::uint8_t> packet, std::vector<float>& out);
    bool convertFrame(std::vector<float>& out);

    double sampleRate_;
    std::uint32_t framesPerPacket_;
    std::unique_ptr<Codec> codec_;
    int consecutiveFailures_ = 0;
    bool gaveUp_ = false;
};

} // namespace ondaro
