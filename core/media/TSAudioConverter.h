#pragma once

// Converts the sound of one audio PID of a transport stream to another sample rate and channel
// count, packet by packet, and writes it as PES on PID_AUDIO (layout in MPEGTS.h). AAC (ADTS)
// stays AAC and MPEG audio of any layer becomes MP3 (the codec it would have passed as, or the
// nearest one encoded here); AC-3 and E-AC-3 become AAC.
//
// The source's PES are taken apart as their packets come: the header gives the PTS, and
// libavcodec's parser cuts the data that follows into whole frames, each of which goes at once
// through an MKVAudioTranscoder (decoder, resampler, encoder). Every packet the encoder finishes is
// written at once as a PES of its own, so that the converted sound stays as far ahead of the
// file's PCR as its source was, less the frame or two the encoder holds. Times are the source's:
// the first frame's PTS, less the encoder's delay, starts the output clock (so that the sound plays
// when the source's did) and each packet follows the one before by its samples. Where a frame's PTS lies more
// than a frame past the source's own clock (its first PTS plus the samples since), frames were lost: silence
// fills the gap. Where it lies further on (maxGapTicks) or more than a frame before it, the file's timeline
// restarts: so do both clocks.
//
// One converter per item, used from one thread at a time; it has no lock of its own.

#include "core/media/AACEncoder.h"
#include "core/media/MKVAudioTranscoder.h"
#include "core/media/TSMuxer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace ondaro {

class TSAudioConverter {
public:
    enum class Codec { aac, mpegAudio, ac3, eac3 };
    // What the source's frames say of themselves.
    struct Format {
        Codec codec = Codec::aac;
        int sampleRate = 0;
        int channels = 0;
        bool operator==(const Format&) const = default;
    };

    // A gap in the source's clock up to this long is filled with silence; a longer one, or a step
    // back, starts a new clock.
    static constexpr std::uint64_t maxGapTicks = 5 * 90000;
    // How much of a PES's data the source's format is looked for in.
    static constexpr std::size_t formatSearchBytes = 64 * 1024;

    // The codec a PMT entry names: by its stream_type, and for a private PES (stream_type 0x06) by
    // the first bytes of its data (`elementaryStream`); none for a codec not converted here (AAC
    // in LATM, DTS, anything else).
    static std::optional<Codec> codecOf(std::uint8_t streamType,
                                        std::span<const std::uint8_t> elementaryStream);
    // The format of the first whole frame of `elementaryStream` (PES data, headers left out, in
    // order), at most formatSearchBytes of it; none when no frame is found.
    static std::optional<Format> formatOf(Codec codec, std::span<const std::uint8_t> elementaryStream);
    // The data of the PES packets of `pid` among the transport packets of `bytes` (slots of
    // `stride` bytes, the sync byte `syncOffset` into each), from the first PES on, their headers
    // left out; at most formatSearchBytes of it.
    static std::vector<std::uint8_t> elementaryStreamOf(std::span<const std::uint8_t> bytes,
                                                        std::size_t stride, std::size_t syncOffset,
                                                        std::uint16_t pid);

    // None when the source cannot be decoded or the output not encoded. The output takes
    // `sampleRate` and `channels`; MP3 only where it can carry that rate, else AAC.
    static std::unique_ptr<TSAudioConverter> make(const Format& source, int sampleRate, int channels);

    ~TSAudioConverter();
    TSAudioConverter(const TSAudioConverter&) = delete;
    TSAudioConverter& operator=(const TSAudioConverter&) = delete;

    // What the PMT announces for the output.
    TSMuxer::AudioKind outputKind() const { return outputKind_; }
    std::uint8_t outputStreamType() const;
    int outputSampleRate() const { return outputSampleRate_; }
    int outputChannels() const { return outputChannels_; }
    // The sound could not be decoded any further: nothing more comes out.
    bool gaveUp() const { return gaveUp_; }

    // Takes one 188-byte packet of the source's PID and appends the packets of the converted sound
    // it completes (none while a frame is still incomplete or the encoder fills its first).
    // `boostDecibels` is the gain the encoder applies.
    void push(std::span<const std::uint8_t> packet, std::int64_t boostDecibels,
              std::vector<std::uint8_t>& out);
    // At the source's end: what the parser and the encoder still hold goes out, with as much
    // silence as it takes to push it through.
    void finish(std::int64_t boostDecibels, std::vector<std::uint8_t>& out);

private:
    struct Parser;
    struct Token {};

public:
    TSAudioConverter(Token, const Format& source, MKVAudioTranscoder::SourceTrack track,
                     std::unique_ptr<Parser> parser, std::unique_ptr<MKVAudioTranscoder> transcoder);

private:
    void parse(std::span<const std::uint8_t> data, std::optional<std::uint64_t> pts,
               std::int64_t boostDecibels, std::vector<std::uint8_t>& out);
    void convertFrame(std::span<const std::uint8_t> frame, std::optional<std::uint64_t> pts,
                      std::int64_t boostDecibels, std::vector<std::uint8_t>& out);
    void write(const std::vector<MKVAudioTranscoder::Packet>& packets, std::vector<std::uint8_t>& out);
    // Encodes what the transcoder holds, through silence; then it is dropped.
    void drain(std::int64_t boostDecibels, std::vector<std::uint8_t>& out);

    Format source_;
    MKVAudioTranscoder::SourceTrack track_; // without codec private data: the ADTS headers say it
    std::unique_ptr<Parser> parser_;
    std::unique_ptr<MKVAudioTranscoder> transcoder_;
    TSMuxer muxer_;
    TSMuxer::AudioKind outputKind_;
    int outputSampleRate_;
    int outputChannels_;
    bool inPES_ = false;                      // the data of a PES whose header was read follows
    std::optional<std::uint64_t> pendingPTS_; // its PTS, until its first data byte
    bool gaveUp_ = false;
    // The source's clock: the PTS that started it, and the samples at `clockRate_` since.
    std::optional<std::uint64_t> clockStart_;
    std::uint64_t clockSamples_ = 0;
    int clockRate_ = 0;
};

} // namespace ondaro
