#pragma once

// The system's one writer of MPEG transport stream output (layout and constants in MPEGTS.h).
// Each call turns one video access unit or one audio frame into whole 188-byte packets: PAT and
// PMT first when due, then one PES. Nothing is buffered, reordered or paced between calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ondaro {

class TSMuxer {
public:
    using Bytes = std::vector<std::uint8_t>;

    enum class VideoKind { h264, hevc };
    enum class AudioKind { aacADTS, mp3, ac3, eac3, dts, none };

    // What a muxer's PMT tells a listener. A muxer that follows another on the same output is
    // built from its predecessor's, so that a change of stream types between items comes with a
    // new version_number instead of a PMT a receiver would take as unchanged.
    struct ProgramVersion {
        VideoKind videoKind = VideoKind::h264;
        AudioKind audioKind = AudioKind::none;
        std::uint8_t pmtVersion = 0;
        // Written by another muxer (ffmpeg) whose stream types are unknown here: the next PMT
        // takes a new version whatever it carries.
        bool foreign = false;
        bool operator==(const ProgramVersion&) const = default;
    };

    TSMuxer(VideoKind videoKind, AudioKind audioKind, std::optional<ProgramVersion> previous = std::nullopt);

    // CRC-32/MPEG-2 of a PSI section's bytes: over a whole section, CRC included, it is zero.
    static std::uint32_t crc32(std::span<const std::uint8_t> bytes);
    // How the PMT announces audio of `kind`: its stream_type and its ES_info descriptors.
    static std::uint8_t audioStreamType(AudioKind kind);
    static Bytes audioDescriptors(AudioKind kind);

    TSMuxer(const TSMuxer&) = delete;
    TSMuxer& operator=(const TSMuxer&) = delete;
    TSMuxer(TSMuxer&&) = default;
    TSMuxer& operator=(TSMuxer&&) = default;

    VideoKind videoKind() const { return videoKind_; }
    AudioKind audioKind() const { return audioKind_; }
    ProgramVersion programVersion() const { return {videoKind_, audioKind_, pmtVersion_, false}; }

    // `accessUnit` is already in the form the stream carries (Annex B); pts and dts on the 90 kHz
    // clock, written modulo 2^33. The PCR (dts - 0.1 s, floored at 0 but always
    // rising) rides on every video PES.
    Bytes muxVideo(std::span<const std::uint8_t> accessUnit, std::uint64_t pts, std::uint64_t dts,
                   bool isKeyframe);
    // One audio frame as the stream carries it (ADTS, MPEG audio frame, AC-3/E-AC-3/DTS sync frame).
    Bytes muxAudio(std::span<const std::uint8_t> frame, std::uint64_t pts);

    // The same, appending to `out` (the chunk being built), so that a caller that keeps its chunk
    // buffer allocates nothing per call.
    void muxVideo(std::span<const std::uint8_t> accessUnit, std::uint64_t pts, std::uint64_t dts,
                  bool isKeyframe, Bytes& out);
    void muxAudio(std::span<const std::uint8_t> frame, std::uint64_t pts, Bytes& out);
    // The frame's PES alone, without the tables, for a writer that announces its own.
    void muxAudioPES(std::span<const std::uint8_t> frame, std::uint64_t pts, Bytes& out);

    // Once an item's pictures have ended (or it has none) while its sound goes on, the PCR goes on
    // with the sound: muxAudio() puts a packet of a PCR alone on the video PID in front of a frame
    // whose time lies clockStep past the last PCR, as far behind it as the pictures' PCR is behind
    // their decode times. The writer turns it off again for any picture that follows.
    void setClockFollowsSound(bool follows) { clockFollowsSound_ = follows; }
    static constexpr std::uint64_t clockStep = 3600; // 40 ms

private:
    // The payload of one unit: a PES header (or pointer field and section) followed by the data,
    // cut into packets without first being copied into one buffer.
    struct PayloadUnit {
        std::span<const std::uint8_t> head;
        std::span<const std::uint8_t> body;
    };

    void appendPSIIfDue(std::uint64_t clock, Bytes& out);
    // A packet of the PCR alone on the video PID, where the sound's `pts` has it due.
    void appendClockIfDue(std::uint64_t pts, Bytes& out);
    void appendPSIPackets(Bytes& out);
    void packetize(std::uint16_t pid, PayloadUnit payload, std::optional<std::uint64_t> pcr,
                   bool randomAccess, Bytes& out);
    // Writes the complete PMT section (at most 32 bytes) and returns its length.
    std::size_t pmtSection(std::uint8_t* out) const;

    // Per-PID state for the four PIDs the layout uses.
    static constexpr std::size_t pidCount = 4;
    static std::size_t slotFor(std::uint16_t pid);

    VideoKind videoKind_;
    AudioKind audioKind_;
    std::uint8_t pmtVersion_ = 0;
    std::optional<std::uint64_t> lastPCR_;
    std::array<std::uint8_t, pidCount> continuity_{};
    // Every PID's first packet carries the discontinuity indicator: each PID's continuity counter
    // restarts with a new muxer, and the video PID's clock restarts too.
    std::array<bool, pidCount> discontinuityPending_{true, true, true, true};
    std::optional<std::uint64_t> lastPSIClock_;
    bool clockFollowsSound_ = false;
};

} // namespace ondaro
