#pragma once

// A picture that does not change, as H.264 whose cost does not grow with the frames: the picture
// is encoded once by x264 as an IDR picture, and every frame after it is a P-picture whose
// macroblocks are all skipped (each a copy of the picture before), written here in a few bytes
// from the parameter sets x264 chose. Sending the IDR picture again (every couple of seconds, as
// every stream of ours does) restarts the count.
//
// A skipped frame is one slice, CAVLC-coded (the still picture is encoded without CABAC):
//   NAL header (nal_ref_idc 2, type 1), then the slice header: first_mb_in_slice 0, slice_type 5
//   (P), the PPS id, frame_num (n modulo MaxFrameNum), pic_order_cnt_lsb 2n modulo MaxPicOrderCntLsb
//   where the order count is coded, a one-reference override, no list modification, sliding-window
//   marking, slice_qp_delta 0, deblocking off; then one mb_skip_run covering the whole picture and
//   the stop bit. Each skipped frame is a reference picture, so that the order counts of type 2
//   stay valid.

#include "core/media/H264Encoder.h"
#include "core/media/MediaFormat.h"
#include "core/media/VideoFrame.h"

#include <cstdint>
#include <optional>
#include <span>

namespace ondaro {

class H264StillPicture {
public:
    // Throws H264Encoder::EncoderError (creationFailed) when x264 cannot encode the picture, or
    // chose parameter sets whose skipped frames are not written here. `frameDuration` sets the
    // frame rate the stream announces.
    H264StillPicture(const VideoFrame& picture, MediaTime frameDuration);

    // Access unit delimiter, SPS, PPS and the IDR picture, Annex B.
    std::span<const std::uint8_t> keyframe() const { return keyframe_; }
    // The access unit `n` frames after the key frame (n from 1): a delimiter and one slice whose
    // macroblocks are all skipped.
    Bytes repeatedFrame(std::uint64_t n) const;

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }

    // What a skipped frame's slice header depends on, as the SPS and PPS say it.
    struct Syntax {
        std::uint32_t ppsID = 0;
        int log2MaxFrameNum = 4;
        // Order count type 0 codes its least significant bits in every slice; type 2 codes none.
        std::optional<int> log2MaxPicOrderCntLsb;
        bool bottomFieldPicOrderPresent = false;
        bool deblockingFilterControlPresent = false;
        bool redundantPicCountPresent = false;
        std::uint32_t macroblocks = 0; // in the picture
        bool operator==(const Syntax&) const = default;
    };
    // The syntax of the first SPS and PPS in an Annex B access unit; none when either is missing
    // or truncated, or asks for what is not written here (CABAC, order count type 1, fields,
    // slice groups, weighted prediction, scaling matrices, separate colour planes, no reference
    // picture).
    static std::optional<Syntax> readSyntax(std::span<const std::uint8_t> annexB);
    // The skipped frame `n` of a stream of this syntax (without the delimiter), Annex B.
    static Bytes skippedSlice(const Syntax& syntax, std::uint64_t n);

private:
    Bytes keyframe_;
    Syntax syntax_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
};

} // namespace ondaro
