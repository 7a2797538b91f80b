#pragma once

// Decodes compressed video samples into NV12 pictures for re-encoding, where the file reader does
// not decode the video itself. Built on libavcodec's software decoders: H.264 ('avc1', 'avc3'),
// HEVC ('hvc1', 'hev1', 'dvh1', 'dvhe'), MPEG-4 Visual ('mp4v') and AV1 ('av01') where a decoder
// for it is built in. Samples go in one at a time in decode order; pictures come out in
// presentation order through a reorder buffer that holds the latest eight back.
//
// The decoder follows the samples' format: the first sample opens a codec for its format, a sample
// with an equal format reuses it, a different format replaces it (the pictures the old one still
// held are kept).

#include "core/media/CompressedSample.h"
#include "core/media/MediaFormat.h"
#include "core/media/VideoFrame.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondaro {

class VideoDecoder {
public:
    // Shown by its case name and status, e.g. "decodeFailed(-1094995529)".
    class DecoderError : public std::runtime_error {
    public:
        enum class Kind { creationFailed, decodeFailed };
        DecoderError(Kind kind, std::int32_t status);
        Kind kind() const { return kind_; }
        std::int32_t status() const { return status_; }

    private:
        Kind kind_;
        std::int32_t status_;
    };

    // An H.264 or HEVC format without usable parameter sets cannot be decoded.
    static constexpr std::int32_t statusMissingParameterSets = -12916;
    static constexpr std::int64_t reorderDepth = 8;

    VideoDecoder();
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // Decodes one access unit. Returns the pictures that leave the reorder buffer because of it,
    // earliest presentation time first; often none. A sample without a format gives nothing.
    // Throws creationFailed when no decoder can be opened for the format (again on every call
    // until one can), decodeFailed when the sample is malformed or the decoder refuses it; a
    // refused sample adds nothing to the reorder buffer.
    std::vector<VideoFrame> decode(const CompressedSample& sample);

    // At the end of the input: every picture the decoder and the reorder buffer still hold,
    // sorted by presentation time. The decoder takes further samples afterwards.
    std::vector<VideoFrame> drainReorderBuffer();

private:
    struct Session;

    void configure(const std::shared_ptr<const MediaFormat>& format);
    // Moves every picture the codec has finished into `into`.
    void receiveFrames(std::vector<VideoFrame>& into);
    // Sends end-of-stream and collects what the codec held back; the codec is then reset.
    void flushCodec(std::vector<VideoFrame>& into);

    std::unique_ptr<Session> session_;
    std::shared_ptr<const MediaFormat> sourceFormat_;
    std::vector<VideoFrame> reorderBuffer_;
};

} // namespace ondaro
