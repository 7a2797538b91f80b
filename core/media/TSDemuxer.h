#pragma once

// MPEG transport stream demuxer (constants and layout in core/media/MPEGTS.h). Bytes are fed in
// pieces of any size; the demuxer finds the programme map through the first entry of the PAT,
// takes the first video and the first audio stream the map lists (by stream_type), and
// reassembles the PES packets of those two PIDs. One PES packet is one access unit; it is handed
// out when the next unit of its PID starts, or by flush() at the end of the stream. Other PIDs,
// the CRCs, continuity counters and scrambling bits are not looked at.
//
// Packets are found by their sync byte, so garbage between packets is skipped. Both 188-byte
// packets and 192-byte M2TS packets (a 4-byte arrival timestamp in front of each) are read: once
// a packet is followed by a sync byte 188 or 192 bytes on, the demuxer keeps that stride, so a
// 0x47 inside an M2TS timestamp is not taken for a packet; losing the stride starts the
// byte-by-byte search again (garbage that starts with 0x47 just where the next packet is due is
// taken for that packet: one byte cannot tell them apart). A search looks a few packets ahead
// before it decides, so at the start of a stream (and after garbage) units come a few packets
// later than they could; flush() takes what the search held back.
//
// Bounds: what is kept between calls is less than four packets; a PES packet that grows past
// MAX_PES_BYTES is dropped whole, with the rest of it up to the next unit start of its PID.
//
// Nothing here throws on malformed input: bad tables are skipped and bad PES starts leave nothing
// pending. One demuxer serves one stream and is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ondaro {

class TSDemuxer {
public:
    using Bytes = std::vector<std::uint8_t>;

    // A PES packet grows no larger than this; a 4K intra picture stays well below it.
    static constexpr std::size_t MAX_PES_BYTES = 16u << 20;

    enum class VideoCodec { mpeg2, h264, hevc };
    enum class AudioCodec { ac3, eac3, aac, mpegAudio };
    enum class PictureType { intra, predicted, bidirectional };

    // Four-character codes, first character in the high byte: 'mp2v', 'avc1', 'hvc1'.
    static std::uint32_t codecType(VideoCodec codec);
    // 'ac-3', 'ec-3', 'aac ', and '.mp2' for every MPEG audio layer.
    static std::uint32_t formatID(AudioCodec codec);

    struct AccessUnit {
        Bytes data; // the elementary-stream bytes of one PES packet, after its header
        // 33-bit counts of the 90 kHz clock, as the PES header carries them (no wrap handling).
        std::optional<std::int64_t> pts; // absent when the header has none
        std::optional<std::int64_t> dts; // absent when the header has no separate decode time
        bool operator==(const AccessUnit&) const = default;
    };

    struct Output {
        std::vector<AccessUnit> video; // in stream order
        std::vector<AccessUnit> audio;
        bool isEmpty() const { return video.empty() && audio.empty(); }
    };

    // Consumes every whole packet in what was carried over plus `bytes`; returns the units that
    // this call completed. Fewer than a packet's bytes wait for the next call.
    Output feed(std::span<const std::uint8_t> bytes);
    // The end of the stream: the units of the packets a search held back, then those still being
    // reassembled (at most one video and one audio, none with empty data), which it clears. The stream choice
    // and the carried bytes stay, so feeding may go on.
    Output flush();

    // Set once the PMT has named them; never changed after.
    std::optional<VideoCodec> videoCodec() const { return videoCodec_; }
    std::optional<std::int64_t> videoPID() const { return videoPID_; }
    std::optional<AudioCodec> audioCodec() const { return audioCodec_; }
    std::optional<std::int64_t> audioPID() const { return audioPID_; }
    // The PMT's PID from the first PAT entry (absent while none came, or its programme is 0).
    std::optional<std::int64_t> pmtPID() const { return pmtPID_; }

    // Inspections of one MPEG-2 video access unit. The picture coding type of the first picture
    // start code (no type when that one's is not I, P or B; later ones are not looked at).
    static std::optional<PictureType> mpeg2PictureType(std::span<const std::uint8_t> unit);
    // Width and height from the first sequence header, when both are non-zero.
    static std::optional<std::pair<std::int32_t, std::int32_t>>
    mpeg2Dimensions(std::span<const std::uint8_t> unit);
    // A sequence header with a size and an I-picture: a decoder can start here.
    static bool isMPEG2RandomAccess(std::span<const std::uint8_t> unit);

private:
    struct Reassembly {
        std::optional<Bytes> data;
        std::optional<std::int64_t> pts;
        std::optional<std::int64_t> dts;
    };

    void consume(bool final, Output& out);
    void handlePacket(std::span<const std::uint8_t> packet, Output& out);
    void handlePAT(std::span<const std::uint8_t> payload);
    void handlePMT(std::span<const std::uint8_t> payload);
    static void handlePES(std::span<const std::uint8_t> payload, bool unitStart, Reassembly& state,
                          std::vector<AccessUnit>& list);

    std::optional<VideoCodec> videoCodec_;
    std::optional<std::int64_t> videoPID_;
    std::optional<AudioCodec> audioCodec_;
    std::optional<std::int64_t> audioPID_;
    Bytes carry_;
    std::optional<std::int64_t> pmtPID_;
    Reassembly video_;
    Reassembly audio_;
    // The packet stride once two sync bytes have confirmed it, and whether `carry_` starts where
    // the next packet is expected (behind its M2TS timestamp when the stride is 192).
    std::optional<std::size_t> stride_;
    bool locked_ = false;
};

} // namespace ondaro
